// The shared worker pool and the row-buffer assembly of per-cell algorithms.
//
// Rows are handed to the pool in contiguous ranges. Every row is written into
// its own slice of the output buffer, pre-filled with the algorithm's marker,
// so the assembled raster is the row-order concatenation of the row results
// whatever the number of workers or the order in which they finish.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn {

// A non-owning reference to a callable, cheaper than std::function and never
// allocating: the pool calls it once per row range.
template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
    FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor)
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* obj, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<Args>(args)...);
          })
    {
    }
    R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

private:
    void* obj_;
    R (*call_)(void*, Args...);
};

// Runs body(first, last) over disjoint ranges covering [0, rows) on the shared
// pool (created on first use, kept for the process). `cells_per_row` only
// tunes the chunk size. Returns when every range is done.
void parallel_rows(std::size_t rows, std::size_t cells_per_row, FunctionRef<void(std::size_t, std::size_t)> body);

// parallel_rows over the rows of a rows x cols grid, whose bodies touch only
// their rows' cells: a grid without cells has nothing to run, however many
// rows of nothing it has (an array of 2^40 x 0 cells must not take minutes).
inline void parallel_grid_rows(std::size_t rows, std::size_t cols, FunctionRef<void(std::size_t, std::size_t)> body)
{
    if (rows != 0 && cols != 0) parallel_rows(rows, cols, body);
}

// The number of threads the pool may use for a call made now.
std::size_t pool_concurrency();

// A scope of work that another thread may stop. run(job) runs job on the
// calling thread; once cancel() has been called (from any thread), every
// parallel_rows under it hands out no further rows and returns, and
// cancellation_requested() turns true inside it, so long serial loops can
// stop early too. A cancelled job's result is garbage and must be dropped.
class CancelScope {
public:
    CancelScope();
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    // Exceptions thrown by job (or by its pool tasks) propagate from run.
    void run(FunctionRef<void()> job);
    void cancel() noexcept;

private:
    struct Impl;
    Impl* impl_;
};

// Whether the CancelScope the current thread works for has been cancelled.
bool cancellation_requested() noexcept;

// For long serial loops (priority floods, breaching searches): stop() turns
// true, and stays true, once cancellation has been requested; it is looked up
// only every 65536 calls so that the loop does not pay for it.
class CancelPoll {
public:
    bool stop() noexcept
    {
        if (!stopped_ && (++count_ & 0xFFFFu) == 0) stopped_ = cancellation_requested();
        return stopped_;
    }

private:
    std::uint32_t count_ = 0;
    bool stopped_ = false;
};

// Row-buffer assembly: a raster shaped and georeferenced like `like`, each row
// pre-filled with `marker` and then handed to fill_row(row, cells). The output
// carries `marker` as its nodata value. A grid without cells makes no call.
template <class T, class U, class FillRow>
Result<Raster<T>> assemble_rows(const Raster<U>& like, T marker, FillRow&& fill_row)
{
    const std::size_t rows = like.rows();
    const std::size_t cols = like.cols();
    Buffer<T> cells(rows * cols);
    T* base = cells.data();
    parallel_grid_rows(rows, cols, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            std::span<T> row(base + r * cols, cols);
            std::fill(row.begin(), row.end(), marker);
            fill_row(r, row);
        }
    });
    auto out = Raster<T>::adopt_with_meta(like, rows, cols, std::move(cells));
    if (out) out->set_nodata(marker);
    return out;
}

}  // namespace halvorn
