// Shaded relief: the pruned horizon scan and the shadow masks bit for bit
// against their literal ray loops, the two paths of ray_shade, the layer
// builder and the full picture (flat and degenerate inputs, borders, NaN
// cells, thread independence).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/algorithms/terrain/surface.hpp"
#include "halvorn/colormap/render.hpp"
#include "halvorn/core/parallel.hpp"
#include "halvorn/relief/compose.hpp"
#include "halvorn/relief/ray_shade.hpp"
#include "halvorn/relief/shadow_ray.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using colormap::RgbaImage;
using colormap::Scheme;
using relief::ReliefError;
using relief::ReliefErrorKind;
using testing_support::make_grid;
using testing_support::same_bits;
using testing_support::Succeeded;

// Quiet NaN marks cells without data; every scan below must return NaN for such a start cell.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Degrees-to-radians factor (pi / 180); the tests give azimuths and altitudes in degrees and
// convert them before each call.
constexpr double kRadians = 0.017453292519943295;

// --- The literal rays, read straight from their definition ---

// Calls visit(k, z) for every step k = 1 … max_distance of the ray of
// (r, c) that lands inside the grid, NaN samples included; returns early
// when visit returns false.
template <class Visit>
void literal_ray(const Raster<double>& dem, std::size_t r, std::size_t c, std::uint64_t max_distance, double az,
                 Visit&& visit)
{
    // Leftovers of a cardinal direction (cos 90° = 6.1e-17) count as 0.
    auto snap = [](double v) { return std::fabs(v) < 1e-12 ? 0.0 : v; };
    // Azimuth 0 steps one row up (row − 1) and 90° steps one column right. At 90° the cosine
    // leftover 6.1e-17 snaps to 0, so the ray stays on its start row.
    const double drow = snap(-std::cos(az));
    const double dcol = snap(std::sin(az));
    const auto rows = static_cast<double>(dem.rows());
    const auto cols = static_cast<double>(dem.cols());
    // The position grows by repeated addition rather than by k · drow. trunc picks the cell, and
    // it acts as floor because the checks keep row and col at 0 or more.
    double row = static_cast<double>(r);
    double col = static_cast<double>(c);
    // With max_distance 0 the loop never runs, so every valid cell keeps h = 0 and lit = 1.
    for (std::uint64_t k = 1; k <= max_distance; ++k) {
        row += drow;
        // A comparison with NaN is false, so a NaN step from a non-finite azimuth is caught only
        // by isnan. It ends the ray at its first step.
        if (row < 0.0 || std::isnan(row)) return;  // a non-finite azimuth has no steps
        col += dcol;
        // Leaving the grid ends the ray for good. Each step component keeps its sign, so a ray
        // that has crossed a border never comes back.
        if (col < 0.0 || row >= rows || col >= cols || std::isnan(col)) return;
        // NaN samples are passed on to visit; each caller decides to skip them.
        if (!visit(k, dem.at(static_cast<std::uint64_t>(std::trunc(row)), static_cast<std::uint64_t>(std::trunc(col)))))
            return;
    }
}

// The reference horizon keeps, per cell, the largest tangent (z − z0) / (k · cell) of any rising
// sample along the ray. It is 0 when nothing rises and NaN on a NaN start cell. The product with
// the reciprocal fixes the exact bits compared. Example: cell 30, step k = 2, rise 12 gives 12 ·
// (1/60) = 0.2.
Raster<double> literal_horizon(const Raster<double>& dem, std::uint64_t max_distance, double az)
{
    // With cell 0 the reciprocal is infinite, so any rise gives an infinite tangent. std::max(h,
    // x) keeps h unless h < x, so a NaN tangent from a NaN cell size leaves h unchanged.
    const double cell = dem.cell_size();
    return make_grid(dem.rows(), dem.cols(), [&](std::size_t r, std::size_t c) {
        const double z0 = dem.at(r, c);
        if (std::isnan(z0)) return kNaN;
        double h = 0.0;
        literal_ray(dem, r, c, max_distance, az, [&](std::uint64_t k, double z) {
            // Only a strictly positive rise counts. A NaN sample is skipped, and the ray goes on
            // past it.
            if (!std::isnan(z) && z - z0 > 0.0) h = std::max(h, (z - z0) * (1.0 / (static_cast<double>(k) * cell)));
            // The ray never stops early: a farther peak may still have a steeper tangent than any
            // nearer one.
            return true;
        });
        return h;
    });
}

