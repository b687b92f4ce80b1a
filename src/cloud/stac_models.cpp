// Reading and writing the STAC search records with nlohmann/json. Shape
// problems are reported by path ("features[2].assets.B04.href") so that a
// user can find the offending key in a reply of a thousand lines.
#include "halvorn/cloud/stac_models.hpp"

#include <cstdint>
#include <limits>
#include <utility>

namespace halvorn::cloud {
namespace {

// The six ASCII whitespace characters stripped from each end of a datetime bound.
constexpr std::string_view kBlanks = " \t\n\r\f\v";

// Returns a view into s, so the result must not outlive the text it views; an empty or all-blank
// input gives an empty view.
std::string_view trim(std::string_view s)
{
    std::size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    std::size_t last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// True only for a non-empty run of ASCII digits, so an empty slice cannot pass as a year or a
// month.
bool all_digits(std::string_view s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// One bound of a datetime range. RFC 3339 writes the time separator and the
// zone "Z" in either case and requires a zone; servers refuse a time without
// one, so such a time is read as UTC, as a date is. A year or a month names
// its first day, as a date names the start of that day.
std::string normalize_bound(std::string_view piece)
{
    // An empty bound and the open bound ".." pass through unchanged, so "../2024" keeps its open
    // start and "2024/" keeps its empty end.
    if (piece.empty() || piece == "..") return std::string(piece);
    // A bound with a time part is only completed with a zone; everything before the separator is
    // left exactly as written.
    std::size_t t = piece.find_first_of("Tt");
    if (t != std::string_view::npos) {
        std::string_view time = piece.substr(t + 1);
        // Any sign after the separator counts as an offset, so "10:00-05:00" is taken as zoned
        // while "10:00" becomes "10:00Z".
        bool zoned = time.ends_with('Z') || time.ends_with('z') || time.find_first_of("+-") != std::string_view::npos;
        return zoned ? std::string(piece) : std::string(piece) + "Z";
    }
    std::string out(piece);
    // Example: "2023" becomes "2023-01-01" and "2024-05" becomes "2024-05-01" before the suffix;
    // any other shape, such as "2024-05-07", gets only the suffix.
    if (out.size() == 4 && all_digits(out))
        out += "-01-01";
    else if (out.size() == 7 && all_digits(piece.substr(0, 4)) && piece[4] == '-' && all_digits(piece.substr(5)))
        out += "-01";
    // Every date-only bound ends as midnight UTC, e.g. "2024-05-07T00:00:00Z".
    return out + "T00:00:00Z";
}

// Thrown inside the readers below only, and turned into the error value at
// the two entry points.
struct ShapeError {
    // The complete message, already prefixed with the path when one was given.
    std::string text;
};

// At the root (empty path) the key stands alone, so top-level errors read "type: ..." rather than
// ".type: ...".
std::string child(const std::string& path, std::string_view key)
{
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The index is appended without a dot, so element("features", 2) gives "features[2]" and a child
// of it "features[2].assets".
std::string element(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Unwinds to the nearest entry point's catch; a problem at the root is reported without a path
// prefix.
[[noreturn]] void fail(const std::string& path, std::string_view problem)
{
    throw ShapeError{path.empty() ? std::string(problem) : path + ": " + std::string(problem)};
}

template <class J>
void require_object(const J& j, const std::string& path)
{
    if (!j.is_object()) fail(path, "expected an object");
}

// The value under `key`, or null when the key is missing or null: the two
// mean the same for every optional key.
template <class J>
const J* present(const J& obj, std::string_view key)
{
    // A key holding JSON null is treated as absent, so "collection": null reads as no collection
    // rather than a type error.
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

template <class J>
const J& required(const J& obj, std::string_view key, const std::string& path)
{
    const J* v = present(obj, key);
    if (!v) fail(path, "missing \"" + std::string(key) + "\"");
    return *v;
}

template <class J>
std::string as_string(const J& v, const std::string& path)
{
    if (!v.is_string()) fail(path, "expected a string");
    return v.template get<std::string>();
}

template <class J>
double as_number(const J& v, const std::string& path)
{
    if (!v.is_number()) fail(path, "expected a number");
    return v.template get<double>();
}

template <class J>
std::optional<std::string> opt_string(const J& obj, std::string_view key, const std::string& path)
{
    const J* v = present(obj, key);
    if (!v) return std::nullopt;
    return as_string(*v, child(path, key));
}

template <class J>
std::optional<double> opt_number(const J& obj, std::string_view key, const std::string& path)
{
    const J* v = present(obj, key);
    if (!v) return std::nullopt;
    return as_number(*v, child(path, key));
}

template <class J>
std::optional<std::int64_t> opt_integer(const J& obj, std::string_view key, const std::string& path)
{
    const J* v = present(obj, key);
    if (!v) return std::nullopt;
    // Only an integer that fits int64 is accepted: nlohmann/json keeps large non-negative integers
    // as unsigned, and one above 9223372036854775807 fails here instead of reaching the conversion
    // below; a float such as 3.0 fails too.
    bool fits = v->is_number_integer() &&
                !(v->is_number_unsigned() &&
                  v->template get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) fail(child(path, key), "expected an integer");
    return v->template get<std::int64_t>();
}

template <class J>
std::vector<std::string> string_array(const J& v, const std::string& path)
{
    if (!v.is_array()) fail(path, "expected an array of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    // Each element is checked under its own index path, so a bad third entry reports "...roles[2]:
    // expected a string".
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(as_string(v[i], element(path, i)));
    return out;
}

template <class J>
std::vector<double> number_array(const J& v, const std::string& path)
{
    if (!v.is_array()) fail(path, "expected an array of numbers");
    std::vector<double> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(as_number(v[i], element(path, i)));
    return out;
}

template <class J>
const J& array_of(const J& obj, std::string_view key, const std::string& path, bool need)
{
    // Shared empty array returned for an absent optional key, so callers can loop without a null
    // check; being static, the returned reference stays valid after the call.
    static const J kEmpty = J::array();
    // need decides whether absence is a "missing" error or an empty result; a present value that
    // is not an array fails either way.
    const J* v = need ? &required(obj, key, path) : present(obj, key);
    if (!v) return kEmpty;
    if (!v->is_array()) fail(child(path, key), "expected an array");
    return *v;
}

// Every key of `obj` not in `named`, kept as it is.
std::map<std::string, Json> extras(const Json& obj, std::initializer_list<std::string_view> named)
{
    std::map<std::string, Json> out;
    for (const auto& [key, value] : obj.items()) {
        bool listed = false;
        // A linear scan over named, which holds at most five keys in the calls below; listed keys
        // are dropped and every other key is copied with its value.
        for (auto n : named) listed = listed || key == n;
        if (!listed) out.emplace(key, value);
    }
    return out;
}

StacLink read_link(const Json& j, const std::string& path)
{
    require_object(j, path);
    StacLink link;
    // rel and href are required strings; a type error is reported under the key's own path, e.g.
    // "links[0].href: expected a string".
    link.rel = as_string(required(j, "rel", path), child(path, "rel"));
    link.href = as_string(required(j, "href", path), child(path, "href"));
    link.type = opt_string(j, "type", path);
    link.method = opt_string(j, "method", path);
    // body is kept as raw JSON of any shape, while merge, when present, must be a boolean.
    if (const Json* body = present(j, "body")) link.body = *body;
    if (const Json* merge = present(j, "merge")) {
        if (!merge->is_boolean()) fail(child(path, "merge"), "expected a boolean");
        link.merge = merge->get<bool>();
    }
    return link;
}

std::vector<StacLink> read_links(const Json& obj, const std::string& path)
{
    // links is optional: an absent or null key gives an empty list.
    const Json& arr = array_of(obj, "links", path, false);
    std::vector<StacLink> out;
    out.reserve(arr.size());
    std::string at = child(path, "links");
    for (std::size_t i = 0; i < arr.size(); ++i) out.push_back(read_link(arr[i], element(at, i)));
    return out;
}

StacAsset read_asset(const Json& j, const std::string& path)
{
    require_object(j, path);
    StacAsset a;
    a.href = as_string(required(j, "href", path), child(path, "href"));
    a.title = opt_string(j, "title", path);
    a.type = opt_string(j, "type", path);
    if (const Json* roles = present(j, "roles")) a.roles = string_array(*roles, child(path, "roles"));
    // Keys read into fields are excluded here, so a known key appears in its field and not again
    // in extra.
    a.extra = extras(j, {"href", "title", "type", "roles"});
    return a;
}

StacItemProperties read_properties(const Json& j, const std::string& path)
{
    require_object(j, path);
    StacItemProperties p;
    p.datetime = opt_string(j, "datetime", path);
    p.eo_cloud_cover = opt_number(j, "eo:cloud_cover", path);
    p.platform = opt_string(j, "platform", path);
    p.constellation = opt_string(j, "constellation", path);
    p.gsd = opt_number(j, "gsd", path);
    p.extra = extras(j, {"datetime", "eo:cloud_cover", "platform", "constellation", "gsd"});
    return p;
}

StacItem read_item(const Json& j, const std::string& path)
{
    require_object(j, path);
    StacItem item;
    item.type = as_string(required(j, "type", path), child(path, "type"));
    item.id = as_string(required(j, "id", path), child(path, "id"));
    // geometry is stored unchecked; bbox must be an array of numbers but its length is not
    // checked.
    if (const Json* g = present(j, "geometry")) item.geometry = *g;
    if (const Json* b = present(j, "bbox")) item.bbox = number_array(*b, child(path, "bbox"));
    // properties is required and must itself be an object.
    item.properties = read_properties(required(j, "properties", path), child(path, "properties"));
    item.links = read_links(j, path);
    // assets is required and must be an object; each value is read under assets.<key>, giving
    // paths such as "features[2].assets.B04.href".
    const Json& assets = required(j, "assets", path);
    std::string at = child(path, "assets");
    require_object(assets, at);
    for (const auto& [key, value] : assets.items()) item.assets.emplace(key, read_asset(value, child(at, key)));
    item.collection = opt_string(j, "collection", path);
    return item;
}

}  // namespace

std::string normalize_datetime(std::string_view text)
{
    std::string out;
    // Splits on every '/', completes each trimmed piece with normalize_bound and rejoins with '/'.
    // Example: " 2023 / .." gives "2023-01-01T00:00:00Z/.."; a text without '/' is a single bound.
    for (std::size_t start = 0;;) {
        std::size_t slash = text.find('/', start);
        // When no slash remains, npos as the length takes the rest of the text as the last piece.
        std::string_view piece = trim(text.substr(start, slash == std::string_view::npos ? text.npos : slash - start));
        out += normalize_bound(piece);
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

StacSearchParams& StacSearchParams::with_collections(std::vector<std::string> ids)
{
    collections = std::move(ids);
    return *this;
}

StacSearchParams& StacSearchParams::with_datetime(std::string_view text)
{
    // Stored in completed form, so to_json sends it as normalized here; search_params_from_json
    // does not normalize what it reads.
    datetime = normalize_datetime(text);
    return *this;
}

OrderedJson to_json(const StacSearchParams& p)
{
    // Only the fields that are set are written, in the order bbox, datetime, collections, limit,
    // token; params with none set give {}.
    OrderedJson j = OrderedJson::object();
    if (p.bbox) j["bbox"] = *p.bbox;
    if (p.datetime) j["datetime"] = *p.datetime;
    if (p.collections) j["collections"] = *p.collections;
    if (p.limit) j["limit"] = *p.limit;
    if (p.token) j["token"] = *p.token;
    return j;
}

std::expected<StacSearchParams, std::string> search_params_from_json(const OrderedJson& body)
{
    // Any ShapeError from the readers becomes the error text here, so none leaves this function.
    try {
        require_object(body, "");
        StacSearchParams p;
        if (const OrderedJson* b = present(body, "bbox")) {
            // bbox must have exactly four numbers, so a six-number box is refused here, unlike an
            // item's bbox, which number_array reads at any length.
            if (!b->is_array() || b->size() != 4) fail("bbox", "expected an array of 4 numbers");
            std::array<double, 4> box{};
            for (std::size_t i = 0; i < 4; ++i) box[i] = as_number((*b)[i], element("bbox", i));
            p.bbox = box;
        }
        // datetime is taken as written, without normalize_datetime.
        p.datetime = opt_string(body, "datetime", "");
        if (const OrderedJson* c = present(body, "collections")) p.collections = string_array(*c, "collections");
        if (const OrderedJson* l = present(body, "limit")) {
            // Only a value held as an unsigned integer is accepted; negative numbers, fractions
            // and values above 4294967295 all fail with the range message.
            if (!l->is_number_unsigned() || l->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
                fail("limit", "expected an integer from 0 to 4294967295");
            p.limit = static_cast<std::uint32_t>(l->get<std::uint64_t>());
        }
        p.token = opt_string(body, "token", "");
        return p;
    } catch (const ShapeError& e) {
        return std::unexpected(e.text);
    }
}

const StacLink* StacItemCollection::next_link() const noexcept
{
    // The first link whose rel is exactly "next"; the pointer refers into links and stays valid
    // only while this collection lives and links is unchanged.
    for (const auto& link : links)
        if (link.rel == "next") return &link;
    return nullptr;
}

std::expected<StacItemCollection, std::string> parse_item_collection(std::string_view text)
{
    Json j;
    try {
        // Syntax errors carry the library's own message without a path, since no shape has been
        // read yet.
        j = Json::parse(text);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    try {
        // The root must be an object with a string "type" and a "features" array; links, context
        // and the two counts are optional.
        require_object(j, "");
        StacItemCollection page;
        page.type = as_string(required(j, "type", ""), "type");
        const Json& features = array_of(j, "features", "", true);
        page.features.reserve(features.size());
        for (std::size_t i = 0; i < features.size(); ++i)
            page.features.push_back(read_item(features[i], element("features", i)));
        page.links = read_links(j, "");
        if (const Json* c = present(j, "context")) page.context = *c;
        // numberMatched and numberReturned, when present and not null, must be integers that fit
        // int64.
        page.number_matched = opt_integer(j, "numberMatched", "");
        page.number_returned = opt_integer(j, "numberReturned", "");
        return page;
    } catch (const ShapeError& e) {
        return std::unexpected(e.text);
    }
}

}  // namespace halvorn::cloud
