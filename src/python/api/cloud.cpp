// Python faces of remote raster access: windows, full extents and headers of
// Cloud-Optimized GeoTIFFs over HTTP(S) and s3:// URLs, STAC searches and
// the signing of Planetary Computer asset links.
//
// Each call opens its own reader (its own event loop, connections and tile
// cache) and releases the interpreter lock for the whole network phase, so
// other Python threads run meanwhile; nothing survives the call.
#include <Python.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../frame/convert.hpp"
#include "../frame/errors.hpp"
#include "../frame/pyref.hpp"
#include "functions.hpp"
#include "halvorn/cloud/cog_reader.hpp"
#include "halvorn/cloud/stac_client.hpp"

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
    // PyEval_SaveThread drops the lock and returns this thread's state; no Python object may be
    // touched until the destructor restores it.
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Runs fn(facade) on a facade opened by `open`, with the interpreter lock
// released from the opening to the end of fn: every network phase of a call.
template <class Open, class Fn>
auto unlocked(Open&& open, Fn&& fn) -> decltype(fn(*std::declval<decltype(open())&>()))
{
    // It is constructed first and so destroyed last: the lock is released while the reader opens,
    // and it comes back only after fn and the facade's destructor have run.
    GilRelease released;
    auto facade = open();
    // An opening error is rewrapped to take fn's return type, so fn must return an expected whose
    // error type accepts open's error.
    if (!facade) return std::unexpected(std::move(facade.error()));
    // The returned value is built while the lock is still released, so fn must hand back C++
    // values only; every Python object is made after unlocked returns.
    return fn(*facade);
}

// Prefixes the message with the argument name, as in "argument 'bbox': ...", and returns what
// frame::raise returns for a TypeError.
PyObject* type_error(const char* name, const std::string& text)
{
    return frame::raise(PyExc_TypeError, std::string("argument '") + name + "': " + text);
}

