// The JSON records of a STAC API item search: the request body and the
// pages, items, assets and links of its replies (STAC API "Item Search",
// https://github.com/radiantearth/stac-api-spec).
//
// Replies are read leniently where the API allows it: an optional key may be
// missing or null, and keys the records do not name are ignored, except in
// item properties and assets, whose unnamed keys are kept as extras (they
// carry the extensions: "proj:epsg", "raster:bands", ...). A key that is
// present with the wrong JSON type is an error, named by its path.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvorn::cloud {

using Json = nlohmann::json;
// The request body: its key order is part of what is sent.
using OrderedJson = nlohmann::ordered_json;

// A datetime or a range of them as STAC searches take it: every piece
// between "/" is trimmed of white space, and a piece without a time ("T")
// becomes the start of its day in UTC, so 2023-01-01/2023-12-31 reads
// 2023-01-01T00:00:00Z/2023-12-31T00:00:00Z; a year or a month becomes the
// start of its first day (2023-06 reads 2023-06-01T00:00:00Z), and a time
// without a zone is read as UTC (a "Z" is appended). An open bound ("..") and
// an empty piece are kept as they are: they are no dates.
std::string normalize_datetime(std::string_view text);

// The body of a search request; absent fields are not sent.
struct StacSearchParams {
    std::optional<std::array<double, 4>> bbox;  // min lon, min lat, max lon, max lat
    std::optional<std::string> datetime;
    std::optional<std::vector<std::string>> collections;
    std::optional<std::uint32_t> limit;  // items per page
    std::optional<std::string> token;    // pagination token

    // Builders for the two fields callers set from free text.
    StacSearchParams& with_collections(std::vector<std::string> ids);
    StacSearchParams& with_datetime(std::string_view text);  // normalised

    friend bool operator==(const StacSearchParams&, const StacSearchParams&) = default;
};

// The body in the order bbox, datetime, collections, limit, token.
OrderedJson to_json(const StacSearchParams& params);
// The five keys of a body read back; any other key is dropped. The error is
// the reason, without a prefix.
std::expected<StacSearchParams, std::string> search_params_from_json(const OrderedJson& body);

struct StacLink {
    std::string rel;
    std::string href;
    std::optional<std::string> type;
    std::optional<std::string> method;  // "GET" when absent
    std::optional<Json> body;           // the body of a POST link
    bool merge = false;                 // body written over the caller's parameters
};

struct StacAsset {
    std::string href;
    std::optional<std::string> title;
    std::optional<std::string> type;
    std::optional<std::vector<std::string>> roles;
    std::map<std::string, Json> extra;
};

struct StacItemProperties {
    std::optional<std::string> datetime;
    std::optional<double> eo_cloud_cover;  // "eo:cloud_cover"
    std::optional<std::string> platform;
    std::optional<std::string> constellation;
    std::optional<double> gsd;
    std::map<std::string, Json> extra;
};

struct StacItem {
    std::string type;
    std::string id;
    std::optional<Json> geometry;
    std::optional<std::vector<double>> bbox;
    StacItemProperties properties;
    std::vector<StacLink> links;
    std::map<std::string, StacAsset> assets;
    std::optional<std::string> collection;
};

// One page of search results.
struct StacItemCollection {
    std::string type;
    std::vector<StacItem> features;
    std::vector<StacLink> links;
    std::optional<Json> context;
    std::optional<std::int64_t> number_matched;   // "numberMatched"
    std::optional<std::int64_t> number_returned;  // "numberReturned"

    // The first link whose rel is exactly "next".
    const StacLink* next_link() const noexcept;
};

// A search reply from its text. The error is the JSON reader's text for
// malformed JSON, or "<path>: <problem>" for a record of the wrong shape, for
// example `features[2].assets.B04: missing "href"`.
std::expected<StacItemCollection, std::string> parse_item_collection(std::string_view text);

}  // namespace halvorn::cloud
