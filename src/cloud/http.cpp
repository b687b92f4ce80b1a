// The HTTP range client on libcurl: request preparation (URL normalisation,
// signing, URL parsing), one state machine per logical request with its
// retries, and the batch that runs many of them on one event loop; plus the
// single-attempt API request of the STAC client, set up the same way.
#include "halvorn/cloud/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

namespace halvorn::cloud {
namespace {

constexpr std::string_view kS3Prefix = "s3://";
// Global endpoint of the public Amazon S3 service, virtual-hosted style.
constexpr std::string_view kS3Host = "s3.amazonaws.com";

// Connection settings. libcurl has no HTTP/2 keep-alive pings (interval,
// timeout, pings on idle connections) and no adaptive HTTP/2 flow-control
// window; it sizes the stream window itself. TCP keep-alive below keeps idle
// connections alive instead, and CURLOPT_MAXAGE_CONN retires them.
constexpr long kIdleConnectionSeconds = 60;
constexpr long kTcpKeepAliveSeconds = 30;
constexpr long kMaxRedirects = 10;

// Back-off before attempt k >= 1: 100 ms x 2^(k-1). The exponent is capped so
// that an absurd retry count cannot overflow the duration.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr unsigned kMaxBackoffDoublings = 30;

std::chrono::milliseconds backoff_before(std::uint32_t attempt)
{
    unsigned doublings = std::min<unsigned>(attempt - 1, kMaxBackoffDoublings);
    return kFirstBackoff * (std::int64_t{1} << doublings);
}

// The failures worth another attempt are those before any response: the
// connection could not be made (name resolution, TCP connect, TLS handshake)
// or the time limit struck before a status line arrived. Everything else
// (a malformed URL, a reset connection, a certificate the trust store
// rejects) fails the same way every time.
bool retryable(CURLcode rc)
{
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
        return true;
    default:
        return false;
    }
}

std::string_view reason_phrase(long status)
{
    struct Reason {
        long status;
        std::string_view text;
    };
    static constexpr Reason kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& r : kReasons)
        if (r.status == status) return r.text;
    return {};
}

std::string status_text(long status)
{
    std::string text = std::to_string(status);
    if (auto reason = reason_phrase(status); !reason.empty()) {
        text += ' ';
        text += reason;
    }
    return text;
}

// A Content-Length value counts only when it is a plain unsigned decimal
// number that fits 64 bits; anything else leaves the length unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view v)
{
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// RFC 9110 token characters, for header names from request signing.
bool is_token(std::string_view s)
{
    if (s.empty()) return false;
    constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kExtra.find(c) != std::string_view::npos;
    });
}

