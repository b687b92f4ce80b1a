// The STAC client: catalogue names, datetime normalisation, the request body
// and the reply records as pure functions, the token cache, then search,
// pagination and signing against tests/servers/stac_server.py, a scripted
// STAC and signing API started on 127.0.0.1 for this process. No test reaches
// any other address.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_server.hpp"
#include "halvorn/cloud/stac_client.hpp"
#include "halvorn/cloud/stac_models.hpp"

namespace halvorn::cloud {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Catalogues, datetimes and the request body

TEST(StacCatalog, NamesInAnyCaseAndCustomRoots)
{
    using K = StacCatalog::Kind;
    struct Case {
        const char* text;
        K kind;
        const char* search_url;
    };
    const Case cases[] = {
        {"PC", K::PlanetaryComputer, "https://planetarycomputer.microsoft.com/api/stac/v1/search"},
        {"Planetary-Computer", K::PlanetaryComputer, "https://planetarycomputer.microsoft.com/api/stac/v1/search"},
        {"planetarycomputer", K::PlanetaryComputer, "https://planetarycomputer.microsoft.com/api/stac/v1/search"},
        {"EARTH-SEARCH", K::EarthSearch, "https://earth-search.aws.element84.com/v1/search"},
        {"es", K::EarthSearch, "https://earth-search.aws.element84.com/v1/search"},
        {"EarthSearch", K::EarthSearch, "https://earth-search.aws.element84.com/v1/search"},
        // Scheme and host are case-insensitive; the path is not and keeps
        // its capitals.
        {"HTTPS://Stac.Example.COM/Cat/V1/", K::Custom, "https://stac.example.com/Cat/V1/search"},
        {"https://stac.example.com/v1/search", K::Custom, "https://stac.example.com/v1/search"},
        {"https://stac.example.com/v1/search//", K::Custom, "https://stac.example.com/v1/search"},
        {"https://stac.example.com", K::Custom, "https://stac.example.com/search"},
        {"https://Me:PassWord@Stac.Example.com/x", K::Custom, "https://Me:PassWord@stac.example.com/x/search"},
        {"///", K::Custom, "/search"},
        {"pc2", K::Custom, "pc2/search"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto catalog = StacCatalog::from_str_or_url(c.text);
        EXPECT_EQ(catalog.kind, c.kind);
        EXPECT_EQ(catalog.search_url(), c.search_url);
    }
    StacClientOptions local;
    local.planetary_computer_base = "http://127.0.0.1:9";
    local.earth_search_base = "http://127.0.0.1:8";
    EXPECT_EQ(StacCatalog::from_str_or_url("pc").search_url(local), "http://127.0.0.1:9/api/stac/v1/search");
    EXPECT_EQ(StacCatalog::from_str_or_url("es").search_url(local), "http://127.0.0.1:8/v1/search");
}

TEST(StacDatetime, DaysBecomeMidnightAndOpenBoundsPassThrough)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"2023-01-01/2023-12-31", "2023-01-01T00:00:00Z/2023-12-31T00:00:00Z"},
        {"2023-06-01T10:00:00Z/2023-06-02", "2023-06-01T10:00:00Z/2023-06-02T00:00:00Z"},
        {" 2023-01-01 \t/ 2023-02-01T12:00:00Z ", "2023-01-01T00:00:00Z/2023-02-01T12:00:00Z"},
        {"2023-03-04", "2023-03-04T00:00:00Z"},
        {"../2023-12-31", "../2023-12-31T00:00:00Z"},
        {"2023-01-01/..", "2023-01-01T00:00:00Z/.."},
        {"2023-01-01/", "2023-01-01T00:00:00Z/"},
        {"/2023-01-01", "/2023-01-01T00:00:00Z"},
        {"", ""},
        // Years and months: their first day.
        {"2023/2024-02", "2023-01-01T00:00:00Z/2024-02-01T00:00:00Z"},
        // Times without a zone are UTC; zones, fractions and the lower-case
        // separators RFC 3339 allows are kept.
        {"2023-01-02T12:00:00/2023-01-10T08:30", "2023-01-02T12:00:00Z/2023-01-10T08:30Z"},
        {"2023-01-02t12:00:00z/2023-01-02T13:00:00+01:00", "2023-01-02t12:00:00z/2023-01-02T13:00:00+01:00"},
        {"2023-01-02T07:00:00.250-05:00", "2023-01-02T07:00:00.250-05:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_datetime(c.in), c.out);
        EXPECT_EQ(StacSearchParams{}.with_datetime(c.in).datetime, c.out);
    }
}

