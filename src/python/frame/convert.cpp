/*
 * Moves grid data between NumPy arrays and rasters in both directions. Incoming float64 and uint8
 * arrays are read in place through borrowed rasters, while the int32 conversion copies each
 * float64 cell through rounding; each of these gives the raster a transform built from the cell
 * size. Outgoing rasters and RGBA buffers hand their storage to a capsule that becomes the array's
 * base, so the array keeps the cells alive without a copy, while an int32 raster is copied into a
 * new float64 array. Conversions report failure as nullptr or nullopt with a Python exception set.
 */
#include "convert.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "errors.hpp"
#include "halvorn/core/parallel.hpp"
#include "pyref.hpp"

namespace halvorn::frame {
namespace {

// Only the pixel size is set; every other transform field keeps GeoTransform's defaults. A cell
// size of 30 gives width 30 and height -30, and a size of -30 gives width -30 and height 30.
template <class T>
Raster<T> with_cell_size(Raster<T>&& r, double cell_size)
{
    GeoTransform t;
    t.pixel_width = cell_size;
    t.pixel_height = -cell_size;
    r.set_transform(t);
    return std::move(r);
}

// Maps the cells of a checked 2-D array into a new raster.
template <class T, class Src, class Map>
std::optional<Raster<T>> array_to_raster(PyArrayObject* array, double cell_size, Map map)
{
    // Contiguity is needed because the copy below reads the source as one flat row-major run.
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_SetString(PyExc_ValueError, kNotContiguous);
        return std::nullopt;
    }
    const npy_intp* dims = PyArray_DIMS(array);
    const auto rows = static_cast<std::uint64_t>(dims[0]);
    const auto cols = static_cast<std::uint64_t>(dims[1]);
    Buffer<T> cells(rows * cols);
    const Src* src = static_cast<const Src*>(PyArray_DATA(array));
    T* dst = cells.data();
    // Copied on the pool: on large grids the cost is mostly first-touch page
    // faults of the new buffer, which both cores can take.
    parallel_grid_rows(rows, cols, [&](std::size_t first, std::size_t last) {
        // Each worker gets whole rows and copies them as one flat range: with 100 columns, rows 10
        // to 20 cover indices 1000 to 1999.
        for (std::size_t i = first * cols; i < last * cols; ++i) dst[i] = map(src[i]);
    });
    auto raster = Raster<T>::from_vec(std::move(cells), rows, cols);
    if (!raster) {
        raise(raster.error());
        return std::nullopt;
    }
    return with_cell_size(std::move(*raster), cell_size);
}

// NaN and infinities become 0, and finite values round halves away from zero and then clamp, so
// 2.5 gives 3, -2.5 gives -3 and 3e9 gives 2147483647.
std::int32_t round_saturate_i32(double v) noexcept
{
    if (!std::isfinite(v)) return 0;
    const double r = std::round(v);  // halves away from zero
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

template <class Holder>
void free_holder(PyObject* capsule)
{
    // The capsule is created with a null name, so its pointer is read back with nullptr.
    delete static_cast<Holder*>(PyCapsule_GetPointer(capsule, nullptr));
}

// A new array of the given shape that owns `owned` (a contiguous container of
// exactly that many elements): the container moves into a capsule that
// becomes the array's base, so the cells are never copied.
template <class Holder>
PyObject* adopt(Holder&& owned, int nd, npy_intp* dims, int typenum)
{
    // An empty container may have no data pointer to wrap, so it gets a fresh array of the same
    // shape.
    if (owned.size() == 0) return PyArray_SimpleNew(nd, dims, typenum);
    auto holder = std::make_unique<Holder>(std::move(owned));
    void* data = holder->data();
    PyRef capsule = PyRef::steal(PyCapsule_New(holder.get(), nullptr, &free_holder<Holder>));
    if (!capsule) return nullptr;
    // Released only once the capsule exists, so a failed PyCapsule_New still frees the container
    // through the unique_ptr.
    holder.release();  // owned by the capsule from here on
    PyRef array = PyRef::steal(PyArray_SimpleNewFromData(nd, dims, typenum, data));
    // On failure the capsule's PyRef drops it, and its destructor deletes the holder.
    if (!array) return nullptr;
    // PyArray_SetBaseObject steals the capsule reference, which is why it is released into the
    // call.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) return nullptr;
    return array.release();
}

template <class T>
PyObject* adopt_buffer(Raster<T>&& raster, int typenum)
{
    npy_intp dims[2] = {static_cast<npy_intp>(raster.rows()), static_cast<npy_intp>(raster.cols())};
    return adopt(std::move(raster).release_data(), 2, dims, typenum);
}

}  // namespace

// No cells are copied: the raster views the array's memory, so the array must stay alive as long
// as the raster is used.
template <class T>
std::optional<Raster<T>> borrow_array(PyArrayObject* array, double cell_size)
{
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_SetString(PyExc_ValueError, kNotContiguous);
        return std::nullopt;
    }
    const auto rows = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
    const auto cols = static_cast<std::uint64_t>(PyArray_DIM(array, 1));
    // Empty when rows times cols overflows, reported before any pointer is formed from the
    // product.
    const auto n = checked_cell_count(rows, cols);
    if (!n) {
        raise(Error::other(cell_count_overflow_text(rows, cols)));
        return std::nullopt;
    }
    // An empty array may carry no data pointer at all.
    const T* cells = *n ? static_cast<const T*>(PyArray_DATA(array)) : nullptr;
    auto raster = Raster<T>::borrow(std::span<const T>(cells, *n), rows, cols);
    if (!raster) {
        raise(raster.error());
        return std::nullopt;
    }
    return with_cell_size(std::move(*raster), cell_size);
}

