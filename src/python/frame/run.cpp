#include "run.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace halvorn::frame {
namespace {

// Below this many input cells a call takes milliseconds at most: it runs on
// the calling thread, which saves starting a thread but cannot be interrupted.
constexpr std::size_t kOwnThreadCells = std::size_t{1} << 16;

// How often a waiting caller looks for pending signals.
constexpr auto kSignalPoll = std::chrono::milliseconds(100);

// Threads that run calls' jobs, kept once started: a thread's pool arena
// lives as long as the thread, and setting one up for every call costs more
// than a whole 3 x 3 kernel on a large grid. There are never more than the
// calls that ran at once.
class JobThread {
public:
    JobThread() : thread_([this] { loop(); }) { thread_.detach(); }

    void start(FunctionRef<void()> job)
    {
        std::lock_guard lock(m_);
        job_.emplace(job);
        cv_.notify_one();
    }

private:
    void loop()
    {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return job_.has_value(); });
            FunctionRef<void()> job = *job_;
            job_.reset();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::optional<FunctionRef<void()>> job_;
    std::thread thread_;
};

struct JobThreads {
    std::mutex m;
    std::vector<JobThread*> idle;
};

JobThreads* g_threads = nullptr;
std::once_flag g_atfork;

// A forked child has none of its parent's threads: it starts afresh (the
// parent's records are left behind, never touched again).
void forget_threads_in_child() { g_threads = nullptr; }

JobThread* take_thread()
{
    std::call_once(g_atfork, [] { pthread_atfork(nullptr, nullptr, forget_threads_in_child); });
    if (!g_threads) g_threads = new JobThreads;  // callers hold the interpreter lock here
    {
        std::lock_guard lock(g_threads->m);
        if (!g_threads->idle.empty()) {
            JobThread* t = g_threads->idle.back();
            g_threads->idle.pop_back();
            return t;
        }
    }
    return new JobThread;
}

void give_back(JobThread* t)
{
    std::lock_guard lock(g_threads->m);
    g_threads->idle.push_back(t);
}

}  // namespace

bool run_released(FunctionRef<void()> job, std::size_t cells)
{
    std::exception_ptr failure;
    auto guarded = [&]() noexcept {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
    };

    bool interrupted = false;
    if (cells < kOwnThreadCells) {
        GilRelease released;
        guarded();
    } else {
        CancelScope scope;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        JobThread* worker = nullptr;
        try {
            worker = take_thread();
        } catch (const std::system_error&) {
            // No thread to be had (a process near its limits): compute here,
            // uninterruptibly, rather than fail.
        }
        auto job = [&] {
            scope.run(guarded);
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        };
        PyThreadState* state = PyEval_SaveThread();
        if (worker) worker->start(job);
        else job();
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        {
            std::unique_lock lock(m);
            while (!cv.wait_for(lock, kSignalPoll, [&] { return done; })) {
                lock.unlock();
                PyEval_RestoreThread(state);
                if (PyErr_CheckSignals() < 0) {
                    interrupted = true;
                    PyErr_Fetch(&type, &value, &tb);
                }
                state = PyEval_SaveThread();
                lock.lock();
                if (interrupted) {
                    scope.cancel();
                    cv.wait(lock, [&] { return done; });
                    break;
                }
            }
        }
        PyEval_RestoreThread(state);
        if (worker) give_back(worker);
        if (interrupted) PyErr_Restore(type, value, tb);
    }
    if (interrupted) return false;
    if (failure) std::rethrow_exception(failure);
    return true;
}

}  // namespace halvorn::frame
