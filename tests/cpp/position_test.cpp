// Topographic position and roughness. TPI, TRI and DEV form their window
// sums from per-column partial sums rather than cell by cell, so they are
// compared here with a literal window loop on rough DEMs at real elevations
// (with NaN holes, nodata sentinels, flat floors beside cliffs) for radii
// from 0 to larger than the grid. VRM and the convergence index are compared
// with literal readings of their definitions; SAR is checked on planes whose
// ratio is known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "halvorn/algorithms/terrain/position.hpp"
#include "halvorn/core/parallel.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using testing_support::make_grid;
using testing_support::same_bits;
using testing_support::Succeeded;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNodata = -9999.0;
constexpr std::uint64_t kHuge = std::uint64_t{1} << 63;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

enum class Index { Tpi, Tri, Dev };
using Radii = std::vector<std::uint64_t>;

const char* name(Index index)
{
    switch (index) {
    case Index::Tpi: return "tpi";
    case Index::Tri: return "tri";
    case Index::Dev: return "dev";
    }
    return "?";
}

Result<Raster<double>> run(Index index, const Raster<double>& dem, std::uint64_t radius)
{
    switch (index) {
    case Index::Tpi: return terrain::tpi(dem, radius);
    case Index::Tri: return terrain::tri(dem, radius);
    case Index::Dev: return terrain::dev(dem, radius);
    }
    return std::unexpected(Error::other("unknown index"));
}

// ---------------------------------------------------------------------------
// The literal window loop: every cell of the window visited in row-major
// order. DEV's variance is taken in two passes around the mean, in long
// double: the one-pass sum z^2 / n - mean^2 loses about 1e-9 at elevations of
// thousands of metres and would make the reference, not the library, the
// inaccurate side.
double reference_cell(Index index, const Raster<double>& dem, std::size_t r, std::size_t c, std::uint64_t radius)
{
    const auto nodata = dem.nodata();
    const double zc = dem.at(r, c);
    if (is_nodata(zc, nodata)) return kNaN;
    if (r < radius || c < radius || r >= dem.rows() - radius || c >= dem.cols() - radius) return kNaN;
    std::vector<double> z;
    for (std::size_t i = r - radius; i <= r + radius; ++i)
        for (std::size_t j = c - radius; j <= c + radius; ++j)
            if (!(i == r && j == c) && !is_nodata(dem.at(i, j), nodata)) z.push_back(dem.at(i, j));
    const double n = static_cast<double>(z.size());
    switch (index) {
    case Index::Tpi: {
        double sum = 0.0;
        for (const double v : z) sum += v;
        return n > 0 ? zc - sum / n : kNaN;
    }
    case Index::Tri: {
        double sum = 0.0;
        for (const double v : z) sum += (v - zc) * (v - zc);
        return n > 0 ? std::sqrt(sum / n) : kNaN;
    }
    case Index::Dev: {
        if (n <= 1) return kNaN;
        long double sum = 0.0L;
        for (const double v : z) sum += v;
        const long double mean = sum / static_cast<long double>(n);
        long double ss = 0.0L;
        for (const double v : z) ss += (v - mean) * (v - mean);
        const long double var = ss / static_cast<long double>(n);
        return var < 1e-20L ? 0.0 : static_cast<double>((zc - mean) / std::sqrt(var));
    }
    }
    return kNaN;
}

