// The HTTP range client: URL normalisation and range merging as pure
// functions, then every request path against tests/servers/fault_server.py,
// a local server with injectable faults started on 127.0.0.1 for this
// process. No test reaches any other address.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/cloud/auth.hpp"
#include "halvorn/cloud/event_loop.hpp"
#include "halvorn/cloud/http.hpp"
#include "fault_server.hpp"

extern char** environ;

namespace halvorn::cloud {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;
using Ms = std::chrono::duration<double, std::milli>;

// ---------------------------------------------------------------------------
// Pure functions

TEST(HttpNormalizeUrl, S3BecomesVirtualHostedHttpsAndEverythingElseIsKept)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"s3://my-bucket/path/to/file.tif", "https://my-bucket.s3.amazonaws.com/path/to/file.tif"},
        {"s3://b/", "https://b.s3.amazonaws.com/"},
        // The key is copied as is, not re-encoded.
        {"s3://b/a%20b/c d.tif?x=1", "https://b.s3.amazonaws.com/a%20b/c d.tif?x=1"},
        {"s3://my-bucket", "s3://my-bucket"},
        {"s3://", "s3://"},
        {"s3:/", "s3:/"},
        {"S3://b/k", "S3://b/k"},
        {"https://example.com/x.tif", "https://example.com/x.tif"},
        {"http://example.com/s3://b/k", "http://example.com/s3://b/k"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_url(c.in), c.out);
    }
}

