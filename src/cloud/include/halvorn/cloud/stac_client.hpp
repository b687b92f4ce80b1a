// The STAC client: item search with retries and pagination, and the signing
// of Planetary Computer asset links through its SAS API, with the tokens
// cached per storage container.
//
// Like `HttpClient`, every operation blocks the calling thread while driving
// the client's event loop; back-offs are timers of that loop. A client is used
// by one thread at a time; only its token cache is guarded by a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvorn/cloud/error.hpp"
#include "halvorn/cloud/event_loop.hpp"
#include "halvorn/cloud/http.hpp"
#include "halvorn/cloud/stac_models.hpp"

namespace halvorn::cloud {

// Where the built-in catalogues and the signing API live. Tests point them at
// a local server; the paths below each base are fixed.
inline constexpr std::string_view kPlanetaryComputerBase = "https://planetarycomputer.microsoft.com";
inline constexpr std::string_view kEarthSearchBase = "https://earth-search.aws.element84.com";

struct StacClientOptions {
    std::chrono::milliseconds timeout{30'000};  // per HTTP request, body included
    std::size_t max_items = 100;                // pagination stops once this many are collected
    std::uint32_t max_retries = 3;              // of a search request; signing retries at least 5 times

    std::string planetary_computer_base{kPlanetaryComputerBase};  // + /api/stac/v1/search
    std::string earth_search_base{kEarthSearchBase};              // + /v1/search
    std::string sas_base{kPlanetaryComputerBase};                 // + /api/sas/v1/sign

    // Back-off units. A search waits search_backoff x 2^(k-1) before attempt
    // k >= 1; signing waits sign_first_wait before its first attempt and
    // sign_backoff x 2^(k-1) before attempt k >= 1.
    std::chrono::milliseconds search_backoff{500};
    std::chrono::milliseconds sign_first_wait{200};
    std::chrono::milliseconds sign_backoff{2000};
};

struct StacCatalog {
    enum class Kind { PlanetaryComputer, EarthSearch, Custom };
    Kind kind = Kind::Custom;
    std::string root;  // Custom only

    // The names "pc", "planetarycomputer", "planetary-computer" and "es",
    // "earth-search", "earthsearch" in any case; any other text is the root
    // URL of a custom catalogue. Its scheme and host are lower-cased (they
    // are case-insensitive) and the rest is kept: paths are case-sensitive.
    static StacCatalog from_str_or_url(std::string_view text);

    // The item search URL, with the public hosts of the built-in catalogues
    // or with the bases of `options`. A custom root loses its trailing
    // slashes and gains "/search" unless it already ends so.
    std::string search_url() const;
    std::string search_url(const StacClientOptions& options) const;

    friend bool operator==(const StacCatalog&, const StacCatalog&) = default;
};

// SAS tokens of the Planetary Computer per storage container ("account host/
// container"): one token signs every blob of its container, so assets of one
// item cost one call of the SAS API. Entries expire by age only and are
// checked on use.
inline constexpr std::chrono::seconds kSasTokenTtl{2700};

class SasTokenCache {
public:
    using Clock = std::chrono::steady_clock;

    explicit SasTokenCache(std::chrono::seconds ttl = kSasTokenTtl) : ttl_(ttl) {}

    // "host/container" of an http(s) href; none for other schemes or an href
    // without a path.
    static std::optional<std::string> container_key(std::string_view href);

    // href with its query replaced by the cached token of its container, when
    // one younger than the time to live is there.
    std::optional<std::string> try_sign(std::string_view href) const;

    // Stores the query of `signed_href` as the token of href's container.
    void cache_from_signed_url(std::string_view href, std::string_view signed_href);

    std::chrono::seconds ttl() const noexcept { return ttl_; }

private:
    std::chrono::seconds ttl_;
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, Clock::time_point>> entries_;
};

class StacClient {
public:
    // A client on a loop of its own, or on `loop` (shared with the facade's
    // other clients). Failure is `Network` "failed to build HTTP client: ...".
    static CloudResult<StacClient> create(StacCatalog catalog, StacClientOptions options);
    static CloudResult<StacClient> create(std::shared_ptr<EventLoop> loop, StacCatalog catalog,
                                          StacClientOptions options);

    const StacCatalog& catalog() const noexcept { return catalog_; }
    const StacClientOptions& options() const noexcept { return options_; }
    SasTokenCache& sas_cache() const noexcept { return *sas_cache_; }
    std::string search_url() const { return catalog_.search_url(options_); }

    // One page: `post_search` at the catalogue's search URL.
    CloudResult<StacItemCollection> search(const StacSearchParams& params) const;

    // Pages followed through their "next" links until `max_items` items are
    // collected, there is no next link, or a page brings no item (a server
    // that keeps linking to empty pages would otherwise be followed for
    // ever). The result is cut to `max_items`; a failure discards it.
    CloudResult<std::vector<StacItem>> search_all(const StacSearchParams& params) const;

    // One search POST with retries: transport failures and statuses other
    // than 4xx are retried after 1, 2, 4, ... search back-off units; a 4xx
    // ends at once. Every failure is `Network`.
    CloudResult<StacItemCollection> post_search(std::string_view url, const StacSearchParams& params) const;

    // The page behind a "next" link: a POST (with `params`, the link's body
    // or both merged) through `post_search`, or a single GET.
    CloudResult<StacItemCollection> follow_next(const StacLink& link, const StacSearchParams& params) const;

    // A link that can be fetched: signed for the Planetary Computer (from the
    // token cache or the SAS API), unchanged for any other catalogue. The
    // collection is accepted for callers' convenience and not used: tokens
    // are per container.
    CloudResult<std::string> sign_asset_href(std::string_view href, std::string_view collection) const;

    // The SAS API call: at least six attempts, retried on 429 and 5xx. Every
    // failure is `Auth`.
    CloudResult<std::string> sign_pc_href(std::string_view href) const;

private:
    StacClient(StacCatalog catalog, StacClientOptions options, HttpClient http);

    CloudResult<void> wait(std::chrono::milliseconds delay) const;

    StacCatalog catalog_;
    StacClientOptions options_;
    HttpClient http_;
    // Behind a pointer: the lock makes the cache immovable, the client is not.
    std::unique_ptr<SasTokenCache> sas_cache_;
};

}  // namespace halvorn::cloud
