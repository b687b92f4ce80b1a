// Depression removal: the fast schedules must reproduce the textbook methods
// bit for bit. The references below follow the methods literally (repeated
// sweeps for the gradient fill; a fresh whole-grid search per pit for
// breaching) and are compared with the library on grids full of pits, flats,
// ties, NaN holes and nodata sentinels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "halvorn/algorithms/hydrology/depressions.hpp"
#include "halvorn/algorithms/shared/neighbors.hpp"
#include "hydrology/conditioning/flood.hpp"
#include "shared/min_heap.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using shared::kRasterOrder;
using shared::Step;
using testing_support::make_grid;
using testing_support::same_bits;
using testing_support::Succeeded;

// Surfaces that stress the tie and flat handling: heights quantised to a few
// levels (large flats, many equal keys), with NaN holes and, optionally, a
// nodata sentinel.
Raster<double> stepped_dem(std::size_t rows, std::size_t cols, unsigned seed, int levels, bool holes)
{
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> level(0, levels - 1);
    std::uniform_int_distribution<int> pick(0, 59);
    auto dem = make_grid(rows, cols, [&](std::size_t r, std::size_t c) {
        const int k = pick(rng);
        if (holes && k == 0) return std::numeric_limits<double>::quiet_NaN();
        if (holes && k == 1) return -9999.0;
        return 100.0 + 0.05 * static_cast<double>(r + c) + static_cast<double>(level(rng));
    });
    if (holes) dem.set_nodata(-9999.0);
    return dem;
}

bool is_inside(std::ptrdiff_t r, std::ptrdiff_t c, std::size_t rows, std::size_t cols)
{
    return r >= 0 && c >= 0 && r < static_cast<std::ptrdiff_t>(rows) && c < static_cast<std::ptrdiff_t>(cols);
}

// The outlet rule written out: a valid cell on the border or with an invalid
// cell (NaN or the nodata value) among its 8 neighbours.
bool is_outlet(const double* z, std::size_t rows, std::size_t cols, std::optional<double> nodata, std::size_t r,
               std::size_t c)
{
    if (is_nodata(z[r * cols + c], nodata)) return false;
    bool outlet = r == 0 || c == 0 || r + 1 == rows || c + 1 == cols;
    for (const Step& s : kRasterOrder) {
        const std::ptrdiff_t nr = r + s.dr, nc = c + s.dc;
        if (is_inside(nr, nc, rows, cols) && is_nodata(z[nr * cols + nc], nodata)) outlet = true;
    }
    return outlet;
}

// The sweeping method as written: forward and backward scans until a pass
// changes nothing. Returns the surface and the number of passes.
std::pair<std::vector<double>, int> sweep_fill(const Raster<double>& dem, double epsilon)
{
    const std::size_t rows = dem.rows(), cols = dem.cols();
    const double big = std::numeric_limits<double>::infinity();
    const auto z = dem.data();
    std::vector<double> w(rows * cols, big);
    std::vector<bool> fixed(rows * cols, false);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            if (is_nodata(z[i], dem.nodata())) {
                w[i] = std::numeric_limits<double>::quiet_NaN();
                fixed[i] = true;
                continue;
            }
            if (is_outlet(z.data(), rows, cols, dem.nodata(), r, c)) {
                w[i] = z[i];
                fixed[i] = true;
            }
        }
    int passes = 0;
    if (rows < 3 || cols < 3) return {w, passes};
    const double g = epsilon * dem.cell_size();
    auto visit = [&](std::size_t r, std::size_t c) {
        const std::size_t i = r * cols + c;
        if (fixed[i]) return false;
        bool changed = false;
        double cur = w[i];
        if (!(z[i] < cur)) return false;
        for (const Step& s : kRasterOrder) {
            const double wn = w[(r + s.dr) * cols + (c + s.dc)];
            if (!(wn < big)) continue;
            const double e = wn + g * s.length;
            if (z[i] >= e) {
                w[i] = z[i];
                return true;
            }
            if (cur > e) {
                w[i] = cur = e;
                changed = true;
            }
        }
        return changed;
    };
    bool changed = true;
    while (changed) {
        changed = false;
        ++passes;
        for (std::size_t r = 1; r + 1 < rows; ++r)
            for (std::size_t c = 1; c + 1 < cols; ++c) changed |= visit(r, c);
        for (std::size_t r = rows - 2; r >= 1; --r)
            for (std::size_t c = cols - 2; c >= 1; --c) changed |= visit(r, c);
    }
    return {w, passes};
}

struct FillCase {
    std::size_t rows, cols;
    unsigned seed;
    int levels;
    bool holes;
    double epsilon, cell_size;
};

