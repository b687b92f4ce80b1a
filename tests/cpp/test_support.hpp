// Small helpers shared by the native tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

#include "halvorn/core/error.hpp"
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

}  // namespace halvorn::testing_support
