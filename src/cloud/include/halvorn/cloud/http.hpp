// The HTTP range client: object-store URLs turned into HTTPS URLs, a HEAD
// probe, ranged GETs with retry and back-off, merging of neighbouring ranges
// and concurrent fetching of many ranges, all on one `EventLoop`; and plain
// GET and POST requests for JSON APIs on the same loop and settings.
//
// Every operation blocks the calling thread until its requests are done,
// driving the client's loop meanwhile; the requests of one call run
// concurrently on that loop. A client (and its loop) is used by one thread at
// a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvorn/cloud/auth.hpp"
#include "halvorn/cloud/byte_range.hpp"
#include "halvorn/cloud/error.hpp"
#include "halvorn/cloud/event_loop.hpp"

namespace halvorn::cloud {

using Bytes = std::vector<std::uint8_t>;

// One input range inside a merged range: `index` is its position in the
// caller's list, `offset` the distance of its first byte from the merged
// range's start.
struct CoalescedPart {
    std::size_t index = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const CoalescedPart&, const CoalescedPart&) = default;
};

struct CoalescedRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;  // up to the furthest end among the parts
    std::vector<CoalescedPart> parts;
    friend bool operator==(const CoalescedRange&, const CoalescedRange&) = default;
};

// Ranges closer than this are read with one request by `fetch_ranges`: a few
// wasted bytes cost less than a round trip.
inline constexpr std::uint64_t kCoalesceGap = 4096;

// "s3://bucket/key" becomes the virtual-hosted HTTPS URL of the public S3
// endpoint, "https://bucket.s3.amazonaws.com/key" (the key copied as is);
// anything else, "s3://bucket" without a key included, is returned unchanged.
std::string normalize_url(std::string_view url);

// Merges ranges whose gap to the current merged range is at most `max_gap`
// bytes. Ranges are taken in order of offset (ties keep their input order);
// the result is ordered by start.
// With `max_length`, a range also starts anew where merging would make the
// current one longer than that (a single longer input range stays whole).
std::vector<CoalescedRange> coalesce_ranges(std::span<const ByteRange> ranges, std::uint64_t max_gap,
                                            std::uint64_t max_length = std::numeric_limits<std::uint64_t>::max());

// The replies to a set of merged ranges and every part's bytes as a view into
// them; parts a short reply did not cover were read alone (a deque, so adding
// one moves no other).
struct MergedReplies {
    std::vector<Bytes> bodies;
    std::deque<Bytes> alone;
    std::vector<std::span<const std::uint8_t>> parts;  // indexed by CoalescedPart::index
};

// A 206 reply: its body and the object's complete length from its
// Content-Range, when the server told it ("bytes a-b/N", not "bytes a-b/*").
struct RangeReply {
    Bytes body;
    std::optional<std::uint64_t> object_length;
};

// One attempt of a request starting or ending, reported to
// `HttpClientOptions::observer` on the loop's thread.
struct HttpEvent {
    enum class Kind { AttemptStarted, AttemptFinished };
    Kind kind;
    std::string_view url;     // normalised
    std::string_view method;  // "HEAD", "GET" or "POST"
    std::uint32_t attempt;    // 0 for the first
    int curl_code;            // CURLcode of a finished attempt, 0 otherwise
    long status;              // HTTP status of a finished attempt, 0 if none arrived
    EventLoop::Clock::time_point at;
};

struct HttpClientOptions {
    // Total time of one attempt: connection, request and the whole body.
    std::chrono::milliseconds timeout{30'000};
    // Retries after the first attempt, for timeouts and failures to connect.
    std::uint32_t max_retries = 3;
    // Diagnostics: sees every attempt; must not run the loop itself.
    std::function<void(const HttpEvent&)> observer;
};

// A ranged GET of `url` (as the user gave it; normalised by the client).
struct RangeRequest {
    std::string url;
    ByteRange range;
};

// A request to a JSON API (or any non-range request): one attempt with the
// client's connection settings. Callers that want retries own their rules.
struct HttpRequestSpec {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // POST only
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // the standard reason phrase of `status`; empty when it has none
    std::string body;
    // The status line arrived but the body did not (cut off, timed out):
    // `body` holds what came, and this says why the rest did not.
    std::optional<CloudError> body_error;

