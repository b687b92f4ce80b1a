// STAC item search (STAC API "Item Search": POST /search, "next" links by GET
// or POST with an optional merge of the body) and Planetary Computer asset
// signing through its SAS API (GET /api/sas/v1/sign?href=...).
#include "halvorn/cloud/stac_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <memory>
#include <utility>

namespace halvorn::cloud {
namespace {

constexpr std::string_view kPcSearchPath = "/api/stac/v1/search";
constexpr std::string_view kEsSearchPath = "/v1/search";
constexpr std::string_view kSasSignPath = "/api/sas/v1/sign";

// How much of an error reply's body goes into a message.
constexpr std::size_t kSearchBodyChars = 500;
// Signing errors quote a shorter body excerpt: 200 characters in the message kept for a retried
// attempt, 300 in the message of a final refusal.
constexpr std::size_t kSignRetryBodyChars = 200;
constexpr std::size_t kSignFailBodyChars = 300;
// Signing is retried harder than searching: the SAS API rate-limits bursts
// (429) that a few seconds of patience outlast.
constexpr std::uint32_t kMinSignRetries = 5;
// Caps the doublings of a back-off so that an absurd retry count cannot
// overflow the duration.
constexpr unsigned kMaxBackoffDoublings = 30;

// Each byte goes through unsigned char before std::tolower, because passing a negative char (a
// byte of 0x80 or more) to it is undefined.
std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Lets link methods match case-insensitively, so "post" and "Post" both read "POST".
std::string ascii_upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The scheme and host of a URL lower-cased, everything else as written: the
// path and query of a catalogue may well be case-sensitive, and so is a
// password in the user information.
std::string lower_scheme_and_host(std::string_view url)
{
    // Text without "://" is returned unchanged.
    std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    // The authority runs from after "://" to the first "/", "?" or "#", or to the end of the text.
    std::size_t authority_end = url.find_first_of("/?#", sep + 3);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    std::size_t at = url.rfind('@', authority_end);
    std::size_t host_start = (at != std::string_view::npos && at > sep) ? at + 1 : sep + 3;
    std::string out = ascii_lower(url.substr(0, sep + 3));
    out += url.substr(sep + 3, host_start - (sep + 3));
    out += ascii_lower(url.substr(host_start, authority_end - host_start));
    out += url.substr(authority_end);
    return out;
}

// The first `n` characters of a UTF-8 text, never cutting a character apart.
std::string_view first_chars(std::string_view s, std::size_t n)
{
    // Only lead bytes are counted (continuation bytes are 10xxxxxx); the cut falls just before
    // lead byte n+1. For n = 2 and "héllo" the lead bytes sit at 0, 1 and 3, so the result is the
    // first three bytes, "hé"; a text of n characters or fewer is returned whole.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool starts_char = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
        if (starts_char && chars++ == n) return s.substr(0, i);
    }
    return s;
}

std::chrono::milliseconds doubled(std::chrono::milliseconds unit, std::uint32_t doublings)
{
    // unit × 2^min(doublings, 30): 500 ms with 2 doublings gives 2000 ms, and even 30 doublings of
    // 500 ms stay far inside a 64-bit count of milliseconds.
    return unit * (std::int64_t{1} << std::min<unsigned>(doublings, kMaxBackoffDoublings));
}

// Only 2xx counts as success; any other status that reaches a caller, 3xx included, is handled as
// a failure.
bool success(long status) { return status >= 200 && status <= 299; }

// `value` percent-encoded for a query: everything but the unreserved
// characters, so that "&", "=", "?" and "#" inside an href reach the signing
// API as part of it.
CloudResult<std::string> query_escape(std::string_view value)
{
    // curl_easy_escape needs a handle, so a throwaway one is made; the unique_ptr frees it on
    // every return, and the escaped text is copied out before curl_free releases libcurl's buffer.
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return std::unexpected(CloudError::auth("could not create a libcurl handle"));
    char* out = curl_easy_escape(easy.get(), value.data(), static_cast<int>(value.size()));
    if (!out) return std::unexpected(CloudError::auth("could not encode the href"));
    std::string escaped(out);
    curl_free(out);
    return escaped;
}

}  // namespace

// ---------------------------------------------------------------------------
// Catalogues

