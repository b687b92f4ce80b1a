// Native work with the interpreter lock released.
#pragma once

#include <Python.h>

#include <cstddef>

#include "halvorn/core/parallel.hpp"

namespace halvorn::frame {

// The interpreter lock released for a scope; taken back when the scope ends,
// also when an exception leaves it.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Runs job with the interpreter lock released, so other Python threads run
// meanwhile; job must not touch Python objects. Work over `cells` input cells
// or more runs on a thread of its own while the calling thread waits and,
// several times a second, takes the lock back to run pending signal handlers:
// when one raises (Ctrl-C's KeyboardInterrupt), the job's pool work is
// cancelled, the job is waited for, and run_released returns false with that
// exception set. An exception thrown by job is rethrown here, lock held.
bool run_released(FunctionRef<void()> job, std::size_t cells);

}  // namespace halvorn::frame