    // "502 Bad Gateway"; the bare number for a status without a phrase.
    std::string status_text() const;
};

// Waits `delay` on `loop`'s timer queue, driving the loop's transfers
// meanwhile: a back-off between attempts that never parks the thread while
// other requests of the loop could move. Fails only when the loop cannot run
// (from inside a callback of a loop on this thread).
CloudResult<void> wait_on_loop(EventLoop& loop, EventLoop::Clock::duration delay);

class HttpClient {
public:
    // A client on a loop of its own; failure is `Http`.
    static CloudResult<HttpClient> create(HttpClientOptions options);
    // A client on `loop`, sharing its connection pool with the loop's other
    // clients (a blocking facade creates the loop and hands it to the reader
    // or STAC client it owns).
    static CloudResult<HttpClient> create(std::shared_ptr<EventLoop> loop, HttpClientOptions options);

    const HttpClientOptions& options() const noexcept { return options_; }
    EventLoop& loop() const noexcept { return *loop_; }

    // The object's Content-Length, when the HEAD reply carries a plain
    // decimal one; the status is not examined.
    CloudResult<std::optional<std::uint64_t>> head(std::string_view url, const CloudAuth& auth) const;

    // Bytes [offset, offset + length). Only a 206 reply is accepted; its body
    // is returned whole, even when shorter than `length`. A zero length gives
    // an empty buffer without a request.
    CloudResult<Bytes> fetch_range(std::string_view url, std::uint64_t offset, std::uint64_t length,
                                   const CloudAuth& auth) const;
    // As `fetch_range`, with the object's length that the reply carries: a
    // reader's first request learns the size without a HEAD round trip.
    CloudResult<RangeReply> fetch_range_reply(std::string_view url, std::uint64_t offset, std::uint64_t length,
                                              const CloudAuth& auth) const;

    // One concurrent request per range; results in input order. The first
    // failure in input order is returned and the other requests are
    // abandoned. Callers bound the number of ranges.
    CloudResult<std::vector<Bytes>> fetch_ranges_parallel(std::string_view url, std::span<const ByteRange> ranges,
                                                          const CloudAuth& auth) const;

    // As `fetch_ranges_parallel`, but ranges within `kCoalesceGap` of each
    // other are read with one request and cut apart; a part that a short
    // merged reply does not cover is read on its own.
    CloudResult<std::vector<Bytes>> fetch_ranges(std::string_view url, std::span<const ByteRange> ranges,
                                                 const CloudAuth& auth) const;

    // One concurrent request per merged range; the parts come back as views
    // into the replies (`part_count` = one past the largest part index), and
    // a part that a short reply does not cover is read on its own. The first
    // failure is returned.
    CloudResult<MergedReplies> fetch_merged(std::string_view url, std::span<const CoalescedRange> merged,
                                            std::size_t part_count, const CloudAuth& auth) const;

    // The engine of the range reads: every request at once, possibly of
    // different URLs, with the same result rule as `fetch_ranges_parallel`.
    CloudResult<std::vector<Bytes>> fetch_batch(std::span<const RangeRequest> requests, const CloudAuth& auth) const;

    // One attempt of `spec`, any status accepted. A failure before a status
    // line arrived (or a bad method, URL or header) is `Http`.
    CloudResult<HttpResponse> request(const HttpRequestSpec& spec) const;

private:
    HttpClient(std::shared_ptr<EventLoop> loop, HttpClientOptions options, std::string ca_file, std::string ca_dir);

    std::shared_ptr<EventLoop> loop_;
    HttpClientOptions options_;
    // Trust anchors from the environment, read once when the client is built.
    std::string ca_file_;
    std::string ca_dir_;

    friend struct HttpBatch;
};

}  // namespace halvorn::cloud