StacCatalog StacCatalog::from_str_or_url(std::string_view text)
{
    // Names match in any case ("PC" and "Earth-Search" both work); a custom root keeps the
    // caller's text, with only its scheme and host lower-cased.
    std::string name = ascii_lower(text);
    if (name == "pc" || name == "planetarycomputer" || name == "planetary-computer")
        return {Kind::PlanetaryComputer, {}};
    if (name == "es" || name == "earth-search" || name == "earthsearch") return {Kind::EarthSearch, {}};
    return {Kind::Custom, lower_scheme_and_host(text)};
}

// The defaults of StacClientOptions carry the public hosts of the built-in catalogues.
std::string StacCatalog::search_url() const { return search_url(StacClientOptions{}); }

std::string StacCatalog::search_url(const StacClientOptions& options) const
{
    switch (kind) {
    case Kind::PlanetaryComputer:
        return options.planetary_computer_base + std::string(kPcSearchPath);
    case Kind::EarthSearch:
        return options.earth_search_base + std::string(kEsSearchPath);
    case Kind::Custom:
        break;
    }
    std::string_view base = root;
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base.ends_with("/search")) return std::string(base);
    return std::string(base) + "/search";
}

// ---------------------------------------------------------------------------
// Token cache

std::optional<std::string> SasTokenCache::container_key(std::string_view href)
{
    // The scheme is dropped, so http and https links of one container share a key.
    std::string_view rest;
    if (href.starts_with("https://"))
        rest = href.substr(8);
    else if (href.starts_with("http://"))
        rest = href.substr(7);
    else
        return std::nullopt;
    std::size_t first = rest.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = rest.find('/', first + 1);
    return std::string(rest.substr(0, second));
}

std::optional<std::string> SasTokenCache::try_sign(std::string_view href) const
{
    auto key = container_key(href);
    if (!key) return std::nullopt;
    std::string token;
    {
        // The lock covers only the lookup and the copy of the token; the URL is built after it is
        // released.
        std::lock_guard lock(mutex_);
        auto it = entries_.find(*key);
        if (it == entries_.end()) return std::nullopt;
        // An entry whose age reaches the time to live counts as expired; expired entries stay in
        // the map until a new token for the container overwrites them.
        auto age = std::max(Clock::now() - it->second.second, Clock::duration::zero());
        if (age >= ttl_) return std::nullopt;
        token = it->second.first;
    }
    // Everything from the href's first "?" is replaced by the token; an href without a query
    // simply gains "?" and the token.
    std::string out(href.substr(0, href.find('?')));
    out += '?';
    out += token;
    return out;
}

void SasTokenCache::cache_from_signed_url(std::string_view href, std::string_view signed_href)
{
    auto key = container_key(href);
    // The token is all text after the first "?" of the signed link; nothing is stored when the
    // href has no container key or the signed link has no query.
    std::size_t q = signed_href.find('?');
    if (!key || q == std::string_view::npos) return;
    std::string token(signed_href.substr(q + 1));
    std::lock_guard lock(mutex_);
    // A newer token replaces the old one and restarts the age from now.
    entries_.insert_or_assign(std::move(*key), std::pair{std::move(token), Clock::now()});
}

// ---------------------------------------------------------------------------
// Client

StacClient::StacClient(StacCatalog catalog, StacClientOptions options, HttpClient http)
    : catalog_(std::move(catalog)),
      options_(std::move(options)),
      http_(std::move(http)),
      sas_cache_(std::make_unique<SasTokenCache>())
{
}

CloudResult<StacClient> StacClient::create(StacCatalog catalog, StacClientOptions options)
{
    auto loop = EventLoop::create();
    if (!loop) return std::unexpected(CloudError::network("failed to build HTTP client: " + loop.error().message()));
    return create(std::move(*loop), std::move(catalog), std::move(options));
}

CloudResult<StacClient> StacClient::create(std::shared_ptr<EventLoop> loop, StacCatalog catalog,
                                           StacClientOptions options)
{
    // The search and signing layers own their retry rules; the transport
    // makes one attempt per request.
    auto http = HttpClient::create(std::move(loop), HttpClientOptions{options.timeout, 0, {}});
    if (!http) return std::unexpected(CloudError::network("failed to build HTTP client: " + http.error().message()));
    return StacClient(std::move(catalog), std::move(options), std::move(*http));
}

