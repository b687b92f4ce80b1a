// Python faces of remote raster access: windows, full extents and headers of
// Cloud-Optimized GeoTIFFs over HTTP(S) and s3:// URLs.
//
// Each call opens its own reader (its own event loop, connections and tile
// cache) and releases the interpreter lock for the whole network phase, so
// other Python threads run meanwhile; nothing survives the call.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "../frame/convert.hpp"
#include "../frame/errors.hpp"
#include "../frame/pyref.hpp"
#include "functions.hpp"
#include "halvorn/cloud/cog_reader.hpp"

namespace halvorn::api {
namespace {

using frame::ArgKind;
using frame::BoundArgs;
using frame::default_none;
using frame::ParamSpec;
using frame::PyRef;
using frame::required;

// The interpreter lock released for a scope; taken back when the scope ends,
// also when an exception leaves it, so the frame can map that exception.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

PyObject* type_error(const char* name, const std::string& text)
{
    return frame::raise(PyExc_TypeError, std::string("argument '") + name + "': " + text);
}

// A tuple of exactly four numbers (a list, or a tuple of another length, is
// refused before any request is made).
std::optional<cloud::BBox> bbox_arg(PyObject* obj, const char* name)
{
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 4) {
        if (PyTuple_Check(obj))
            type_error(name, "expected a tuple of 4 numbers, got a tuple of " +
                                 std::to_string(PyTuple_GET_SIZE(obj)));
        else
            type_error(name, std::string("expected a tuple of 4 numbers, got ") + Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    double v[4];
    for (Py_ssize_t i = 0; i < 4; ++i) {
        v[i] = PyFloat_AsDouble(PyTuple_GET_ITEM(obj, i));
        if (v[i] == -1.0 && PyErr_Occurred()) {
            frame::relabel_type_error(name);
            return std::nullopt;
        }
    }
    return cloud::BBox{v[0], v[1], v[2], v[3]};
}

// None, or a non-negative int that fits 64 bits. `ok` is false with an
// exception set on failure.
std::optional<std::uint64_t> overview_arg(PyObject* obj, const char* name, bool& ok)
{
    ok = true;
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    if (!PyLong_Check(obj)) {
        type_error(name, std::string("expected None or an int, got ") + Py_TYPE(obj)->tp_name);
        ok = false;
        return std::nullopt;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        ok = false;  // OverflowError for negative or too large values, as the interpreter raises it
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

cloud::CogReaderOptions reader_options()
{
    cloud::CogReaderOptions o;
    o.timeout = std::chrono::seconds(30);
    o.fetch_batch_size = 16;
    o.cache_capacity = 256;
    o.max_retries = 3;
    return o;
}

PyObject* raise_cloud(const cloud::CloudError& e) { return frame::raise(PyExc_ValueError, e.message()); }

// Sets d[key] = value, stealing the reference to value; false on failure.
bool put(PyObject* d, const char* key, PyObject* value)
{
    PyRef v = PyRef::steal(value);
    return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

PyObject* transform_tuple(const GeoTransform& t)
{
    return Py_BuildValue("(dddddd)", t.origin_x, t.pixel_width, t.row_rotation, t.origin_y, t.col_rotation,
                         t.pixel_height);
}

PyObject* crs_value(const std::optional<CRS>& crs)
{
    if (crs && crs->epsg) return PyUnicode_FromString(("EPSG:" + std::to_string(*crs->epsg)).c_str());
    Py_RETURN_NONE;
}

PyObject* nodata_value(const std::optional<double>& nodata)
{
    if (nodata) return PyFloat_FromDouble(*nodata);
    Py_RETURN_NONE;
}

// (array, {"transform", "crs", "nodata", "width", "height"}) of a window.
PyObject* window_result(Raster<double>&& raster)
{
    PyRef meta = PyRef::steal(PyDict_New());
    if (!meta) return nullptr;
    if (!put(meta.get(), "transform", transform_tuple(raster.transform())) ||
        !put(meta.get(), "crs", crs_value(raster.crs())) || !put(meta.get(), "nodata", nodata_value(raster.nodata())) ||
        !put(meta.get(), "width", PyLong_FromUnsignedLongLong(raster.cols())) ||
        !put(meta.get(), "height", PyLong_FromUnsignedLongLong(raster.rows())))
        return nullptr;
    PyRef array = PyRef::steal(frame::raster_to_numpy(std::move(raster)));
    if (!array) return nullptr;
    return PyTuple_Pack(2, array.get(), meta.get());
}

// --- cog_fetch, cog_fetch_full ----------------------------------------------

constexpr ParamSpec kFetchParams[] = {
    {"url", ArgKind::Option, required()},
    {"bbox", ArgKind::Object, required()},
    {"overview", ArgKind::Object, default_none()},
};

PyObject* cog_fetch_impl(BoundArgs& a)
{
    const std::string url(a.option(0));
    const auto bbox = bbox_arg(a.object(1), "bbox");
    if (!bbox) return nullptr;
    bool ok = false;
    const auto overview = overview_arg(a.object(2), "overview", ok);
    if (!ok) return nullptr;
    cloud::CloudResult<Raster<double>> result = std::unexpected(cloud::CloudError::bbox_outside());
    {
        GilRelease unlocked;
        auto reader = cloud::CogReader::open(url, reader_options());
        result = reader ? reader->read_bbox(*bbox, overview) : std::unexpected(std::move(reader.error()));
    }
    if (!result) return raise_cloud(result.error());
    return window_result(std::move(*result));
}

constexpr frame::FunctionSpec kCogFetch{
    "cog_fetch", kFetchParams,
    "Fetch a bounding-box window from a remote Cloud-Optimized GeoTIFF.\n"
    "\n"
    "Args:\n"
    "    url: HTTP(S) or s3:// URL of the COG.\n"
    "    bbox: (min_x, min_y, max_x, max_y) in the COG's CRS.\n"
    "    overview: Optional overview level (0 = full resolution).\n"
    "\n"
    "Returns:\n"
    "    (array, meta): a 2D float64 numpy array and a metadata dict\n"
    "    (transform, crs, nodata, width, height).",
    cog_fetch_impl};

constexpr ParamSpec kFetchFullParams[] = {
    {"url", ArgKind::Option, required()},
    {"overview", ArgKind::Object, default_none()},
};

PyObject* cog_fetch_full_impl(BoundArgs& a)
{
    const std::string url(a.option(0));
    bool ok = false;
    const auto overview = overview_arg(a.object(1), "overview", ok);
    if (!ok) return nullptr;
    cloud::CloudResult<Raster<double>> result = std::unexpected(cloud::CloudError::bbox_outside());
    {
        GilRelease unlocked;
        auto reader = cloud::CogReader::open(url, reader_options());
        result = reader ? reader->read_full(overview) : std::unexpected(std::move(reader.error()));
    }
    if (!result) return raise_cloud(result.error());
    return window_result(std::move(*result));
}

constexpr frame::FunctionSpec kCogFetchFull{
    "cog_fetch_full", kFetchFullParams,
    "Fetch the full extent of a remote COG (optionally at an overview level).\n"
    "\n"
    "Returns (array, meta) like [`cog_fetch`]. Use an `overview` > 0 for large\n"
    "scenes to avoid downloading every full-resolution tile.",
    cog_fetch_full_impl};

// --- cog_info ---------------------------------------------------------------

constexpr ParamSpec kInfoParams[] = {
    {"url", ArgKind::Option, required()},
};

PyObject* cog_info_impl(BoundArgs& a)
{
    const std::string url(a.option(0));
    cloud::CloudResult<cloud::CogMetadata> meta = std::unexpected(cloud::CloudError::no_ifds());
    {
        GilRelease unlocked;
        auto reader = cloud::CogReader::open(url, reader_options());
        meta = reader ? cloud::CloudResult<cloud::CogMetadata>(reader->metadata())
                      : std::unexpected(std::move(reader.error()));
    }
    if (!meta) return raise_cloud(meta.error());
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    if (!put(d.get(), "transform", transform_tuple(meta->transform)) || !put(d.get(), "crs", crs_value(meta->crs)) ||
        !put(d.get(), "nodata", nodata_value(meta->nodata)) ||
        !put(d.get(), "width", PyLong_FromUnsignedLong(meta->width)) ||
        !put(d.get(), "height", PyLong_FromUnsignedLong(meta->height)) ||
        !put(d.get(), "num_overviews", PyLong_FromSize_t(meta->num_overviews)) ||
        !put(d.get(), "bits_per_sample", PyLong_FromUnsignedLong(meta->bits_per_sample)))
        return nullptr;
    return d.release();
}

constexpr frame::FunctionSpec kCogInfo{
    "cog_info", kInfoParams,
    "Read a remote COG's header metadata without downloading pixel data.\n"
    "\n"
    "Returns a dict: transform, crs, nodata, width, height, num_overviews,\n"
    "bits_per_sample.",
    cog_info_impl};

}  // namespace

const frame::Function cog_fetch = frame::function<kCogFetch>();
const frame::Function cog_fetch_full = frame::function<kCogFetchFull>();
const frame::Function cog_info = frame::function<kCogInfo>();

}  // namespace halvorn::api