TEST(HttpCoalesceRanges, MergesWithinTheGapInOffsetOrder)
{
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::vector<ByteRange> in;
        std::uint64_t gap;
        // Each merged range lists its parts as (input index, offset within the merged range,
        // length).
        std::vector<CoalescedRange> out;
    };
    // A range merges when it starts at most gap bytes past the end reached so far, so 100 + 4096 =
    // 4196 merges and 4197 does not. A range inside an earlier one leaves that end alone, which is
    // why 500 + 600 = 1100 is the merged length.
    const std::vector<Case> cases = {
        {"empty", {}, 4096, {}},
        {"gap of exactly 4096 merges",
         {{0, 100}, {4196, 10}, {5000, 10}},
         4096,
         {{0, 5010, {{0, 0, 100}, {1, 4196, 10}, {2, 5000, 10}}}}},
        {"gap of 4097 splits", {{0, 100}, {4197, 10}}, 4096, {{0, 100, {{0, 0, 100}}}, {4197, 10, {{1, 0, 10}}}}},
        {"input order does not matter, parts keep their indices",
         {{5000, 10}, {0, 100}, {4196, 10}},
         4096,
         {{0, 5010, {{1, 0, 100}, {2, 4196, 10}, {0, 5000, 10}}}}},
        {"a contained range leaves the length alone",
         {{0, 1000}, {10, 20}, {500, 600}},
         4096,
         {{0, 1100, {{0, 0, 1000}, {1, 10, 20}, {2, 500, 600}}}}},
        {"equal offsets keep input order", {{100, 50}, {100, 5}}, 0, {{100, 50, {{0, 0, 50}, {1, 0, 5}}}}},
        {"gap 0 merges touching ranges only",
         {{0, 10}, {10, 10}, {21, 1}},
         0,
         {{0, 20, {{0, 0, 10}, {1, 10, 10}}}, {21, 1, {{2, 0, 1}}}}},
        // start + length + gap would wrap past 2^64 and split these.
        {"no wrap-around near 2^64", {{0, kMax}, {kMax - 1, 1}}, 4096, {{0, kMax, {{0, 0, kMax}, {1, kMax - 1, 1}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(coalesce_ranges(c.in, c.gap), c.out);
    }
    // A length cap starts a new range where merging would pass it; a single
    // range longer than the cap stays whole.
    const std::vector<ByteRange> adjacent{{0, 10}, {10, 10}, {20, 10}, {30, 50}};
    const std::vector<CoalescedRange> capped{
        {0, 20, {{0, 0, 10}, {1, 10, 10}}}, {20, 10, {{2, 0, 10}}}, {30, 50, {{3, 0, 50}}}};
    // With a cap of 20, 0–10 and 10–20 merge to 20 bytes. Adding 20–30 would make 30, so it starts
    // a new range. 30–80 cannot join that range either, as 60 bytes pass the cap, yet it stays
    // whole.
    EXPECT_EQ(coalesce_ranges(adjacent, 0, 20), capped);
}

// ---------------------------------------------------------------------------
// The fault server

constexpr std::size_t kDataSize = 100'000;

Bytes make_data()
{
    // A fixed seed gives the same 100 000 bytes on every run. Each byte is the low byte of a
    // 32-bit draw.
    Bytes d(kDataSize);
    std::mt19937 gen(20240611);
    for (auto& b : d) b = static_cast<std::uint8_t>(gen());
    return d;
}

struct SharedServer {
    // The temporary directory holds object.bin, the file the server is started on.
    std::filesystem::path dir;
    Bytes data = make_data();
    // The server is optional so the destructor can stop it before deleting its directory.
    std::optional<FaultServer> server;

    SharedServer()
    {
        // The libcurl handle reading the log needs the global set-up too.
        if (!curl_global_setup()) throw std::runtime_error("libcurl initialisation failed");
        // mkdtemp replaces XXXXXX in place and creates the directory, so tmpl then names it.
        char tmpl[] = "/tmp/halvorn-http-test-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        // The object is written in full before the server is started on it.
        std::ofstream(dir / "object.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        server.emplace(dir / "object.bin");
    }
    ~SharedServer()
    {
        // The server goes first, then its directory.
        server.reset();
        // The error_code overload reports a failure instead of throwing, since a throw from a
        // destructor here would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

SharedServer& shared_server()
{
    // A function-local static is built by the first test that asks for it and destroyed at exit,
    // so every test shares one server.
    static SharedServer s;
    return s;
}

// A TCP port on 127.0.0.1 that refuses connections: bound (so no one else
// takes it) but never listening.
class RefusingPort {
public:
    RefusingPort()
    {
        // Binding the zero-initialised address, port 0 on the loopback, lets the system pick a
        // free port, which getsockname then reads back.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("could not reserve a port");
        // sin_port is in network byte order.
        port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() { close(fd_); }
    // The path never matters, since no request gets past the connection.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/object.bin"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Every attempt's start and end, as the client reports them.
struct AttemptLog {
    std::mutex m;
    std::vector<HttpEvent> events;
    std::vector<std::string> urls;  // the events' url views die with the request

    // Each event and its URL are appended together under the lock, so events[i] and urls[i] always
    // describe the same attempt.
    std::function<void(const HttpEvent&)> observer()
    {
        return [this](const HttpEvent& e) {
            std::lock_guard lock(m);
            events.push_back(e);
            urls.emplace_back(e.url);
        };
    }
    // This returns the events of one kind whose URL contains url_part, in recorded order. The
    // tests call it only after their requests have returned.
    std::vector<HttpEvent> of(std::string_view url_part, HttpEvent::Kind kind)
    {
        std::vector<HttpEvent> out;
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].kind == kind && urls[i].find(url_part) != std::string::npos) out.push_back(events[i]);
        return out;
    }
};

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Requests must go to 127.0.0.1 directly even where a proxy is
        // configured for the machine.
        setenv("no_proxy", "*", 1);
        setenv("NO_PROXY", "*", 1);
        server_ = &shared_server();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->server->port()); }
    // A URL on the server whose query names the calling test, so that its
    // requests can be found in the log.
    std::string url(const std::string& path) const { return base() + path; }
    // This strips the base again, leaving the path and query that the server log is searched by.
    std::string path_of(const std::string& full) const { return full.substr(base().size()); }
    // Each test uses its own t= query, so one test's log entries never match another test's URL.
    std::vector<LogEntry> logged(const std::string& full_url) const { return requests_for(base(), path_of(full_url)); }

    // These are the expected bytes of the object. Callers keep offset + length within kDataSize.
    Bytes slice(std::uint64_t offset, std::uint64_t length) const
    {
        return Bytes(server_->data.begin() + static_cast<std::ptrdiff_t>(offset),
                     server_->data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }

    // The defaults are a 5 s timeout and 3 retries, that is, up to four attempts per request. A
    // failed create throws, so the calling test fails outright.
    static HttpClient client(std::chrono::milliseconds timeout = 5s, std::uint32_t retries = 3,
                             std::function<void(const HttpEvent&)> observer = {})
    {
        auto c = HttpClient::create({timeout, retries, std::move(observer)});
        if (!c) throw std::runtime_error(c.error().message());
        return std::move(*c);
    }

    // This points at the process-wide server and does not own it.
    SharedServer* server_ = nullptr;
    NoAuth no_auth_;
};

// ---------------------------------------------------------------------------
// Single range reads and HEAD

using HttpRangeRead = HttpServerTest;

TEST_F(HttpRangeRead, SendsAnInclusiveRangeAndReturnsItsBytes)
{
    auto http = client();
    std::string u = url("/file?t=inclusive");
    // With offset 100 and length 50, the Range header names the last byte, 100 + 50 − 1 = 149.
    auto got = http.fetch_range(u, 100, 50, no_auth_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, slice(100, 50));
    auto log = logged(u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].range, "bytes=100-149");
}

TEST_F(HttpRangeRead, ReplyTellsTheObjectLengthOnlyWhenTheServerKnowsIt)
{
    // The complete length of "bytes a-b/N"; "bytes a-b/*" says it is unknown.
    // A range running past the end comes back clipped, with the length.
    struct Case {
        std::string path;
        std::uint64_t offset, length;
        std::optional<std::uint64_t> object_length;
    };
    // kDataSize − 10 with length 100 asks past the end. Only the last 10 bytes come back, hence
    // the min below.
    const std::vector<Case> cases = {
        {"/file?t=reply", 100, 50, kDataSize},
        {"/file?t=reply-clipped", kDataSize - 10, 100, kDataSize},
        {"/nolength?t=reply", 100, 50, std::nullopt},
    };
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = http.fetch_range_reply(url(c.path), c.offset, c.length, no_auth_);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->body, slice(c.offset, std::min(c.length, kDataSize - c.offset)));
        EXPECT_EQ(got->object_length, c.object_length);
    }
}

TEST_F(HttpRangeRead, ZeroLengthReadsNothingAndSendsNothing)
{
    // "bytes=0-" minus one would wrap to the whole object.
    auto http = client();
    std::string u = url("/file?t=zero-length");
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{500}}) {
        auto got = http.fetch_range(u, offset, 0, no_auth_);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(got->empty());
    }
    // Not even one request reached the server.
    EXPECT_TRUE(logged(u).empty());
}

