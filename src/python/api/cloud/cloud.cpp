// Python faces of remote raster access: windows, full extents and headers of
// Cloud-Optimized GeoTIFFs over HTTP(S) and s3:// URLs, STAC searches and
// the signing of Planetary Computer asset links.
//
// Each call opens its own reader (its own event loop, connections and tile
// cache) with the interpreter lock released for the whole network phase, so
// other Python threads run meanwhile; nothing survives the call.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/cloud/cog_reader.hpp"
#include "halvorn/cloud/stac_client.hpp"

namespace halvorn::api {
namespace {

using frame::field;
using frame::record;

// The options are built anew for each call, because each call opens its own reader.
cloud::CogReaderOptions reader_options()
{
    cloud::CogReaderOptions o;
    o.timeout = std::chrono::seconds(30);
    o.fetch_batch_size = 16;
    o.cache_capacity = 256;
    o.max_retries = 3;
    return o;
}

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

// fn(facade) on a facade that open() makes, or open's error.
template <class Open, class Fn>
auto with(Open&& open, Fn&& fn) -> decltype(fn(*std::declval<decltype(open())&>()))
{
    // open() runs here inside with, so the reader or client lives exactly for this call of fn.
    auto facade = open();
    // An opening error becomes fn's error type, so fn must return an expected whose error type
    // accepts it.
    if (!facade) return std::unexpected(std::move(facade.error()));
    return fn(*facade);
}

auto open_reader(std::string_view url)
{
    // Copies the view, not the text: the string is built only when the opening runs, so the viewed
    // text must live until with returns, as the row lambda's Args does.
    return [url] { return cloud::CogReader::open(std::string(url), reader_options()); };
}

auto open_stac(std::string_view catalog)
{
    // The catalog text is resolved only when the opening runs, under the same view lifetime as in
    // open_reader.
    return [catalog] { return cloud::StacClient::create(cloud::StacCatalog::from_str_or_url(catalog), stac_options()); };
}

// f(value) of a result, or its error (std::expected::transform, which this
// standard library lacks).
template <class T, class E, class F>
auto map_value(std::expected<T, E>&& r, F&& f) -> std::expected<decltype(f(std::move(*r))), E>
{
    // The error is moved over unchanged; only the value type changes, to whatever f returns.
    if (!r) return std::unexpected(std::move(r.error()));
    return f(std::move(*r));
}

// (origin_x, pixel_width, row_rotation, origin_y, col_rotation, pixel_height).
std::array<double, 6> transform_tuple(const GeoTransform& t)
{
    return {t.origin_x, t.pixel_width, t.row_rotation, t.origin_y, t.col_rotation, t.pixel_height};
}

std::optional<std::string> crs_text(const std::optional<CRS>& crs)
{
    // Only EPSG codes are kept, as "EPSG:32633"; a CRS without a code becomes empty, just like no
    // CRS.
    if (crs && crs->epsg) return "EPSG:" + std::to_string(*crs->epsg);
    return std::nullopt;
}

// (array, {"transform", "crs", "nodata", "width", "height"}) of a window.
auto window(Raster<double>&& raster)
{
    // Every field is read from raster before raster is moved into the tuple below.
    auto meta = record(field("transform", transform_tuple(raster.transform())), field("crs", crs_text(raster.crs())),
                       field("nodata", raster.nodata()), field("width", raster.cols()),
                       field("height", raster.rows()));
    return std::tuple(std::move(raster), std::move(meta));
}

template <class Read>
auto fetch(std::string_view url, Read read)
{
    // The read runs while the reader is open, and map_value turns the raster into the (raster,
    // meta) pair or passes the read error on.
    return with(open_reader(url), [&](cloud::CogReader& r) { return map_value(read(r), window); });
}

// The header summary cog_info returns.
auto info_record(const cloud::CogMetadata& m)
{
    // The record has the keys of a window's meta plus num_overviews and bits_per_sample, and
    // InfoRecord below names its type for the CloudResult in cog_info.
    return record(field("transform", transform_tuple(m.transform)), field("crs", crs_text(m.crs)),
                  field("nodata", m.nodata), field("width", m.width), field("height", m.height),
                  field("num_overviews", m.num_overviews), field("bits_per_sample", m.bits_per_sample));
}
using InfoRecord = decltype(info_record(std::declval<const cloud::CogMetadata&>()));

// {id, collection, datetime, bbox, assets: {key: href}} of one item.
auto item_record(cloud::StacItem&& item)
{
    // item is consumed: its id, collection, datetime, bbox and hrefs are moved out, not copied.
    frame::Entries<std::string> assets;
    // The assets keep the iteration order of item.assets, and each key stays paired with its href.
    for (auto& [key, asset] : item.assets) assets.emplace_back(key, std::move(asset.href));
    return record(field("id", std::move(item.id)), field("collection", std::move(item.collection)),
                  field("datetime", std::move(item.properties.datetime)), field("bbox", std::move(item.bbox)),
                  field("assets", std::move(assets)));
}

// The BBox and Count kinds leave the tuple and integer checks to the frame, so the row lambdas
// receive values that are already converted.
constexpr ParamSpec kFetchParams[] = {
    {"url", ArgKind::Option, required()},
    {"bbox", ArgKind::BBox, required()},
    {"overview", ArgKind::Count, default_none()},
};

constexpr ParamSpec kFetchFullParams[] = {
    {"url", ArgKind::Option, required()},
    {"overview", ArgKind::Count, default_none()},
};

constexpr ParamSpec kInfoParams[] = {
    {"url", ArgKind::Option, required()},
};

// Each kind picks the frame's conversion: StrList for the collection ids and SmallCount for the
// limit.
constexpr ParamSpec kStacSearchParams[] = {
    {"catalog", ArgKind::Option, required()},
    {"bbox", ArgKind::BBox, default_none()},
    {"datetime", ArgKind::Option, default_none()},
    {"collections", ArgKind::StrList, default_none()},
    {"limit", ArgKind::SmallCount, default_none()},
};

constexpr ParamSpec kStacSignParams[] = {
    {"href", ArgKind::Option, required()},
    {"collection", ArgKind::Option, required()},
    {"catalog", ArgKind::Option, default_str("pc")},
};

// There is one FunctionSpec per exported function, and each lambda gets typed arguments by name
// from its own parameter table.
constexpr FunctionSpec kRows[] = {
    define<kFetchParams>("cog_fetch",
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
                         [](const Args<kFetchParams>& a) {
                             // bbox arrives as four numbers in (min_x, min_y, max_x, max_y) order
                             // and is rebuilt as a cloud::BBox.
                             const auto b = a.get<"bbox">();
                             const cloud::BBox box{b[0], b[1], b[2], b[3]};
                             // The inner lambda captures box and a by reference, which holds
                             // because fetch calls it before returning.
                             return fetch(a.get<"url">(), [&](cloud::CogReader& r) {
                                 return r.read_bbox(box, a.get<"overview">());
                             });
                         }),
    define<kFetchFullParams>(
        "cog_fetch_full",
        "Fetch the full extent of a remote COG (optionally at an overview level).\n"
        "\n"
        "Returns (array, meta) like [`cog_fetch`]. Use an `overview` > 0 for large\n"
        "scenes to avoid downloading every full-resolution tile.",
        [](const Args<kFetchFullParams>& a) {
            // Only the read call differs from cog_fetch.
            return fetch(a.get<"url">(), [&](cloud::CogReader& r) { return r.read_full(a.get<"overview">()); });
        }),
    define<kInfoParams>("cog_info",
                        "Read a remote COG's header metadata without downloading pixel data.\n"
                        "\n"
                        "Returns a dict: transform, crs, nodata, width, height, num_overviews,\n"
                        "bits_per_sample.",
                        [](const Args<kInfoParams>& a) {
                            return with(open_reader(a.get<"url">()), [](cloud::CogReader& r) {
                                // metadata() returns a plain value, and wrapping it in CloudResult
                                // gives the lambda the expected return type that with requires.
                                return cloud::CloudResult<InfoRecord>(info_record(r.metadata()));
                            });
                        }),
    define<kStacSearchParams>(
        "stac_search",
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
        [](const Args<kStacSearchParams>& a) {
            cloud::StacSearchParams params;
            // params.bbox takes the optional bbox as the frame converted it.
            params.bbox = a.get<"bbox">();
            if (const auto datetime = a.get<"datetime">()) params.with_datetime(*datetime);
            if (const auto ids = a.get<"collections">())
                params.with_collections(std::vector<std::string>(ids->begin(), ids->end()));
            params.limit = a.get<"limit">();
            // params is captured by reference and lives in this lambda until with returns.
            return with(open_stac(a.get<"catalog">()), [&](cloud::StacClient& c) {
                return map_value(c.search_all(params), [](std::vector<cloud::StacItem>&& items) {
                    // The element type can only be named through decltype, because item_record
                    // returns a record whose type its fields decide.
                    std::vector<decltype(item_record(std::declval<cloud::StacItem>()))> out;
                    out.reserve(items.size());
                    // Each item is moved into item_record, so items is left holding moved-from
                    // items.
                    for (auto& item : items) out.push_back(item_record(std::move(item)));
                    return out;
                });
            });
        }),
    define<kStacSignParams>(
        "stac_sign_href",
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
        [](const Args<kStacSignParams>& a) {
            // catalog defaults to "pc", and href and collection go to sign_asset_href as received.
            return with(open_stac(a.get<"catalog">()),
                        [&](cloud::StacClient& c) { return c.sign_asset_href(a.get<"href">(), a.get<"collection">()); });
        }),
};

// The compile-time table of callable functions, built from kRows.
constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

// The span views kFunctions, which has static storage, so the span stays valid for the life of the
// program.
std::span<const frame::Function> cloud_functions() { return kFunctions; }

}  // namespace halvorn::api