// A tuple of exactly four numbers (a list, or a tuple of another length, is
// refused before any request is made).
std::optional<cloud::BBox> bbox_arg(PyObject* obj, const char* name)
{
    // The shape is checked before any element is read, so a wrong shape never reaches
    // PyFloat_AsDouble.
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 4) {
        // A tuple of the wrong length reports its length, as in "got a tuple of 3"; any other
        // object reports its type name.
        if (PyTuple_Check(obj))
            type_error(name, "expected a tuple of 4 numbers, got a tuple of " +
                                 std::to_string(PyTuple_GET_SIZE(obj)));
        else
            type_error(name, std::string("expected a tuple of 4 numbers, got ") + Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    double v[4];
    for (Py_ssize_t i = 0; i < 4; ++i) {
        // PyTuple_GET_ITEM returns a borrowed reference without a bounds check, and the size test
        // above keeps i within the four items.
        v[i] = PyFloat_AsDouble(PyTuple_GET_ITEM(obj, i));
        // -1.0 is also a valid coordinate, so only a pending exception marks a failed conversion.
        if (v[i] == -1.0 && PyErr_Occurred()) {
            frame::relabel_type_error(name);
            return std::nullopt;
        }
    }
    return cloud::BBox{v[0], v[1], v[2], v[3]};
}

// None, or a non-negative int that fits T; false with an exception set
// otherwise (OverflowError for negative or too large values, TypeError for
// anything but an int).
template <class T>
bool optional_uint_arg(PyObject* obj, const char* name, std::optional<T>& out)
{
    // A null object counts like None, and out keeps whatever it already held.
    if (obj == nullptr || obj == Py_None) return true;
    if (!PyLong_Check(obj)) {
        type_error(name, std::string("expected None or an int, got ") + Py_TYPE(obj)->tp_name);
        return false;
    }
    // PyLong_AsUnsignedLongLong raises OverflowError itself for negative values and for values
    // wider than 64 bits.
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // The all-ones result is also a legal value, so the pending exception decides whether the call
    // failed.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    // Narrows the value to T: with an 8-bit T, 300 fails here, while with a 64-bit T this test is
    // never true.
    if (v > std::numeric_limits<T>::max()) {
        frame::raise(PyExc_OverflowError, std::string("argument '") + name + "': int too large");
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

// The options are built anew for each call, because each call opens its own reader: a 30 s
// timeout, a fetch batch of 16, a cache capacity of 256 and 3 retries.
cloud::CogReaderOptions reader_options()
{
    cloud::CogReaderOptions o;
    o.timeout = std::chrono::seconds(30);
    o.fetch_batch_size = 16;
    o.cache_capacity = 256;
    o.max_retries = 3;
    return o;
}

// The opening of a call's reader, run by `unlocked`.
auto open_reader(const std::string& url)
{
    // Captures url by reference, so the lambda must run while the caller's string lives; unlocked
    // calls it at once.
    return [&url] { return cloud::CogReader::open(url, reader_options()); };
}

// Every failure in the network phase reaches Python as a ValueError that carries the CloudError's
// message.
PyObject* raise_cloud(const cloud::CloudError& e) { return frame::raise(PyExc_ValueError, e.message()); }

// Sets d[key] = value, stealing the reference to value; false on failure.
bool put(PyObject* d, const char* key, PyObject* value)
{
    // A null value means its constructor already failed with an exception set; put then returns
    // false without touching d.
    PyRef v = PyRef::steal(value);
    // PyDict_SetItemString takes its own reference, so v drops its reference on return and the
    // dict keeps the value alive.
    return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

PyObject* transform_tuple(const GeoTransform& t)
{
    return Py_BuildValue("(dddddd)", t.origin_x, t.pixel_width, t.row_rotation, t.origin_y, t.col_rotation,
                         t.pixel_height);
}

PyObject* crs_value(const std::optional<CRS>& crs)
{
    // Only an EPSG code is shown, as "EPSG:4326"; a CRS without a code reads as None, just like a
    // missing CRS.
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
    // meta is built before the array so that every read of raster happens before raster_to_numpy
    // moves it.
    PyRef meta = PyRef::steal(PyDict_New());
    if (!meta) return nullptr;
    // The || chain stops at the first failed put, and meta's PyRef then frees the half-filled
    // dict.
    if (!put(meta.get(), "transform", transform_tuple(raster.transform())) ||
        !put(meta.get(), "crs", crs_value(raster.crs())) || !put(meta.get(), "nodata", nodata_value(raster.nodata())) ||
        !put(meta.get(), "width", PyLong_FromUnsignedLongLong(raster.cols())) ||
        !put(meta.get(), "height", PyLong_FromUnsignedLongLong(raster.rows())))
        return nullptr;
    PyRef array = PyRef::steal(frame::raster_to_numpy(std::move(raster)));
    if (!array) return nullptr;
    // PyTuple_Pack adds its own references, and both PyRefs drop theirs on return, which leaves
    // the tuple holding the two objects.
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
    // Indexes 0 to 2 follow the order of kFetchParams, and all three arguments become C++ values
    // before the lock is released.
    const std::string url(a.option(0));
    const auto bbox = bbox_arg(a.object(1), "bbox");
    if (!bbox) return nullptr;
    std::optional<std::uint64_t> overview;
    if (!optional_uint_arg(a.object(2), "overview", overview)) return nullptr;
    auto result = unlocked(open_reader(url), [&](cloud::CogReader& r) { return r.read_bbox(*bbox, overview); });
    if (!result) return raise_cloud(result.error());
    // This runs with the lock held again, since unlocked has already returned.
    return window_result(std::move(*result));
}

// Binds cog_fetch_impl to kFetchParams; the BoundArgs indexes the implementation reads must follow
// this table's order.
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

// This is kFetchParams without bbox, so overview moves to index 1.
constexpr ParamSpec kFetchFullParams[] = {
    {"url", ArgKind::Option, required()},
    {"overview", ArgKind::Object, default_none()},
};

PyObject* cog_fetch_full_impl(BoundArgs& a)
{
    const std::string url(a.option(0));
    std::optional<std::uint64_t> overview;
    if (!optional_uint_arg(a.object(1), "overview", overview)) return nullptr;
    // Only the read differs from cog_fetch, and the metadata comes from the same window_result.
    auto result = unlocked(open_reader(url), [&](cloud::CogReader& r) { return r.read_full(overview); });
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
    // metadata() gives a plain value, so it is wrapped in CloudResult to match the expected type
    // into which unlocked rewraps an opening error.
    auto meta = unlocked(open_reader(url),
                         [](cloud::CogReader& r) { return cloud::CloudResult<cloud::CogMetadata>(r.metadata()); });
    if (!meta) return raise_cloud(meta.error());
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    // The dict has the keys of a window's meta plus num_overviews and bits_per_sample; the chain
    // stops at the first failure, and d frees the partial dict.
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

// --- stac_search, stac_sign_href -------------------------------------------

cloud::StacClientOptions stac_options()
{
    // max_items of 100 is a client option, kept apart from the limit argument, which goes into the
    // search parameters.
    cloud::StacClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.max_items = 100;
    o.max_retries = 3;
    return o;
}

auto open_stac(const cloud::StacCatalog& catalog)
{
    // Captures the catalog by reference; stac_search_impl and stac_sign_impl keep it alive as a
    // local until unlocked returns.
    return [&catalog] { return cloud::StacClient::create(catalog, stac_options()); };
}

// None, or a sequence of str. A str is refused: read as a sequence it would
// search one collection per character.
bool collections_arg(PyObject* obj, std::optional<std::vector<std::string>>& out)
{
    if (obj == nullptr || obj == Py_None) return true;
    // bytes is refused as well as str, and both are refused before the sequence test, since both
    // would pass it.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
        type_error("collections", std::string("expected a sequence of str, got ") + Py_TYPE(obj)->tp_name);
        return false;
    }
    // PySequence_Fast gives a list or tuple whose items can be read by index with no further
    // errors; its message is used if the conversion fails.
    PyRef items = PyRef::steal(PySequence_Fast(obj, "expected a sequence of str"));
    if (!items) {
        frame::relabel_type_error("collections");
        return false;
    }
    std::vector<std::string> ids;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        // Items are checked one by one, so ["a", 1] fails at index 1 and reports the type name
        // int.
        if (!PyUnicode_Check(item)) {
            type_error("collections", std::string("expected a sequence of str, found ") + Py_TYPE(item)->tp_name);
            return false;
        }
        Py_ssize_t len = 0;
        // The UTF-8 text stays owned by item, so it is copied into ids at once; a null return, as
        // for lone surrogates, leaves Python's exception set.
        const char* text = PyUnicode_AsUTF8AndSize(item, &len);
        if (!text) return false;
        ids.emplace_back(text, static_cast<std::size_t>(len));
    }
    // out changes only after every item has passed.
    out = std::move(ids);
    return true;
}

// None or str.
bool optional_str_arg(PyObject* obj, const char* name, std::optional<std::string>& out)
{
    // Works like optional_uint_arg: null and None leave out unset, and any other object that is
    // not a str raises TypeError.
    if (obj == nullptr || obj == Py_None) return true;
    if (!PyUnicode_Check(obj)) {
        type_error(name, std::string("expected None or a str, got ") + Py_TYPE(obj)->tp_name);
        return false;
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!text) return false;
    out = std::string(text, static_cast<std::size_t>(len));
    return true;
}

PyObject* optional_text(const std::optional<std::string>& v)
{
    // The str is built with an explicit size, so text that holds NUL bytes survives whole.
    if (v) return PyUnicode_FromStringAndSize(v->data(), static_cast<Py_ssize_t>(v->size()));
    Py_RETURN_NONE;
}

// {id, collection, datetime, bbox, assets: {key: href}} of one item.
PyObject* item_dict(const cloud::StacItem& item)
{
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    // bbox is a borrowed None unless the item has a bbox; in that case it points into bbox_ref,
    // which owns the list.
    PyObject* bbox = Py_None;
    PyRef bbox_ref;
    if (item.bbox) {
        bbox_ref = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(item.bbox->size())));
        if (!bbox_ref) return nullptr;
        for (std::size_t i = 0; i < item.bbox->size(); ++i) {
            PyObject* v = PyFloat_FromDouble((*item.bbox)[i]);
            if (!v) return nullptr;
            // PyList_SET_ITEM steals v into its slot of the fresh list.
            PyList_SET_ITEM(bbox_ref.get(), static_cast<Py_ssize_t>(i), v);
        }
        bbox = bbox_ref.get();
    }
    PyRef assets = PyRef::steal(PyDict_New());
    if (!assets) return nullptr;
    // Each asset's href becomes a str, or None when the asset has no href.
    for (const auto& [key, asset] : item.assets)
        if (!put(assets.get(), key.c_str(), optional_text(asset.href))) return nullptr;
    // put steals a reference, while bbox is either the borrowed None or still owned by bbox_ref,
    // so one extra reference is taken for the dict entry.
    Py_INCREF(bbox);
    if (!put(d.get(), "id", optional_text(item.id)) || !put(d.get(), "collection", optional_text(item.collection)) ||
        !put(d.get(), "datetime", optional_text(item.properties.datetime)) || !put(d.get(), "bbox", bbox) ||
        !put(d.get(), "assets", assets.release()))
        return nullptr;
    return d.release();
}

constexpr ParamSpec kStacSearchParams[] = {
    {"catalog", ArgKind::Option, required()},
    {"bbox", ArgKind::Object, default_none()},
    {"datetime", ArgKind::Object, default_none()},
    {"collections", ArgKind::Object, default_none()},
    {"limit", ArgKind::Object, default_none()},
};

PyObject* stac_search_impl(BoundArgs& a)
{
    // The catalog text is resolved with the lock held, before any other argument is read.
    const cloud::StacCatalog catalog = cloud::StacCatalog::from_str_or_url(a.option(0));
    cloud::StacSearchParams params;
    // An absent or None bbox leaves params.bbox unset; a bbox that is given is checked by the same
    // rules as cog_fetch's.
    if (PyObject* box = a.object(1); box && box != Py_None) {
        const auto b = bbox_arg(box, "bbox");
        if (!b) return nullptr;
        params.bbox = std::array<double, 4>{b->min_x, b->min_y, b->max_x, b->max_y};
    }
    std::optional<std::string> datetime;
    if (!optional_str_arg(a.object(2), "datetime", datetime)) return nullptr;
    // with_datetime runs only when a string is given, and the text goes on as written, with no
    // parsing here.
    if (datetime) params.with_datetime(*datetime);
    std::optional<std::vector<std::string>> collections;
    if (!collections_arg(a.object(3), collections)) return nullptr;
    if (collections) params.with_collections(std::move(*collections));
    // T is deduced from params.limit, so the range check uses that field's own integer type.
    if (!optional_uint_arg(a.object(4), "limit", params.limit)) return nullptr;

    // By now params and catalog are C++ values, so the search runs with the lock released.
    auto items = unlocked(open_stac(catalog), [&](cloud::StacClient& c) { return c.search_all(params); });
    if (!items) return raise_cloud(items.error());
    // The list is sized from the result and filled in order, so its items keep the order in which
    // search_all returned them.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items->size(); ++i) {
        PyObject* d = item_dict((*items)[i]);
        // After a failed item, the items already placed are owned by the list and are freed with
        // it through PyRef.
        if (!d) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
    }
    return list.release();
}