TEST(StacSearchParams, BodyKeysInFixedOrderAbsentOnesOmitted)
{
    StacSearchParams p;
    p.token = "tok";
    p.limit = 50;
    p.with_collections({"sentinel-2-l2a", "landsat-c2-l2"});
    p.with_datetime("2023-01-01/2023-12-31");
    p.bbox = {{10.5, 45, 11, 46.25}};
    EXPECT_EQ(to_json(p).dump(),
              R"({"bbox":[10.5,45.0,11.0,46.25],"datetime":"2023-01-01T00:00:00Z/2023-12-31T00:00:00Z",)"
              R"("collections":["sentinel-2-l2a","landsat-c2-l2"],"limit":50,"token":"tok"})");
    EXPECT_EQ(to_json(StacSearchParams{}).dump(), "{}");
    StacSearchParams only_limit;
    only_limit.limit = 0;
    EXPECT_EQ(to_json(only_limit).dump(), R"({"limit":0})");

    // Reading a body back keeps the five keys and drops the rest.
    auto back = search_params_from_json(to_json(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
    auto dropped = search_params_from_json(OrderedJson::parse(R"({"token":"t","query":{"a":1},"limit":null})"));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(to_json(*dropped).dump(), R"({"token":"t"})");
}

TEST(StacSearchParams, BodiesOfTheWrongShapeAreRefusedByPath)
{
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {R"([1])", "expected an object"},
        {R"({"bbox":[1,2,3]})", "bbox: expected an array of 4 numbers"},
        {R"({"bbox":[1,2,"3",4]})", "bbox[2]: expected a number"},
        {R"({"collections":"s2"})", "collections: expected an array of strings"},
        {R"({"collections":["a",1]})", "collections[1]: expected a string"},
        {R"({"limit":-1})", "limit: expected an integer from 0 to 4294967295"},
        {R"({"limit":4294967296})", "limit: expected an integer from 0 to 4294967295"},
        {R"({"limit":2.5})", "limit: expected an integer from 0 to 4294967295"},
        {R"({"token":5})", "token: expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto p = search_params_from_json(OrderedJson::parse(c.body));
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), c.error);
    }
}

// ---------------------------------------------------------------------------
// Reply records

