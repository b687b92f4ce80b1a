// The single-threaded runtime of the remote-access package: one libcurl multi
// handle driven on the calling thread, plus timers.
//
// Everything runs inside `run`, on the thread that calls it: libcurl moves the
// bytes of every added transfer, and completion and timer callbacks are called
// from there, one at a time. A back-off between two attempts of a request is a
// timer deadline, so the other transfers of the loop keep moving while one
// request waits.
//
// The multi handle is also the connection pool: connections (and HTTP/2
// streams on them) are reused by every transfer added to the same loop. A loop
// belongs to one thread at a time and shares nothing with other loops, so
// every blocking facade owns its own and several Python threads can each run
// theirs concurrently. The only process-wide step is libcurl's global
// initialisation, done once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "halvorn/cloud/error.hpp"

namespace halvorn::cloud {

// libcurl's global initialisation, run once per process whichever thread
// comes first; later calls return the first outcome. Failure is `Network`.
CloudResult<void> curl_global_setup();

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;
    // Called with the transfer's CURLcode when libcurl finishes it.
    using DoneFn = std::function<void(int curl_code)>;

    // A new loop with its own multi handle. Failure is `Network` carrying the
    // reason (global initialisation or the multi handle could not be made).
    static CloudResult<std::shared_ptr<EventLoop>> create();

    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The CURLM* of <curl/multi.h>.
    void* multi_handle() const noexcept;

    // Starts `easy` (a CURL* the caller keeps owning) on the loop; `on_done`
    // runs from `run` once libcurl has finished it, after the handle has been
    // detached from the loop again.
    CloudResult<void> add_transfer(void* easy, DoneFn on_done);
    // Detaches a transfer that has not finished; its callback never runs. The
    // caller may then clean the handle up. Unknown handles are ignored.
    void remove_transfer(void* easy) noexcept;

    // Runs `fn` from `run` once `deadline` has passed.
    TimerId add_timer(Clock::time_point deadline, std::function<void()> fn);
    void cancel_timer(TimerId id) noexcept;

    // Transfers and timers not yet completed or fired.
    std::size_t active_transfers() const noexcept;
    std::size_t pending_timers() const noexcept;

    // Drives transfers and timers on the calling thread until `finished()`
    // holds (checked after every callback) or nothing is left to wait for.
    // Running a loop from inside a callback of a loop on the same thread is
    // refused: the outer loop would be stalled for as long as the inner runs.
    // Failures of the multi interface itself are `Http`.
    CloudResult<void> run(const std::function<bool()>& finished);

private:
    struct Impl;
    explicit EventLoop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvorn::cloud
