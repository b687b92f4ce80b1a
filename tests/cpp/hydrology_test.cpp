// D8 routing and its products where Python cannot reach: several pour points,
// nodata sentinels, output metadata, the order of size checks, the cell size
// of the accumulation raster, cycles in a D8 grid, thread-count independence,
// and the shortcuts taken by accumulation, HAND and flow-path length checked
// against literal step-by-step readings of their definitions.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/hydrology/products.hpp"
#include "halvorn/algorithms/shared/neighbors.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using hydrology::PourPoint;
using shared::kD8Steps;
using shared::kSqrt2;
using testing_support::make_grid;
using testing_support::random_dem;
using testing_support::same_bits;
using testing_support::Succeeded;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
Raster<T> raster(std::size_t rows, std::size_t cols, std::initializer_list<T> cells)
{
    auto r = Raster<T>::from_vec(Buffer<T>(cells.begin(), cells.end()), rows, cols);
    if (!r) throw std::logic_error("fixture rejected: " + r.error().message());
    return std::move(*r);
}

Raster<std::uint8_t> codes(std::size_t rows, std::size_t cols, std::initializer_list<std::uint8_t> cells)
{
    return raster<std::uint8_t>(rows, cols, cells);
}

template <class T>
std::vector<T> cells_of(const Raster<T>& r)
{
    return std::vector<T>(r.data().begin(), r.data().end());
}