// got must equal the reference cell for cell: NaN where it is NaN, and
// within 1e-9 elsewhere (relative to the value; TPI and DEV, which can be
// near zero as differences of large numbers, absolutely below 1).
void expect_matches_reference(Index index, const Raster<double>& dem, std::uint64_t radius)
{
    auto got = run(index, dem, radius);
    ASSERT_TRUE(Succeeded(got));
    ASSERT_EQ(got->shape(), dem.shape());
    ASSERT_TRUE(got->nodata().has_value());
    EXPECT_TRUE(std::isnan(*got->nodata()));
    std::size_t computed = 0, failures = 0;
    for (std::size_t r = 0; r < dem.rows(); ++r) {
        for (std::size_t c = 0; c < dem.cols(); ++c) {
            const double want = reference_cell(index, dem, r, c, radius);
            const double v = got->at(r, c);
            const double scale = index == Index::Tri ? std::fabs(want) : std::max(1.0, std::fabs(want));
            const bool ok = std::isnan(want) ? std::isnan(v) : std::fabs(v - want) <= 1e-9 * scale;
            computed += !std::isnan(want);
            if (!ok && ++failures <= 5)
                ADD_FAILURE() << "cell (" << r << ", " << c << "): got " << v << ", reference " << want;
        }
    }
    EXPECT_EQ(failures, 0u);
    // A comparison of two all-NaN grids would prove nothing beyond the band.
    if (radius > 0 && radius <= (std::min(dem.rows(), dem.cols()) - 1) / 2) {
        EXPECT_GT(computed, 0u);
    }
}

// Rough terrain between about 1000 and 3000 m: two ridges, metre-scale
// noise, a flat plateau at a non-dyadic height with a one-cell spike, pit
// and step on it, a valley floor with millimetre ripples under a 1000 m
// cliff, NaN holes and nodata sentinels.
Raster<double> rough_dem(std::size_t rows, std::size_t cols, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> noise(-3.0, 3.0);
    std::uniform_real_distribution<double> ripple(-1e-3, 1e-3);
    std::uniform_int_distribution<int> pick(0, 99);
    auto dem = make_grid(rows, cols, [&](std::size_t r, std::size_t c) {
        const double y = static_cast<double>(r), x = static_cast<double>(c);
        const int k = pick(rng);
        if (k < 3) return kNaN;
        if (k < 6) return kNodata;
        if (r >= 4 && r < 16 && c >= 4 && c < 16) {
            if (r == 9 && c == 9) return 2345.678 + 12.5;  // spike
            if (r == 12 && c == 6) return 2345.678 - 0.001;  // pit
            return 2345.678;
        }
        if (c < cols / 4) return 1000.0 + 0.123 * y + ripple(rng);  // valley floor
        if (c < cols / 4 + 2) return 2000.0 + noise(rng);           // cliff
        return 1500.0 + 800.0 * std::sin(0.21 * x) * std::cos(0.17 * y) + 0.3 * x * y / 10.0 + noise(rng);
    });
    dem.set_nodata(kNodata);
    dem.set_transform(GeoTransform{0.0, 0.0, 30.0, -30.0, 0.0, 0.0});
    return dem;
}

TEST(PositionWindowTest, MatchesTheLiteralWindowLoop)
{
    // 41 x 53: R = 20 fits the rows exactly (one computed row), R = 21 and
    // the huge radii fit nowhere.
    const auto dem = rough_dem(41, 53, 7);
    for (const Index index : {Index::Tpi, Index::Tri, Index::Dev}) {
        for (const std::uint64_t radius : Radii{0, 1, 2, 3, 4, 10, 20, 21, 26, kHuge, kMax}) {
            SCOPED_TRACE(testing::Message() << name(index) << " radius " << radius);
            expect_matches_reference(index, dem, radius);
        }
    }
}

TEST(PositionWindowTest, MatchesTheLiteralWindowLoopOnAGridWithoutNodata)
{
    // Without a nodata value the sentinels are elevations: 10 km pits.
    auto dem = rough_dem(37, 29, 11);
    dem.set_nodata(std::nullopt);
    for (const Index index : {Index::Tpi, Index::Tri, Index::Dev}) {
        for (const std::uint64_t radius : Radii{1, 3, 5}) {
            SCOPED_TRACE(testing::Message() << name(index) << " radius " << radius);
            expect_matches_reference(index, dem, radius);
        }
    }
}

