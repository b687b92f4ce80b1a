// Small helpers shared by the native tests.
#pragma once

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "halvorn/core/error.hpp"
#include "halvorn/core/parallel.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::testing_support {

// Lets a test write ASSERT_TRUE(Succeeded(r)) and see the error text when an
// entry point fails unexpectedly.
template <class T>
::testing::AssertionResult Succeeded(const Result<T>& r)
{
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed with: " << r.error().message();
}

// A rows x cols raster whose cell (r, c) is f(r, c).
template <class F>
Raster<double> make_grid(std::size_t rows, std::size_t cols, F f)
{
    Buffer<double> cells(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) cells[r * cols + c] = f(r, c);
    auto grid = Raster<double>::from_vec(std::move(cells), rows, cols);
    if (!grid) throw std::logic_error("fixture grid rejected: " + grid.error().message());
    return std::move(*grid);
}

// Exact equality that also treats two identical NaN payloads as equal; the
// determinism checks need "same bits", not "same value".
inline bool same_bits(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A rough DEM with scattered NaN holes and nodata sentinels, seeded so that
// every run sees the same grid.
inline Raster<double> random_dem(std::size_t rows, std::size_t cols)
{
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> height(0.0, 500.0);
    std::uniform_int_distribution<int> pick(0, 99);
    auto dem = make_grid(rows, cols, [&](std::size_t r, std::size_t c) {
        const int k = pick(rng);
        if (k == 0) return std::numeric_limits<double>::quiet_NaN();
        if (k == 1) return -9999.0;
        return 0.3 * static_cast<double>(r) + 0.7 * static_cast<double>(c) + height(rng);
    });
    dem.set_nodata(-9999.0);
    dem.set_transform(GeoTransform{0.0, 0.0, 30.0, -30.0, 0.0, 0.0});
    return dem;
}

// Same length and the same bits element by element (NaN payloads included);
// a failure counts the differing elements and names the first.
template <class T>
    requires(std::is_arithmetic_v<T>)
::testing::AssertionResult identical(std::span<const T> got, std::span<const T> want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " elements, expected " << want.size();
    std::size_t differing = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(T)) == 0) continue;
        if (differing++ == 0) first = i;
    }
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " of " << got.size() << " elements differ, the first at "
                                         << first;
}

template <class T>
::testing::AssertionResult identical(const std::vector<T>& got, const std::vector<T>& want)
{
    return identical(std::span<const T>(got), std::span<const T>(want));
}

template <class T>
::testing::AssertionResult identical(const Raster<T>& got, const Raster<T>& want)
{
    if (got.shape() != want.shape())
        return ::testing::AssertionFailure() << "shape " << got.rows() << " x " << got.cols() << ", expected "
                                             << want.rows() << " x " << want.cols();
    return identical(got.data(), want.data());
}

// Both must have succeeded; then their values are compared.
template <class T>
::testing::AssertionResult identical(const Result<T>& got, const Result<T>& want)
{
    if (!got) return ::testing::AssertionFailure() << "failed with: " << got.error().message();
    if (!want) return ::testing::AssertionFailure() << "reference failed with: " << want.error().message();
    return identical(*got, *want);
}

// The widths the pool is run at to show that a result does not depend on
// them: one thread, two, and more workers than rows of some small grids.
inline constexpr int kThreadCounts[] = {1, 2, 8};

// Calls `run` once with the shared pool at each of kThreadCounts (in a
// task_arena of that width, allowed past the machine's core count) and
// expects every result to be identical, bit for bit, to the single-threaded
// one. Returns the results in that order for further checks.
template <class Run>
auto expect_thread_count_independent(Run&& run)
{
    using Value = std::decay_t<std::invoke_result_t<Run&>>;
    tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
    std::vector<Value> results;
    for (const int threads : kThreadCounts) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
            // The pool must really run at the arena's width, or the runs
            // would all be single-threaded.
            EXPECT_EQ(pool_concurrency(), static_cast<std::size_t>(threads));
            results.push_back(run());
        });
    }
    for (std::size_t k = 1; k < results.size(); ++k)
        EXPECT_TRUE(identical(results[k], results[0])) << kThreadCounts[k] << " threads against 1";
    return results;
}

}  // namespace halvorn::testing_support