// Equal cell by cell, NaN matching NaN; reports the first few differences.
::testing::AssertionResult same_cells(const Raster<double>& got, const std::vector<double>& want)
{
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "size " << got.size();
    std::size_t bad = 0;
    auto failure = ::testing::AssertionFailure();
    for (std::size_t i = 0; i < want.size(); ++i) {
        const double g = got.data()[i];
        const bool equal = std::isnan(want[i]) ? std::isnan(g) : g == want[i];
        if (!equal && bad++ < 5) failure << "cell " << i << ": got " << g << ", want " << want[i] << "; ";
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    return failure << bad << " cells differ";
}

// --- Literal readings of the definitions, sharing no code with the library ---

struct Target {
    bool drains;
    std::size_t r, c;
};

Target target_of(const Raster<std::uint8_t>& fdir, std::size_t r, std::size_t c)
{
    const std::uint8_t k = fdir.at(r, c);
    if (k < 1 || k > 8) return {false, 0, 0};
    const long rr = static_cast<long>(r) + kD8Steps[k - 1].dr;
    const long cc = static_cast<long>(c) + kD8Steps[k - 1].dc;
    if (rr < 0 || cc < 0 || rr >= static_cast<long>(fdir.rows()) || cc >= static_cast<long>(fdir.cols()))
        return {false, 0, 0};
    return {true, static_cast<std::size_t>(rr), static_cast<std::size_t>(cc)};
}

std::vector<std::uint8_t> reference_directions(const Raster<double>& dem)
{
    std::vector<std::uint8_t> out(dem.size(), 0);
    const auto nodata = dem.nodata();
    for (std::size_t r = 0; r < dem.rows(); ++r) {
        for (std::size_t c = 0; c < dem.cols(); ++c) {
            const double z = dem.at(r, c);
            if (is_nodata(z, nodata)) continue;
            double best = 0.0;
            for (std::uint8_t k = 1; k <= 8; ++k) {
                const long rr = static_cast<long>(r) + kD8Steps[k - 1].dr;
                const long cc = static_cast<long>(c) + kD8Steps[k - 1].dc;
                if (rr < 0 || cc < 0 || rr >= static_cast<long>(dem.rows()) || cc >= static_cast<long>(dem.cols()))
                    continue;
                const double zn = dem.at(static_cast<std::size_t>(rr), static_cast<std::size_t>(cc));
                if (is_nodata(zn, nodata)) continue;
                const double drop = (z - zn) / (kD8Steps[k - 1].length * dem.cell_size());
                if (drop > best) {
                    best = drop;
                    out[r * dem.cols() + c] = k;
                }
            }
        }
    }
    return out;
}

// In-degrees, then a last-in-first-out stack seeded in row-major order.
std::vector<double> reference_accumulation(const Raster<std::uint8_t>& fdir)
{
    const std::size_t cols = fdir.cols();
    std::vector<int> indegree(fdir.size(), 0);
    for (std::size_t r = 0; r < fdir.rows(); ++r)
        for (std::size_t c = 0; c < cols; ++c)
            if (const Target t = target_of(fdir, r, c); t.drains) ++indegree[t.r * cols + t.c];
    std::vector<double> acc(fdir.size(), 0.0);
    std::vector<std::size_t> stack;
    for (std::size_t i = 0; i < fdir.size(); ++i)
        if (indegree[i] == 0) stack.push_back(i);
    while (!stack.empty()) {
        const std::size_t i = stack.back();
        stack.pop_back();
        const Target t = target_of(fdir, i / cols, i % cols);
        if (!t.drains) continue;
        const std::size_t j = t.r * cols + t.c;
        acc[j] += acc[i] + 1.0;
        const int before = indegree[j];
        if (indegree[j] > 0) --indegree[j];
        if (before <= 1) stack.push_back(j);
    }
    return acc;
}

// Each walk collects up to rows * cols + 1 cells before giving up.
std::vector<double> reference_hand(const Raster<double>& dem, const Raster<std::uint8_t>& fdir,
                                   const Raster<double>& acc, double threshold)
{
    const std::size_t cols = dem.cols();
    const std::size_t n = dem.size();
    std::vector<std::optional<double>> drainage(n);
    for (std::size_t i = 0; i < n; ++i)
        if (acc.data()[i] >= threshold) drainage[i] = dem.data()[i];
    for (std::size_t start = 0; start < n; ++start) {
        if (drainage[start] || std::isnan(dem.data()[start])) continue;
        std::vector<std::size_t> collected;
        std::size_t i = start;
        for (;;) {
            if (drainage[i]) {
                for (const std::size_t p : collected) drainage[p] = drainage[i];
                break;
            }
            collected.push_back(i);
            if (collected.size() > n) break;
            const Target t = target_of(fdir, i / cols, i % cols);
            if (!t.drains) break;
            i = t.r * cols + t.c;
        }
    }
    std::vector<double> out(n, kNaN);
    for (std::size_t i = 0; i < n; ++i) {
        if (!drainage[i] || std::isnan(dem.data()[i])) continue;
        const double d = dem.data()[i] - *drainage[i];
        out[i] = std::isnan(d) ? d : std::max(0.0, d);
    }
    return out;
}

// Adds each step in walking order, at most rows * cols + 1 of them.
double reference_path_length(const Raster<std::uint8_t>& fdir, std::size_t r, std::size_t c)
{
    double total = 0.0;
    for (std::size_t steps = 0; steps < fdir.size() + 1; ++steps) {
        const Target t = target_of(fdir, r, c);
        if (!t.drains) break;
        total += kD8Steps[fdir.at(r, c) - 1].length;
        r = t.r;
        c = t.c;
    }
    return total;
}

// Codes 1..8 with some 0 and some out-of-range values: such grids are full
// of cycles, pits and steps off the grid.
Raster<std::uint8_t> random_codes(std::size_t rows, std::size_t cols, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Buffer<std::uint8_t> cells(rows * cols);
    for (auto& k : cells) {
        const auto pick = rng() % 100;
        k = pick < 6 ? 0 : pick < 8 ? static_cast<std::uint8_t>(9 + rng() % 247) : static_cast<std::uint8_t>(1 + rng() % 8);
    }
    return *Raster<std::uint8_t>::from_vec(std::move(cells), rows, cols);
}

// A boustrophedon path through every cell: thousands of steps, with a
// diagonal turn at some row ends, ending in a pit or, with `closed`, in a
// cycle back up the last column.
Raster<std::uint8_t> snake(std::size_t rows, std::size_t cols, bool closed, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Buffer<std::uint8_t> cells(rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const bool east = r % 2 == 0;
            std::uint8_t k = east ? (c + 1 < cols ? 1 : 7) : (c > 0 ? 5 : 7);
            if (east && c + 2 == cols && rng() % 2) k = 8;
            if (!east && c == 1 && rng() % 2) k = 6;
            if (r + 1 == rows && (east ? c + 1 == cols : c == 0)) k = closed ? 3 : 0;
            cells[r * cols + c] = k;
        }
    }
    return *Raster<std::uint8_t>::from_vec(std::move(cells), rows, cols);
}