TEST(PositionWindowTest, NodataNeighboursCountOutExactlyLikeNaN)
{
    const auto with_sentinels = rough_dem(30, 30, 3);
    auto with_nan = with_sentinels;
    Buffer<double> cells(with_sentinels.data().begin(), with_sentinels.data().end());
    for (double& v : cells)
        if (v == kNodata) v = kNaN;
    ASSERT_TRUE(with_nan.set_data(std::move(cells)));
    for (const Index index : {Index::Tpi, Index::Tri, Index::Dev}) {
        for (const std::uint64_t radius : Radii{1, 4}) {
            SCOPED_TRACE(testing::Message() << name(index) << " radius " << radius);
            auto a = run(index, with_sentinels, radius);
            auto b = run(index, with_nan, radius);
            ASSERT_TRUE(Succeeded(a));
            ASSERT_TRUE(Succeeded(b));
            for (std::size_t i = 0; i < a->size(); ++i)
                ASSERT_TRUE(same_bits(a->data()[i], b->data()[i])) << "cell " << i;
        }
    }
}

TEST(PositionWindowTest, SmallWindowsWithKnownValues)
{
    struct Case {
        const char* label;
        Index index;
        std::vector<double> cells;  // 3 x 3, row-major
        double centre;              // expected value at (1, 1)
    };
    const double nan = kNaN;
    const std::vector<Case> cases{
        {"tpi: centre 10 over neighbours 4", Index::Tpi, {4, 4, 4, 4, 10, 4, 4, 4, 4}, 6.0},
        {"tri: centre 0 among ones", Index::Tri, {1, 1, 1, 1, 0, 1, 1, 1, 1}, 1.0},
        {"tri: a NaN neighbour is left out", Index::Tri, {1, nan, 1, 1, 0, 1, 1, 1, 1}, 1.0},
        {"tri is the root mean square", Index::Tri, {0, 0, 0, 0, 0, 0, 0, 0, 4}, std::sqrt(2.0)},
        {"tpi: no valid neighbour", Index::Tpi, {nan, nan, nan, nan, 5, nan, nan, nan, nan}, nan},
        {"tpi: nodata centre", Index::Tpi, {1, 2, 3, 4, kNodata, 6, 7, 8, 9}, nan},
        {"dev: one valid neighbour", Index::Dev, {nan, nan, nan, nan, 5, 7, nan, nan, nan}, nan},
        {"dev: two valid neighbours", Index::Dev, {nan, nan, nan, 3, 5, 7, nan, nan, nan}, 0.0},
        {"dev: z-score against the neighbours", Index::Dev, {1, 3, 1, 3, 4, 3, 1, 3, 1}, 2.0},
        // Equal neighbours have no spread: 0 for any centre, also at a height
        // whose squares do not cancel exactly in a one-pass variance.
        {"dev: equal neighbours, small integers", Index::Dev, {4, 4, 4, 4, 10, 4, 4, 4, 4}, 0.0},
        {"dev: equal neighbours at 2345.678", Index::Dev,
         {2345.678, 2345.678, 2345.678, 2345.678, 2345.6, 2345.678, 2345.678, 2345.678, 2345.678}, 0.0},
        // (Here even a two-pass variance keeps about 4e-12 of rounding.)
        {"dev: equal neighbours ten thousand km below", Index::Dev,
         {1000.3, 1000.3, 1000.3, 1000.3, 1e10, 1000.3, 1000.3, 1000.3, 1000.3}, 0.0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        Buffer<double> cells(tc.cells.begin(), tc.cells.end());
        auto dem = Raster<double>::from_vec(std::move(cells), 3, 3);
        ASSERT_TRUE(Succeeded(dem));
        dem->set_nodata(kNodata);
        auto out = run(tc.index, *dem, 1);
        ASSERT_TRUE(Succeeded(out));
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 3; ++c)
                if (r != 1 || c != 1) {
                    EXPECT_TRUE(std::isnan(out->at(r, c))) << "edge cell " << r << ", " << c;
                }
        if (std::isnan(tc.centre))
            EXPECT_TRUE(std::isnan(out->at(1, 1))) << out->at(1, 1);
        else
            EXPECT_NEAR(out->at(1, 1), tc.centre, 1e-12);
    }
}