// Back-offs are timers on the same loop as the HTTP requests; a failed wait ends the operation
// that asked for it.
CloudResult<void> StacClient::wait(std::chrono::milliseconds delay) const { return wait_on_loop(http_.loop(), delay); }

CloudResult<StacItemCollection> StacClient::search(const StacSearchParams& params) const
{
    return post_search(search_url(), params);
}

CloudResult<std::vector<StacItem>> StacClient::search_all(const StacSearchParams& params) const
{
    // Items are gathered page by page; with max_items 100 and pages of 40 items the counts are 40,
    // 80 and 120, then the loop stops and the result is cut to 100.
    std::vector<StacItem> items;
    auto page = search(params);
    for (;;) {
        if (!page) return std::unexpected(std::move(page.error()));
        std::size_t added = page->features.size();
        std::move(page->features.begin(), page->features.end(), std::back_inserter(items));
        if (items.size() >= options_.max_items || added == 0) break;
        const StacLink* next = page->next_link();
        if (!next) break;
        // The link is copied because `next` points into `page`, which the next line overwrites.
        StacLink link = *next;
        page = follow_next(link, params);
    }
    if (items.size() > options_.max_items) items.resize(options_.max_items);
    return items;
}

CloudResult<StacItemCollection> StacClient::post_search(std::string_view url, const StacSearchParams& params) const
{
    // The body is serialised once and the same request is resent on each attempt.
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = std::string(url);
    spec.headers = {{"Content-Type", "application/json"}};
    try {
        spec.body = to_json(params).dump();
    } catch (const OrderedJson::exception& e) {
        // Text that is not UTF-8 cannot be written as JSON.
        return std::unexpected(CloudError::network(std::string("serializing params: ") + e.what()));
    }

    std::optional<CloudError> last;
    // max_retries + 1 attempts; with the defaults (3 retries, 500 ms unit) the waits before
    // attempts 1 to 3 are 500, 1000 and 2000 ms.
    for (std::uint32_t attempt = 0; attempt <= options_.max_retries; ++attempt) {
        if (attempt > 0)
            if (auto waited = wait(doubled(options_.search_backoff, attempt - 1)); !waited)
                return std::unexpected(CloudError::network(waited.error().message()));
        auto resp = http_.request(spec);
        if (!resp) {
            last = CloudError::network("STAC search request failed: " + resp.error().message());
            continue;
        }
        if (!success(resp->status)) {
            auto err = CloudError::network("STAC search returned HTTP " + resp->status_text() + ": " +
                                           std::string(first_chars(resp->body, kSearchBodyChars)));
            // The request itself is wrong; asking again cannot help.
            if (resp->status >= 400 && resp->status <= 499) return std::unexpected(std::move(err));
            last = std::move(err);
            continue;
        }
        // A 2xx reply whose body cannot be read or parsed ends the search at once without a retry.
        if (resp->body_error)
            return std::unexpected(CloudError::network("reading response body: " + resp->body_error->message()));
        auto page = parse_item_collection(resp->body);
        if (!page) return std::unexpected(CloudError::network("parsing STAC response: " + page.error()));
        return std::move(*page);
    }
    return std::unexpected(last ? std::move(*last) : CloudError::network("STAC search failed"));
}

CloudResult<StacItemCollection> StacClient::follow_next(const StacLink& link, const StacSearchParams& params) const
{
    // An absent method means GET, and any method other than POST is fetched by the GET path below.
    std::string method = ascii_upper(link.method.value_or("GET"));
    if (method == "POST") {
        OrderedJson body;
        // Under merge the caller's fields come first and the link body's keys overwrite them:
        // params {collections, limit 50} merged with {"token": "abc"} send all three; a body that
        // is not an object adds nothing.
        if (link.merge) {
            body = to_json(params);
            if (link.body && link.body->is_object())
                for (const auto& [key, value] : link.body->items()) body[key] = OrderedJson(value);
        } else {
            // Without merge the link body replaces the parameters entirely, and a POST link
            // without a body resends the caller's parameters.
            body = link.body ? OrderedJson(*link.body) : to_json(params);
        }
        // Round-tripping through the parameter reader drops keys other than the five and rejects a
        // key of the wrong type before any request is sent.
        auto next_params = search_params_from_json(body);
        if (!next_params) return std::unexpected(CloudError::network("parsing merged params: " + next_params.error()));
        return post_search(link.href, *next_params);
    }

    // A GET page is a single attempt: no back-off and no retry.
    HttpRequestSpec spec;
    spec.url = link.href;
    auto resp = http_.request(spec);
    if (!resp) return std::unexpected(CloudError::network("GET pagination: " + resp.error().message()));
    if (!success(resp->status))
        return std::unexpected(CloudError::network("STAC pagination returned HTTP " + resp->status_text() + ": " +
                                                   std::string(first_chars(resp->body, kSearchBodyChars))));
    if (resp->body_error)
        return std::unexpected(CloudError::network("reading pagination body: " + resp->body_error->message()));
    auto page = parse_item_collection(resp->body);
    if (!page) return std::unexpected(CloudError::network("parsing pagination response: " + page.error()));
    return std::move(*page);
}