// East and south-east steps mixed at random: long paths whose sums of 1 and
// sqrt 2 cross many binades.
Raster<std::uint8_t> staircase(std::size_t rows, std::size_t cols, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Buffer<std::uint8_t> cells(rows * cols);
    for (auto& k : cells) k = rng() % 3 == 0 ? 8 : 1;
    return *Raster<std::uint8_t>::from_vec(std::move(cells), rows, cols);
}

// --- Directions ---

TEST(FlowDirectionTest, MatchesTheSteepestDropDefinitionWithNodataAndTies)
{
    // Rounded heights make ties common; the sentinel cells and NaN holes of
    // random_dem exercise the nodata rule on centres and neighbours, and the
    // 30 m cell size the drop denominators.
    auto dem = random_dem(67, 45);
    Buffer<double> cells(dem.data().begin(), dem.data().end());
    for (double& z : cells)
        if (!std::isnan(z) && z != -9999.0) z = std::round(z / 40.0);
    auto rounded = Raster<double>::from_vec(std::move(cells), 67, 45);
    ASSERT_TRUE(Succeeded(rounded));
    rounded->set_nodata(-9999.0);
    rounded->set_transform(dem.transform());

    auto out = hydrology::flow_direction(*rounded);
    ASSERT_TRUE(Succeeded(out));
    EXPECT_EQ(cells_of(*out), reference_directions(*rounded));
}

TEST(FlowDirectionTest, NodataSentinelIsNeitherSourceNorTarget)
{
    // The -9999 neighbour would be by far the steepest drop.
    auto dem = raster<double>(3, 3, {5, 5, 5,  //
                                     5, 4, -9999,
                                     5, 3.5, 5});
    dem.set_nodata(-9999.0);
    auto out = hydrology::flow_direction(dem);
    ASSERT_TRUE(Succeeded(out));
    EXPECT_EQ(out->at(1, 1), 7);  // south, to 3.5
    EXPECT_EQ(out->at(1, 2), 0);  // the sentinel cell drains nowhere
}

// --- Accumulation and HAND against their literal definitions ---

TEST(RoutingShortcutTest, AccumulationAndHandMatchLiteralReadingsOnGridsWithCycles)
{
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const auto fdir = random_codes(31, 23, seed);
        auto acc = hydrology::flow_accumulation(fdir);
        ASSERT_TRUE(Succeeded(acc));
        EXPECT_EQ(cells_of(*acc), reference_accumulation(fdir));

        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> height(0.0, 100.0);
        const auto dem = make_grid(31, 23, [&](std::size_t, std::size_t) {
            return rng() % 20 == 0 ? kNaN : height(rng);
        });
        for (const double threshold : {1.0, 3.0, 1e9}) {
            SCOPED_TRACE(testing::Message() << "threshold " << threshold);
            auto h = hydrology::hand(dem, fdir, *acc, threshold);
            ASSERT_TRUE(Succeeded(h));
            EXPECT_TRUE(same_cells(*h, reference_hand(dem, fdir, *acc, threshold)));
        }
    }
}

// --- Flow-path length: the binade walk against the step-by-step sum ---