TEST(FillSinksTest, MatchesRepeatedSweepsBitForBit)
{
    const FillCase cases[] = {
        {40, 57, 1, 4, true, 0.01, 1.0},  {61, 33, 2, 2, false, 0.01, 30.0}, {50, 50, 3, 50, true, 0.01, 0.5},
        {35, 80, 4, 3, false, 0.0, 1.0},  {3, 3, 5, 3, false, 0.01, 1.0},    {2, 9, 6, 3, true, 0.01, 1.0},
        {90, 70, 7, 1, true, 1e-3, 2.0},
    };
    for (const FillCase& k : cases) {
        SCOPED_TRACE(testing::Message() << k.rows << "x" << k.cols << " seed " << k.seed << " eps " << k.epsilon);
        auto dem = stepped_dem(k.rows, k.cols, k.seed, k.levels, k.holes);
        dem.set_transform(GeoTransform{0, 0, k.cell_size, -k.cell_size, 0, 0});
        const auto [expected, passes] = sweep_fill(dem, k.epsilon);
        auto got = hydrology::fill_sinks(dem, k.epsilon);
        ASSERT_TRUE(Succeeded(got));
        EXPECT_TRUE(got->nodata() && std::isnan(*got->nodata()));
        std::size_t differing = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) differing += !same_bits(got->data()[i], expected[i]);
        EXPECT_EQ(differing, 0u) << "after " << passes << " sweeps";
    }
}

// The breaching method as written: every pit allocates its search state over
// the whole grid.
std::vector<double> literal_breach(const Raster<double>& dem, const hydrology::BreachOptions& opt)
{
    const std::size_t rows = dem.rows(), cols = dem.cols(), n = rows * cols;
    std::vector<double> out(dem.data().begin(), dem.data().end());
    std::vector<std::size_t> pits;
    if (rows >= 3 && cols >= 3)
        for (std::size_t r = 1; r + 1 < rows; ++r)
            for (std::size_t c = 1; c + 1 < cols; ++c) {
                const std::size_t i = r * cols + c;
                if (is_nodata(out[i], dem.nodata()) || is_outlet(out.data(), rows, cols, dem.nodata(), r, c)) continue;
                bool pit = true;
                for (const Step& s : kRasterOrder) pit = pit && !(out[i] > out[(r + s.dr) * cols + c + s.dc]);
                if (pit) pits.push_back(i);
            }
    for (const std::size_t p : pits) {
        const double h = out[p];
        if (std::isnan(h)) continue;
        std::vector<double> cost(n, std::numeric_limits<double>::max());
        std::vector<std::size_t> parent(n, n), length(n, 0);
        std::vector<bool> visited(n, false);
        shared::MinHeap heap;
        cost[p] = 0.0;
        heap.push(0.0, p);
        std::size_t outlet = n;
        while (!heap.empty()) {
            const std::size_t c = heap.pop().cell;
            if (visited[c]) continue;
            visited[c] = true;
            const std::size_t r = c / cols, col = c % cols;
            if (c != p && (is_outlet(out.data(), rows, cols, dem.nodata(), r, col) || out[c] < h)) {
                outlet = c;
                break;
            }
            if (length[c] >= opt.max_length) continue;
            for (const Step& s : kRasterOrder) {
                const std::ptrdiff_t nr = r + s.dr, nc = col + s.dc;
                if (!is_inside(nr, nc, rows, cols)) continue;
                const std::size_t m = nr * cols + nc;
                if (visited[m] || is_nodata(out[m], dem.nodata())) continue;
                const double cand = cost[c] + std::max(0.0, out[m] - h) * s.length;
                if (cost[m] > cand) {
                    cost[m] = cand;
                    parent[m] = c;
                    length[m] = length[c] + 1;
                    heap.push(cand, m);
                }
            }
        }
        if (outlet == n) continue;
        std::vector<std::size_t> path;
        for (std::size_t c = outlet; c != p; c = parent[c]) path.push_back(c);
        const std::size_t count = path.size();
        for (std::size_t j = 1; j <= count; ++j) {
            const std::size_t cell = path[count - j];
            const double target = static_cast<double>(j) / static_cast<double>(count + 1) * (out[outlet] - h) + h;
            if (out[cell] > target && out[cell] - target <= opt.max_depth) out[cell] = target;
        }
    }
    return out;
}