CloudResult<std::string> StacClient::sign_asset_href(std::string_view href, std::string_view /*collection*/) const
{
    // Links of any other catalogue are returned untouched and the token cache is never consulted.
    if (catalog_.kind != StacCatalog::Kind::PlanetaryComputer) return std::string(href);
    // A cache hit skips the SAS call; after a successful call the signed link's query is stored
    // for the whole container.
    if (auto cached = sas_cache_->try_sign(href)) return std::move(*cached);
    auto signed_href = sign_pc_href(href);
    if (!signed_href) return signed_href;
    sas_cache_->cache_from_signed_url(href, *signed_href);
    return signed_href;
}

CloudResult<std::string> StacClient::sign_pc_href(std::string_view href) const
{
    // The whole href is percent-encoded, so its own "?" and "&" reach the API as part of the value
    // instead of splitting the query.
    auto escaped = query_escape(href);
    if (!escaped) return std::unexpected(escaped.error());
    HttpRequestSpec spec;
    spec.url = options_.sas_base + std::string(kSasSignPath) + "?href=" + *escaped;

    // With the defaults this is 5 retries, 6 attempts, waiting 200, 2000, 4000, 8000, 16000 and
    // 32000 ms: 62.2 s of waiting before every attempt is spent.
    const std::uint32_t retries = std::max(options_.max_retries, kMinSignRetries);
    std::optional<CloudError> last;
    for (std::uint32_t attempt = 0; attempt <= retries; ++attempt) {
        // A short pause even before the first call: signing runs per asset,
        // and bursts are what the API throttles.
        auto delay = attempt == 0 ? options_.sign_first_wait : doubled(options_.sign_backoff, attempt - 1);
        if (auto waited = wait(delay); !waited) return std::unexpected(CloudError::auth(waited.error().message()));
        auto resp = http_.request(spec);
        if (!resp) {
            last = CloudError::auth("PC sign request failed: " + resp.error().message());
            continue;
        }
        long status = resp->status;
        // Throttling (429) and server errors are retried, as are transport failures; any other
        // non-2xx status, 403 for one, fails at once.
        if (status == 429 || (status >= 500 && status <= 599)) {
            last = CloudError::auth("PC sign HTTP " + resp->status_text() + " (attempt " + std::to_string(attempt + 1) +
                                    "/" + std::to_string(retries + 1) +
                                    "): " + std::string(first_chars(resp->body, kSignRetryBodyChars)));
            continue;
        }
        if (!success(status))
            return std::unexpected(CloudError::auth("PC sign returned HTTP " + resp->status_text() + ": " +
                                                    std::string(first_chars(resp->body, kSignFailBodyChars))));
        if (resp->body_error)
            return std::unexpected(CloudError::auth("parsing PC sign response: " + resp->body_error->message()));
        Json reply;
        try {
            reply = Json::parse(resp->body);
        } catch (const Json::exception& e) {
            return std::unexpected(CloudError::auth(std::string("parsing PC sign response: ") + e.what()));
        }
        // The reply must be a JSON object with a string "href", which is returned as is; if it has
        // no query the cache simply stores nothing for it.
        if (!reply.is_object() || !reply.contains("href") || !reply["href"].is_string())
            return std::unexpected(CloudError::auth("PC sign response missing 'href'"));
        return reply["href"].get<std::string>();
    }
    return std::unexpected(last ? std::move(*last) : CloudError::auth("PC sign: all retries exhausted"));
}

}  // namespace halvorn::cloud