// The reference mask climbs a sun ray from z0 by tan(alt) · cell per step. The cell is lit (1)
// until some sample lies strictly above the ray, then it is shaded (0). A negative altitude makes
// the ray descend. Example: alt 30°, cell 30 gives a rise of about 17.3 per step.
Raster<double> literal_mask(const Raster<double>& dem, std::uint64_t max_distance, double az, double alt)
{
    // At 90° the tangent is about 1.6e16, so the ray clears every finite sample at its first step.
    const double rise = std::tan(alt) * dem.cell_size();
    return make_grid(dem.rows(), dem.cols(), [&](std::size_t r, std::size_t c) {
        const double z0 = dem.at(r, c);
        if (std::isnan(z0)) return kNaN;
        double height = z0;
        double lit = 1.0;
        literal_ray(dem, r, c, max_distance, az, [&](std::uint64_t, double z) {
            // The ray height accumulates by addition, one rise per step, before it is compared
            // with that step's sample.
            height += rise;
            // A sample equal to the ray height leaves the cell lit, and a NaN sample never shades.
            if (!std::isnan(z) && z > height) lit = 0.0;
            // Returning false ends the walk at the first shading sample, since the result cannot
            // change after it.
            return lit == 1.0;
        });
        return lit;
    });
}

// Rough terrain with the features that stress the pruning: NaN holes, flat
// patches, plateaus with cliffs, isolated spikes and long valleys.
Raster<double> rough_terrain(std::size_t rows, std::size_t cols, std::uint64_t seed, double cell)
{
    // A fixed seed per grid makes every run draw the same terrain.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto dem = make_grid(rows, cols, [&](std::size_t r, std::size_t c) {
        const double x = static_cast<double>(c);
        const double y = static_cast<double>(r);
        // Smooth waves of two wavelengths plus up to 8 units of noise.
        double z = 40.0 * std::sin(x * 0.11) * std::cos(y * 0.07) + 15.0 * std::sin((x + y) * 0.31) + 8.0 * u(rng);
        // Cells with |x − 0.6 y − 20| < 6 drop by 60, which cuts a straight diagonal valley across
        // the grid.
        z += std::fabs(x - 0.6 * y - 20.0) < 6.0 ? -60.0 : 0.0;  // a valley
        // 9 × 12 blocks at height 55 every 37 rows and 41 columns. Their edges form cliffs against
        // the waves.
        if (r % 37 < 9 && c % 41 < 12) z = 55.0;                 // plateaus
        // Flats at height 3 are assigned after the plateaus, so they win where both patterns hold.
        if (r % 23 < 5 && c % 19 < 5) z = 3.0;                   // flats
        // A second draw per cell: 2% become NaN holes, and a further 0.5% become spikes 150 above
        // the terrain.
        const double pick = u(rng);
        if (pick < 0.02) return kNaN;
        if (pick < 0.025) return z + 150.0;  // spikes
        return z;
    });
    // Square cells of side cell with a negative row step.
    dem.set_transform(GeoTransform{0.0, 0.0, cell, -cell, 0.0, 0.0});
    return dem;
}

// Compares whole grids cell by cell. The message turns the flat index back into a row and column,
// e.g. i = 205 with 90 columns is cell (2, 25).
void expect_same_bits(const Raster<double>& got, const Raster<double>& want)
{
    // An ASSERT inside a void helper returns from the helper alone. The index loop therefore never
    // reads past a grid of another shape.
    ASSERT_EQ(got.rows(), want.rows());
    ASSERT_EQ(got.cols(), want.cols());
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_TRUE(same_bits(got.data()[i], want.data()[i]))
            << "cell (" << i / want.cols() << ", " << i % want.cols() << "): got " << got.data()[i] << ", want "
            << want.data()[i];
}

// A grid shape and the seed of its terrain.
struct GridCase {
    std::size_t rows, cols;
    std::uint64_t seed;
};

// Shapes below and above the 8- and 64-cell blocks of the pruning, narrow
// strips and a single cell. The strips much wider than high are scanned
// transposed; the long ones make row walks far longer than their first
// stretch.
const std::vector<GridCase> kGrids{{1, 1, 1},     {1, 90, 2},    {90, 1, 3},     {37, 53, 4},   {150, 90, 5},
                                   {131, 200, 6}, {9, 400, 7}, {400, 9, 8}, {1, 500, 9}, {500, 1, 10}};

// Every cardinal sun, diagonals, and suns a hair off a cardinal direction,
// whose small step component is far above the noise that counts as 0.
const std::vector<double> kAzimuths{0.0,   45.0,   90.0,  135.5, 180.0,   225.0,  270.0,    315.0,
                                    359.9, 12.3,   -30.0, 765.0, 89.9999, 0.0001, 180.0001, 269.9999};