TEST(PositionWindowTest, FlatGroundIsExactlyZeroAmongSteepRows)
{
    // A flat block at a non-dyadic height inside the same rows as a steep
    // slope: every window that lies wholly on the block is exactly flat, for
    // the small-window path and the column-sum path alike, with and without
    // the centre being higher than its equal neighbours.
    constexpr double kFloor = 2345.678;
    auto dem = make_grid(45, 90, [](std::size_t r, std::size_t c) {
        if (c >= 40) return 1000.0 + 37.3 * static_cast<double>(c) + 0.7 * static_cast<double>(r);
        return kFloor;
    });
    for (const std::uint64_t radius : Radii{1, 2, 3, 10}) {
        SCOPED_TRACE(testing::Message() << "radius " << radius);
        auto t = terrain::tpi(dem, radius);
        auto s = terrain::tri(dem, radius);
        auto d = terrain::dev(dem, radius);
        ASSERT_TRUE(Succeeded(t) && Succeeded(s) && Succeeded(d));
        const std::size_t R = radius;
        for (std::size_t r = R; r + R < dem.rows(); ++r) {
            for (std::size_t c = R; c + R < 40; ++c) {
                ASSERT_EQ(t->at(r, c), 0.0) << r << ", " << c;
                ASSERT_EQ(s->at(r, c), 0.0) << r << ", " << c;
                ASSERT_EQ(d->at(r, c), 0.0) << r << ", " << c;
            }
        }
    }
    // A cell raised above an exactly flat neighbourhood: DEV is 0 by rule.
    auto raised = make_grid(45, 90, [](std::size_t r, std::size_t c) {
        if (r == 20 && c == 20) return kFloor + 0.0125;
        if (c >= 40) return 1000.0 + 37.3 * static_cast<double>(c);
        return kFloor;
    });
    for (const std::uint64_t radius : Radii{1, 3, 10}) {
        auto d = terrain::dev(raised, radius);
        ASSERT_TRUE(Succeeded(d));
        EXPECT_EQ(d->at(20, 20), 0.0) << "radius " << radius;
    }
}

TEST(PositionWindowTest, EdgeBandIsRadiusWideAndRadiusZeroComputesNothing)
{
    const auto dem = make_grid(12, 15, [](std::size_t r, std::size_t c) {
        return 1000.0 + static_cast<double>((r * 7 + c * 13) % 11);
    });
    for (const Index index : {Index::Tpi, Index::Tri, Index::Dev}) {
        for (const std::uint64_t radius : Radii{0, 1, 3, 5}) {
            SCOPED_TRACE(testing::Message() << name(index) << " radius " << radius);
            auto out = run(index, dem, radius);
            ASSERT_TRUE(Succeeded(out));
            for (std::size_t r = 0; r < dem.rows(); ++r) {
                for (std::size_t c = 0; c < dem.cols(); ++c) {
                    const bool band =
                        r < radius || c < radius || r + radius >= dem.rows() || c + radius >= dem.cols();
                    EXPECT_EQ(std::isnan(out->at(r, c)), band || radius == 0) << r << ", " << c;
                }
            }
        }
    }
}

TEST(PositionWindowTest, InfiniteElevationsGiveTheDirectLoopsValues)
{
    // The column sums cannot carry infinities; such windows must still get
    // what the window loop gives (an infinite mean, or NaN).
    auto dem = make_grid(9, 9, [](std::size_t r, std::size_t c) { return 1000.0 + static_cast<double>(r + 2 * c); });
    Buffer<double> cells(dem.data().begin(), dem.data().end());
    cells[4 * 9 + 5] = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(dem.set_data(std::move(cells)));
    for (const std::uint64_t radius : Radii{1, 3}) {
        SCOPED_TRACE(testing::Message() << "radius " << radius);
        auto t = terrain::tpi(dem, radius);
        auto s = terrain::tri(dem, radius);
        ASSERT_TRUE(Succeeded(t) && Succeeded(s));
        EXPECT_EQ(t->at(4, 4), -std::numeric_limits<double>::infinity());
        EXPECT_EQ(s->at(4, 4), std::numeric_limits<double>::infinity());
        // The infinite cell itself: inf - finite mean.
        EXPECT_EQ(t->at(4, 5), std::numeric_limits<double>::infinity());
    }
}