// Instantiated for the two element types that grid parameters read in place.
template std::optional<Raster<double>> borrow_array<double>(PyArrayObject*, double);
template std::optional<Raster<std::uint8_t>> borrow_array<std::uint8_t>(PyArrayObject*, double);

std::optional<Raster<double>> numpy_to_raster(PyArrayObject* array, double cell_size)
{
    return borrow_array<double>(array, cell_size);
}

std::optional<Raster<std::uint8_t>> numpy_u8_to_raster(PyArrayObject* array, double cell_size)
{
    return borrow_array<std::uint8_t>(array, cell_size);
}

std::optional<Raster<std::int32_t>> numpy_f64_to_raster_i32(PyArrayObject* array, double cell_size)
{
    return array_to_raster<std::int32_t, double>(array, cell_size, round_saturate_i32);
}

PyObject* raster_to_numpy(Raster<double>&& raster) { return adopt_buffer(std::move(raster), NPY_FLOAT64); }

PyObject* raster_u8_to_numpy(Raster<std::uint8_t>&& raster) { return adopt_buffer(std::move(raster), NPY_UINT8); }

PyObject* rgba_to_numpy(std::vector<std::uint8_t>&& pixels, std::uint64_t rows, std::uint64_t cols)
{
    const auto cells = checked_cell_count(rows, cols);
    // The division test keeps cells times 4 from overflowing before the size comparison; a 2 by 3
    // image needs exactly 24 bytes.
    if (!cells || *cells > std::numeric_limits<std::size_t>::max() / 4 || pixels.size() != *cells * 4)
        return raise(internal_error_type(), "RGBA buffer does not hold rows x cols x 4 bytes");
    npy_intp dims[3] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols), 4};
    return adopt(std::move(pixels), 3, dims, NPY_UINT8);
}

PyObject* raster_i32_to_numpy_f64(const Raster<std::int32_t>& raster)
{
    npy_intp dims[2] = {static_cast<npy_intp>(raster.rows()), static_cast<npy_intp>(raster.cols())};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!array) return nullptr;
    auto* dst = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    const auto src = raster.data();
    // The new array is C-contiguous, so one flat index walks both buffers in the same order.
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<double>(src[i]);
    return array;
}

}  // namespace halvorn::frame