TEST_F(HttpRangeRead, StatusesOtherThan206FailAtOnceWithoutRetry)
{
    struct Case {
        std::string path;
        std::uint64_t offset;
        CloudErrorKind kind;
        std::string text;  // "{url}" stands for the request URL
    };
    // 200 means the server ignored Range, and 416 means the start lies past the end. Every other
    // status is a plain network error, 503 included.
    const std::vector<Case> cases = {
        {"/full?t=status", 0, CloudErrorKind::RangeNotSupported, "server does not support Range requests for {url}"},
        // 416: the range starts past the end; the server's Content-Range tells the length.
        {"/unsatisfiable?t=status", 0, CloudErrorKind::Network,
         "network error: bytes 0-9 of {url} lie past the end of the file (100000 bytes)"},
        {"/file?t=status-beyond-end", 200'000, CloudErrorKind::Network,
         "network error: bytes 200000-200009 of {url} lie past the end of the file (100000 bytes)"},
        {"/missing?t=status", 0, CloudErrorKind::Network, "network error: HTTP 404 Not Found fetching {url}"},
        {"/busy?t=status", 0, CloudErrorKind::Network, "network error: HTTP 503 Service Unavailable fetching {url}"},
    };
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string u = url(c.path);
        auto got = http.fetch_range(u, c.offset, 10, no_auth_);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind);
        std::string text = c.text;
        // "{url}" is five characters long and is replaced by the real URL.
        text.replace(text.find("{url}"), 5, u);
        EXPECT_EQ(got.error().message(), text);
        // Each case logs one request, so none of these statuses is retried, not even 503.
        EXPECT_EQ(logged(u).size(), 1u);
    }
}