// ---------------------------------------------------------------------------
// VRM: the normals, then the window sums, written out literally.
double reference_vrm(const Raster<double>& dem, std::size_t r, std::size_t c, std::uint64_t radius)
{
    const std::size_t rows = dem.rows(), cols = dem.cols();
    if (radius > (std::min(rows, cols) - 3) / 2) return kNaN;
    if (r < radius + 1 || r + radius + 2 > rows || c < radius + 1 || c + radius + 2 > cols) return kNaN;
    auto normal = [&](std::size_t i, std::size_t j, double out[3]) {
        auto z = [&](int di, int dj) { return dem.at(i + di, j + dj); };
        for (int di = -1; di <= 1; ++di)
            for (int dj = -1; dj <= 1; ++dj)
                if ((di != 0 || dj != 0) && std::isnan(z(di, dj))) return false;
        const double dx = (z(-1, 1) + 2 * z(0, 1) + z(1, 1)) - (z(-1, -1) + 2 * z(0, -1) + z(1, -1));
        const double dy = (z(1, -1) + 2 * z(1, 0) + z(1, 1)) - (z(-1, -1) + 2 * z(-1, 0) + z(-1, 1));
        const double s = dem.cell_size();
        const double slope = std::atan(std::sqrt((dx / (8 * s)) * (dx / (8 * s)) + (dy / (8 * s)) * (dy / (8 * s))));
        double a = 0.0;
        if (!(std::fabs(dx) < 1e-15 && std::fabs(dy) < 1e-15)) {
            a = std::atan2(-dy, -dx);
            if (a < 0) a += 2 * std::numbers::pi;
        }
        out[0] = std::sin(slope) * std::sin(a);
        out[1] = std::sin(slope) * std::cos(a);
        out[2] = std::cos(slope);
        return true;
    };
    double n = 0, x = 0, y = 0, z = 0;
    for (std::size_t i = r - radius; i <= r + radius; ++i) {
        for (std::size_t j = c - radius; j <= c + radius; ++j) {
            double v[3];
            if (!normal(i, j, v)) continue;
            n += 1;
            x += v[0];
            y += v[1];
            z += v[2];
        }
    }
    return n > 0 ? 1.0 - std::sqrt(x * x + y * y + z * z) / n : kNaN;
}

TEST(VrmTest, MatchesTheLiteralDefinition)
{
    // VRM tests neither the centre nor the nodata value: NaN cells surrounded
    // by data still have a normal, and sentinels are elevations.
    const auto dem = rough_dem(33, 38, 5);
    for (const std::uint64_t radius : Radii{0, 1, 2, 6, 14, 15, kHuge, kMax}) {
        SCOPED_TRACE(testing::Message() << "radius " << radius);
        auto got = terrain::vrm(dem, radius);
        ASSERT_TRUE(Succeeded(got));
        std::size_t computed = 0;
        for (std::size_t r = 0; r < dem.rows(); ++r) {
            for (std::size_t c = 0; c < dem.cols(); ++c) {
                const double want = reference_vrm(dem, r, c, radius);
                if (std::isnan(want)) {
                    ASSERT_TRUE(std::isnan(got->at(r, c))) << r << ", " << c << ": " << got->at(r, c);
                } else {
                    ++computed;
                    ASSERT_NEAR(got->at(r, c), want, 1e-12) << r << ", " << c;
                }
            }
        }
        if (radius <= 14) {
            EXPECT_GT(computed, 0u);
        }
    }
}