// ---------------------------------------------------------------------------
TEST(ShadedReliefHorizonTest, FastScanMatchesTheLiteralScanBitForBit)
{
    for (const auto& g : kGrids) {
        const auto dem = rough_terrain(g.rows, g.cols, g.seed, 30.0);
        // The longer side bounds the longest possible ray.
        const std::uint64_t side = std::max(g.rows, g.cols);
        // The distances run from no step at all and single steps, through half and full crossings,
        // to 3 · side + 5, where every ray ends at a border instead of at its limit.
        for (const std::uint64_t max_distance : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, side / 2, side,
                                                 3 * side + 5})
            for (const double az : kAzimuths) {
                SCOPED_TRACE(std::to_string(g.rows) + "x" + std::to_string(g.cols) + " max_distance " +
                             std::to_string(max_distance) + " azimuth " + std::to_string(az));
                auto fast = relief::horizon_tan_map(dem, max_distance, az * kRadians);
                ASSERT_TRUE(Succeeded(fast));
                // The fast scan takes radians; both scans get the same converted value, so any
                // rounding of the conversion is shared.
                expect_same_bits(*fast, literal_horizon(dem, max_distance, az * kRadians));
            }
    }
}

TEST(ShadedReliefHorizonTest, DegenerateCellSizesAndElevationsMatchTheLiteralScan)
{
    // Infinite elevations and odd cell sizes give infinite, zero and NaN
    // products; the pruning bounds must stay exact for all of them.
    auto base = rough_terrain(70, 80, 9, 1.0);
    // Infinite elevations at rows 5, 40 and 60, given by flat index r · 80 + c. They produce
    // infinite rises and inf − inf = NaN differences.
    Buffer<double> cells(base.data().begin(), base.data().end());
    cells[5 * 80 + 5] = kInf;
    cells[40 * 80 + 60] = -kInf;
    cells[60 * 80 + 10] = kInf;
    // 0 makes the reciprocal infinite and inf makes it 0. NaN poisons every tangent, and 1e-300
    // and 1e300 push the products to overflow and underflow.
    for (const double cell : {1.0, 0.0, kInf, kNaN, 1e-300, 1e300}) {
        // The grid is rebuilt for every cell size, so each case sets its transform on fresh data.
        auto dem = Raster<double>::from_vec(cells, 70, 80).value();
        dem.set_transform(GeoTransform{0.0, 0.0, cell, -cell, 0.0, 0.0});
        for (const double az : {0.0, 135.5, 315.0}) {
            SCOPED_TRACE("cell size " + std::to_string(cell) + " azimuth " + std::to_string(az));
            // 200 steps exceed both sides (70 × 80), so rays run to the borders.
            auto fast = relief::horizon_tan_map(dem, 200, az * kRadians);
            ASSERT_TRUE(Succeeded(fast));
            expect_same_bits(*fast, literal_horizon(dem, 200, az * kRadians));
        }
    }
    // A non-finite azimuth has no steps: every cell with data sees h = 0.
    const auto dem = rough_terrain(20, 30, 10, 1.0);
    // cos(inf) and cos(NaN) are NaN, so the reference takes no step. The fast scan must still give
    // 0 on every cell with data.
    for (const double az : {kNaN, kInf}) {
        // The value is passed as radians directly, since converting a non-finite value changes
        // nothing.
        auto fast = relief::horizon_tan_map(dem, 50, az);
        ASSERT_TRUE(Succeeded(fast));
        for (std::size_t i = 0; i < dem.size(); ++i)
            EXPECT_TRUE(same_bits(fast->data()[i], std::isnan(dem.data()[i]) ? kNaN : 0.0));
    }
}