TEST_F(HttpRangeRead, BodyCutShortIsAnHttpErrorWithoutRetry)
{
    // libcurl reports the missing bytes (CURLE_PARTIAL_FILE); nothing of the
    // partial body is returned.
    auto http = client();
    std::string u = url("/cut?t=cut");
    // The read asks 2000 bytes, and the error names the 1000 that never came.
    auto got = http.fetch_range(u, 1000, 2000, no_auth_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CloudErrorKind::Http);
    EXPECT_NE(got.error().message().find("transfer closed with 1000 bytes remaining to read"), std::string::npos)
        << got.error().message();
    EXPECT_EQ(logged(u).size(), 1u);
}

TEST_F(HttpRangeRead, UnusableUrlsFailBeforeAnyAttempt)
{
    AttemptLog attempts;
    auto http = client(5s, 3, attempts.observer());
    for (const char* bad : {"not a url", "http://[::1", "file:///etc/passwd", "ftp://127.0.0.1/x", "s3://bucket"}) {
        SCOPED_TRACE(bad);
        auto got = http.fetch_range(bad, 0, 10, no_auth_);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), CloudErrorKind::Http);
    }
    // No attempt event at all, so each URL was turned down before a transfer began.
    EXPECT_TRUE(attempts.events.empty());
}

// Signs with a fixed header, or refuses.
class FixedAuth final : public CloudAuth {
public:
    FixedAuth(std::string name, std::string value, bool refuse = false)
        : name_(std::move(name)), value_(std::move(value)), refuse_(refuse)
    {
    }
    // The method and URL are recorded before deciding, so refused requests are recorded too.
    CloudResult<void> sign_request(std::string_view url, std::string_view method, HeaderList& headers) const override
    {
        seen.emplace_back(std::string(method) + " " + std::string(url));
        if (refuse_) return std::unexpected(CloudError::auth("no credentials"));
        headers.emplace_back(name_, value_);
        return {};
    }
    // seen is mutable because sign_request is const.
    mutable std::vector<std::string> seen;

private:
    std::string name_, value_;
    bool refuse_;
};

TEST_F(HttpRangeRead, SigningHeadersAreSentAndSigningFailuresReturnedUnchanged)
{
    auto http = client();
    std::string u = url("/file?t=signed");
    FixedAuth sign("Authorization", "Bearer t0k");
    ASSERT_TRUE(http.fetch_range(u, 0, 4, sign));
    ASSERT_TRUE(http.head(u, sign));
    // GET for the range read and HEAD for head() are each signed with the exact URL passed in.
    EXPECT_EQ(sign.seen, (std::vector<std::string>{"GET " + u, "HEAD " + u}));
    auto log = logged(u);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].authorization, "Bearer t0k");
    EXPECT_EQ(log[1].authorization, "Bearer t0k");

    std::string refused_url = url("/file?t=signing-refused");
    FixedAuth refuse("Authorization", "x", true);
    auto refused = http.fetch_range(refused_url, 0, 4, refuse);
    ASSERT_FALSE(refused);
    // The signer's error comes back equal to what it returned.
    EXPECT_EQ(refused.error(), CloudError::auth("no credentials"));

    // A header value that would smuggle a second header line is refused.
    FixedAuth smuggle("Authorization", "x\r\nX-Injected: 1");
    auto smuggled = http.fetch_range(refused_url, 0, 4, smuggle);
    ASSERT_FALSE(smuggled);
    EXPECT_EQ(smuggled.error().kind(), CloudErrorKind::Http);
    // Both the refused request and the one with the line break used this URL, and neither reached
    // the server.
    EXPECT_TRUE(logged(refused_url).empty());
}