TEST(BreachTest, ReusedSearchStateMatchesFreshSearchesBitForBit)
{
    const double inf_depth = std::numeric_limits<double>::max();
    const std::size_t inf_length = std::numeric_limits<std::size_t>::max();
    struct Case {
        unsigned seed;
        int levels;
        bool holes;
        hydrology::BreachOptions options;
    };
    const Case cases[] = {
        {11, 3, false, {inf_depth, inf_length, false}}, {12, 2, true, {inf_depth, inf_length, false}},
        {13, 6, true, {0.7, inf_length, false}},        {14, 3, false, {inf_depth, 3, false}},
        {15, 1, false, {inf_depth, inf_length, false}}, {16, 4, true, {0.0, inf_length, false}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << k.seed);
        const auto dem = stepped_dem(37, 43, k.seed, k.levels, k.holes);
        const auto expected = literal_breach(dem, k.options);
        auto got = hydrology::breach_depressions(dem, k.options);
        ASSERT_TRUE(Succeeded(got));
        std::size_t differing = 0, carved = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            differing += !same_bits(got->data()[i], expected[i]);
            carved += !same_bits(got->data()[i], dem.data()[i]);
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_EQ(got->nodata(), dem.nodata());
        // The comparison means something only where breaching did work.
        if (k.levels > 1 && k.options.max_depth > 0.0) {
            EXPECT_GT(carved, 20u);
        }
    }
}

TEST(BreachTest, ZeroDepthOrLengthLowersNothing)
{
    const auto dem = stepped_dem(30, 30, 21, 3, false);
    for (const hydrology::BreachOptions opt :
         {hydrology::BreachOptions{0.0, std::numeric_limits<std::size_t>::max(), false},
          hydrology::BreachOptions{std::numeric_limits<double>::max(), 0, false}}) {
        auto got = hydrology::breach_depressions(dem, opt);
        ASSERT_TRUE(Succeeded(got));
        for (std::size_t i = 0; i < dem.size(); ++i) ASSERT_TRUE(same_bits(got->data()[i], dem.data()[i]));
    }
}

TEST(PriorityFloodTest, ScanReconstructionEqualsTheHeapFlood)
{
    // With increment 0 the flood runs as a raster-scan reconstruction; the
    // heap flood is the definition it must reproduce, regions enclosed by
    // NaN (drained across it) and infinite elevations included.
    for (const unsigned seed : {31u, 32u, 33u, 34u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        auto dem = stepped_dem(45, 52, seed, seed == 34 ? 40 : 3, true);
        Buffer<double> cells(dem.data().begin(), dem.data().end());
        // A ring of NaN enclosing a valid island, and infinite cells inside
        // and outside it.
        for (std::size_t r = 10; r <= 20; ++r)
            for (std::size_t c = 10; c <= 20; ++c)
                if (r == 10 || r == 20 || c == 10 || c == 20) cells[r * 52 + c] = std::nan("");
        cells[15 * 52 + 15] = std::numeric_limits<double>::infinity();
        cells[30 * 52 + 30] = std::numeric_limits<double>::infinity();
        auto holed = Raster<double>::from_vec(std::move(cells), 45, 52);
        ASSERT_TRUE(Succeeded(holed));
        holed->set_nodata(dem.nodata());
        std::vector<double> expected(holed->data().begin(), holed->data().end());
        auto kind = hydrology::detail::classify_cells(expected.data(), 45, 52, holed->nodata());
        hydrology::detail::flood_in_place(expected.data(), kind, 45, 52, 0.0);
        auto got = hydrology::priority_flood(*holed, 0.0);
        ASSERT_TRUE(Succeeded(got));
        std::size_t differing = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) differing += !same_bits(got->data()[i], expected[i]);
        EXPECT_EQ(differing, 0u);
        // The island drains across the ring: it is filled, not lost.
        EXPECT_FALSE(std::isnan(got->data()[12 * 52 + 12]));
    }
}

// Each depression-removal entry point, as the tables below run it.
struct Method {
    const char* name;
    Result<Raster<double>> (*run)(const Raster<double>&);
    bool fills_only;  // never lowers a cell
};
const Method kMethods[] = {
    {"fill_sinks 0.01", [](const Raster<double>& d) { return hydrology::fill_sinks(d, 0.01); }, true},
    {"priority_flood 1e-5", [](const Raster<double>& d) { return hydrology::priority_flood(d, 1e-5); }, true},
    {"priority_flood 0", [](const Raster<double>& d) { return hydrology::priority_flood(d, 0.0); }, true},
    {"breach and fill",
     [](const Raster<double>& d) {
         return hydrology::breach_depressions(
             d, {std::numeric_limits<double>::max(), std::numeric_limits<std::size_t>::max(), true});
     },
     false},
    {"breach only",
     [](const Raster<double>& d) {
         return hydrology::breach_depressions(
             d, {std::numeric_limits<double>::max(), std::numeric_limits<std::size_t>::max(), false});
     },
     false},
};