bool is_header_value(std::string_view s)
{
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string getenv_or_empty(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

struct EasyDeleter {
    void operator()(CURL* e) const noexcept { curl_easy_cleanup(e); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlString {
    char* p = nullptr;
    ~CurlString() { curl_free(p); }
};

// The URL as libcurl's parser understands it; only http and https are
// fetched, so a user-supplied "file://" or "ftp://" URL cannot read from
// anywhere else.
CloudResult<std::string> parse_http_url(const std::string& url)
{
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::unexpected(CloudError::http("out of memory"));
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(CloudError::http(std::string(curl_url_strerror(rc)) + ": " + url));
    CurlString scheme;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || !scheme.p ||
        (std::string_view(scheme.p) != "http" && std::string_view(scheme.p) != "https"))
        return std::unexpected(CloudError::http("unsupported URL scheme: " + url));
    CurlString full;
    if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &full.p, 0); rc != CURLUE_OK)
        return std::unexpected(CloudError::http(std::string(curl_url_strerror(rc)) + ": " + url));
    return std::string(full.p);
}

// The settings every request of the client shares, range read or API call:
// the URL, allowed protocols, redirects, time limit, connection reuse, HTTP
// version, trust anchors, headers and the error buffer.
void apply_connection_settings(CURL* e, const std::string& curl_url, std::chrono::milliseconds timeout,
                               const std::string& ca_file, const std::string& ca_dir, curl_slist* headers,
                               char* errbuf)
{
    curl_easy_setopt(e, CURLOPT_URL, curl_url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Timeouts must not rely on SIGALRM: several threads run loops.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kTcpKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kTcpKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Requests started together wait for the first connection to a host
    // rather than each opening one, so that they share it when it turns
    // out to speak HTTP/2.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    if (!ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
}

// Header lines for libcurl from name/value pairs, checked so that no value
// can smuggle a line break into the request.
CloudResult<void> append_header(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& name,
                                const std::string& value, std::string_view origin)
{
    if (!is_token(name) || !is_header_value(value))
        return std::unexpected(CloudError::http("invalid request header from " + std::string(origin) + ": " + name));
    // libcurl drops "Name:" without a value; "Name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return std::unexpected(CloudError::http("out of memory"));
    (void)list.release();
    list.reset(grown);
    return {};
}

enum class Method { Head, Get };

std::string_view method_name(Method m) { return m == Method::Head ? "HEAD" : "GET"; }

}  // namespace

std::string normalize_url(std::string_view url)
{
    if (url.size() < kS3Prefix.size() || !url.starts_with(kS3Prefix)) return std::string(url);
    std::string_view rest = url.substr(kS3Prefix.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::string(url);
    std::string out = "https://";
    out += rest.substr(0, slash);
    out += '.';
    out += kS3Host;
    out += rest.substr(slash);  // "/" and the key, as given
    return out;
}

std::vector<CoalescedRange> coalesce_ranges(std::span<const ByteRange> ranges, std::uint64_t max_gap,
                                            std::uint64_t max_length)
{
    std::vector<CoalescedRange> out;
    if (ranges.empty()) return out;
    std::vector<std::size_t> order(ranges.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ranges[a].offset < ranges[b].offset; });

    // Offsets near the top of the 64-bit range must not wrap: the sums below
    // saturate instead.
    auto sat_add = [](std::uint64_t a, std::uint64_t b) {
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    };
    auto open = [&](std::size_t i) {
        out.push_back({ranges[i].offset, ranges[i].length, {{i, 0, ranges[i].length}}});
    };
    open(order[0]);
    for (std::size_t k = 1; k < order.size(); ++k) {
        std::size_t i = order[k];
        CoalescedRange& cur = out.back();
        std::uint64_t distance = ranges[i].offset - cur.start;  // sorted: never negative
        const std::uint64_t merged_length = std::max(cur.length, sat_add(distance, ranges[i].length));
        if (distance > sat_add(cur.length, max_gap) || merged_length > max_length) {
            open(i);
            continue;
        }
        cur.parts.push_back({i, distance, ranges[i].length});
        cur.length = merged_length;
    }
    return out;
}

// One logical request: its prepared form and its retry state. It lives at a
// fixed address for the whole batch (the loop's callbacks point at it).
struct HttpRequest {
    enum class State { Idle, Running, BackingOff, Succeeded, Failed };

    std::string url;      // normalised, for messages and the observer
    std::string curl_url; // as serialised by the URL parser
    Method method = Method::Get;
    ByteRange range;
    std::unique_ptr<curl_slist, SlistDeleter> headers;

    State state = State::Idle;
    std::uint32_t attempt = 0;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::optional<EventLoop::TimerId> backoff;
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    // Outcome of the current attempt.
    bool status_checked = false;
    std::exception_ptr write_failure;
    Bytes body;
    std::optional<std::uint64_t> content_length;
    std::optional<CloudError> error;
};

namespace {

// Receives the body of a ranged GET. Only a 206 reply's body is kept; any
// other status decides the outcome by itself, so its body (a whole object,
// for a server that ignores Range) is not downloaded at all.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& r = *static_cast<HttpRequest*>(user);
    std::size_t n = size * count;
    try {
        if (!r.status_checked) {
            long status = 0;
            curl_easy_getinfo(r.easy.get(), CURLINFO_RESPONSE_CODE, &status);
            if (status != 206) return 0;
            r.status_checked = true;
            // Reserve from Content-Length only up to what was asked for: the
            // header is the server's word, the range length is ours.
            curl_off_t announced = -1;
            curl_easy_getinfo(r.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced > 0) r.body.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(announced), r.range.length));
        }
        r.body.insert(r.body.end(), data, data + n);
    } catch (...) {
        // Nothing may be thrown through libcurl; the batch rethrows it.
        r.write_failure = std::current_exception();
        return 0;
    }
    return n;
}

}  // namespace

// Runs a set of requests on the client's loop until the outcome is decided:
// every request has succeeded, or the first one in input order that has not
// succeeded has failed. Whatever is still in flight then is abandoned: its
// transfer is detached from the loop and its back-off timer cancelled.
struct HttpBatch {
    const HttpClient& client;
    EventLoop& loop;
    std::vector<std::unique_ptr<HttpRequest>> requests;