TEST(StacModels, ItemsKeepExtrasAndReadNullsAsAbsent)
{
    auto page = parse_item_collection(R"({
        "type": "FeatureCollection",
        "features": [{
            "type": "Feature", "id": "S2A_1", "geometry": null, "bbox": [1, 2, 3.5, 4],
            "properties": {"datetime": "2023-06-01T10:00:00Z", "eo:cloud_cover": 3, "platform": null,
                           "gsd": 10.0, "s2:tile": "32TMR", "proj:epsg": null},
            "assets": {
                "B04": {"href": "https://a/c/B04.tif", "title": null, "roles": ["data"],
                        "raster:bands": [{"nodata": 0}]},
                "meta": {"href": "https://a/c/meta.xml", "type": "application/xml"}
            }
        }],
        "links": [
            {"rel": "self", "href": "https://s/search"},
            {"rel": "next", "href": "https://s/search", "method": "POST", "body": {"token": "n"}, "merge": null},
            {"rel": "next", "href": "https://s/other"}
        ],
        "context": {"returned": 1}, "numberMatched": 42, "numberReturned": null, "unknown": [1, 2]
    })");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->type, "FeatureCollection");
    ASSERT_EQ(page->features.size(), 1u);
    const StacItem& item = page->features[0];
    EXPECT_EQ(item.id, "S2A_1");
    EXPECT_FALSE(item.geometry);
    EXPECT_EQ(item.bbox, (std::vector<double>{1, 2, 3.5, 4}));
    EXPECT_FALSE(item.collection);
    EXPECT_TRUE(item.links.empty());
    EXPECT_EQ(item.properties.datetime, "2023-06-01T10:00:00Z");
    EXPECT_EQ(item.properties.eo_cloud_cover, 3.0);
    EXPECT_FALSE(item.properties.platform);
    EXPECT_EQ(item.properties.gsd, 10.0);
    // Unnamed keys stay, nulls included; named ones are not repeated there.
    EXPECT_EQ(item.properties.extra.size(), 2u);
    EXPECT_EQ(item.properties.extra.at("s2:tile"), "32TMR");
    EXPECT_TRUE(item.properties.extra.at("proj:epsg").is_null());
    ASSERT_EQ(item.assets.size(), 2u);
    const StacAsset& b04 = item.assets.at("B04");
    EXPECT_EQ(b04.href, "https://a/c/B04.tif");
    EXPECT_FALSE(b04.title);
    EXPECT_EQ(b04.roles, (std::vector<std::string>{"data"}));
    ASSERT_EQ(b04.extra.size(), 1u);
    EXPECT_EQ(b04.extra.at("raster:bands")[0]["nodata"], 0);
    EXPECT_EQ(item.assets.at("meta").type, "application/xml");

    ASSERT_EQ(page->links.size(), 3u);
    EXPECT_FALSE(page->links[0].merge);
    const StacLink* next = page->next_link();
    ASSERT_EQ(next, &page->links[1]);
    EXPECT_EQ(next->method, "POST");
    EXPECT_FALSE(next->merge);  // null reads as the default
    EXPECT_EQ((*next->body)["token"], "n");
    EXPECT_EQ(page->context, Json({{"returned", 1}}));
    EXPECT_EQ(page->number_matched, 42);
    EXPECT_FALSE(page->number_returned);
}

TEST(StacModels, RepliesOfTheWrongShapeNameTheOffendingPath)
{
    const std::string item = R"({"type":"Feature","id":"a","properties":{},"assets":{}})";
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"features":[]})", R"(missing "type")"},
        {R"({"type":"FeatureCollection"})", R"(missing "features")"},
        {R"({"type":"FeatureCollection","features":{}})", "features: expected an array"},
        {R"({"type":1,"features":[]})", "type: expected a string"},
        {R"({"type":"F","features":[{"type":"Feature","properties":{},"assets":{}}]})", R"(features[0]: missing "id")"},
        {R"({"type":"F","features":[)" + item + R"(,{"type":"Feature","id":"b","properties":{}}]})",
         R"(features[1]: missing "assets")"},
        {R"({"type":"F","features":[{"type":"Feature","id":"a","properties":{},"assets":{"B04":{"title":"x"}}}]})",
         R"(features[0].assets.B04: missing "href")"},
        {R"({"type":"F","features":[{"type":"Feature","id":"a","bbox":[1,"2"],"properties":{},"assets":{}}]})",
         "features[0].bbox[1]: expected a number"},
        {R"({"type":"F","features":[{"type":"Feature","id":"a","properties":{"gsd":"10"},"assets":{}}]})",
         "features[0].properties.gsd: expected a number"},
        {R"({"type":"F","features":[],"links":[{"rel":"next","href":"h","merge":"yes"}]})",
         "links[0].merge: expected a boolean"},
        {R"({"type":"F","features":[],"links":[{"rel":"next"}]})", R"(links[0]: missing "href")"},
        {R"({"type":"F","features":[],"numberMatched":1.5})", "numberMatched: expected an integer"},
        {R"([])", "expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto page = parse_item_collection(c.text);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), c.error);
    }
    auto malformed = parse_item_collection("{not json");
    ASSERT_FALSE(malformed);
    EXPECT_TRUE(malformed.error().starts_with("[json.exception.parse_error.101] parse error at line 1, column 3"))
        << malformed.error();
}

