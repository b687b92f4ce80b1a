// Viewsheds: both algorithms against literal references (every ring target
// traced into its own list; every disc cell visited in sorted order of
// distance with a full horizon grid), bit for bit, and the behaviours worth
// knowing by heart on small fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/algorithms/terrain/viewshed.hpp"
#include "test_support.hpp"

namespace halvorn::terrain {
namespace {

using testing_support::make_grid;
using testing_support::Succeeded;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kMinDistance = 2.220446049250313e-16;

using Cells = std::vector<std::uint8_t>;

Cells cells_of(const Raster<std::uint8_t>& r) { return Cells(r.data().begin(), r.data().end()); }

// Lines of sight as first described: the ring's targets listed in order, each
// ray recording its visible cells in its own list, the lists merged at the end.
Cells los_reference(const Raster<double>& dem, const ViewshedParams& p)
{
    const auto rows = static_cast<std::int64_t>(dem.rows());
    const auto cols = static_cast<std::int64_t>(dem.cols());
    const auto r0 = static_cast<std::int64_t>(p.observer_row);
    const auto c0 = static_cast<std::int64_t>(p.observer_col);
    const double z_obs = dem.at(p.observer_row, p.observer_col) + p.observer_height;
    const double cs = dem.cell_size();
    // The ring of max(rows, cols) is no limit, and so is any larger one.
    const auto extent = static_cast<std::uint64_t>(std::max(rows, cols));
    const auto R = static_cast<std::int64_t>(p.max_radius != 0 ? std::min(p.max_radius, extent) : extent);
    std::vector<std::pair<std::int64_t, std::int64_t>> targets;
    for (std::int64_t c = c0 - R; c <= c0 + R; ++c) {
        targets.emplace_back(r0 - R, c);
        targets.emplace_back(r0 + R, c);
    }
    for (std::int64_t r = r0 - R + 1; r <= r0 + R - 1; ++r) {
        targets.emplace_back(r, c0 - R);
        targets.emplace_back(r, c0 + R);
    }
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> seen(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::int64_t dr = targets[i].first - r0;
        const std::int64_t dc = targets[i].second - c0;
        const std::int64_t D = std::max(std::abs(dr), std::abs(dc));
        double m = kNegInf;
        for (std::int64_t k = 1; k <= D; ++k) {
            const double row = std::round(static_cast<double>(r0) + static_cast<double>(k) * static_cast<double>(dr) /
                                                                        static_cast<double>(D));
            const double col = std::round(static_cast<double>(c0) + static_cast<double>(k) * static_cast<double>(dc) /
                                                                        static_cast<double>(D));
            if (row < 0 || row >= static_cast<double>(rows) || col < 0 || col >= static_cast<double>(cols)) break;
            const auto ri = static_cast<std::int64_t>(row);
            const auto ci = static_cast<std::int64_t>(col);
            const double z = dem.at(ri, ci);
            if (std::isnan(z)) break;
            const double y = static_cast<double>(ri - r0) * cs;
            const double x = static_cast<double>(ci - c0) * cs;
            const double d = std::sqrt(y * y + x * x);
            if (d < kMinDistance) continue;
            const double s = (z + p.target_height - z_obs) / d;
            if (s >= m) {
                seen[i].emplace_back(ri, ci);
                m = s;
            }
        }
    }
    Cells out(dem.size(), 0);
    for (const auto& list : seen)
        for (auto [r, c] : list) out[static_cast<std::size_t>(r * cols + c)] = 1;
    out[static_cast<std::size_t>(r0 * cols + c0)] = 1;
    return out;
}

// XDraw as first described: the disc's cells sorted by squared distance, a
// horizon grid of -inf, two neighbours interpolated per cell; a cell without
// data, and a horizon that mixes it with -inf, is +inf.
Cells xdraw_reference(const Raster<double>& dem, const ViewshedParams& p)
{
    const auto rows = static_cast<std::int64_t>(dem.rows());
    const auto cols = static_cast<std::int64_t>(dem.cols());
    const auto r0 = static_cast<std::int64_t>(p.observer_row);
    const auto c0 = static_cast<std::int64_t>(p.observer_col);
    const double z_obs = dem.at(p.observer_row, p.observer_col) + p.observer_height;
    const double cs = dem.cell_size();
    // No radius: the whole grid (a disc of radius max(rows, cols) would miss
    // the far corner).
    const double R =
        p.max_radius != 0 ? static_cast<double>(p.max_radius) : std::numeric_limits<double>::infinity();
    struct Candidate {
        std::int64_t dist2, r, c;
    };
    std::vector<Candidate> cand;
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) {
            if (r == r0 && c == c0) continue;
            const std::int64_t dist2 = (r - r0) * (r - r0) + (c - c0) * (c - c0);
            if (std::sqrt(static_cast<double>(dist2)) <= R) cand.push_back({dist2, r, c});
        }
    std::sort(cand.begin(), cand.end(), [](const Candidate& a, const Candidate& b) { return a.dist2 < b.dist2; });
    std::vector<double> horizon(dem.size(), kNegInf);
    auto hz = [&](std::int64_t r, std::int64_t c) {
        return (r < 0 || r >= rows || c < 0 || c >= cols) ? kNegInf : horizon[static_cast<std::size_t>(r * cols + c)];
    };
    Cells out(dem.size(), 0);
    for (const auto& [dist2, r, c] : cand) {
        const double z = dem.at(r, c);
        const double d = std::sqrt(static_cast<double>(dist2)) * cs;
        if (std::isnan(z)) {
            horizon[static_cast<std::size_t>(r * cols + c)] = std::numeric_limits<double>::infinity();
            continue;
        }
        if (d < kMinDistance) continue;
        const std::int64_t a = std::abs(r - r0);
        const std::int64_t b = std::abs(c - c0);
        const std::int64_t rp = r == r0 ? r : (r > r0 ? r - 1 : r + 1);
        const std::int64_t cp = c == c0 ? c : (c > c0 ? c - 1 : c + 1);
        double h1, h2, t;
        if (a < b) {
            h1 = hz(r, cp);
            h2 = r == r0 ? h1 : hz(rp, cp);
            t = static_cast<double>(a) / static_cast<double>(b);
        } else {
            if (rp < 0) {
                h1 = h2 = kNegInf;
            } else {
                h1 = hz(rp, c);
                h2 = c == c0 ? h1 : hz(rp, cp);
            }
            t = r == r0 ? 0.0 : static_cast<double>(b) / static_cast<double>(a);
        }
        const double H = t <= 0 ? h1 : (t >= 1 ? h2 : h2 * t + (1 - t) * h1);
        const double s = (z + p.target_height - z_obs) / d;
        if (H <= s) out[static_cast<std::size_t>(r * cols + c)] = 1;
        horizon[static_cast<std::size_t>(r * cols + c)] =
            std::isnan(H) ? std::numeric_limits<double>::infinity() : (std::isnan(s) ? H : std::max(s, H));
    }
    out[static_cast<std::size_t>(r0 * cols + c0)] = 1;
    return out;
}

enum class Terrain { Rough, Terraced, Hill };

// NaN holes in every kind; the terraced kind is whole metres, so equal slopes
// (the s >= m and H <= s ties) occur often.
Raster<double> terrain(Terrain kind, std::size_t rows, std::size_t cols, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto dem = make_grid(rows, cols, [&](std::size_t r, std::size_t c) {
        const double hole = u(rng);
        const double v = u(rng);
        if (hole < 0.07) return kNaN;
        switch (kind) {
            case Terrain::Rough: return 50.0 * v;
            case Terrain::Terraced: return std::floor(4.0 * v);
            case Terrain::Hill:
                return 30.0 * std::sin(0.3 * static_cast<double>(r)) * std::cos(0.2 * static_cast<double>(c)) + v;
        }
        return 0.0;
    });
    dem.set_transform(GeoTransform{0.0, 0.0, 10.0, -10.0, 0.0, 0.0});
    return dem;
}

Raster<double> flat(std::size_t rows, std::size_t cols)
{
    return make_grid(rows, cols, [](std::size_t, std::size_t) { return 100.0; });
}

struct Both {
    Cells los;
    Cells xdraw;
};

Both run_both(const Raster<double>& dem, const ViewshedParams& p)
{
    auto los = viewshed(dem, p);
    auto xd = viewshed_xdraw(dem, p);
    EXPECT_TRUE(Succeeded(los));
    EXPECT_TRUE(Succeeded(xd));
    if (!los || !xd) return {};
    return {cells_of(*los), cells_of(*xd)};
}

std::string describe(const ViewshedParams& p)
{
    return "observer (" + std::to_string(p.observer_row) + ", " + std::to_string(p.observer_col) + ") heights " +
           std::to_string(p.observer_height) + "/" + std::to_string(p.target_height) + " radius " +
           std::to_string(p.max_radius);
}

void expect_matches_references(const Raster<double>& dem, const ViewshedParams& p)
{
    SCOPED_TRACE(describe(p));
    const Both got = run_both(dem, p);
    const Cells los = los_reference(dem, p);
    EXPECT_EQ(got.los, los);
    EXPECT_EQ(got.xdraw, xdraw_reference(dem, p));
    // The schedule of grids wider than 2^25 cells, which no grid of a test
    // reaches otherwise.
    auto swept = terrain::detail::viewshed_by_distinct_rays(dem, p);
    ASSERT_TRUE(Succeeded(swept));
    EXPECT_EQ(cells_of(*swept), los);
    for (std::size_t i = 0; i < dem.size(); ++i)
        if (std::isnan(dem.data()[i])) {
            EXPECT_EQ(got.los[i], 0) << "NaN cell " << i;
            EXPECT_EQ(got.xdraw[i], 0) << "NaN cell " << i;
        }
}

TEST(ViewshedTest, MatchesLiteralReferencesOnRandomGrids)
{
    struct Shape {
        std::size_t rows, cols;
    };
    struct Heights {
        double observer, target;
        std::uint64_t radius;
    };
    const Shape shapes[] = {{23, 31}, {1, 17}, {16, 1}, {12, 12}};
    const Heights heights[] = {{1.8, 0.0, 0}, {0.0, 0.5, 5}, {10.0, 0.0, 1}, {0.0, 0.0, 40}, {2.0, -1.0, 9}};
    unsigned seed = 1;
    for (Terrain kind : {Terrain::Rough, Terrain::Terraced, Terrain::Hill})
        for (const Shape& sh : shapes) {
            SCOPED_TRACE("terrain " + std::to_string(static_cast<int>(kind)) + " shape " + std::to_string(sh.rows) +
                         " x " + std::to_string(sh.cols));
            const auto dem = terrain(kind, sh.rows, sh.cols, seed++);
            const std::pair<std::uint64_t, std::uint64_t> observers[] = {
                {sh.rows / 2, sh.cols / 2}, {0, sh.cols / 2}, {sh.rows - 1, sh.cols - 1}, {sh.rows / 3, 0}};
            for (auto [r, c] : observers) {
                if (std::isnan(dem.at(r, c))) continue;
                for (const Heights& h : heights)
                    expect_matches_references(dem, {r, c, h.observer, h.target, h.radius});
            }
        }
}

// A radius the grid cannot reach is no limit: the ring of max(rows, cols) and
// a disc past the far corner already cover every cell. Radii near 2^53 and
// beyond once put products of R past the exact range of doubles and marked
// extra cells; a radius just inside the reach is still honoured.
TEST(ViewshedTest, RadiusBeyondTheGridIsNoLimit)
{
    struct Case {
        Terrain kind;
        std::size_t rows, cols;
        std::uint64_t r0, c0;
        double observer_height;
    };
    const Case cases[] = {
        {Terrain::Rough, 200, 200, 100, 100, 1.8}, {Terrain::Terraced, 37, 23, 36, 22, 0.0},
        {Terrain::Terraced, 37, 23, 5, 11, 0.0},   {Terrain::Hill, 30, 45, 0, 20, 3.0},
        {Terrain::Rough, 1, 40, 0, 13, 1.8},       {Terrain::Hill, 40, 1, 31, 0, 1.8},
    };
    const std::uint64_t radii[] = {std::uint64_t{1} << 50,
                                   std::uint64_t{1} << 53,
                                   std::uint64_t{1} << 63,
                                   std::numeric_limits<std::uint64_t>::max(),
                                   1000000000,
                                   100000,
                                   65536};
    unsigned seed = 100;
    for (const Case& k : cases) {
        auto dem = terrain(k.kind, k.rows, k.cols, seed++);
        // The observer stands on data.
        dem = make_grid(k.rows, k.cols, [&](std::size_t r, std::size_t c) {
            return (r == k.r0 && c == k.c0) ? 20.0 : dem.at(r, c);
        });
        SCOPED_TRACE(std::to_string(k.rows) + " x " + std::to_string(k.cols));
        const ViewshedParams unlimited{k.r0, k.c0, k.observer_height, 0.0, 0};
        const Cells los = los_reference(dem, unlimited);
        const Cells xdraw = xdraw_reference(dem, unlimited);
        const std::uint64_t extent = std::max(k.rows, k.cols);
        for (std::uint64_t R : radii) {
            SCOPED_TRACE("radius " + std::to_string(R));
            const Both got = run_both(dem, {k.r0, k.c0, k.observer_height, 0.0, R});
            EXPECT_EQ(got.los, los);
            EXPECT_EQ(got.xdraw, xdraw);
        }
        // The ring of max(rows, cols) is no limit by definition; one cell
        // less is a radius like any other.
        const Both at_extent = run_both(dem, {k.r0, k.c0, k.observer_height, 0.0, extent});
        EXPECT_EQ(at_extent.los, los);
        const ViewshedParams inside{k.r0, k.c0, k.observer_height, 0.0, extent - 1};
        if (extent > 1) {
            EXPECT_EQ(run_both(dem, inside).los, los_reference(dem, inside));
        }
    }
}

// On a 4096 x 4096 grid radius 10^9 costs what no limit does, about a second;
// sweeping every distinct ray of that ring took minutes.
TEST(ViewshedTest, HugeRadiusOnALargeGridCostsNoMoreThanNoLimit)
{
    const auto dem = terrain(Terrain::Rough, 4096, 4096, 5);
    const std::uint64_t r0 = std::isnan(dem.at(2000, 2100)) ? 2001 : 2000;
    ASSERT_FALSE(std::isnan(dem.at(r0, 2100)));
    const Both unlimited = run_both(dem, {r0, 2100, 1.8, 0.0, 0});
    const auto start = std::chrono::steady_clock::now();
    const Both huge = run_both(dem, {r0, 2100, 1.8, 0.0, 1000000000});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(huge.los, unlimited.los);
    EXPECT_EQ(huge.xdraw, unlimited.xdraw);
    EXPECT_LT(seconds, 30.0);
}

// Radii far beyond the grid: a larger radius never loses a cell, and on a flat
// plain every cell is visible.
TEST(ViewshedTest, HugeRadiusIsBoundedAndKeepsEveryRayOfHalfTheRadius)
{
    const auto dem = terrain(Terrain::Terraced, 48, 40, 7);
    const std::uint64_t r0 = 5;
    const std::uint64_t c0 = std::isnan(dem.at(5, 30)) ? 31 : 30;
    ASSERT_FALSE(std::isnan(dem.at(r0, c0)));
    // Each pair: R, then R times a power of two.
    const std::pair<std::uint64_t, std::uint64_t> pairs[] = {{100000, 200000},
                                                             {100000, std::uint64_t{100000} << 30},
                                                             {std::uint64_t{1} << 61, std::uint64_t{1} << 63}};
    for (auto [small, large] : pairs) {
        SCOPED_TRACE("radius " + std::to_string(small) + " then " + std::to_string(large));
        auto before = viewshed(dem, {r0, c0, 0.0, 0.0, small});
        auto after = viewshed(dem, {r0, c0, 0.0, 0.0, large});
        ASSERT_TRUE(Succeeded(before));
        ASSERT_TRUE(Succeeded(after));
        for (std::size_t i = 0; i < dem.size(); ++i)
            EXPECT_LE(before->data()[i], after->data()[i]) << "cell " << i << " lost at the larger radius";
    }
    for (std::uint64_t R : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE("flat, radius " + std::to_string(R));
        const auto plain = flat(33, 47);
        auto got = viewshed(plain, {20, 3, 1.8, 0.0, R});
        ASSERT_TRUE(Succeeded(got));
        EXPECT_EQ(cells_of(*got), Cells(plain.size(), 1));
    }
}

TEST(ViewshedTest, FlatPlainIsVisibleEverywhere)
{
    // The slope -1.8 / d only rises with distance, so no cell hides another.
    const auto plain = flat(25, 40);
    const std::pair<std::uint64_t, std::uint64_t> observers[] = {{12, 20}, {0, 0}, {24, 39}, {3, 37}};
    for (auto [r, c] : observers) {
        SCOPED_TRACE(std::to_string(r) + ", " + std::to_string(c));
        // A disc of radius 48 covers the grid from any cell; so does the
        // default, which for XDraw is the whole grid (a disc of radius
        // max(rows, cols) = 40 would miss the far corner).
        for (std::uint64_t radius : {48, 0}) {
            const Both got = run_both(plain, {r, c, 1.8, 0.0, radius});
            EXPECT_EQ(got.los, Cells(plain.size(), 1));
            EXPECT_EQ(got.xdraw, Cells(plain.size(), 1));
        }
        auto ring = viewshed(plain, {r, c, 1.8, 0.0, 0});
        ASSERT_TRUE(Succeeded(ring));
        EXPECT_EQ(cells_of(*ring), Cells(plain.size(), 1));
    }
}

TEST(ViewshedTest, SingleCellSeesItselfWithTheInputMetadata)
{
    auto dem = make_grid(1, 1, [](std::size_t, std::size_t) { return 5.0; });
    dem.set_transform(GeoTransform{500.0, 900.0, 25.0, -25.0, 0.0, 0.0});
    dem.set_crs(CRS{32633, std::nullopt, std::nullopt});
    for (auto fn : {&viewshed, &viewshed_xdraw}) {
        auto got = fn(dem, {0, 0, 1.8, 0.0, 0});
        ASSERT_TRUE(Succeeded(got));
        EXPECT_EQ(cells_of(*got), Cells{1});
        EXPECT_EQ(got->transform(), dem.transform());
        EXPECT_EQ(got->crs(), dem.crs());
        EXPECT_EQ(got->nodata(), std::optional<std::uint8_t>{0});
    }
}

TEST(ViewshedTest, RadiusTwoBoundsTheSquareAndTheDisc)
{
    const auto plain = flat(11, 11);
    const Both got = run_both(plain, {5, 5, 1.8, 0.0, 2});
    for (std::int64_t r = 0; r < 11; ++r)
        for (std::int64_t c = 0; c < 11; ++c) {
            const std::int64_t dr = r - 5, dc = c - 5;
            const auto i = static_cast<std::size_t>(r * 11 + c);
            EXPECT_EQ(got.los[i], std::max(std::abs(dr), std::abs(dc)) <= 2 ? 1 : 0) << r << ", " << c;
            EXPECT_EQ(got.xdraw[i], dr * dr + dc * dc <= 4 ? 1 : 0) << r << ", " << c;
        }
    EXPECT_EQ(std::count(got.xdraw.begin(), got.xdraw.end(), 1), 13);
}

TEST(ViewshedTest, HighCellEastHidesTheRowBehindIt)
{
    auto dem = make_grid(21, 21, [](std::size_t r, std::size_t c) { return (r == 10 && c == 13) ? 60.0 : 0.0; });
    const Both got = run_both(dem, {10, 10, 1.8, 0.0, 0});
    for (const Cells* out : {&got.los, &got.xdraw}) {
        for (std::size_t c = 11; c <= 13; ++c) EXPECT_EQ((*out)[10 * 21 + c], 1) << "col " << c;
        for (std::size_t c = 14; c < 21; ++c) EXPECT_EQ((*out)[10 * 21 + c], 0) << "col " << c;
        EXPECT_EQ((*out)[10 * 21 + 5], 1);  // west of the observer, open ground
    }
}

// Positions round halves away from zero. From (4, 1) with R = 4, the ray to
// column offset -2 reaches column 1 - 3 x 2 / 4 = -0.5 at step 3: that is
// column -1 and the ray ends, so (1, 0) is left to the ray through the high
// cell (2, 1), which hides it. Rounding the half up to column 0 would see it.
TEST(ViewshedTest, NegativeHalfColumnEndsTheRay)
{
    const auto dem = make_grid(6, 6, [](std::size_t r, std::size_t c) { return (r == 2 && c == 1) ? 10.0 : 0.0; });
    const ViewshedParams p{4, 1, 1.8, 0.0, 4};
    auto got = viewshed(dem, p);
    ASSERT_TRUE(Succeeded(got));
    EXPECT_EQ(got->at(1, 0), 0);
    EXPECT_EQ(cells_of(*got), los_reference(dem, p));
}

// A hole two cells east of the observer on a plain: never visible, and it
// ends every line of sight that reaches it, so the three cells behind it on
// its row, which only rays through the hole reach, stay unseen. XDraw closes
// its horizon there: the cells interpolated from it, (a, b) with b >= 3 and
// a <= b - 2 in offsets from the observer, form a wedge that holds the
// lines' loss. A nodata sentinel is a hole like NaN.
TEST(ViewshedTest, HolesAreNeverVisibleAndNothingIsSeenThroughThem)
{
    for (double hole : {kNaN, -9999.0}) {
        SCOPED_TRACE(hole);
        auto dem = make_grid(11, 11, [&](std::size_t r, std::size_t c) { return (r == 5 && c == 7) ? hole : 0.0; });
        if (!std::isnan(hole)) dem.set_nodata(-9999.0);
        const Both got = run_both(dem, {5, 5, 1.8, 0.0, 0});
        for (std::int64_t r = 0; r < 11; ++r)
            for (std::int64_t c = 0; c < 11; ++c) {
                const auto i = static_cast<std::size_t>(r * 11 + c);
                const bool behind_on_row = r == 5 && c >= 7;
                const bool wedge = (r == 5 && c == 7) || (c >= 8 && std::abs(r - 5) <= c - 7);
                EXPECT_EQ(got.los[i], behind_on_row ? 0 : 1) << r << ", " << c;
                EXPECT_EQ(got.xdraw[i], wedge ? 0 : 1) << r << ", " << c;
            }
    }
}

TEST(ViewshedTest, BadObserversFailWithTheirTexts)
{
    auto dem = make_grid(4, 6, [](std::size_t r, std::size_t c) { return (r == 1 && c == 2) ? kNaN : 1.0; });
    struct Case {
        ViewshedParams p;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {{4, 0, 1.8, 0.0, 0}, ErrorKind::IndexOutOfBounds, "Index out of bounds: (4, 0) in raster of size (4, 6)"},
        {{0, 6, 1.8, 0.0, 0}, ErrorKind::IndexOutOfBounds, "Index out of bounds: (0, 6) in raster of size (4, 6)"},
        {{std::numeric_limits<std::uint64_t>::max(), 0, 1.8, 0.0, 0},
         ErrorKind::IndexOutOfBounds,
         "Index out of bounds: (18446744073709551615, 0) in raster of size (4, 6)"},
        {{1, 2, 1.8, 0.0, 0}, ErrorKind::Algorithm, "Algorithm error: Observer is on NaN cell"},
        {{0, 0, kNaN, 0.0, 0}, ErrorKind::Algorithm, "Algorithm error: Observer is on NaN cell"},
    };
    for (const Case& k : cases)
        for (auto fn : {&viewshed, &viewshed_xdraw}) {
            SCOPED_TRACE(k.text);
            auto got = fn(dem, k.p);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), k.kind);
            EXPECT_EQ(got.error().message(), k.text);
        }
    auto sentinel = make_grid(3, 3, [](std::size_t, std::size_t) { return -9999.0; });
    sentinel.set_nodata(-9999.0);
    auto got = viewshed(sentinel, {1, 1, 1.8, 0.0, 0});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Algorithm error: Observer is on NaN cell");
}

TEST(ViewshedTest, SameResultWithOneThreadAndAll)
{
    const auto dem = terrain(Terrain::Terraced, 150, 130, 11);
    const ViewshedParams params[] = {{70, 60, 1.8, 0.0, 0}, {0, 129, 5.0, 0.0, 0}, {70, 60, 1.8, 0.0, 1u << 20}};
    for (const auto& p : params) {
        if (std::isnan(dem.at(p.observer_row, p.observer_col))) continue;
        SCOPED_TRACE(describe(p));
        testing_support::expect_thread_count_independent([&] { return viewshed(dem, p); });
        testing_support::expect_thread_count_independent([&] { return viewshed_xdraw(dem, p); });
    }
}

}  // namespace
}  // namespace halvorn::terrain