    explicit HttpBatch(const HttpClient& c) : client(c), loop(*c.loop_) {}

    HttpBatch(const HttpBatch&) = delete;
    HttpBatch& operator=(const HttpBatch&) = delete;

    ~HttpBatch()
    {
        for (auto& r : requests) abandon(*r);
    }

    void abandon(HttpRequest& r) noexcept
    {
        if (r.easy) loop.remove_transfer(r.easy.get());
        r.easy.reset();
        if (r.backoff) loop.cancel_timer(*r.backoff);
        r.backoff.reset();
    }

    // Adds a request; a preparation failure (signing, URL, range) is its
    // outcome, reported in input order like any other failure.
    void add(std::string_view user_url, Method method, ByteRange range, const CloudAuth& auth)
    {
        auto& r = *requests.emplace_back(std::make_unique<HttpRequest>());
        r.method = method;
        r.range = range;
        r.url = normalize_url(user_url);
        if (auto prepared = prepare(r, auth); !prepared) fail(r, std::move(prepared.error()));
    }

    CloudResult<void> prepare(HttpRequest& r, const CloudAuth& auth)
    {
        if (r.method == Method::Get) {
            if (r.range.length == 0) {
                // "bytes=a-(a-1)" is no range at all; some servers would
                // answer it with the whole object. Nothing to fetch.
                r.state = HttpRequest::State::Succeeded;
                return {};
            }
            if (r.range.offset > std::numeric_limits<std::uint64_t>::max() - (r.range.length - 1))
                return std::unexpected(CloudError::http("byte range offset " + std::to_string(r.range.offset) +
                                                        " length " + std::to_string(r.range.length) +
                                                        " ends beyond 2^64"));
        }
        HeaderList signing;
        if (auto signed_ok = auth.sign_request(r.url, method_name(r.method), signing); !signed_ok)
            return std::unexpected(signed_ok.error());
        auto parsed = parse_http_url(r.url);
        if (!parsed) return std::unexpected(parsed.error());
        r.curl_url = std::move(*parsed);

        if (r.method == Method::Get) {
            auto ranged = append_header(r.headers, "Range",
                                        "bytes=" + std::to_string(r.range.offset) + "-" +
                                            std::to_string(r.range.offset + r.range.length - 1),
                                        "range");
            if (!ranged) return ranged;
        }
        for (const auto& [name, value] : signing)
            if (auto added = append_header(r.headers, name, value, "signing"); !added) return added;
        return {};
    }

    void fail(HttpRequest& r, CloudError e)
    {
        r.state = HttpRequest::State::Failed;
        r.error = std::move(e);
        abandon(r);
    }

    void notify(const HttpRequest& r, HttpEvent::Kind kind, int curl_code, long status)
    {
        if (client.options_.observer)
            client.options_.observer(
                {kind, r.url, method_name(r.method), r.attempt, curl_code, status, EventLoop::Clock::now()});
    }