// ---------------------------------------------------------------------------
// Token cache

TEST(StacSasTokenCache, ContainerKeys)
{
    struct Case {
        const char* href;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"https://acct.blob.core.windows.net/cont/a/b.tif", "acct.blob.core.windows.net/cont"},
        {"http://acct.blob.core.windows.net/cont/b.tif?x=1", "acct.blob.core.windows.net/cont"},
        {"https://acct.blob.core.windows.net/cont", "acct.blob.core.windows.net/cont"},
        {"https://acct.blob.core.windows.net", std::nullopt},
        {"s3://bucket/key", std::nullopt},
        {"HTTPS://acct/cont/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.href);
        EXPECT_EQ(SasTokenCache::container_key(c.href), c.key);
    }
}

TEST(StacSasTokenCache, TokenServesItsContainerUntilItExpires)
{
    SasTokenCache cache;
    const std::string a = "https://acct.blob.core.windows.net/cont/a/B04.tif";
    EXPECT_FALSE(cache.try_sign(a));
    cache.cache_from_signed_url(a, a + "?sv=1&sig=abc");
    EXPECT_EQ(cache.try_sign("https://acct.blob.core.windows.net/cont/b/B08.tif"),
              "https://acct.blob.core.windows.net/cont/b/B08.tif?sv=1&sig=abc");
    // A query already on the href is replaced, not extended.
    EXPECT_EQ(cache.try_sign("https://acct.blob.core.windows.net/cont/c.tif?sv=0&sig=old"),
              "https://acct.blob.core.windows.net/cont/c.tif?sv=1&sig=abc");
    EXPECT_FALSE(cache.try_sign("https://acct.blob.core.windows.net/other/c.tif"));
    EXPECT_FALSE(cache.try_sign("https://other.blob.core.windows.net/cont/c.tif"));
    // A newer token replaces the older one.
    cache.cache_from_signed_url(a, a + "?sv=2&sig=def");
    EXPECT_EQ(cache.try_sign(a), a + "?sv=2&sig=def");
    // Nothing is stored without a key or without a query.
    cache.cache_from_signed_url("https://acct.blob.core.windows.net/third/x.tif", "https://elsewhere/x.tif");
    EXPECT_FALSE(cache.try_sign("https://acct.blob.core.windows.net/third/x.tif"));

    SasTokenCache expired(0s);
    expired.cache_from_signed_url(a, a + "?sig=abc");
    EXPECT_FALSE(expired.try_sign(a));
    EXPECT_EQ(expired.ttl(), 0s);
    EXPECT_EQ(cache.ttl(), 2700s);
}

// ---------------------------------------------------------------------------
// Against the scripted server

// The scripted STAC server (tests/servers/stac_server.py).
class StacServer : public ScriptServer {
public:
    StacServer() : ScriptServer("stac_server.py", {}), base_(ScriptServer::base()) {}
    const std::string& base() const { return base_; }

private:
    std::string base_;
};

const StacServer& server()
{
    static StacServer s;
    return s;
}

struct Logged {
    std::string method, path, body;
    double start = 0;
};

// The requests the server saw for `tag`, in arrival order.
std::vector<Logged> requests_of(const std::string& tag)
{
    const std::string text = fetch_text(server().base() + "/_log");
    std::vector<Logged> out;
    for (const auto& r : Json::parse(text)) {
        auto path = r["path"].get<std::string>();
        if (path.starts_with("/" + tag + "/"))
            out.push_back({r["method"].get<std::string>(), path, r["body"].get<std::string>(), r["start"].get<double>()});
    }
    return out;
}