TEST_F(HttpRangeRead, ConnectionsAreReusedAcrossCalls)
{
    auto http = client();
    std::string u = url("/file?t=reuse");
    ASSERT_TRUE(http.head(u, no_auth_));
    // The offsets are far apart, so each read is its own request.
    for (std::uint64_t offset : {0, 4000, 90'000}) ASSERT_TRUE(http.fetch_range(u, offset, 100, no_auth_));
    auto log = logged(u);
    ASSERT_EQ(log.size(), 4u);
    // All four requests came from one client port, so one TCP connection carried them all.
    for (const auto& e : log) EXPECT_EQ(e.client_port, log[0].client_port);
}

using HttpHead = HttpServerTest;

TEST_F(HttpHead, ContentLengthCountsOnlyWhenPlainDecimal)
{
    struct Case {
        std::string path;
        std::optional<std::uint64_t> length;
    };
    // The largest 64-bit value is accepted and one more is not. Trailing letters, an encoded plus
    // sign and a comma also give no length.
    const std::vector<Case> cases = {
        {"/file?t=head", kDataSize},
        {"/nolength?t=head", std::nullopt},
        {"/length?value=18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"/length?value=18446744073709551616", std::nullopt},
        {"/length?value=12abc", std::nullopt},
        {"/length?value=%2B5", std::nullopt},
        {"/length?value=1,2", std::nullopt},
        // The status is not examined: the 404 page's length is reported.
        {"/missing?t=head", 9},
    };
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = http.head(url(c.path), no_auth_);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.length);
        auto log = logged(url(c.path));
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].method, "HEAD");
    }
}

// ---------------------------------------------------------------------------
// Retries and the event loop

using HttpRetry = HttpServerTest;

TEST_F(HttpRetry, RefusedConnectionIsRetriedWithDoublingBackoff)
{
    RefusingPort refusing;
    AttemptLog attempts;
    // Three retries make four attempts in all.
    auto http = client(5s, 3, attempts.observer());
    auto got = http.fetch_range(refusing.url(), 0, 10, no_auth_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CloudErrorKind::Http);
    EXPECT_NE(got.error().message().find("Couldn't connect to server"), std::string::npos) << got.error().message();

    auto starts = attempts.of("127.0.0.1", HttpEvent::Kind::AttemptStarted);
    auto ends = attempts.of("127.0.0.1", HttpEvent::Kind::AttemptFinished);
    ASSERT_EQ(starts.size(), 4u);
    ASSERT_EQ(ends.size(), 4u);
    // The back-off doubles from 100 ms, measured from one attempt's end to the next one's start.
    // The checks allow 1 ms early and up to 75 ms late.
    const double expected[] = {100, 200, 400};
    for (std::size_t k = 1; k < 4; ++k) {
        double wait = Ms(starts[k].at - ends[k - 1].at).count();
        std::printf("    back-off before attempt %zu: %.1f ms\n", k, wait);
        EXPECT_GE(wait, expected[k - 1] - 1);
        EXPECT_LT(wait, expected[k - 1] + 75);
    }
}

TEST_F(HttpRetry, SlowReplyTimesOutAndTheTimeoutIsRetried)
{
    // The server waits 3 s, far past the 400 ms timeout.
    std::string u = url("/slow?ms=3000&t=timeout");
    // One retry means two attempts of 400 ms plus one 100 ms back-off, about 900 ms, hence the 890
    // ms floor.
    auto http = client(400ms, 1);
    auto t0 = Clock::now();
    auto got = http.fetch_range(u, 0, 10, no_auth_);
    double elapsed = Ms(Clock::now() - t0).count();
    std::printf("    two timed-out attempts of 400 ms with back-off: %.0f ms\n", elapsed);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CloudErrorKind::Http);
    EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
    EXPECT_GE(elapsed, 890);
    EXPECT_LT(elapsed, 1500);
    // Both timed-out attempts reached the server.
    EXPECT_EQ(logged(u).size(), 2u);
}