// The lit fraction of a cell is the share of tangents t with h ≤ t, where h is the cell's literal
// horizon.
TEST(ShadedReliefHorizonTest, LitFractionMatchesCountingOverTheLiteralHorizon)
{
    // The sets hold suns around 45°, low suns, special values, a lone negative tangent, and 1e16,
    // which only an infinite horizon exceeds.
    const std::vector<std::vector<double>> tangent_sets{
        {std::tan(40 * kRadians), std::tan(45 * kRadians), std::tan(50 * kRadians)},
        {std::tan(0.5 * kRadians), std::tan(2.0 * kRadians), std::tan(5.0 * kRadians)},
        {-0.1, kNaN, 0.2, 0.2, 0.0},  // negative and NaN never count; duplicates do
        {-1.0},
        {1e16},
    };
    for (const auto& g : kGrids) {
        const auto dem = rough_terrain(g.rows, g.cols, g.seed + 100, 30.0);
        for (const double az : {0.0, 90.0, 135.5, 315.0, 89.9999}) {
            // 1000 steps exceed the longest side in kGrids (500), so the horizon covers the whole
            // ray to the border.
            const auto horizon = literal_horizon(dem, 1000, az * kRadians);
            for (const auto& tangents : tangent_sets) {
                SCOPED_TRACE(std::to_string(g.rows) + "x" + std::to_string(g.cols) + " azimuth " +
                             std::to_string(az) + " first tangent " + std::to_string(tangents[0]));
                auto fast = relief::horizon_lit_fraction(dem, 1000, az * kRadians, tangents);
                ASSERT_TRUE(Succeeded(fast));
                // The count is multiplied by 1 / n rather than divided by n, which fixes the bits.
                // Example: 2 of 3 lit gives 2 · (1/3) = 0.6666666666666666.
                const double share = 1.0 / static_cast<double>(tangents.size());
                for (std::size_t i = 0; i < dem.size(); ++i) {
                    const double h = horizon.data()[i];
                    // A NaN horizon, i.e. a NaN start cell, stays NaN whatever the tangents are.
                    double want = kNaN;
                    if (!std::isnan(h)) {
                        std::size_t n = 0;
                        // A valid h is 0 or more, so a negative tangent never counts. A tangent of
                        // 0.0 counts exactly when no sample rises, and a NaN tangent fails every
                        // comparison.
                        for (const double t : tangents) n += h <= t;
                        want = static_cast<double>(n) * share;
                    }
                    ASSERT_TRUE(same_bits(fast->data()[i], want)) << "cell " << i;
                }
            }
        }
    }
}

TEST(ShadedReliefHorizonTest, SingleRowsAndColumnsScanInLinearTime)
{
    // Rays as long as the strip: walks kept for every start column, or built
    // in full for every start row, would take about 2 · 10^10 steps here
    // (tens of seconds, or tens of GiB), where the scans take milliseconds.
    const std::vector<double> tangents{std::tan(40 * kRadians), std::tan(45 * kRadians), std::tan(50 * kRadians)};
    // The strip is tested lying along the rows and then along the columns.
    for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{1, 200000}, {200000, 1}}) {
        const auto dem = rough_terrain(rows, cols, 14, 30.0);
        // The azimuths cover both directions along the strip, across it (one step, then out), a
        // diagonal, and near-cardinal suns that drift one cell across a very long ray.
        for (const double az : {0.0, 90.0, 180.0, 270.0, 315.0, 89.9999, 0.0001}) {
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " azimuth " + std::to_string(az));
            // One clock covers all three scans of an azimuth, so the 5 s bound holds for their
            // sum.
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(Succeeded(relief::horizon_tan_map(dem, 200000, az * kRadians)));
            EXPECT_TRUE(Succeeded(relief::horizon_lit_fraction(dem, 200000, az * kRadians, tangents)));
            EXPECT_TRUE(Succeeded(relief::cast_shadow_ray_mask(dem, 200000, az * kRadians, 30 * kRadians)));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        }
    }
}

TEST(ShadedReliefShadowTest, MaskMatchesTheLiteralMaskBitForBit)
{
    // The grids used are 37 × 53, 131 × 200 and the 9 × 400 and 400 × 9 strips.
    for (const auto& g : {kGrids[3], kGrids[5], kGrids[6], kGrids[7]}) {
        const auto dem = rough_terrain(g.rows, g.cols, g.seed + 200, 30.0);
        for (const double az : {0.0, 90.0, 135.5, 315.0, 0.0001, 269.9999})
            for (const double alt : {-5.0, 0.0, 3.0, 30.0, 60.0, 89.9, 90.0}) {
                SCOPED_TRACE(std::to_string(g.rows) + "x" + std::to_string(g.cols) + " azimuth " + std::to_string(az) +
                             " altitude " + std::to_string(alt));
                // 500 steps run every ray of these grids to its border.
                auto fast = relief::cast_shadow_ray_mask(dem, 500, az * kRadians, alt * kRadians);
                ASSERT_TRUE(Succeeded(fast));
                expect_same_bits(*fast, literal_mask(dem, 500, az * kRadians, alt * kRadians));
            }
    }
}