TEST(ClippedDemTest, FrameOfNoDataConditionsLikeTheCrop)
{
    // A DEM inside a frame of no-data two cells wide: its cells next to the
    // frame are exactly the crop's border cells, so every method must give
    // the crop's result on them, bit for bit.
    const std::size_t rows = 23, cols = 31;
    auto bowl = make_grid(rows, cols, [](std::size_t r, std::size_t c) {
        const double dr = static_cast<double>(r) - 11.0, dc = static_cast<double>(c) - 14.5;
        return 100.0 + 0.1 * (dr * dr + dc * dc);
    });
    const Raster<double> surfaces[] = {bowl, stepped_dem(rows, cols, 41, 4, false)};
    for (const double frame : {std::numeric_limits<double>::quiet_NaN(), -9999.0}) {
        for (const Raster<double>& crop : surfaces) {
            auto clipped = make_grid(rows + 4, cols + 4, [&](std::size_t r, std::size_t c) {
                const bool inside = r >= 2 && c >= 2 && r < rows + 2 && c < cols + 2;
                return inside ? crop.data()[(r - 2) * cols + (c - 2)] : frame;
            });
            if (!std::isnan(frame)) clipped.set_nodata(frame);
            for (const Method& m : kMethods) {
                SCOPED_TRACE(testing::Message() << m.name << ", frame " << frame);
                auto expected = m.run(crop);
                auto got = m.run(clipped);
                ASSERT_TRUE(Succeeded(expected));
                ASSERT_TRUE(Succeeded(got));
                std::size_t differing = 0, changed = 0;
                for (std::size_t r = 0; r < rows; ++r)
                    for (std::size_t c = 0; c < cols; ++c) {
                        const double e = expected->data()[r * cols + c];
                        differing += !same_bits(got->data()[(r + 2) * (cols + 4) + c + 2], e);
                        changed += e != crop.data()[r * cols + c];
                    }
                EXPECT_EQ(differing, 0u);
                // The comparison means something only where the method did work.
                EXPECT_GT(changed, 0u);
            }
        }
    }
}

TEST(ConditioningTest, HugeAndInfiniteCellsAreNeverLowered)
{
    // Elevations at and above half the largest double, and +inf, on the
    // border and inside, next to ordinary ones and walling in a pit.
    const double inf = std::numeric_limits<double>::infinity();
    const double top = std::numeric_limits<double>::max();
    for (const double high : {inf, top, 1.7e308, 9e307}) {
        auto dem = make_grid(9, 9, [&](std::size_t r, std::size_t c) {
            if ((r == 0 && c == 4) || (r == 4 && c == 8) || (r == 2 && c == 2)) return high;
            // A ring of `high` around (6, 6) walls in a pit at 1.
            if (r >= 5 && r <= 7 && c >= 5 && c <= 7) return r == 6 && c == 6 ? 1.0 : high;
            return 10.0 + static_cast<double>((r * 7 + c * 3) % 5);
        });
        for (const Method& m : kMethods) {
            SCOPED_TRACE(testing::Message() << m.name << ", high " << high);
            auto got = m.run(dem);
            ASSERT_TRUE(Succeeded(got));
            // Breaching may carve through the wall, but never into NaN.
            for (std::size_t i = 0; i < dem.size(); ++i) {
                if (m.fills_only) {
                    ASSERT_GE(got->data()[i], dem.data()[i]) << "cell " << i;
                } else {
                    ASSERT_FALSE(std::isnan(got->data()[i])) << "cell " << i;
                }
            }
            if (m.fills_only) EXPECT_GE(got->data()[6 * 9 + 6], high);
        }
    }
}

TEST(MinHeapTest, PopsKeysInOrderThroughManyTies)
{
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> key(0, 6);
    shared::MinHeap heap;
    std::vector<int> pushed(7, 0);
    for (std::uint64_t i = 0; i < 5000; ++i) {
        const int k = key(rng);
        ++pushed[k];
        heap.push(k, i);
        if (i % 3 == 0) {
            // Interleaved pops must still return the current minimum.
            const auto e = heap.pop();
            --pushed[static_cast<int>(e.key)];
            for (int lower = 0; lower < static_cast<int>(e.key); ++lower) ASSERT_EQ(pushed[lower], 0);
        }
    }
    double last = -1.0;
    while (!heap.empty()) {
        const auto e = heap.pop();
        ASSERT_GE(e.key, last);
        last = e.key;
    }
}

}  // namespace
}  // namespace halvorn