TEST_F(HttpRetry, BackoffLeavesTheOtherRequestsRunning)
{
    // The refused request backs off 100, 200 and 400 ms; the slow one
    // answers after 450 ms, during the last back-off. It must be received
    // then, not when the back-off ends.
    RefusingPort refusing;
    std::string slow = url("/slow?ms=450&t=backoff-batch");
    AttemptLog attempts;
    auto http = client(5s, 3, attempts.observer());
    std::vector<RangeRequest> batch = {{slow, {0, 10}}, {refusing.url(), {0, 10}}};
    auto got = http.fetch_batch(batch, no_auth_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CloudErrorKind::Http);

    auto refused_starts = attempts.of(refusing.url(), HttpEvent::Kind::AttemptStarted);
    auto refused_ends = attempts.of(refusing.url(), HttpEvent::Kind::AttemptFinished);
    auto slow_ends = attempts.of("backoff-batch", HttpEvent::Kind::AttemptFinished);
    ASSERT_EQ(refused_starts.size(), 4u);
    ASSERT_EQ(slow_ends.size(), 1u);
    EXPECT_EQ(slow_ends[0].status, 206);
    auto slow_done = slow_ends[0].at;
    // Attempts start near 0, 100, 300 and 700 ms. The last back-off therefore runs from about 300
    // to 700 ms, and the reply at 450 ms falls inside it, about 250 ms before the retry.
    double before_retry = Ms(refused_starts[3].at - slow_done).count();
    double into_backoff = Ms(slow_done - refused_ends[2].at).count();
    std::printf("    slow reply received %.0f ms into the 400 ms back-off, %.0f ms before the retry\n", into_backoff,
                before_retry);
    EXPECT_GT(into_backoff, 0);
    EXPECT_GT(before_retry, 100);
    // The reply must not shift the retry either, so the last wait stays between 399 and 460 ms.
    double last_wait = Ms(refused_starts[3].at - refused_ends[2].at).count();
    EXPECT_GE(last_wait, 399);
    EXPECT_LT(last_wait, 460);
}