TEST(VrmTest, PlanesAreZeroInsideABandOfRadiusPlusOne)
{
    const auto plane = make_grid(11, 13, [](std::size_t r, std::size_t c) {
        return 1200.0 + 3.7 * static_cast<double>(c) - 1.9 * static_cast<double>(r);
    });
    for (const std::uint64_t radius : Radii{0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "radius " << radius);
        auto out = terrain::vrm(plane, radius);
        ASSERT_TRUE(Succeeded(out));
        for (std::size_t r = 0; r < plane.rows(); ++r) {
            for (std::size_t c = 0; c < plane.cols(); ++c) {
                const bool band = r < radius + 1 || c < radius + 1 || r + radius + 2 > plane.rows() ||
                                  c + radius + 2 > plane.cols();
                if (band)
                    EXPECT_TRUE(std::isnan(out->at(r, c))) << r << ", " << c;
                else
                    EXPECT_NEAR(out->at(r, c), 0.0, 1e-14) << r << ", " << c;
            }
        }
    }
}

TEST(VrmTest, RejectsGridsSmallerThanThreeByThree)
{
    for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{2, 5}, {5, 2}, {0, 0}, {2, 2}}) {
        const auto dem = make_grid(rows, cols, [](std::size_t, std::size_t) { return 1.0; });
        auto out = terrain::vrm(dem, 1);
        ASSERT_FALSE(out.has_value()) << rows << " x " << cols;
        EXPECT_EQ(out.error().kind(), ErrorKind::Algorithm);
        EXPECT_EQ(out.error().message(), "Algorithm error: DEM must be at least 3\u00d73 for VRM");
    }
    auto three = terrain::vrm(make_grid(3, 3, [](std::size_t, std::size_t) { return 1.0; }), 0);
    ASSERT_TRUE(Succeeded(three));
}

// ---------------------------------------------------------------------------
// Convergence index, written out literally: each window cell's aspect from its
// own 3 x 3 window, its bearing towards the centre, the folded difference.
double reference_convergence(const Raster<double>& dem, std::size_t r, std::size_t c, std::uint64_t radius)
{
    const std::int64_t rows = static_cast<std::int64_t>(dem.rows());
    const std::int64_t cols = static_cast<std::int64_t>(dem.cols());
    if (std::isnan(dem.at(r, c))) return kNaN;
    // Offsets beyond the grid select nothing.
    const std::int64_t span = std::min(static_cast<std::int64_t>(std::min<std::uint64_t>(radius, 1u << 20)),
                                       std::max(rows, cols));
    double sum = 0;
    int used = 0;
    for (std::int64_t dr = -span; dr <= span; ++dr) {
        for (std::int64_t dc = -span; dc <= span; ++dc) {
            if (dr == 0 && dc == 0) continue;
            const std::int64_t i = static_cast<std::int64_t>(r) + dr, j = static_cast<std::int64_t>(c) + dc;
            if (i < 1 || i > rows - 2 || j < 1 || j > cols - 2) continue;
            auto z = [&](int di, int dj) { return dem.at(i + di, j + dj); };
            bool hole = false;
            for (int di = -1; di <= 1; ++di)
                for (int dj = -1; dj <= 1; ++dj) hole |= (di != 0 || dj != 0) && std::isnan(z(di, dj));
            if (hole) continue;
            const double dx = ((z(-1, 1) + 2 * z(0, 1) + z(1, 1)) - (z(-1, -1) + 2 * z(0, -1) + z(1, -1))) * 0.125;
            const double dy = ((z(1, -1) + 2 * z(1, 0) + z(1, 1)) - (z(-1, -1) + 2 * z(-1, 0) + z(-1, 1))) * 0.125;
            if (std::fabs(dx) < 2.220446049250313e-16 && std::fabs(dy) < 2.220446049250313e-16) continue;
            double a = std::atan2(-dx, dy) * 180.0 / std::numbers::pi;
            if (a < 0) a += 360;
            double b = std::atan2(-static_cast<double>(dc), static_cast<double>(dr)) * 180.0 / std::numbers::pi;
            if (b < 0) b += 360;
            double d = std::fabs(a - b);
            if (d > 180) d = 360 - d;
            sum += d;
            ++used;
        }
    }
    return used > 0 ? (sum / used / 90.0 - 1.0) * 100.0 : kNaN;
}