// Options that reach only the local server, with back-offs shrunk (their
// ratios kept) so that the retry paths run in well under a second.
StacClientOptions local_options(const std::string& tag, const std::string& sas_scenario = "sasok")
{
    StacClientOptions o;
    o.timeout = 5s;
    o.planetary_computer_base = server().base() + "/" + tag + "/nostac";
    o.earth_search_base = server().base() + "/" + tag + "/nostac";
    o.sas_base = server().base() + "/" + tag + "/" + sas_scenario;
    o.search_backoff = 10ms;
    o.sign_first_wait = 1ms;
    o.sign_backoff = 5ms;
    return o;
}

StacClient client_for(const std::string& catalog, const StacClientOptions& options)
{
    auto c = StacClient::create(StacCatalog::from_str_or_url(catalog), options);
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
}

// A client of the custom catalogue /<tag>/<scenario> of the server.
StacClient search_client(const std::string& tag, const std::string& scenario,
                         const std::optional<StacClientOptions>& options = std::nullopt)
{
    return client_for(server().base() + "/" + tag + "/" + scenario, options ? *options : local_options(tag));
}

std::vector<std::string> ids(const std::vector<StacItem>& items)
{
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

TEST(StacSearch, PagesStopAtMaxItemsWithoutFetchingAThirdPage)
{
    auto client = search_client("cut", "pages");
    StacSearchParams params;
    params.with_collections({"sentinel-2-l2a"}).limit = 60;
    auto items = client.search_all(params);
    ASSERT_TRUE(items) << items.error().message();
    ASSERT_EQ(items->size(), 100u);
    EXPECT_EQ((*items)[0].id, "p1-0");
    EXPECT_EQ((*items)[59].id, "p1-59");
    EXPECT_EQ((*items)[60].id, "p2-0");
    EXPECT_EQ((*items)[99].id, "p2-39");
    EXPECT_EQ((*items)[99].assets.at("B04").href, "https://acct.blob.core.windows.net/cont/p2-39/B04.tif");

    auto log = requests_of("cut");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/cut/pages/search");
    EXPECT_EQ(log[0].body, R"({"collections":["sentinel-2-l2a"],"limit":60})");
    // The link's token merged into the caller's parameters.
    EXPECT_EQ(log[1].body, R"({"collections":["sentinel-2-l2a"],"limit":60,"token":"page2"})");

    // Without the cut, the third page ends the search by having no link.
    auto opts = local_options("all");
    opts.max_items = 1000;
    auto everything = search_client("all", "pages", opts).search_all(params);
    ASSERT_TRUE(everything) << everything.error().message();
    EXPECT_EQ(everything->size(), 180u);
    EXPECT_EQ(requests_of("all").size(), 3u);
}

TEST(StacSearch, NextLinksByGetAndTheEmptyPageGuard)
{
    auto got = search_client("get", "getpages").search_all({});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"g1-0", "g1-1", "g1-2", "g2-0", "g2-1"}));
    auto log = requests_of("get");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[1].path, "/get/getpages/page?n=2");

    // Every later page is empty and links to another: the first one that
    // brings nothing ends the search.
    auto endless = search_client("endless", "empty").search_all({});
    ASSERT_TRUE(endless) << endless.error().message();
    EXPECT_EQ(ids(*endless), (std::vector<std::string>{"e-0", "e-1"}));
    EXPECT_EQ(requests_of("endless").size(), 2u);
}

TEST(StacSearch, PostNextLinkMergesOrReplacesTheBody)
{
    StacSearchParams params;
    params.with_datetime("2023-06-01").with_collections({"c"}).limit = 5;
    struct Case {
        const char* tag;
        const char* scenario;
        const char* second_body;
    };
    const Case cases[] = {
        // Link keys written over the caller's; keys that are not search
        // parameters ("filter") dropped; the order stays the body's own.
        {"merged", "merge", R"({"datetime":"2023-06-01T00:00:00Z","collections":["c"],"limit":7,"token":"t2"})"},
        {"replaced", "nomerge", R"({"token":"t3"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        auto items = search_client(c.tag, c.scenario).search_all(params);
        ASSERT_TRUE(items) << items.error().message();
        EXPECT_EQ(ids(*items), (std::vector<std::string>{"m1-0", "m2-0"}));
        auto log = requests_of(c.tag);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].method, "POST");
        EXPECT_EQ(log[1].body, c.second_body);
    }
}