TEST_F(HttpRetry, FirstFailureInInputOrderWinsAndTheRestIsAbandoned)
{
    auto http = client();
    const std::string late = url("/slow?ms=300&t=order");  // 416 after 300 ms
    const std::string early = url("/missing?t=order");      // 404 at once
    std::vector<RangeRequest> ordered = {{late, {200'000, 10}}, {early, {0, 10}}};
    auto got = http.fetch_batch(ordered, no_auth_);
    ASSERT_FALSE(got);
    // The late request's 416 is reported although the 404 arrived first, because the late request
    // comes first in the batch.
    EXPECT_EQ(got.error().message(),
              "network error: bytes 200000-200009 of " + late + " lie past the end of the file (100000 bytes)");

    // A failure at the front ends the batch without waiting for the slow one.
    const std::string hang = url("/slow?ms=3000&t=abandoned");
    std::vector<RangeRequest> failing_first = {{early, {0, 10}}, {hang, {0, 10}}};
    auto t0 = Clock::now();
    auto abandoned = http.fetch_batch(failing_first, no_auth_);
    // The batch returns well under the 3 s the hanging request would take.
    EXPECT_LT(Ms(Clock::now() - t0).count(), 1000);
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().kind(), CloudErrorKind::Network);
    // Abandoning removed the hanging transfer and left no timers behind.
    EXPECT_EQ(http.loop().active_transfers(), 0u);
    EXPECT_EQ(http.loop().pending_timers(), 0u);

    // The loop is clean: the same client reads on.
    auto after = http.fetch_range(url("/file?t=after-abandon"), 10, 5, no_auth_);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, slice(10, 5));
}

TEST(HttpEventLoop, RunningALoopInsideALoopIsRefused)
{
    auto outer = EventLoop::create();
    auto inner = EventLoop::create();
    ASSERT_TRUE(outer && inner);
    std::optional<CloudResult<void>> nested;
    (*outer)->add_timer(Clock::now(), [&] { nested = (*inner)->run([] { return true; }); });
    // The outer run's predicate ends it as soon as the nested result is stored.
    ASSERT_TRUE((*outer)->run([&] { return nested.has_value(); }));
    ASSERT_TRUE(nested.has_value());
    ASSERT_FALSE(*nested);
    EXPECT_EQ(nested->error().kind(), CloudErrorKind::Network);
}

// ---------------------------------------------------------------------------
// Trust: a private certificate authority named by the environment

// Sets an environment variable (or unsets it, for nullopt) for one scope.
class ScopedEnv {
public:
    // Only the name pointer is kept, so the string it points to must outlive the object.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        // The previous value is copied, since the storage getenv returns may change with the next
        // setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    // The old value is restored, or the variable is removed if it had none.
    ~ScopedEnv()
    {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

using HttpTls = HttpServerTest;

TEST_F(HttpTls, CertificateAuthorityFromTheEnvironmentIsTrusted)
{
    const auto dir = server_->dir;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // This makes a self-signed certificate valid for one day. It names the loopback address in
    // subjectAltName as well as in the common name.
    const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                  "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                                  key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate";
    // A second server serves the same object file over TLS.
    FaultServer tls(dir / "object.bin", {"--tls", cert, key});
    const std::string u = "https://127.0.0.1:" + std::to_string(tls.port()) + "/file?t=tls";

    struct Case {
        const char* name;
        std::optional<std::string> curl_ca_bundle, ssl_cert_file;
        bool trusted;
    };
    // The first case expects CURL_CA_BUNDLE to win over SSL_CERT_FILE, which it points at the
    // system bundle, where the test certificate is absent.
    const Case cases[] = {
        {"CURL_CA_BUNDLE", cert, "/etc/ssl/certs/ca-certificates.crt", true},
        {"SSL_CERT_FILE", std::nullopt, cert, true},
        {"neither", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SSL_CERT_DIR is unset in every case, so no certificate directory adds trust. All three
        // variables are restored when the case ends.
        ScopedEnv bundle("CURL_CA_BUNDLE", c.curl_ca_bundle), file("SSL_CERT_FILE", c.ssl_cert_file),
            dir_env("SSL_CERT_DIR", std::nullopt);
        AttemptLog attempts;
        // A new client is made for each case, after the variables are set.
        auto http = client(5s, 3, attempts.observer());
        auto got = http.fetch_range(u, 100, 50, no_auth_);
        if (c.trusted) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, slice(100, 50));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), CloudErrorKind::Http);
            // A certificate the trust store rejects is not retried.
            EXPECT_EQ(attempts.of("tls", HttpEvent::Kind::AttemptStarted).size(), 1u);
        }
    }
}

// ---------------------------------------------------------------------------
// Many ranges

using HttpFetchRanges = HttpServerTest;

TEST_F(HttpFetchRanges, FortyRangesComeBackInInputOrderOneRequestPerMergedRange)
{
    // Ten clusters 9000 bytes apart; each holds four ranges within 4096 bytes
    // of each other, one of them inside another.
    std::vector<ByteRange> ranges;
    // Cluster k starts at 9000k + 37 and spans 2600 bytes, with gaps of at most 1200 inside. The
    // next cluster begins 6400 bytes after it ends, beyond the merge gap, so the forty ranges
    // merge into ten.
    for (std::uint64_t k = 0; k < 10; ++k) {
        std::uint64_t s = 9000 * k + 37;
        ranges.insert(ranges.end(), {{s, 200}, {s + 1000, 300}, {s + 2500, 100}, {s + 50, 20}});
    }
    // The ranges are shuffled so input order differs from offset order, and results must still
    // follow the input.
    std::shuffle(ranges.begin(), ranges.end(), std::mt19937(7));
    ASSERT_EQ(coalesce_ranges(ranges, kCoalesceGap).size(), 10u);

    auto http = client();
    std::string u = url("/file?t=forty");
    auto got = http.fetch_ranges(u, ranges, no_auth_);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*got)[i], slice(ranges[i].offset, ranges[i].length));
    }
    auto log = logged(u);
    // There is one GET per merged range.
    EXPECT_EQ(log.size(), 10u);
    for (const auto& e : log) EXPECT_EQ(e.method, "GET");

}