TEST(ShadedReliefShadowTest, HorizonPathAgreesWithTheMaskAwayFromTies)
{
    // Both paths count every step as one cell size, so a sample is lit by one
    // exactly when it is by the other, up to rounding at a tangent that
    // touches the sun's.
    const auto dem = rough_terrain(131, 200, 42, 30.0);
    std::size_t compared = 0;
    for (const double az : {45.0, 200.0, 315.0})
        for (const double alt : {2.0, 10.0, 35.0}) {
            SCOPED_TRACE("azimuth " + std::to_string(az) + " altitude " + std::to_string(alt));
            // With one sun, ray_shade is compared with both the mask and the horizon of the same
            // azimuth and distance.
            auto shade = relief::ray_shade(dem, {{{az, alt}}, 400});
            auto mask = relief::cast_shadow_ray_mask(dem, 400, az * kRadians, alt * kRadians);
            auto horizon = relief::horizon_tan_map(dem, 400, az * kRadians);
            ASSERT_TRUE(shade.has_value() && mask.has_value() && horizon.has_value());
            // The tangent of the sun's altitude, the threshold the horizon is compared with.
            const double t = std::tan(alt * kRadians);
            for (std::size_t i = 0; i < dem.size(); ++i) {
                if (std::isnan(dem.data()[i])) {
                    EXPECT_TRUE(std::isnan(shade->data()[i]) && std::isnan(mask->data()[i]));
                    continue;
                }
                // Cells whose horizon lies within a relative 1e-9 of the sun's tangent are
                // skipped, because there the two paths may round to different sides. Example: alt
                // 10° gives t ≈ 0.176 and a tolerance of about 1.18e-9.
                if (std::fabs(horizon->data()[i] - t) < 1e-9 * (1.0 + t)) continue;
                // Only cells actually compared are counted.
                ++compared;
                ASSERT_EQ(shade->data()[i], mask->data()[i]) << "cell " << i;
            }
        }
    // Nine runs over 26 200 cells give about 235 800 cells, minus about 2% NaN. Passing 200 000
    // shows the tie skip stays rare.
    EXPECT_GT(compared, 200000u);
}

TEST(ShadedReliefShadowTest, SunSamplesAndTheirAverages)
{
    const auto dem = rough_terrain(60, 70, 7, 30.0);
    // Two azimuths take the mask path: the average of the masks, in order.
    auto two = relief::ray_shade(dem, {{{315.0, 20.0}, {100.0, 8.0}}, 100});
    ASSERT_TRUE(two.has_value());
    const auto m1 = literal_mask(dem, 100, 315.0 * kRadians, 20.0 * kRadians);
    const auto m2 = literal_mask(dem, 100, 100.0 * kRadians, 8.0 * kRadians);
    for (std::size_t i = 0; i < dem.size(); ++i) {
        // The expected value sums each mask times 1/2 in sun order, starting from 0. Both masks
        // are NaN exactly on NaN cells, so m1 decides NaN. Example: lit by the first sun only
        // gives 0.5.
        const double want = std::isnan(m1.data()[i]) ? kNaN : (0.0 + m1.data()[i] * 0.5) + m2.data()[i] * 0.5;
        ASSERT_TRUE(same_bits(two->data()[i], want)) << i;
    }

    // A negative altitude shades every valid cell on the horizon path, but on
    // the mask path only where an elevation lies above the descending ray.
    auto horizon_path = relief::ray_shade(dem, {{{315.0, -3.0}}, 100});
    // Two azimuths force the mask path. Its descending ray lights a cell unless some sample rises
    // above it.
    auto mask_path = relief::ray_shade(dem, {{{315.0, -3.0}, {200.0, -3.0}}, 100});
    ASSERT_TRUE(horizon_path.has_value() && mask_path.has_value());
    std::size_t lit_on_mask_path = 0;
    for (std::size_t i = 0; i < dem.size(); ++i) {
        if (std::isnan(dem.data()[i])) continue;
        EXPECT_EQ(horizon_path->data()[i], 0.0);
        lit_on_mask_path += mask_path->data()[i] > 0.0;
    }
    EXPECT_GT(lit_on_mask_path, 0u);

    // Azimuths within half a degree share the first one's horizon.
    auto close = relief::ray_shade(dem, {{{315.0, 30.0}, {315.4, 40.0}}, 100});
    auto first_only = relief::horizon_lit_fraction(dem, 100, 315.0 * kRadians,
                                                   std::vector<double>{std::tan(30 * kRadians), std::tan(40 * kRadians)});
    ASSERT_TRUE(close.has_value() && first_only.has_value());
    expect_same_bits(*close, *first_only);

    // An empty sun list is rejected rather than averaged over zero samples.
    const auto none = relief::ray_shade(dem, {{}, 100});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind(), ReliefErrorKind::InvalidParameter);
    EXPECT_EQ(none.error().message(), "invalid parameter: params.suns must contain at least one sample");
}