TEST(StacSearch, ClientErrorEndsAtOnceAndServerErrorsAreRetriedWithDoublingWaits)
{
    auto bad = search_client("s400", "fail400").search_all({});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), CloudErrorKind::Network);
    EXPECT_EQ(bad.error().message(),
              "network error: STAC search returned HTTP 400 Bad Request: bad query: " + std::string(489, 'x'));
    EXPECT_EQ(requests_of("s400").size(), 1u);

    auto opts = local_options("s502");
    opts.search_backoff = 100ms;
    auto start = std::chrono::steady_clock::now();
    auto down = search_client("s502", "fail502", opts).search({});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "network error: STAC search returned HTTP 502 Bad Gateway: upstream down");
    auto log = requests_of("s502");
    ASSERT_EQ(log.size(), 4u);
    // Waits of 1, 2 and 4 units between the attempts, as the server saw them
    // (each gap adds one local round trip).
    const double units[] = {1, 2, 4};
    for (int k = 1; k <= 3; ++k) {
        double gap_ms = (log[k].start - log[k - 1].start) * 1000;
        SCOPED_TRACE(k);
        EXPECT_GE(gap_ms, 100 * units[k - 1] - 1);
        EXPECT_LT(gap_ms, 100 * units[k - 1] + 80);
    }
    EXPECT_GE(took, 700ms);
}

TEST(StacSearch, FaultyRepliesAndTransportFailures)
{
    struct Case {
        const char* tag;
        const char* scenario;
        std::string error;  // exact, or a prefix when `prefix`
        bool prefix;
        std::size_t requests;
    };
    const Case cases[] = {
        {"badjson", "badjson", "network error: parsing STAC response: [json.exception.parse_error.101]", true, 1},
        {"badshape", "badshape", R"(network error: parsing STAC response: features[0]: missing "id")", false, 1},
        {"badpage", "badpage", "network error: STAC pagination returned HTTP 503 Service Unavailable: busy", false, 2},
        // The time limit strikes on both attempts (max_retries 1).
        {"slow", "slow", "network error: STAC search request failed: HTTP error: ", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        auto opts = local_options(c.tag);
        opts.timeout = 150ms;
        opts.max_retries = 1;
        auto items = search_client(c.tag, c.scenario, opts).search_all({});
        ASSERT_FALSE(items);
        EXPECT_EQ(items.error().kind(), CloudErrorKind::Network);
        if (c.prefix)
            EXPECT_TRUE(items.error().message().starts_with(c.error)) << items.error().message();
        else
            EXPECT_EQ(items.error().message(), c.error);
        EXPECT_EQ(requests_of(c.tag).size(), c.requests);
    }

    // Nothing listens on port 9 of the loopback address.
    StacClientOptions refused = local_options("refused");
    refused.max_retries = 0;
    auto nowhere = client_for("http://127.0.0.1:9/stac", refused).search({});
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().message().starts_with("network error: STAC search request failed: HTTP error: "))
        << nowhere.error().message();
}

TEST(StacSign, RateLimitedSigningMakesSixAttemptsThenFailsWithTheLast)
{
    auto client = client_for("pc", local_options("s429", "sas429"));
    const std::string href = "https://acct.blob.core.windows.net/cont/a/B04.tif";
    auto signed_href = client.sign_asset_href(href, "sentinel-2-l2a");
    ASSERT_FALSE(signed_href);
    EXPECT_EQ(signed_href.error().kind(), CloudErrorKind::Auth);
    std::string body;
    for (int i = 0; i < 40; ++i) body += "slow down! ";
    EXPECT_EQ(signed_href.error().message(),
              "authentication error: PC sign HTTP 429 Too Many Requests (attempt 6/6): " + body.substr(0, 200));
    auto log = requests_of("s429");
    ASSERT_EQ(log.size(), 6u);
    // Back-offs of 1, 2, 4, 8 and 16 units (5 ms) between the attempts.
    for (std::size_t k = 1; k < log.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE((log[k].start - log[k - 1].start) * 1000, 5.0 * (1 << (k - 1)) - 1);
    }
}

