// Test-only module exposing the frame's conversions and failure mapping.
#include <Python.h>

#include <new>
#include <stdexcept>

#include "frame/args.hpp"
#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "frame/numpy_api.hpp"
#include "halvorn/core/parallel.hpp"

namespace {

using namespace halvorn;
using namespace halvorn::frame;

constexpr ParamSpec kKindsParams[] = {
    {"grid", ArgKind::GridF64, default_none()},
    {"codes", ArgKind::GridU8, default_none()},
    {"number", ArgKind::Float, default_float(1.5)},
    {"count", ArgKind::Count, default_count(7)},
    {"small_count", ArgKind::SmallCount, default_count(3)},
    {"flag", ArgKind::Flag, default_flag(false)},
    {"option", ArgKind::Option, default_str("default")},
};

PyObject* shape_or_none(PyArrayObject* a)
{
    if (!a) Py_RETURN_NONE;
    return Py_BuildValue("(nn)", PyArray_DIM(a, 0), PyArray_DIM(a, 1));
}

// Returns every converted value, so tests see exactly what the frame read.
PyObject* kinds_impl(BoundArgs& a)
{
    PyRef grid = PyRef::steal(shape_or_none(a.grid(0)));
    PyRef codes = PyRef::steal(shape_or_none(a.grid(1)));
    if (!grid || !codes) return nullptr;
    const std::string_view opt = a.option(6);
    return Py_BuildValue("(OOdKIOs#)", grid.get(), codes.get(), a.f64(2), static_cast<unsigned long long>(a.count(3)),
                         static_cast<unsigned int>(a.small_count(4)), a.flag(5) ? Py_True : Py_False, opt.data(),
                         static_cast<Py_ssize_t>(opt.size()));
}

constexpr FunctionSpec kKinds{"kinds", kKindsParams, "Echo the converted arguments.", kinds_impl};

constexpr ParamSpec kGridParams[] = {
    {"grid", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
};

// numpy_f64_to_raster_i32 followed by raster_i32_to_numpy_f64.
PyObject* to_i32_impl(BoundArgs& a)
{
    auto r = numpy_f64_to_raster_i32(a.grid(0), a.f64(1));
    if (!r) return nullptr;
    return raster_i32_to_numpy_f64(*r);
}

constexpr FunctionSpec kToI32{"to_i32", kGridParams, "Round-trip through an int32 raster.", to_i32_impl};

// The georeferencing numpy_to_raster attaches, as
// (origin_x, origin_y, pixel_width, pixel_height, row_rotation, col_rotation, has_crs, has_nodata).
PyObject* transform_impl(BoundArgs& a)
{
    auto r = numpy_to_raster(a.grid(0), a.f64(1));
    if (!r) return nullptr;
    const GeoTransform& t = r->transform();
    return Py_BuildValue("(ddddddOO)", t.origin_x, t.origin_y, t.pixel_width, t.pixel_height, t.row_rotation,
                         t.col_rotation, r->crs() ? Py_True : Py_False, r->nodata() ? Py_True : Py_False);
}

constexpr FunctionSpec kTransform{"transform", kGridParams, "Georeferencing of a converted grid.", transform_impl};

constexpr ParamSpec kCodesParams[] = {{"codes", ArgKind::GridU8, required()}};

PyObject* u8_roundtrip_impl(BoundArgs& a)
{
    auto r = numpy_u8_to_raster(a.grid(0), 1.0);
    if (!r) return nullptr;
    return raster_u8_to_numpy(std::move(*r));
}

constexpr FunctionSpec kU8{"u8_roundtrip", kCodesParams, "Round-trip through a uint8 raster.", u8_roundtrip_impl};

constexpr ParamSpec kFailParams[] = {{"how", ArgKind::Option, required()}};

// Each way a native call can fail, to check the exception it becomes.
PyObject* fail_impl(BoundArgs& a)
{
    const std::string_view how = a.option(0);
    if (how == "error") return raise(Error::algorithm("probe failure"));
    if (how == "alloc") throw std::bad_alloc();
    if (how == "runtime") throw std::runtime_error("probe native failure");
    if (how == "pool") {
        // Thrown on a worker thread: the pool must carry it back to the caller.
        parallel_rows(1000, 1000, [](std::size_t first, std::size_t) {
            if (first == 0) throw std::runtime_error("probe failure in a worker");
        });
    }
    if (how == "unknown") throw 42;
    Py_RETURN_NONE;
}

constexpr FunctionSpec kFail{"fail", kFailParams, "Fail in the named way.", fail_impl};

PyObject* concurrency_impl(BoundArgs&) { return PyLong_FromSize_t(pool_concurrency()); }

constexpr FunctionSpec kConcurrency{"pool_concurrency", {}, "Threads the pool may use.", concurrency_impl};

const Function kFunctions[] = {function<kKinds>(), function<kToI32>(),         function<kTransform>(),
                               function<kU8>(),    function<kFail>(),          function<kConcurrency>()};

PyModuleDef g_module{PyModuleDef_HEAD_INIT, "_halvorn_probe", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__halvorn_probe()
{
    if (!import_numpy() || !init_errors()) return nullptr;
    PyObject* m = PyModule_Create(&g_module);
    if (!m) return nullptr;
    for (const Function& f : kFunctions) {
        if (add_function(m, f) < 0) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}