// ---------------------------------------------------------------------------
TEST(ShadedReliefComposeTest, ErrorTexts)
{
    // One error, its expected kind, and the full message text.
    struct Case {
        ReliefError error;
        ReliefErrorKind kind;
        std::string text;
    };
    // Each kind prefixes its own label to the text of the error it wraps.
    const std::vector<Case> cases{
        {ReliefError::algorithm(Error::algorithm("Radius and directions must be > 0")), ReliefErrorKind::Algorithm,
         "algorithm: Algorithm error: Radius and directions must be > 0"},
        {ReliefError::encode(colormap::EncodeError::shape(1, 2, 3, 4)), ReliefErrorKind::Encode,
         "encode: shape mismatch: pixels.len()=3, expected=4 (1x2x4)"},
        {ReliefError::shape("render produced 1x2, expected 3x4"), ReliefErrorKind::Shape,
         "shape mismatch: render produced 1x2, expected 3x4"},
        {ReliefError::invalid_parameter("x"), ReliefErrorKind::InvalidParameter, "invalid parameter: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.text);
    }
}

TEST(ShadedReliefComposeTest, ColormapNames)
{
    // Names match case-insensitively and with aliases such as GreyScale and Blue-White-Red.
    // Unknown, empty, padded, truncated or extended names all fall back to Terrain.
    const std::vector<std::pair<std::string, Scheme>> cases{
        {"terrain", Scheme::Terrain},         {"divergent", Scheme::Divergent},
        {"grayscale", Scheme::Grayscale},     {"GreyScale", Scheme::Grayscale},
        {"GRAYSCALE", Scheme::Grayscale},     {"ndvi", Scheme::Ndvi},
        {"bwr", Scheme::Bwr},                 {"Blue-White-Red", Scheme::Bwr},
        {"geomorphons", Scheme::Geomorphons}, {"water", Scheme::Water},
        {"Accumulation", Scheme::Accumulation}, {"viridis", Scheme::Terrain},
        {"", Scheme::Terrain},                {" water", Scheme::Terrain},
        {"waterx", Scheme::Terrain},          {"wat", Scheme::Terrain},
    };
    for (const auto& [name, scheme] : cases) EXPECT_EQ(relief::parse_colormap_name(name), scheme) << "'" << name << "'";
    // Every scheme's own name must parse back to that scheme.
    for (const Scheme s : colormap::kAllSchemes)
        EXPECT_EQ(relief::parse_colormap_name(colormap::scheme_name(s)), s);
}

TEST(ShadedReliefComposeTest, SunBand)
{
    struct Case {
        double altitude, lo, hi;
    };
    // The expected ends are altitude ± 5, with the low end raised to at least 0.5 and the high end
    // capped at 89. NaN gives 0.5 to 89. At 95 the band runs downward from 90 to 89.
    for (const Case& c : {Case{0.0, 0.5, 5.0}, Case{45.0, 40.0, 50.0}, Case{89.0, 84.0, 89.0}, Case{95.0, 90.0, 89.0},
                          Case{kNaN, 0.5, 89.0}}) {
        SCOPED_TRACE(c.altitude);
        const auto band = relief::sun_band(123.0, c.altitude);
        ASSERT_EQ(band.size(), 11u);
        // The comparison is exact, so each altitude must come out as lo + k · step with this same
        // rounding. Example: 45° gives step 1 and altitudes 40, 41, …, 50.
        const double step = (c.hi - c.lo) / 10.0;
        for (std::size_t k = 0; k < band.size(); ++k) {
            EXPECT_EQ(band[k].azimuth, 123.0);
            EXPECT_EQ(band[k].altitude, c.lo + static_cast<double>(k) * step);
        }
        // The last sample must land exactly on hi.
        EXPECT_EQ(band.back().altitude, c.hi);
    }
}

TEST(ShadedReliefComposeTest, BuilderLayersInOrder)
{
    // A 2 × 3 grid holding 0 to 5 in row order.
    const auto dem = make_grid(2, 3, [](std::size_t r, std::size_t c) { return static_cast<double>(r * 3 + c); });
    // Without a base the canvas is opaque white.
    relief::ReliefBuilder white(dem);
    // render consumes the builder, hence the move.
    auto plain = std::move(white).render();
    ASSERT_TRUE(plain.has_value());
    // 6 pixels of 4 channels each give 24 bytes, all 255.
    EXPECT_EQ(plain->data, std::vector<std::uint8_t>(24, 255));

    // A NaN opacity blends at 0.5; an over layer composites.
    auto half = make_grid(2, 3, [](auto, auto) { return 0.0; });
    relief::ReliefBuilder with_nan(dem);
    with_nan.base_colormap(Scheme::Grayscale).add_intensity(half, kNaN);
    relief::ReliefBuilder with_half(dem);
    with_half.base_colormap(Scheme::Grayscale).add_intensity(half, 0.5);
    auto a = std::move(with_nan).render();
    auto b = std::move(with_half).render();
    ASSERT_TRUE(a.has_value() && b.has_value());
    // A NaN opacity must render exactly like 0.5.
    EXPECT_EQ(a->data, b->data);
    // The layer must change the picture, so the match above is not trivial.
    EXPECT_NE(a->data, colormap::raster_to_rgba(dem, Scheme::Grayscale).data);

    relief::ReliefBuilder over(dem);
    std::vector<std::uint8_t> red;
    // Six opaque red pixels, RGBA order.
    for (int i = 0; i < 6; ++i) red.insert(red.end(), {255, 0, 0, 255});
    // 3 wide and 2 high, matching the 2 × 3 grid. Full opacity with Over replaces the white canvas
    // entirely.
    over.add_layer(RgbaImage::from_pixels(red, 3, 2).value(), 1.0, relief::BlendMode::Over);
    auto o = std::move(over).render();
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->data, red);

    // A layer of another size ends rendering with Encode.
    relief::ReliefBuilder mismatch(dem);
    // A 3 × 2 layer holds as many bytes as the 2 × 3 grid. The message therefore shows equal
    // lengths, yet the shapes differ.
    mismatch.add_intensity(make_grid(3, 2, [](auto, auto) { return 0.5; }), 1.0);
    auto bad = std::move(mismatch).render();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ReliefErrorKind::Encode);
    EXPECT_EQ(bad.error().message(), "encode: shape mismatch: pixels.len()=24, expected=24 (2x3x4)");
}