TEST(FlowPathLengthTest, BitIdenticalToTheStepByStepSum)
{
    struct Case {
        std::string label;
        Raster<std::uint8_t> fdir;
    };
    std::vector<Case> cases;
    for (const std::uint64_t seed : {11u, 12u, 13u})
        cases.push_back({"random codes " + std::to_string(seed), random_codes(41, 57, seed)});
    cases.push_back({"snake to a pit", snake(50, 97, false, 5)});
    cases.push_back({"snake into a cycle", snake(43, 88, true, 6)});
    cases.push_back({"staircase", staircase(40, 1500, 7)});

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        auto out = hydrology::flow_path_length(tc.fdir);
        ASSERT_TRUE(Succeeded(out));
        EXPECT_FALSE(out->nodata().has_value());
        std::size_t differing = 0;
        for (std::size_t r = 0; r < tc.fdir.rows(); ++r)
            for (std::size_t c = 0; c < tc.fdir.cols(); ++c)
                if (!same_bits(out->at(r, c), reference_path_length(tc.fdir, r, c)) && differing++ < 3)
                    ADD_FAILURE() << "cell (" << r << ", " << c << "): " << out->at(r, c) << " vs "
                                  << reference_path_length(tc.fdir, r, c);
        EXPECT_EQ(differing, 0u);
    }
}

TEST(FlowPathLengthTest, CycleGuardDoesNotWalkEveryCellAroundTheCycle)
{
    // Every row drains west into a two-cell cycle at its start, so every
    // walk ends at the guard after rows * cols + 1 unit steps. Walking them
    // one by one would take 10^12 steps.
    const std::size_t rows = 1000, cols = 1000;
    Buffer<std::uint8_t> cells(rows * cols, 5);
    for (std::size_t r = 0; r < rows; ++r) cells[r * cols] = 1;
    auto fdir = Raster<std::uint8_t>::from_vec(std::move(cells), rows, cols);
    ASSERT_TRUE(Succeeded(fdir));
    auto out = hydrology::flow_path_length(*fdir);
    ASSERT_TRUE(Succeeded(out));
    const double guard = static_cast<double>(rows * cols + 1);
    std::size_t differing = 0;
    for (const double v : out->data()) differing += v != guard;
    EXPECT_EQ(differing, 0u);
}

// --- Cycles: every routing product terminates and leaves cycle cells alone ---

TEST(CycleTest, EveryProductTerminatesOnACycle)
{
    // (0,0) -E-> (0,1) -SW-> (1,0) -N-> (0,0) is a cycle; (0,2) and (1,1)
    // feed it, (1,2) is a pit.
    const auto fdir = codes(2, 3, {1, 6, 5,  //
                                   3, 5, 0});
    const auto dem = raster<double>(2, 3, {10, 8, 12,  //
                                           9, 11, 1});

    auto acc = hydrology::flow_accumulation(fdir);
    ASSERT_TRUE(Succeeded(acc));
    // Cycle cells are never released and keep what their feeders delivered.
    EXPECT_EQ(cells_of(*acc), (std::vector<double>{0, 1, 0, 1, 0, 0}));

    auto length = hydrology::flow_path_length(fdir);
    ASSERT_TRUE(Succeeded(length));
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_TRUE(same_bits(length->at(r, c), reference_path_length(fdir, r, c))) << r << ", " << c;
    EXPECT_EQ(length->at(1, 2), 0.0);

    // No channel on the cycle: nothing reaches one except the pit itself.
    auto no_channel = hydrology::hand(dem, fdir, *acc, 5.0);
    ASSERT_TRUE(Succeeded(no_channel));
    EXPECT_TRUE(same_cells(*no_channel, std::vector<double>(6, kNaN)));
    // Channels at (0,1) and (1,0), on the cycle: every other cell reaches one.
    auto channel = hydrology::hand(dem, fdir, *acc, 1.0);
    ASSERT_TRUE(Succeeded(channel));
    EXPECT_TRUE(same_cells(*channel, {10 - 8, 0, 12 - 8, 0, 11 - 9, kNaN}));

    auto outlets = hydrology::watershed(fdir, {});
    ASSERT_TRUE(Succeeded(outlets));
    EXPECT_EQ(cells_of(*outlets), (std::vector<std::int32_t>{0, 0, 0, 0, 0, 1}));
    const PourPoint on_cycle[] = {{0, 0}};
    auto basin = hydrology::watershed(fdir, on_cycle);
    ASSERT_TRUE(Succeeded(basin));
    EXPECT_EQ(cells_of(*basin), (std::vector<std::int32_t>{1, 1, 1, 1, 1, 0}));

    auto order = hydrology::strahler_order(fdir, codes(2, 3, {1, 1, 1, 1, 1, 1}));
    ASSERT_TRUE(Succeeded(order));
    // (0,0) is fed only from inside the cycle and is never reached.
    EXPECT_EQ(cells_of(*order), (std::vector<double>{0, 1, 1, 1, 1, 1}));
}