TEST(ConvergenceIndexTest, MatchesTheLiteralDefinitionEdgesIncluded)
{
    // Only NaN is missing data here; the sentinels are elevations.
    const auto dem = rough_dem(23, 27, 9);
    for (const std::uint64_t radius : Radii{1, 2, 5, 30, kHuge, kMax}) {
        SCOPED_TRACE(testing::Message() << "radius " << radius);
        auto got = terrain::convergence_index(dem, radius);
        ASSERT_TRUE(Succeeded(got));
        std::size_t computed = 0;
        for (std::size_t r = 0; r < dem.rows(); ++r) {
            for (std::size_t c = 0; c < dem.cols(); ++c) {
                const double want = reference_convergence(dem, r, c, radius);
                if (std::isnan(want)) {
                    ASSERT_TRUE(std::isnan(got->at(r, c))) << r << ", " << c << ": " << got->at(r, c);
                } else {
                    ++computed;
                    ASSERT_NEAR(got->at(r, c), want, 1e-9) << r << ", " << c;
                }
            }
        }
        // Edge cells are computed too.
        EXPECT_FALSE(std::isnan(got->at(0, 5)));
        EXPECT_GT(computed, dem.size() / 2);
    }
}

TEST(ConvergenceIndexTest, PeakIsPlusHundredAndFunnelMinusHundred)
{
    auto distance = [](std::size_t r, std::size_t c) { return std::hypot(double(r) - 4.0, double(c) - 4.0); };
    const auto peak = make_grid(9, 9, [&](std::size_t r, std::size_t c) { return 500.0 - 10.0 * distance(r, c); });
    const auto funnel = make_grid(9, 9, [&](std::size_t r, std::size_t c) { return 500.0 + 10.0 * distance(r, c); });
    auto up = terrain::convergence_index(peak, 1);
    auto down = terrain::convergence_index(funnel, 1);
    ASSERT_TRUE(Succeeded(up) && Succeeded(down));
    EXPECT_NEAR(up->at(4, 4), 100.0, 1e-9);
    EXPECT_NEAR(down->at(4, 4), -100.0, 1e-9);
}

TEST(ConvergenceIndexTest, RadiusZeroIsAnError)
{
    auto out = terrain::convergence_index(make_grid(5, 5, [](std::size_t, std::size_t) { return 1.0; }), 0);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), ErrorKind::Algorithm);
    EXPECT_EQ(out.error().message(), "Algorithm error: Radius must be > 0");
}