// Render options with the sun altitude, cast shadows and ambient occlusion set, all else default.
relief::ReliefOptions options(bool shadows, bool ambient, double altitude = 45.0)
{
    relief::ReliefOptions o;
    o.sun_altitude = altitude;
    o.shadows = shadows;
    o.ambient = ambient;
    return o;
}

TEST(ShadedReliefRenderTest, FlatDemHasNoCastShadow)
{
    auto dem = make_grid(12, 15, [](auto, auto) { return 250.0; });
    // Eleven suns on a level surface: no sample ever rises above a ray, so every cell is fully
    // lit.
    auto shade = relief::ray_shade(dem, {relief::sun_band(315.0, 45.0), 15});
    ASSERT_TRUE(shade.has_value());
    for (const double v : shade->data()) EXPECT_EQ(v, 1.0);

    // The expected picture is the terrain colormap times the normalized hillshade at 0.6. A shadow
    // factor of 1 must leave it unchanged.
    terrain::HillshadeParams hp;
    hp.normalized = true;
    auto hillshade = terrain::hillshade(dem, hp);
    ASSERT_TRUE(Succeeded(hillshade));
    relief::ReliefBuilder builder(dem);
    builder.base_colormap(Scheme::Terrain).add_intensity(std::move(*hillshade), 0.6);
    auto want = std::move(builder).render();
    // Shadows are on and ambient occlusion off, so only the cast-shadow factor could differ.
    auto got = relief::render_relief(dem, options(true, false));
    ASSERT_TRUE(want.has_value() && got.has_value());
    EXPECT_EQ(got->data, want->data);
}

TEST(ShadedReliefRenderTest, BordersNaNCellsAndLayers)
{
    auto dem = rough_terrain(20, 24, 11, 30.0);
    Buffer<double> cells(dem.data().begin(), dem.data().end());
    cells[0] = kNaN;  // a corner
    cells[10 * 24 + 12] = kNaN;
    dem.set_data(cells).value();
    const auto base = colormap::raster_to_rgba(dem, Scheme::Terrain);
    // Without shadows or ambient occlusion, only the base colors and the hillshade remain.
    auto picture = relief::render_relief(dem, options(false, false));
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width, 24u);
    ASSERT_EQ(picture->height, 20u);
    for (std::size_t r = 0; r < 20; ++r)
        for (std::size_t c = 0; c < 24; ++c) {
            // The byte offset of pixel (r, c) in the RGBA buffer.
            const std::size_t i = (r * 24 + c) * 4;
            if (std::isnan(dem.at(r, c))) {
                // Cells without data come out fully transparent black.
                for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(picture->data[i + ch], 0);
                continue;
            }
            // The 3 × 3 block includes the cell itself and is clipped at the borders.
            bool next_to_nan = false;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    const long rr = static_cast<long>(r) + dr;
                    const long cc = static_cast<long>(c) + dc;
                    if (rr >= 0 && cc >= 0 && rr < 20 && cc < 24) next_to_nan |= std::isnan(dem.at(rr, cc));
                }
            const bool border = r == 0 || c == 0 || r == 19 || c == 23;
            // Interior cells away from NaN carry real hillshade and are not checked here.
            if (!border && !next_to_nan) continue;
            // The hillshade's marker 0 multiplied in at 0.6.
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_EQ(picture->data[i + ch], std::round(0.4 * base.data[i + ch])) << r << " " << c;
            EXPECT_EQ(picture->data[i + 3], 255);
        }

    // Shadows and ambient occlusion only darken, and never touch alpha.
    auto full = relief::render_relief(dem, options(true, true, 20.0));
    ASSERT_TRUE(full.has_value());
    bool darker_somewhere = false;
    auto plain = relief::render_relief(dem, options(false, false, 20.0));
    for (std::size_t i = 0; i < full->data.size(); ++i) {
        // Byte 3 of each pixel is alpha.
        if (i % 4 == 3) {
            EXPECT_EQ(full->data[i], plain->data[i]);
            continue;
        }
        EXPECT_LE(full->data[i], plain->data[i]);
        darker_somewhere |= full->data[i] < plain->data[i];
    }
    EXPECT_TRUE(darker_somewhere);
}