// --- Grids without cells ---

// A grid with no cells has nothing to route, however long its other side: no
// product may walk 2^40 empty rows (an optimised build drops such a walk, an
// unoptimised one spends minutes in it).
TEST(EmptyGridTest, EveryProductReturnsAtOnce)
{
    struct Product {
        const char* name;
        std::function<std::pair<std::size_t, std::size_t>(const Raster<std::uint8_t>&)> shape_of;
    };
    const auto shape = [](const auto& r) {
        if (!r) throw std::logic_error(r.error().message());
        return std::pair{r->rows(), r->cols()};
    };
    const Product products[] = {
        {"flow_accumulation", [&](const auto& f) { return shape(hydrology::flow_accumulation(f)); }},
        {"flow_path_length", [&](const auto& f) { return shape(hydrology::flow_path_length(f)); }},
        {"watershed", [&](const auto& f) { return shape(hydrology::watershed(f, {})); }},
        {"strahler_order", [&](const auto& f) { return shape(hydrology::strahler_order(f, f)); }},
    };
    for (const auto [rows, cols] : {std::pair{std::size_t{1} << 40, std::size_t{0}},
                                    std::pair{std::size_t{0}, std::size_t{1} << 40}}) {
        const auto fdir = Raster<std::uint8_t>::from_vec({}, rows, cols);
        ASSERT_TRUE(Succeeded(fdir));
        for (const auto& p : products) {
            SCOPED_TRACE(testing::Message() << p.name << " on " << rows << " x " << cols);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(p.shape_of(*fdir), std::pair(rows, cols));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        }
    }
}

// --- Watershed with pour points ---

TEST(WatershedTest, PourPointsLabelInListOrder)
{
    // One row draining east to a pit at its end.
    const auto row = codes(1, 6, {1, 1, 1, 1, 1, 0});
    // Every other cell of a 3 x 3 block drains into the centre.
    const auto star = codes(3, 3, {8, 7, 6,  //
                                   1, 1, 5,
                                   2, 3, 4});
    struct Case {
        const char* label;
        const Raster<std::uint8_t>& fdir;
        std::vector<PourPoint> points;
        std::vector<std::int32_t> want;
    };
    const std::vector<Case> cases{
        // The upstream pour point keeps its own label and basin inside the
        // other's.
        {"nested", row, {{0, 4}, {0, 2}}, {2, 2, 2, 1, 1, 0}},
        // A cell named twice takes the later label before growth starts.
        {"same cell twice", row, {{0, 4}, {0, 4}}, {2, 2, 2, 2, 2, 0}},
        {"all eight directions", star, {{1, 1}}, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"a pour point with no upstream", star, {{0, 0}, {2, 2}}, {1, 0, 0, 0, 0, 0, 0, 0, 2}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        auto out = hydrology::watershed(tc.fdir, tc.points);
        ASSERT_TRUE(Succeeded(out));
        EXPECT_EQ(cells_of(*out), tc.want);
    }
}

// A pour point off the grid fails with the text of an observer off the grid,
// naming the first such pair, however many pairs lie inside.
TEST(WatershedTest, PourPointOutsideTheGridFails)
{
    const auto row = codes(1, 6, {1, 1, 1, 1, 1, 0});
    const auto three = codes(3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0});
    struct Case {
        const Raster<std::uint8_t>& fdir;
        std::vector<PourPoint> points;
        const char* want;
    };
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases{
        {row, {{0, 4}, {9, 9}, {0, 2}}, "Index out of bounds: (9, 9) in raster of size (1, 6)"},
        {row, {{1, 0}, {0, 6}}, "Index out of bounds: (1, 0) in raster of size (1, 6)"},
        {row, {{0, 6}}, "Index out of bounds: (0, 6) in raster of size (1, 6)"},
        {three, {{0, 5}}, "Index out of bounds: (0, 5) in raster of size (3, 3)"},
        {three, {{huge, huge}},
         "Index out of bounds: (18446744073709551615, 18446744073709551615) in raster of size (3, 3)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.want);
        auto out = hydrology::watershed(tc.fdir, tc.points);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), ErrorKind::IndexOutOfBounds);
        EXPECT_EQ(out.error().message(), tc.want);
    }
}

