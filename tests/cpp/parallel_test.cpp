// The row pool and row-buffer assembly: every row lands in its own slice, so
// results must not depend on how many workers ran or in which order they
// finished.
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "halvorn/algorithms/terrain/surface.hpp"
#include "halvorn/core/parallel.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using testing_support::make_grid;
using testing_support::random_dem;
using testing_support::same_bits;
using testing_support::expect_thread_count_independent;
using testing_support::Succeeded;

TEST(ParallelRowsTest, CoversEveryRowExactlyOnce)
{
    // Enough rows for many chunks (100 cells per row gives a grain of 163).
    constexpr std::size_t rows = 10007;
    std::vector<std::atomic<int>> hits(rows);
    std::atomic<int> empty_ranges{0};
    tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
    tbb::task_arena arena(8);
    arena.execute([&] {
        parallel_rows(rows, 100, [&](std::size_t first, std::size_t last) {
            if (first >= last) ++empty_ranges;
            for (std::size_t r = first; r < last && r < rows; ++r) ++hits[r];
        });
    });
    EXPECT_EQ(empty_ranges.load(), 0);
    for (std::size_t r = 0; r < rows; ++r)
        if (hits[r].load() != 1) ADD_FAILURE() << "row " << r << " ran " << hits[r].load() << " times";
}

TEST(ParallelRowsTest, ZeroRowsNeverCallsTheBody)
{
    int calls = 0;
    parallel_rows(0, 100, [&](std::size_t, std::size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(AssembleRowsTest, RowsLandInOrderOverAMarkerFilledBuffer)
{
    auto like = make_grid(7, 5, [](std::size_t, std::size_t) { return 1.0; });
    like.set_transform(GeoTransform{100.0, 200.0, 10.0, -10.0, 0.0, 0.0});
    like.set_crs(CRS{32633, std::nullopt, std::nullopt});
    like.set_nodata(-1.0);

    constexpr std::int32_t marker = -7;
    // Every third row is left alone and the others only get their first three
    // cells written, so both whole rows and row tails must keep the marker.
    auto out = assemble_rows(like, marker, [](std::size_t r, std::span<std::int32_t> row) {
        if (r % 3 == 0) return;
        for (std::size_t c = 0; c < 3; ++c) row[c] = static_cast<std::int32_t>(100 * r + c);
    });
    ASSERT_TRUE(Succeeded(out));
    ASSERT_EQ(out->shape(), like.shape());
    EXPECT_EQ(out->transform(), like.transform());
    EXPECT_EQ(out->crs(), like.crs());
    // The output's nodata is its own marker, not the source's value.
    EXPECT_EQ(out->nodata(), std::optional<std::int32_t>(marker));
    for (std::size_t r = 0; r < 7; ++r) {
        for (std::size_t c = 0; c < 5; ++c) {
            SCOPED_TRACE(testing::Message() << "cell (" << r << ", " << c << ")");
            const bool written = r % 3 != 0 && c < 3;
            EXPECT_EQ(out->at(r, c), written ? static_cast<std::int32_t>(100 * r + c) : marker);
        }
    }
}

TEST(AssembleRowsTest, EmptyShapes)
{
    struct Case {
        std::uint64_t rows, cols;
        int expected_calls;  // a grid without cells makes no call, however many rows it has
    };
    for (const Case tc : {Case{0, 4, 0}, Case{3, 0, 0}, Case{std::uint64_t{1} << 40, 0, 0}, Case{0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << tc.rows << " x " << tc.cols);
        auto like = Raster<double>::from_vec({}, tc.rows, tc.cols);
        ASSERT_TRUE(Succeeded(like));
        std::atomic<int> calls{0};
        std::atomic<bool> nonempty_span{false};
        auto out = assemble_rows(*like, 0.0, [&](std::size_t, std::span<double> row) {
            ++calls;
            if (!row.empty()) nonempty_span = true;
        });
        ASSERT_TRUE(Succeeded(out));
        EXPECT_EQ(out->shape(), like->shape());
        EXPECT_EQ(out->size(), 0u);
        EXPECT_EQ(calls.load(), tc.expected_calls);
        EXPECT_FALSE(nonempty_span.load());
    }
}

// A value that depends on both indices and is exact in a double.
double row_tag(std::size_t r, std::size_t c) { return static_cast<double>(r) * 4096.0 + static_cast<double>(c); }

TEST(AssembleRowsTest, ResultIsBitwiseIndependentOfThreadCount)
{
    const Raster<double> dem = random_dem(301, 257);
    // 64 cells per row gives a grain of 256 rows, so 3000 rows split into
    // chunks that several workers share.
    const auto wide = make_grid(3000, 64, [](std::size_t, std::size_t) { return 0.0; });

    using Run = std::function<Result<Raster<double>>()>;
    struct Case {
        const char* label;
        Run run;
    };
    const std::vector<Case> cases{
        {"slope degrees", [&] { return terrain::slope(dem, {}); }},
        {"slope percent", [&] { return terrain::slope(dem, {terrain::SlopeUnits::Percent, 1.0}); }},
        {"hillshade", [&] { return terrain::hillshade(dem, {}); }},
        {"multidirectional hillshade", [&] { return terrain::multidirectional_hillshade(dem, {}); }},
        {"aspect", [&] { return terrain::aspect(dem, terrain::AspectFormat::Degrees); }},
        {"northness", [&] { return terrain::northness(dem); }},
        {"row tag fill",
         [&] {
             return assemble_rows(wide, -1.0, [](std::size_t r, std::span<double> row) {
                 // Odd rows keep the marker in their second half.
                 const std::size_t n = r % 2 ? row.size() / 2 : row.size();
                 for (std::size_t c = 0; c < n; ++c) row[c] = row_tag(r, c);
             });
         }},
    };

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        const auto results = expect_thread_count_independent(tc.run);
        ASSERT_TRUE(Succeeded(results[0]));
        const auto& base = *results[0];
        std::size_t computed = 0;
        for (std::size_t i = 0; i < base.size(); ++i)
            if (!same_bits(base.data()[i], *base.nodata())) ++computed;
        // Most cells must hold real values, or the comparison proves little.
        EXPECT_GT(computed, base.size() / 2);
    }
}

TEST(AssembleRowsTest, RowTagFillUnderManyThreadsLandsInRowOrder)
{
    tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
    const auto wide = make_grid(3000, 64, [](std::size_t, std::size_t) { return 0.0; });
    tbb::task_arena arena(8);
    Result<Raster<double>> out = std::unexpected(Error::other("not run"));
    arena.execute([&] {
        out = assemble_rows(wide, -1.0, [](std::size_t r, std::span<double> row) {
            for (std::size_t c = 0; c < row.size(); ++c) row[c] = row_tag(r, c);
        });
    });
    ASSERT_TRUE(Succeeded(out));
    std::size_t misplaced = 0;
    for (std::size_t r = 0; r < 3000; ++r)
        for (std::size_t c = 0; c < 64; ++c)
            if (out->at(r, c) != row_tag(r, c)) ++misplaced;
    EXPECT_EQ(misplaced, 0u);
}

}  // namespace
}  // namespace halvorn