TEST(ShadedReliefRenderTest, DegenerateInputsGiveAPictureOrAnError)
{
    // A single cell has no neighbours for ambient occlusion to weigh.
    const auto one = make_grid(1, 1, [](auto, auto) { return 5.0; });
    auto with_ambient = relief::render_relief(one, options(true, true));
    auto without = relief::render_relief(one, options(true, false));
    ASSERT_TRUE(with_ambient.has_value() && without.has_value());
    EXPECT_EQ(with_ambient->data, without->data);

    auto all_nan = relief::render_relief(make_grid(6, 7, [](auto, auto) { return kNaN; }), options(true, true));
    ASSERT_TRUE(all_nan.has_value());
    // An all-NaN grid gives a fully transparent picture, not an error.
    EXPECT_EQ(all_nan->data, std::vector<std::uint8_t>(6 * 7 * 4, 0));

    // Either outcome is accepted for an empty grid. A picture must be empty with the grid's shape,
    // and an error must carry a message.
    for (const auto& [rows, cols] : {std::pair{0, 0}, std::pair{0, 5}, std::pair{5, 0}}) {
        auto empty = relief::render_relief(make_grid(rows, cols, [](auto, auto) { return 0.0; }), options(true, true));
        if (empty) {
            EXPECT_TRUE(empty->data.empty());
            EXPECT_EQ(empty->width, static_cast<std::uint64_t>(cols));
            EXPECT_EQ(empty->height, static_cast<std::uint64_t>(rows));
        } else {
            EXPECT_FALSE(empty.error().message().empty());
        }
    }

    auto dem = rough_terrain(25, 30, 12, 30.0);
    // Out-of-range and non-finite altitudes, each with a normal and a NaN azimuth.
    for (const double altitude : {-30.0, 0.0, 90.0, 95.0, 1e6, -kInf, kInf, kNaN})
        for (const double azimuth : {315.0, kNaN}) {
            SCOPED_TRACE("altitude " + std::to_string(altitude) + " azimuth " + std::to_string(azimuth));
            auto o = options(true, true, altitude);
            o.sun_azimuth = azimuth;
            auto p = relief::render_relief(dem, o);
            // Every such input must still yield a picture.
            ASSERT_TRUE(p.has_value()) << p.error().message();
            EXPECT_EQ(p->data.size(), 25u * 30u * 4u);
        }
    // Cell sizes that make slopes and ray rises infinite or NaN.
    for (const double cell : {0.0, kNaN, kInf}) {
        SCOPED_TRACE("cell size " + std::to_string(cell));
        // A copy, so the shared grid keeps its transform.
        auto odd = dem;
        odd.set_transform(GeoTransform{0.0, 0.0, cell, -cell, 0.0, 0.0});
        auto p = relief::render_relief(odd, options(true, true));
        ASSERT_TRUE(p.has_value()) << p.error().message();
        EXPECT_EQ(p->data.size(), 25u * 30u * 4u);
    }
}

TEST(ShadedReliefRenderTest, ResultsAreIndependentOfThreadCount)
{
    const auto dem = rough_terrain(300, 260, 13, 30.0);
    // The render is repeated under the helper. The lambda returns its bytes for the comparison.
    testing_support::expect_thread_count_independent([&] {
        auto p = relief::render_relief(dem, options(true, true, 25.0));
        EXPECT_TRUE(p.has_value());
        // A failed render returns an empty buffer, so the comparison still runs after the failure
        // is recorded.
        return p ? std::move(p->data) : std::vector<std::uint8_t>{};
    });
    // The horizon scan alone is checked as well, at an azimuth off every cardinal direction.
    testing_support::expect_thread_count_independent([&] { return relief::horizon_tan_map(dem, 300, 200.0 * kRadians); });
}

}  // namespace
}  // namespace halvorn