TEST(StacSign, TokensAreCachedPerContainerAndTheHrefIsPercentEncoded)
{
    auto client = client_for("PC", local_options("tok"));
    const std::string a = "https://acct.blob.core.windows.net/cont/a/B04.tif?old=1&x=2";
    auto first = client.sign_asset_href(a, "sentinel-2-l2a");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "https://acct.blob.core.windows.net/cont/a/B04.tif?sv=1&sig=1");
    auto log = requests_of("tok");
    ASSERT_EQ(log.size(), 1u);
    // "&" and "=" of the href must not end the query parameter early.
    EXPECT_EQ(log[0].path,
              "/tok/sasok/api/sas/v1/sign?href=https%3A%2F%2Facct.blob.core.windows.net%2Fcont%2Fa%2FB04.tif%3Fold%3D1%26x%3D2");

    // Another asset of the container: the cached token, no request.
    auto second = client.sign_asset_href("https://acct.blob.core.windows.net/cont/b/B08.tif", "other");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "https://acct.blob.core.windows.net/cont/b/B08.tif?sv=1&sig=1");
    EXPECT_EQ(requests_of("tok").size(), 1u);

    // Another container needs its own token.
    auto third = client.sign_asset_href("https://acct.blob.core.windows.net/other/c.tif", "x");
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, "https://acct.blob.core.windows.net/other/c.tif?sv=1&sig=2");
    EXPECT_EQ(requests_of("tok").size(), 2u);
}

TEST(StacSign, OtherCatalogsReturnTheHrefWithoutARequest)
{
    const std::string href = "https://acct.blob.core.windows.net/cont/a/B04.tif?x=1";
    for (const char* catalog : {"es", "earth-search", "https://stac.example.com/v1"}) {
        SCOPED_TRACE(catalog);
        auto signed_href = client_for(catalog, local_options("untouched")).sign_asset_href(href, "c");
        ASSERT_TRUE(signed_href);
        EXPECT_EQ(*signed_href, href);
    }
    EXPECT_TRUE(requests_of("untouched").empty());
}

TEST(StacSign, SigningFailuresAndARecoveredRetry)
{
    struct Case {
        const char* scenario;
        std::string result;  // the error text, or the signed href on success
        bool prefix;
        std::size_t requests;
    };
    const std::string href = "https://acct.blob.core.windows.net/cont/a.tif";
    const Case cases[] = {
        {"sas403", "authentication error: PC sign returned HTTP 403 Forbidden: denied", false, 1},
        {"sasnohref", "authentication error: PC sign response missing 'href'", false, 1},
        {"sasbadjson", "authentication error: parsing PC sign response: [json.exception.parse_error.101]", true, 1},
        {"sasflaky", href + "?sv=1&sig=3", false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        auto client = client_for("pc", local_options(c.scenario, c.scenario));
        auto signed_href = client.sign_pc_href(href);
        std::string got = signed_href ? *signed_href : signed_href.error().message();
        if (!signed_href) {
            EXPECT_EQ(signed_href.error().kind(), CloudErrorKind::Auth);
        }
        if (c.prefix)
            EXPECT_TRUE(got.starts_with(c.result)) << got;
        else
            EXPECT_EQ(got, c.result);
        EXPECT_EQ(requests_of(c.scenario).size(), c.requests);
    }
}

TEST(StacClient, ConstructionFailureIsNetwork)
{
    StacClientOptions bad;
    bad.timeout = 0ms;
    auto client = StacClient::create(StacCatalog::from_str_or_url("pc"), bad);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), CloudErrorKind::Network);
    EXPECT_EQ(client.error().message(),
              "network error: failed to build HTTP client: HTTP error: timeout must be between 1 ms and LONG_MAX ms");
}

}  // namespace
}  // namespace halvorn::cloud
