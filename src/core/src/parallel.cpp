// The worker pool is oneTBB's implicit arena. GNU OpenMP's pool deadlocks in a
// child process forked after the parent used it, and Python programs fork
// (multiprocessing, dask, gunicorn); oneTBB's does not.
#include "halvorn/core/parallel.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace halvorn {

void parallel_rows(std::size_t rows, std::size_t cells_per_row, FunctionRef<void(std::size_t, std::size_t)> body)
{
    if (rows == 0) return;
    // Small chunks keep both cores busy on small grids; chunks of at least
    // ~16 K cells keep the scheduling cost negligible on wide ones.
    constexpr std::size_t target_cells = 16 * 1024;
    const std::size_t grain = std::max<std::size_t>(1, target_cells / std::max<std::size_t>(1, cells_per_row));
    if (rows <= grain) {
        body(0, rows);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

std::size_t pool_concurrency()
{
    return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
}

// A task group's context is the parent of every parallel_for started inside
// its tasks, so cancelling the group stops them all at their next chunk.
struct CancelScope::Impl {
    tbb::task_group group;
};

CancelScope::CancelScope() : impl_(new Impl) {}

CancelScope::~CancelScope() { delete impl_; }

void CancelScope::run(FunctionRef<void()> job)
{
    impl_->group.run_and_wait([&] { job(); });
}

void CancelScope::cancel() noexcept { impl_->group.cancel(); }

bool cancellation_requested() noexcept { return tbb::is_current_task_group_canceling(); }

}  // namespace halvorn
