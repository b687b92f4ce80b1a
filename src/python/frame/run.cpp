#include "run.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace halvorn::frame {
namespace {

// Below this many input cells a call takes milliseconds at most: it runs on
// the calling thread, which saves starting a thread but cannot be interrupted.
constexpr std::size_t kOwnThreadCells = std::size_t{1} << 16;

// How often a waiting caller looks for pending signals.
constexpr auto kSignalPoll = std::chrono::milliseconds(100);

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
        PyThreadState* state = PyEval_SaveThread();
        std::thread worker;
        try {
            worker = std::thread([&] {
                scope.run(guarded);
                std::lock_guard lock(m);
                done = true;
                cv.notify_one();
            });
        } catch (const std::system_error&) {
            // No thread to be had (a process near its limits): compute here,
            // uninterruptibly, rather than fail.
            guarded();
            done = true;
        }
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
        if (worker.joinable()) worker.join();
        PyEval_RestoreThread(state);
        if (interrupted) PyErr_Restore(type, value, tb);
    }
    if (interrupted) return false;
    if (failure) std::rethrow_exception(failure);
    return true;
}

}  // namespace halvorn::frame
