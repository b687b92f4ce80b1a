// The single-threaded runtime: a libcurl multi handle driven by
// curl_multi_perform / curl_multi_poll on the calling thread, and a timer
// queue whose deadlines bound each poll.
#include "halvorn/cloud/event_loop.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace halvorn::cloud {
namespace {

// How many idle connections the pool keeps. libcurl's cache is per multi
// handle, not per host; a reader talks to one host, so the per-host figure
// of the connection settings is applied to the whole cache.
constexpr long kMaxIdleConnections = 64;

// Depth of `EventLoop::run` on this thread, to refuse nested runs.
thread_local int t_loops_running = 0;

}  // namespace

CloudResult<void> curl_global_setup()
{
    // libcurl asks for global initialisation before any handle exists and
    // does not promise it is safe to race; call_once gives every thread the
    // first outcome. There is no matching cleanup: handles may live until the
    // process ends.
    static std::once_flag once;
    static CURLcode outcome = CURLE_OK;
    std::call_once(once, [] { outcome = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (outcome != CURLE_OK)
        return std::unexpected(CloudError::network(std::string("libcurl initialisation failed: ") +
                                                   curl_easy_strerror(outcome)));
    return {};
}

struct EventLoop::Impl {
    CURLM* multi = nullptr;
    std::unordered_map<CURL*, DoneFn> transfers;
    // Ordered by deadline, ties by creation order; `deadlines` finds a timer
    // by id for cancellation.
    std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers;
    std::unordered_map<TimerId, Clock::time_point> deadlines;
    TimerId next_timer = 1;

    ~Impl()
    {
        if (!multi) return;
        for (auto& [easy, fn] : transfers) curl_multi_remove_handle(multi, easy);
        curl_multi_cleanup(multi);
    }
};

EventLoop::EventLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventLoop::~EventLoop() = default;

CloudResult<std::shared_ptr<EventLoop>> EventLoop::create()
{
    if (auto ok = curl_global_setup(); !ok) return std::unexpected(ok.error());
    auto impl = std::make_unique<Impl>();
    impl->multi = curl_multi_init();
    if (!impl->multi) return std::unexpected(CloudError::network("could not create the libcurl multi handle"));
    // Concurrent requests to one host share an HTTP/2 connection when the
    // server negotiates it (libcurl's default since 7.62; stated so that it
    // does not depend on the library version).
    curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    // CURLMOPT_MAX_HOST_CONNECTIONS stays unlimited: it caps busy
    // connections too and would queue requests, which the parallel fetch
    // must not do.
    return std::shared_ptr<EventLoop>(new EventLoop(std::move(impl)));
}

void* EventLoop::multi_handle() const noexcept { return impl_->multi; }

CloudResult<void> EventLoop::add_transfer(void* easy, DoneFn on_done)
{
    auto [it, inserted] = impl_->transfers.emplace(easy, std::move(on_done));
    if (!inserted) return std::unexpected(CloudError::http("transfer added twice to the event loop"));
    if (CURLMcode mc = curl_multi_add_handle(impl_->multi, easy); mc != CURLM_OK) {
        impl_->transfers.erase(it);
        return std::unexpected(CloudError::http(curl_multi_strerror(mc)));
    }
    return {};
}

void EventLoop::remove_transfer(void* easy) noexcept
{
    auto it = impl_->transfers.find(easy);
    if (it == impl_->transfers.end()) return;
    curl_multi_remove_handle(impl_->multi, easy);
    impl_->transfers.erase(it);
}

EventLoop::TimerId EventLoop::add_timer(Clock::time_point deadline, std::function<void()> fn)
{
    TimerId id = impl_->next_timer++;
    impl_->timers.emplace(std::pair{deadline, id}, std::move(fn));
    impl_->deadlines.emplace(id, deadline);
    return id;
}

void EventLoop::cancel_timer(TimerId id) noexcept
{
    auto it = impl_->deadlines.find(id);
    if (it == impl_->deadlines.end()) return;
    impl_->timers.erase(std::pair{it->second, id});
    impl_->deadlines.erase(it);
}

std::size_t EventLoop::active_transfers() const noexcept { return impl_->transfers.size(); }
std::size_t EventLoop::pending_timers() const noexcept { return impl_->timers.size(); }

CloudResult<void> EventLoop::run(const std::function<bool()>& finished)
{
    if (t_loops_running > 0)
        return std::unexpected(CloudError::network("an event loop is already running on this thread"));
    struct Depth {
        Depth() { ++t_loops_running; }
        ~Depth() { --t_loops_running; }
    } depth;

    Impl& s = *impl_;
    for (;;) {
        if (finished()) return {};

        // Timers first: a back-off that has expired starts its next attempt
        // before libcurl is driven, so the new transfer goes out at once.
        while (!s.timers.empty() && s.timers.begin()->first.first <= Clock::now()) {
            auto node = s.timers.extract(s.timers.begin());
            s.deadlines.erase(node.key().second);
            node.mapped()();
            if (finished()) return {};
        }

        int running = 0;
        if (CURLMcode mc = curl_multi_perform(s.multi, &running); mc != CURLM_OK)
            return std::unexpected(CloudError::http(curl_multi_strerror(mc)));

        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            // The message dies with the handle's removal: copy it first.
            CURL* easy = msg->easy_handle;
            CURLcode result = msg->data.result;
            curl_multi_remove_handle(s.multi, easy);
            auto it = s.transfers.find(easy);
            if (it == s.transfers.end()) continue;
            DoneFn done = std::move(it->second);
            s.transfers.erase(it);
            done(static_cast<int>(result));
            if (finished()) return {};
        }

        if (s.transfers.empty() && s.timers.empty()) return {};

        // Sleep until libcurl has work (socket activity or its own timeout)
        // or the earliest timer is due, whichever comes first.
        long wait_ms = -1;
        curl_multi_timeout(s.multi, &wait_ms);
        if (s.transfers.empty()) wait_ms = -1;
        if (!s.timers.empty()) {
            auto until = std::chrono::ceil<std::chrono::milliseconds>(s.timers.begin()->first.first - Clock::now());
            long timer_ms = static_cast<long>(std::clamp<std::int64_t>(until.count(), 0, INT_MAX));
            wait_ms = wait_ms < 0 ? timer_ms : std::min(wait_ms, timer_ms);
        }
        if (wait_ms < 0) wait_ms = 1000;
        if (wait_ms == 0) continue;
        if (CURLMcode mc = curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(std::min<long>(wait_ms, INT_MAX)), nullptr);
            mc != CURLM_OK)
            return std::unexpected(CloudError::http(curl_multi_strerror(mc)));
    }
}

}  // namespace halvorn::cloud