constexpr frame::FunctionSpec kStacSearch{
    "stac_search", kStacSearchParams,
    "Search a STAC catalog and return the matching items.\n"
    "\n"
    "Args:\n"
    "    catalog: \"pc\" (Planetary Computer), \"es\"/\"earth-search\" (Earth Search),\n"
    "        or a STAC API root URL.\n"
    "    bbox: optional (min_x, min_y, max_x, max_y) in WGS84 lon/lat.\n"
    "    datetime: optional ISO range, e.g. \"2023-01-01/2023-12-31\".\n"
    "    collections: optional list of collection ids.\n"
    "    limit: optional per-page item cap.\n"
    "\n"
    "Returns:\n"
    "    A list of dicts, one per item: {id, collection, datetime, bbox,\n"
    "    assets: {key: href}}. Hrefs from Planetary Computer must be signed with\n"
    "    [`stac_sign_href`] before passing them to [`cog_fetch`].",
    stac_search_impl};

constexpr ParamSpec kStacSignParams[] = {
    {"href", ArgKind::Option, required()},
    {"collection", ArgKind::Option, required()},
    {"catalog", ArgKind::Option, frame::default_str("pc")},
};

PyObject* stac_sign_impl(BoundArgs& a)
{
    const std::string href(a.option(0));
    const std::string collection(a.option(1));
    const cloud::StacCatalog catalog = cloud::StacCatalog::from_str_or_url(a.option(2));
    auto signed_href =
        unlocked(open_stac(catalog), [&](cloud::StacClient& c) { return c.sign_asset_href(href, collection); });
    if (!signed_href) return raise_cloud(signed_href.error());
    return PyUnicode_FromStringAndSize(signed_href->data(), static_cast<Py_ssize_t>(signed_href->size()));
}

constexpr frame::FunctionSpec kStacSign{
    "stac_sign_href", kStacSignParams,
    "Sign a Planetary Computer asset href so it can be fetched.\n"
    "\n"
    "PC asset hrefs are private blob-store URLs that require a short-lived SAS\n"
    "token. Pass the unsigned href from [`stac_search`] and the item's collection\n"
    "id; the returned URL can be handed directly to [`cog_fetch`].\n"
    "\n"
    "Args:\n"
    "    href: the unsigned asset href.\n"
    "    collection: the STAC collection id (e.g. \"sentinel-2-l2a\").\n"
    "    catalog: catalog to sign against (default \"pc\").",
    stac_sign_impl};

}  // namespace

// The five exported functions are the only names here outside the anonymous namespace, and each
// wraps one FunctionSpec above.
const frame::Function cog_fetch = frame::function<kCogFetch>();
const frame::Function cog_fetch_full = frame::function<kCogFetchFull>();
const frame::Function cog_info = frame::function<kCogInfo>();
const frame::Function stac_search = frame::function<kStacSearch>();
const frame::Function stac_sign_href = frame::function<kStacSign>();

}  // namespace halvorn::api