// ---------------------------------------------------------------------------
TEST(SurfaceAreaRatioTest, PlanesGiveTheSecantOfTheirSlope)
{
    struct Case {
        const char* label;
        double pixel_width, pixel_height;
        double dz_per_col, dz_per_row;
        double expected;
    };
    const std::vector<Case> cases{
        {"horizontal", 30.0, -30.0, 0.0, 0.0, 1.0},
        {"45 degrees east", 1.0, -1.0, 1.0, 0.0, std::sqrt(2.0)},
        {"45 degrees south, negative width", -1.0, -1.0, 0.0, 1.0, std::sqrt(2.0)},
        // Non-square cells: the rise over a 2-unit-wide cell is half as
        // steep as over a 2-unit-high one with the same step.
        {"wide cells, rising east", 2.0, -1.0, 1.0, 0.0, std::sqrt(1.25)},
        {"tall cells, rising south", 1.0, -2.0, 0.0, 1.0, std::sqrt(1.25)},
        {"wide cells, rising south", 2.0, -1.0, 0.0, 1.0, std::sqrt(2.0)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        auto dem = make_grid(5, 6, [&](std::size_t r, std::size_t c) {
            return 812.5 + tc.dz_per_col * static_cast<double>(c) + tc.dz_per_row * static_cast<double>(r);
        });
        dem.set_transform(GeoTransform{0.0, 0.0, tc.pixel_width, tc.pixel_height, 0.0, 0.0});
        auto out = terrain::surface_area_ratio(dem, 1);
        ASSERT_TRUE(Succeeded(out));
        for (std::size_t r = 0; r < dem.rows(); ++r) {
            for (std::size_t c = 0; c < dem.cols(); ++c) {
                if (r == 0 || c == 0 || r + 1 == dem.rows() || c + 1 == dem.cols())
                    EXPECT_TRUE(std::isnan(out->at(r, c))) << r << ", " << c;
                else
                    EXPECT_NEAR(out->at(r, c), tc.expected, 1e-12) << r << ", " << c;
            }
        }
    }
}

TEST(SurfaceAreaRatioTest, MissingNeighbourOrCentreLeavesNaN)
{
    auto dem = make_grid(5, 5, [](std::size_t r, std::size_t c) { return 100.0 + double(r * c % 3); });
    Buffer<double> cells(dem.data().begin(), dem.data().end());
    cells[1 * 5 + 1] = kNaN;     // neighbour of (2, 2), centre of (1, 1)
    cells[3 * 5 + 3] = kNodata;  // neighbour of (2, 2), centre of (3, 3)
    ASSERT_TRUE(dem.set_data(std::move(cells)));
    dem.set_nodata(kNodata);
    auto out = terrain::surface_area_ratio(dem, 1);
    ASSERT_TRUE(Succeeded(out));
    for (const auto& [r, c] : {std::pair<std::size_t, std::size_t>{1, 1}, {2, 2}, {3, 3}, {1, 2}, {2, 3}})
        EXPECT_TRUE(std::isnan(out->at(r, c))) << r << ", " << c;
    // Far from both: computed.
    EXPECT_FALSE(std::isnan(out->at(1, 3)));
    EXPECT_FALSE(std::isnan(out->at(3, 1)));
}

TEST(SurfaceAreaRatioTest, OnlyRadiusOneIsSupported)
{
    const auto dem = make_grid(5, 5, [](std::size_t, std::size_t) { return 1.0; });
    struct Case {
        std::uint64_t radius;
        const char* message;
    };
    for (const Case& tc : {Case{0, "SAR radius must be >= 1"},
                           Case{2, "Currently only radius=1 (3x3 window) is supported for SAR"},
                           Case{kMax, "Currently only radius=1 (3x3 window) is supported for SAR"}}) {
        auto out = terrain::surface_area_ratio(dem, tc.radius);
        ASSERT_FALSE(out.has_value()) << tc.radius;
        EXPECT_EQ(out.error().kind(), ErrorKind::Other);
        EXPECT_EQ(out.error().message(), tc.message);
    }
}

// ---------------------------------------------------------------------------
TEST(PositionThreadsTest, ResultsAreBitwiseIndependentOfThreadCount)
{
    // 64 columns give a grain of 256 rows, so 700 rows are shared out.
    const auto dem = rough_dem(700, 64, 13);
    using Run = std::function<Result<Raster<double>>()>;
    const std::vector<std::pair<const char*, Run>> cases{
        {"tpi", [&] { return terrain::tpi(dem, 3); }},
        {"tri", [&] { return terrain::tri(dem, 1); }},
        {"dev", [&] { return terrain::dev(dem, 10); }},
        {"vrm", [&] { return terrain::vrm(dem, 2); }},
        {"convergence", [&] { return terrain::convergence_index(dem, 2); }},
        {"sar", [&] { return terrain::surface_area_ratio(dem, 1); }},
    };
    for (const auto& [label, fn] : cases) {
        SCOPED_TRACE(label);
        testing_support::expect_thread_count_independent(fn);
    }
}

}  // namespace
}  // namespace halvorn