// --- HAND with a nodata sentinel ---

TEST(HandTest, NodataSentinelBehavesAsNaN)
{
    // A row draining east into the channel cell at its end.
    const auto fdir = codes(1, 4, {1, 1, 1, 0});
    const auto acc = raster<double>(1, 4, {0, 1, 2, 3});
    auto dem = raster<double>(1, 4, {7, -9999, 5, 2});
    dem.set_nodata(-9999.0);
    auto out = hydrology::hand(dem, fdir, acc, 3.0);
    ASSERT_TRUE(Succeeded(out));
    // The sentinel cell gets no height but still passes its drainage on.
    EXPECT_TRUE(same_cells(*out, {5, kNaN, 3, 0}));

    // A sentinel channel cell gives no drainage elevation to its upstream.
    auto channel_nodata = raster<double>(1, 4, {7, 6, 5, -9999});
    channel_nodata.set_nodata(-9999.0);
    auto none = hydrology::hand(channel_nodata, fdir, acc, 3.0);
    ASSERT_TRUE(Succeeded(none));
    EXPECT_TRUE(same_cells(*none, {kNaN, kNaN, kNaN, kNaN}));
}

// --- Size checks and the TWI cell size ---

TEST(SizeCheckTest, MismatchNamesTheFirstRasterAndTheFirstDifferingOne)
{
    const auto dem34 = make_grid(3, 4, [](std::size_t, std::size_t) { return 1.0; });
    const auto dem35 = make_grid(3, 5, [](std::size_t, std::size_t) { return 1.0; });
    const auto acc24 = make_grid(2, 4, [](std::size_t, std::size_t) { return 1.0; });
    const auto fdir34 = codes(3, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const auto fdir35 = codes(3, 5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

    struct Case {
        const char* label;
        std::function<std::optional<Error>()> run;
        Error want;
    };
    auto error_of = [](const auto& result) -> std::optional<Error> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::vector<Case> cases{
        // The direction raster is checked before the accumulation.
        {"hand: both differ", [&] { return error_of(hydrology::hand(dem34, fdir35, acc24, 1.0)); },
         Error::size_mismatch(3, 4, 3, 5)},
        {"hand: accumulation differs", [&] { return error_of(hydrology::hand(dem34, fdir34, acc24, 1.0)); },
         Error::size_mismatch(3, 4, 2, 4)},
        {"twi", [&] { return error_of(hydrology::twi(dem34, dem35)); }, Error::size_mismatch(3, 4, 3, 5)},
        {"twi, accumulation second", [&] { return error_of(hydrology::twi(dem35, acc24)); },
         Error::size_mismatch(3, 5, 2, 4)},
        {"strahler", [&] { return error_of(hydrology::strahler_order(fdir35, fdir34)); },
         Error::size_mismatch(3, 5, 3, 4)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        const auto err = tc.run();
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(*err, tc.want);
        EXPECT_EQ(err->message(), tc.want.message());
    }
}

TEST(TwiTest, CatchmentWidthIsTheAccumulationRastersCellSize)
{
    auto acc = raster<double>(1, 4, {0, 9, 2, kNaN});
    // A negative pixel width still means 30 m cells.
    acc.set_transform(GeoTransform{0, 0, -30.0, -30.0, 0, 0});
    auto slope = raster<double>(1, 4, {0.2, 0.0, kNaN, 0.3});
    slope.set_transform(GeoTransform{0, 0, 1.0, -1.0, 0, 0});
    auto out = hydrology::twi(acc, slope);
    ASSERT_TRUE(Succeeded(out));
    // Flat cells take tan(0.001); NaN on either side gives NaN.
    EXPECT_TRUE(same_cells(*out, {std::log(30.0 / std::tan(0.2)), std::log(300.0 / std::tan(0.001)), kNaN, kNaN}));
    EXPECT_EQ(out->transform(), acc.transform());
}

// --- Output metadata ---

TEST(OutputMetadataTest, GeoreferencingFollowsTheFirstInputAndNodataTheTable)
{
    const GeoTransform where{500000.0, 4200000.0, 30.0, -30.0, 0.0, 0.0};
    const CRS crs{32633, std::nullopt, std::nullopt};
    auto dem = raster<double>(2, 2, {4, 3, 2, 1});
    dem.set_transform(where);
    dem.set_crs(crs);
    dem.set_nodata(-9999.0);
    auto fdir = codes(2, 2, {7, 7, 1, 0});
    fdir.set_transform(where);
    fdir.set_crs(crs);
    auto acc = raster<double>(2, 2, {0, 0, 1, 3});
    acc.set_transform(where);
    acc.set_crs(crs);

    struct Meta {
        GeoTransform transform;
        std::optional<CRS> crs;
        bool has_nodata;
        double nodata;  // NaN for a NaN marker
    };
    auto meta = [](const auto& result) -> std::optional<Meta> {
        if (!result) return std::nullopt;
        const auto& nd = result->nodata();
        return Meta{result->transform(), result->crs(), nd.has_value(), nd ? static_cast<double>(*nd) : 0.0};
    };
    struct Case {
        const char* label;
        std::optional<Meta> got;
        std::optional<double> want_nodata;
    };
    const std::vector<Case> cases{
        {"flow_direction", meta(hydrology::flow_direction(dem)), 0.0},
        {"flow_accumulation", meta(hydrology::flow_accumulation(fdir)), std::nullopt},
        {"stream_network", meta(hydrology::stream_network(acc, 1.0)), 0.0},
        {"twi", meta(hydrology::twi(acc, dem)), kNaN},
        {"hand", meta(hydrology::hand(dem, fdir, acc, 1.0)), kNaN},
        {"watershed", meta(hydrology::watershed(fdir, {})), 0.0},
        {"strahler_order", meta(hydrology::strahler_order(fdir, codes(2, 2, {1, 1, 1, 1}))), 0.0},
        {"flow_path_length", meta(hydrology::flow_path_length(fdir)), std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        ASSERT_TRUE(tc.got.has_value());
        EXPECT_EQ(tc.got->transform, where);
        EXPECT_EQ(tc.got->crs, std::optional<CRS>(crs));
        ASSERT_EQ(tc.got->has_nodata, tc.want_nodata.has_value());
        if (tc.want_nodata) {
            EXPECT_TRUE(std::isnan(*tc.want_nodata) ? std::isnan(tc.got->nodata) : tc.got->nodata == *tc.want_nodata);
        }
    }
}

// --- Threads ---

TEST(HydrologyThreadsTest, RowParallelProductsDoNotDependOnTheThreadCount)
{
    const auto dem = random_dem(700, 301);
    const auto acc = make_grid(700, 301, [](std::size_t r, std::size_t c) { return double((r * 31 + c) % 977); });
    const auto slope = make_grid(700, 301, [](std::size_t r, std::size_t c) { return 0.0005 * double((r + 3 * c) % 900); });

    testing_support::expect_thread_count_independent([&] { return hydrology::flow_direction(dem); });
    testing_support::expect_thread_count_independent([&] { return hydrology::twi(acc, slope); });
}

}  // namespace
}  // namespace halvorn