    void configure(HttpRequest& r)
    {
        CURL* e = r.easy.get();
        apply_connection_settings(e, r.curl_url, client.options_.timeout, client.ca_file_, client.ca_dir_,
                                  r.headers.get(), r.errbuf.data());
        if (r.method == Method::Head) {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_body);
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
        }
    }

    void start_attempt(HttpRequest& r)
    {
        r.backoff.reset();
        r.easy.reset(curl_easy_init());
        if (!r.easy) return fail(r, CloudError::http("could not create a libcurl handle"));
        r.errbuf[0] = '\0';
        r.status_checked = false;
        r.write_failure = nullptr;
        r.body.clear();
        configure(r);
        r.state = HttpRequest::State::Running;
        notify(r, HttpEvent::Kind::AttemptStarted, 0, 0);
        auto added = loop.add_transfer(r.easy.get(), [this, &r](int rc) { finish_attempt(r, static_cast<CURLcode>(rc)); });
        if (!added) fail(r, std::move(added.error()));
    }

    std::string curl_error_text(const HttpRequest& r, CURLcode rc) const
    {
        return r.errbuf[0] != '\0' ? std::string(r.errbuf.data()) : std::string(curl_easy_strerror(rc));
    }

    void finish_attempt(HttpRequest& r, CURLcode rc)
    {
        long status = 0;
        curl_easy_getinfo(r.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        notify(r, HttpEvent::Kind::AttemptFinished, static_cast<int>(rc), status);
        if (r.write_failure) std::rethrow_exception(r.write_failure);

        if (status == 0) {
            // No response at all: the only case that may be retried.
            if (retryable(rc) && r.attempt < client.options_.max_retries) {
                r.easy.reset();
                ++r.attempt;
                r.state = HttpRequest::State::BackingOff;
                r.backoff = loop.add_timer(EventLoop::Clock::now() + backoff_before(r.attempt),
                                           [this, &r] { start_attempt(r); });
                return;
            }
            return fail(r, CloudError::http(curl_error_text(r, rc)));
        }

        if (r.method == Method::Head) {
            if (rc != CURLE_OK) return fail(r, CloudError::http(curl_error_text(r, rc)));
            // The last reply's header, after any redirects.
            curl_header* h = nullptr;
            if (curl_easy_header(r.easy.get(), "Content-Length", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h)
                r.content_length = parse_content_length(h->value);
            return succeed(r);
        }

        if (status == 206) {
            // The body was cut short or timed out after the reply began.
            if (rc != CURLE_OK) return fail(r, CloudError::http(curl_error_text(r, rc)));
            r.content_length = complete_length(r);
            return succeed(r);
        }
        if (status == 416) return fail(r, CloudError::network(past_end_text(r, std::nullopt)));
        if (status >= 200 && status <= 299) {
            // The whole object instead of a part: when that object is empty
            // (some servers answer so for an empty file), the range simply
            // lies past its end.
            curl_off_t announced = -1;
            curl_easy_getinfo(r.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced == 0 && r.range.length != 0) return fail(r, CloudError::network(past_end_text(r, 0)));
            return fail(r, CloudError::range_not_supported(r.url));
        }
        fail(r, CloudError::network("HTTP " + status_text(status) + " fetching " + r.url));
    }

    // A 416 says the range starts at or past the end of the object (RFC 9110,
    // 15.5.17); its Content-Range "bytes */N" tells the length when present.
    static std::string past_end_text(const HttpRequest& r, std::optional<std::uint64_t> length)
    {
        std::string text = "bytes " + std::to_string(r.range.offset) + "-" +
                           std::to_string(r.range.offset + (r.range.length == 0 ? 0 : r.range.length - 1)) + " of " +
                           r.url + " lie past the end of the file";
        if (!length) length = complete_length(r);
        if (length) text += " (" + std::to_string(*length) + " bytes)";
        return text;
    }

    // The complete length N of a Content-Range "bytes a-b/N" (206) or
    // "bytes */N" (416); none for "/*", which says the server does not know.
    static std::optional<std::uint64_t> complete_length(const HttpRequest& r)
    {
        curl_header* h = nullptr;
        if (curl_easy_header(r.easy.get(), "Content-Range", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h)
            return std::nullopt;
        const std::string_view v = h->value;
        const auto slash = v.rfind('/');
        return slash == std::string_view::npos ? std::nullopt : parse_content_length(v.substr(slash + 1));
    }

    void succeed(HttpRequest& r)
    {
        r.state = HttpRequest::State::Succeeded;
        r.easy.reset();
    }

    bool decided() const
    {
        for (const auto& r : requests) {
            if (r->state == HttpRequest::State::Succeeded) continue;
            return r->state == HttpRequest::State::Failed;
        }
        return true;
    }

    CloudResult<void> run()
    {
        for (auto& r : requests)
            if (r->state == HttpRequest::State::Idle) start_attempt(*r);
        if (auto ran = loop.run([this] { return decided(); }); !ran) return ran;
        for (auto& r : requests) {
            if (r->state == HttpRequest::State::Failed) return std::unexpected(*r->error);
            if (r->state != HttpRequest::State::Succeeded)
                return std::unexpected(CloudError::http("event loop stopped before the request finished"));
        }
        return {};
    }
};

HttpClient::HttpClient(std::shared_ptr<EventLoop> loop, HttpClientOptions options, std::string ca_file,
                       std::string ca_dir)
    : loop_(std::move(loop)), options_(std::move(options)), ca_file_(std::move(ca_file)), ca_dir_(std::move(ca_dir))
{
}

CloudResult<HttpClient> HttpClient::create(HttpClientOptions options)
{
    auto loop = EventLoop::create();
    if (!loop) return std::unexpected(CloudError::http(loop.error().message()));
    return create(std::move(*loop), std::move(options));
}

CloudResult<HttpClient> HttpClient::create(std::shared_ptr<EventLoop> loop, HttpClientOptions options)
{
    if (!loop) return std::unexpected(CloudError::http("no event loop"));
    // libcurl reads 0 as "no limit"; a limit of nothing is not what was meant.
    if (options.timeout.count() <= 0 || options.timeout.count() > std::numeric_limits<long>::max())
        return std::unexpected(CloudError::http("timeout must be between 1 ms and LONG_MAX ms"));
    // A private certificate authority is named by the usual variables; not
    // every libcurl build consults them itself (Debian's compiles its bundle
    // path in). CURL_CA_BUNDLE first, as the curl tool does. Proxy variables
    // are left to libcurl, which reads them on its own.
    std::string ca_file = getenv_or_empty("CURL_CA_BUNDLE");
    if (ca_file.empty()) ca_file = getenv_or_empty("SSL_CERT_FILE");
    return HttpClient(std::move(loop), std::move(options), std::move(ca_file), getenv_or_empty("SSL_CERT_DIR"));
}

CloudResult<std::optional<std::uint64_t>> HttpClient::head(std::string_view url, const CloudAuth& auth) const
{
    HttpBatch batch(*this);
    batch.add(url, Method::Head, {}, auth);
    if (auto ran = batch.run(); !ran) return std::unexpected(ran.error());
    return batch.requests.front()->content_length;
}

CloudResult<RangeReply> HttpClient::fetch_range_reply(std::string_view url, std::uint64_t offset,
                                                      std::uint64_t length, const CloudAuth& auth) const
{
    HttpBatch batch(*this);
    batch.add(url, Method::Get, {offset, length}, auth);
    if (auto ran = batch.run(); !ran) return std::unexpected(ran.error());
    HttpRequest& r = *batch.requests.front();
    return RangeReply{std::move(r.body), r.content_length};
}

CloudResult<Bytes> HttpClient::fetch_range(std::string_view url, std::uint64_t offset, std::uint64_t length,
                                           const CloudAuth& auth) const
{
    auto reply = fetch_range_reply(url, offset, length, auth);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->body);
}

CloudResult<std::vector<Bytes>> HttpClient::fetch_batch(std::span<const RangeRequest> requests,
                                                        const CloudAuth& auth) const
{
    HttpBatch batch(*this);
    batch.requests.reserve(requests.size());
    for (const auto& req : requests) batch.add(req.url, Method::Get, req.range, auth);
    if (auto ran = batch.run(); !ran) return std::unexpected(ran.error());
    std::vector<Bytes> out;
    out.reserve(requests.size());
    for (auto& r : batch.requests) out.push_back(std::move(r->body));
    return out;
}

CloudResult<std::vector<Bytes>> HttpClient::fetch_ranges_parallel(std::string_view url,
                                                                  std::span<const ByteRange> ranges,
                                                                  const CloudAuth& auth) const
{
    std::vector<RangeRequest> requests;
    requests.reserve(ranges.size());
    for (const auto& r : ranges) requests.push_back({std::string(url), r});
    return fetch_batch(requests, auth);
}

CloudResult<std::vector<Bytes>> HttpClient::fetch_ranges(std::string_view url, std::span<const ByteRange> ranges,
                                                         const CloudAuth& auth) const
{
    if (ranges.empty()) return std::vector<Bytes>{};
    auto merged = coalesce_ranges(ranges, kCoalesceGap);
    if (merged.size() == ranges.size()) return fetch_ranges_parallel(url, ranges, auth);

    auto replies = fetch_merged(url, merged, ranges.size(), auth);
    if (!replies) return std::unexpected(std::move(replies.error()));
    std::vector<Bytes> out(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) out[i].assign(replies->parts[i].begin(), replies->parts[i].end());
    return out;
}

CloudResult<MergedReplies> HttpClient::fetch_merged(std::string_view url, std::span<const CoalescedRange> merged,
                                                    std::size_t part_count, const CloudAuth& auth) const
{
    std::vector<ByteRange> spans;
    spans.reserve(merged.size());
    for (const auto& m : merged) spans.push_back({m.start, m.length});
    auto bodies = fetch_ranges_parallel(url, spans, auth);
    if (!bodies) return std::unexpected(std::move(bodies.error()));

    MergedReplies out;
    out.bodies = std::move(*bodies);
    out.parts.resize(part_count);
    for (std::size_t m = 0; m < merged.size(); ++m) {
        const Bytes& body = out.bodies[m];
        for (const auto& part : merged[m].parts) {
            if (body.size() >= part.offset && body.size() - part.offset >= part.length) {
                out.parts[part.index] = std::span(body).subspan(part.offset, part.length);
                continue;
            }
            // The server sent less than the merged range (it caps long
            // ranges, or the object ends early): read this part by itself so
            // that the result matches an unmerged read.
            auto alone = fetch_range(url, merged[m].start + part.offset, part.length, auth);
            if (!alone) return std::unexpected(std::move(alone.error()));
            out.alone.push_back(std::move(*alone));
            out.parts[part.index] = out.alone.back();
        }
    }
    return out;
}

std::string HttpResponse::status_text() const { return cloud::status_text(status); }

CloudResult<void> wait_on_loop(EventLoop& loop, EventLoop::Clock::duration delay)
{
    bool fired = false;
    auto timer = loop.add_timer(EventLoop::Clock::now() + delay, [&fired] { fired = true; });
    auto ran = loop.run([&fired] { return fired; });
    if (!fired) loop.cancel_timer(timer);
    if (!ran) return ran;
    if (!fired) return std::unexpected(CloudError::http("event loop stopped before the wait ended"));
    return {};
}

namespace {

// The state of one `HttpClient::request` while the loop runs it.
struct PlainTransfer {
    CURL* easy = nullptr;
    std::string body;
    std::exception_ptr write_failure;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<PlainTransfer*>(user);
    try {
        t.body.append(data, size * count);
    } catch (...) {
        // Nothing may be thrown through libcurl; rethrown after the transfer.
        t.write_failure = std::current_exception();
        return 0;
    }
    return size * count;
}

}  // namespace

CloudResult<HttpResponse> HttpClient::request(const HttpRequestSpec& spec) const
{
    const bool post = spec.method == "POST";
    if (!post && spec.method != "GET") return std::unexpected(CloudError::http("unsupported HTTP method: " + spec.method));
    if (!post && spec.body) return std::unexpected(CloudError::http("a GET request carries no body"));
    auto parsed = parse_http_url(spec.url);
    if (!parsed) return std::unexpected(parsed.error());

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : spec.headers)
        if (auto added = append_header(headers, name, value, "caller"); !added) return std::unexpected(added.error());
    if (post) {
        // Over HTTP/1.1 libcurl would ask for "100 Continue" before a large
        // body and wait a second for servers that never send it.
        curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
        if (!grown) return std::unexpected(CloudError::http("out of memory"));
        (void)headers.release();
        headers.reset(grown);
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(CloudError::http("could not create a libcurl handle"));
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    PlainTransfer transfer;
    transfer.easy = easy.get();
    CURL* e = easy.get();
    apply_connection_settings(e, *parsed, options_.timeout, ca_file_, ca_dir_, headers.get(), errbuf.data());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    if (post) {
        const std::string& body = spec.body ? *spec.body : std::string();
        // libcurl copies the body, so `spec` need not outlive the transfer's
        // redirects (which resend it for 307 and 308).
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }

    auto notify = [&](HttpEvent::Kind kind, int curl_code, long status) {
        if (options_.observer)
            options_.observer({kind, spec.url, spec.method, 0, curl_code, status, EventLoop::Clock::now()});
    };
    bool done = false;
    CURLcode rc = CURLE_OK;
    notify(HttpEvent::Kind::AttemptStarted, 0, 0);
    if (auto added = loop_->add_transfer(e, [&](int code) {
            done = true;
            rc = static_cast<CURLcode>(code);
        });
        !added)
        return std::unexpected(added.error());
    auto ran = loop_->run([&done] { return done; });
    if (!done) {
        loop_->remove_transfer(e);
        if (!ran) return std::unexpected(ran.error());
        return std::unexpected(CloudError::http("event loop stopped before the request finished"));
    }

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    notify(HttpEvent::Kind::AttemptFinished, static_cast<int>(rc), status);
    if (transfer.write_failure) std::rethrow_exception(transfer.write_failure);
    std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    if (status == 0) return std::unexpected(CloudError::http(why));

    HttpResponse out;
    out.status = status;
    out.reason = std::string(reason_phrase(status));
    out.body = std::move(transfer.body);
    if (rc != CURLE_OK) out.body_error = CloudError::http(why);
    return out;
}

}  // namespace halvorn::cloud
