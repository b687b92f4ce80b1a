// The six converters between NumPy arrays and rasters.
//
// Inputs are borrowed: the raster reads the caller's C-contiguous array in
// place (never writing it), and the frame holds a reference to the array for
// the whole call, so a call's memory is its output and working state. Worker
// threads read the cells but never touch a Python object. Outputs are handed
// to NumPy without a second copy: the new array adopts the raster's buffer
// and frees it when the array goes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"
#include "numpy_api.hpp"

namespace halvorn::frame {

inline constexpr const char* kNotContiguous = "array must be contiguous C-order";

// A raster reading a checked 2-D array of T in place: pixel width cell_size,
// pixel height -cell_size, no CRS, no nodata. Nullopt with ValueError set when
// the array is not C-contiguous.
template <class T>
std::optional<Raster<T>> borrow_array(PyArrayObject* array, double cell_size);

// Each returns the raster, or nullopt with a Python exception set. The raster
// has pixel width cell_size and pixel height -cell_size, no CRS, no nodata.
// The float64 and uint8 ones borrow the array's cells (see borrow_array).
std::optional<Raster<double>> numpy_to_raster(PyArrayObject* array, double cell_size);
std::optional<Raster<std::uint8_t>> numpy_u8_to_raster(PyArrayObject* array, double cell_size);
// NaN and +-inf become 0; other values are rounded half away from zero and
// saturated to the int32 range.
std::optional<Raster<std::int32_t>> numpy_f64_to_raster_i32(PyArrayObject* array, double cell_size);

// New writeable C-order arrays of the raster's shape; nullptr with an
// exception set on failure.
PyObject* raster_to_numpy(Raster<double>&& raster);
PyObject* raster_u8_to_numpy(Raster<std::uint8_t>&& raster);
PyObject* raster_i32_to_numpy_f64(const Raster<std::int32_t>& raster);
// A (rows, cols, 4) uint8 array adopting an RGBA pixel buffer; an internal
// error when the buffer does not hold exactly rows x cols x 4 bytes.
PyObject* rgba_to_numpy(std::vector<std::uint8_t>&& pixels, std::uint64_t rows, std::uint64_t cols);

}  // namespace halvorn::frame