TEST_F(HttpFetchRanges, RangesFarApartAreFetchedAsGiven)
{
    // The gaps run to tens of thousands of bytes, far beyond the merge gap, so all three stay
    // apart.
    const std::vector<ByteRange> ranges = {{60'000, 10}, {0, 5}, {20'000, 1}};
    auto http = client();
    std::string u = url("/file?t=unmerged");
    auto got = http.fetch_ranges(u, ranges, no_auth_);
    ASSERT_TRUE(got) << got.error().message();
    for (std::size_t i = 0; i < ranges.size(); ++i) EXPECT_EQ((*got)[i], slice(ranges[i].offset, ranges[i].length));
    std::vector<std::string> sent;
    for (const auto& e : logged(u)) sent.push_back(e.range);
    // The ranges are sorted so the check does not depend on the order in which the server logged
    // them.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"bytes=0-4", "bytes=20000-20000", "bytes=60000-60009"}));

    // No ranges give an empty result and no request, since the log still holds three.
    auto none = http.fetch_ranges(u, {}, no_auth_);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(logged(u).size(), 3u);
}

TEST_F(HttpFetchRanges, ShortMergedReplyRereadsTheUncoveredParts)
{
    // The server caps every reply at 1000 bytes: the merged range 0-5099
    // comes back short, so the parts beyond byte 1000 are read one by one.
    const std::vector<ByteRange> ranges = {{5000, 100}, {0, 100}, {2000, 100}, {300, 50}};
    // The four ranges merge into 0–5099. A reply cut to 1000 bytes covers only 0–99 and 300–349,
    // so 2000–2099 and 5000–5099 are requested on their own.
    auto http = client();
    std::string u = url("/short?max=1000&t=fallback");
    auto got = http.fetch_ranges(u, ranges, no_auth_);
    ASSERT_TRUE(got) << got.error().message();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*got)[i], slice(ranges[i].offset, ranges[i].length));
    }
    std::vector<std::string> sent;
    for (const auto& e : logged(u)) sent.push_back(e.range);
    EXPECT_EQ(sent, (std::vector<std::string>{"bytes=0-5099", "bytes=2000-2099", "bytes=5000-5099"}));
}

TEST_F(HttpFetchRanges, TwoThreadsEachRunTheirOwnClient)
{
    std::vector<ByteRange> ranges;
    // Offsets are 6011k and lengths 500 + k, giving sixteen ranges that end by byte 90 680.
    for (std::uint64_t k = 0; k < 16; ++k) ranges.push_back({6000 * k + 11 * k, 500 + k});
    std::atomic<int> good{0};
    // Each thread writes only its own slot.
    std::vector<std::string> failures(2);
    // Each thread builds its own client and runs five rounds of HEAD plus all sixteen ranges.
    auto work = [&](int id) {
        auto c = HttpClient::create({5s, 3, {}});
        if (!c) return void(failures[id] = c.error().message());
        std::string u = url("/file?t=thread" + std::to_string(id));
        for (int round = 0; round < 5; ++round) {
            auto len = c->head(u, no_auth_);
            auto got = c->fetch_ranges(u, ranges, no_auth_);
            if (!len || !got) return void(failures[id] = (!len ? len.error() : got.error()).message());
            bool same = *len == std::optional<std::uint64_t>(kDataSize);
            for (std::size_t i = 0; i < ranges.size(); ++i)
                same = same && (*got)[i] == slice(ranges[i].offset, ranges[i].length);
            if (same) ++good;
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures, (std::vector<std::string>{"", ""}));
    // Two threads times five rounds must all match.
    EXPECT_EQ(good.load(), 10);
}

}  // namespace
}  // namespace halvorn::cloud
