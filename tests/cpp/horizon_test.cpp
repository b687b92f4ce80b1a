// Horizon scanning: the segment schedule of the ray march against a literal
// cell-by-cell march (steepest tangents bit for bit, the five measures within
// the few ulp of the vectorised arc tangent), the fast sky view factor against
// its own literal loop bit for bit, and terrain with known horizons.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/algorithms/terrain/horizon.hpp"
#include "terrain/visibility/ray_march.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using testing_support::make_grid;
using testing_support::random_dem;
using testing_support::same_bits;
using testing_support::Succeeded;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Angles are converted by multiplying by kDegrees (radians to degrees) or kRadians (degrees to
// radians), the same way in every literal measure below.
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegrees = 57.29577951308232;
constexpr double kRadians = 0.017453292519943295;

// --- The literal march, read straight from its definition ---

struct Step {
    // Row and column displacement per sample. Sample k of a ray lies k times this step from its
    // cell, and the position is never rounded before the distance is taken.
    double drow;
    double dcol;
};

// Direction d of n evenly spaced ones, at θ = d·2π/n, moves cos θ rows and sin θ columns per
// sample. For n = 4, d = 0 steps down the rows as (1, 0), and d = 1 steps along increasing columns
// as (about 6e-17, 1), whose row part rounds away to nothing.
Step table_step(std::uint64_t d, std::uint64_t n)
{
    const double theta = static_cast<double>(d) * kTwoPi / static_cast<double>(n);
    return {std::cos(theta), std::sin(theta)};
}

// The azimuth runs clockwise from row 0. An azimuth of 0 gives (-1, 0), towards row 0, and π/2
// gives about (-6e-17, 1), towards higher columns.
Step azimuth_step(double radians) { return {-std::cos(radians), std::sin(radians)}; }

// Halves away from zero (std::round), saturating, NaN as 0.
template <class Int>
Int literal_round(double x)
{
    // NaN is mapped to 0 first, because converting NaN to an integer type is undefined.
    if (std::isnan(x)) return 0;
    const double r = std::round(x);
    // Values at or beyond the integer's range clamp to its ends, since a double outside that range
    // cannot be cast. For std::int64_t the maximum becomes 2^63 as a double, so anything from 2^63
    // up returns the maximum.
    if (r >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    if (r <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    return static_cast<Int>(r);
}

// Calls record(z, d) for every sample of the ray from (r, c) that is
// recorded, in order.
template <class Record>
void literal_ray(const Raster<double>& dem, std::size_t r, std::size_t c, Step s, std::uint64_t steps,
                 Record&& record)
{
    const auto rows = static_cast<std::int64_t>(dem.rows());
    const auto cols = static_cast<std::int64_t>(dem.cols());
    // Samples start at k = 1, so the centre cell is never recorded. steps bounds the count, but
    // the edge or a hole can end the ray earlier.
    for (std::uint64_t k = 1; k <= steps; ++k) {
        // Only the cell lookup rounds. The distance comes from the exact point on the ray, so a
        // unit step is one cell size long in any direction.
        const double row_f = static_cast<double>(r) + static_cast<double>(k) * s.drow;
        const double col_f = static_cast<double>(c) + static_cast<double>(k) * s.dcol;
        const auto row = literal_round<std::int64_t>(row_f);
        const auto col = literal_round<std::int64_t>(col_f);
        // Leaving the grid ends the ray with return, so a ray never re-enters the grid.
        if (row < 0 || col < 0 || row >= rows || col >= cols) return;
        const double z = dem.at(static_cast<std::uint64_t>(row), static_cast<std::uint64_t>(col));
        // A cell without data ends the ray as well, so nothing behind a hole is recorded.
        if (is_nodata(z, dem.nodata())) return;
        const double dr = row_f - static_cast<double>(r);
        const double dc = col_f - static_cast<double>(c);
        const double d = std::sqrt(dr * dr + dc * dc) * dem.cell_size();
        // Samples closer than 2^-52 are skipped, but the march goes on. With cell size 1e-17 and a
        // unit step, k·1e-17 stays below it up to k = 22. With cell size 0, every sample is
        // skipped and the ray records nothing.
        if (d < 2.220446049250313e-16) continue;
        record(z, d);
    }
}

// The largest tangent a ray records (NaN tangents ignored), NaN when none.
double literal_steepest(const Raster<double>& dem, std::size_t r, std::size_t c, Step s, std::uint64_t steps,
                        bool descending)
{
    // A centre without data gives NaN before any ray is cast.
    const double z0 = dem.at(r, c);
    if (is_nodata(z0, dem.nodata())) return kNaN;
    double best = kNaN;
    literal_ray(dem, r, c, s, steps, [&](double z, double d) {
        // Descending measures the drop from the centre, so the steepest fall is the largest
        // tangent.
        const double t = descending ? (z0 - z) / d : (z - z0) / d;
        // A NaN tangent is skipped, such as ∞ − ∞ from an infinite cell seen from an equal
        // infinite centre, or a NaN distance. Infinite tangents compare normally, and the strict >
        // keeps the first of equal tangents.
        if (!std::isnan(t) && (std::isnan(best) || t > best)) best = t;
    });
    return best;
}

double literal_openness(const Raster<double>& dem, std::size_t r, std::size_t c, std::uint64_t radius,
                        std::uint64_t n, bool positive)
{
    const double z0 = dem.at(r, c);
    if (is_nodata(z0, dem.nodata())) return kNaN;
    double sum = 0.0;
    // Each of the n table directions adds 90° minus its horizon elevation. Since m starts at 0, a
    // ray that records nothing or only falls below the centre adds the full 90°, and flat ground
    // averages to 90.
    for (std::uint64_t d = 0; d < n; ++d) {
        double m = 0.0;
        literal_ray(dem, r, c, table_step(d, n), radius, [&](double z, double dist) {
            // std::fmax returns the other operand when one is NaN, so NaN tangents drop out here
            // without a test.
            m = std::fmax(std::atan(positive ? (z - z0) / dist : (z0 - z) / dist), m);
        });
        sum += (kHalfPi - std::fmax(m, 0.0)) * kDegrees;
    }
    return sum / static_cast<double>(n);
}

double literal_svf(const Raster<double>& dem, std::size_t r, std::size_t c, std::uint64_t radius, std::uint64_t n)
{
    const double z0 = dem.at(r, c);
    if (is_nodata(z0, dem.nodata())) return kNaN;
    double sum = 0.0;
    // The result is 1 minus the mean of sin² of each direction's elevation, clamped at zero. One
    // raised direction out of 8 at angle a gives 1 − sin²a/8.
    for (std::uint64_t d = 0; d < n; ++d) {
        double m = 0.0;
        literal_ray(dem, r, c, table_step(d, n), radius,
                    [&](double z, double dist) { m = std::fmax(std::atan((z - z0) / dist), m); });
        const double s = std::sin(std::fmax(m, 0.0));
        sum += s * s;
    }
    return 1.0 - sum / static_cast<double>(n);
}

double literal_horizon(const Raster<double>& dem, std::size_t r, std::size_t c, std::uint64_t steps,
                       double azimuth)
{
    const double z0 = dem.at(r, c);
    if (is_nodata(z0, dem.nodata())) return kNaN;
    // m starts at 0, so the result is the horizon elevation in radians, clamped below at zero.
    double m = 0.0;
    literal_ray(dem, r, c, azimuth_step(azimuth), steps,
                [&](double z, double dist) { m = std::fmax(std::atan((z - z0) / dist), m); });
    return m;
}

double literal_wind(const Raster<double>& dem, std::size_t r, std::size_t c, const terrain::WindExposureParams& p)
{
    const double z0 = dem.at(r, c);
    if (is_nodata(z0, dem.nodata())) return kNaN;
    double sum = 0.0;
    // Directions sit every 360/n degrees, clockwise from row 0. With a wind direction, only those
    // within sector_half_width of it, measured the shorter way round, are summed.
    for (std::uint64_t i = 0; i < p.directions; ++i) {
        const double alpha = static_cast<double>(i) * 360.0 / static_cast<double>(p.directions);
        if (p.wind_direction) {
            double delta = std::fabs(alpha - *p.wind_direction);
            // This folds the difference the shorter way round. Against wind 350°, α = 0 gives 350,
            // folded to 10, and α = 315 gives 35, so both lie inside 45. α = 45 gives 305, folded
            // to 55, and is skipped.
            if (delta > 180.0) delta = 360.0 - delta;
            // Written as a negated <=, so a NaN difference also skips the direction.
            if (!(delta <= p.sector_half_width)) continue;
        }
        // m starts at −∞, not 0, so downhill horizons add negative angles. A ray that records no
        // sample adds nothing.
        double m = -kInf;
        literal_ray(dem, r, c, azimuth_step(alpha * kRadians), p.max_distance,
                    [&](double z, double dist) { m = std::fmax(std::atan((z - z0) / dist) * kDegrees, m); });
        if (m != -kInf) sum += m;
    }
    return sum;
}

double literal_svf_fast(const Raster<double>& dem, std::size_t r, std::size_t c, std::uint64_t radius,
                        std::uint64_t n)
{
    const double z0 = dem.at(r, c);
    if (is_nodata(z0, dem.nodata())) return kNaN;
    const auto rows = static_cast<std::int64_t>(dem.rows());
    const auto cols = static_cast<std::int64_t>(dem.cols());
    double sum = 0.0;
    for (std::uint64_t d = 0; d < n; ++d) {
        // This loop has its own geometry. Sample j lies round(j·sin θ) rows and round(j·cos θ)
        // columns away, so direction 0 runs along increasing columns. Its distance is j cell sizes
        // whatever the direction.
        const double theta = static_cast<double>(d) * kTwoPi / static_cast<double>(n);
        double t = 0.0;
        for (std::uint64_t j = 1; j <= radius; ++j) {
            const double jf = static_cast<double>(j);
            const std::int64_t row = static_cast<std::int64_t>(r) + literal_round<std::int32_t>(jf * std::sin(theta));
            const std::int64_t col = static_cast<std::int64_t>(c) + literal_round<std::int32_t>(jf * std::cos(theta));
            // The edge and holes end the ray. There is no skip for tiny distances here, so cell
            // size 0 makes a reciprocal of zero for every rise.
            if (row < 0 || col < 0 || row >= rows || col >= cols) break;
            const double z = dem.at(static_cast<std::uint64_t>(row), static_cast<std::uint64_t>(col));
            if (is_nodata(z, dem.nodata())) break;
            const double diff = z - z0;
            // Only rises count. The tangent multiplies diff by the reciprocal of j·cell instead of
            // dividing, and the two can round differently, while the fast result is compared with
            // no tolerance.
            if (diff > 0.0) t = std::fmax(t, diff * (1.0 / (jf * dem.cell_size())));
        }
        // t²/(t²+1) equals sin²(atan t), the same term the exact sky view factor sums, reached
        // without an arc tangent. A direction with no rise adds 0.
        sum += t * t / (t * t + 1.0);
    }
    // The mean is likewise taken by multiplying by 1/n rather than dividing by n.
    return 1.0 - sum * (1.0 / static_cast<double>(n));
}

// --- Fixtures ---

Raster<double> with_cell_size(Raster<double> dem, double cell_size)
{
    // The raster is passed and returned by value, so a freshly made grid can be wrapped directly.
    dem.set_transform(GeoTransform{0.0, 0.0, cell_size, -cell_size, 0.0, 0.0});
    return dem;
}

// Hills with noise, NaN holes, level runs (exact ties) and, if asked, a few
// infinite cells, whose tangents come out infinite or NaN.
Raster<double> rough_dem(std::size_t rows, std::size_t cols, double cell_size, std::uint64_t seed,
                         bool infinities = false)
{
    // A fixed seed makes each fixture the same on every run.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> noise(0.0, 12.0);
    std::uniform_int_distribution<int> pick(0, 99);
    auto dem = make_grid(rows, cols, [&](std::size_t r, std::size_t c) {
        // Out of 100 draws, 0–3 give NaN (4%), and 4 and 5 give +∞ and −∞ when asked. The rest
        // below 15 give a level of exactly 20, so neighbouring samples tie. All others give smooth
        // hills plus up to 12 of noise.
        const int k = pick(rng);
        if (k < 4) return kNaN;
        if (infinities && k == 4) return kInf;
        if (infinities && k == 5) return -kInf;
        if (k < 15) return 20.0;
        // The noise is drawn only on this branch, so the noise sequence depends on the picks
        // before it.
        return 30.0 * std::sin(0.3 * static_cast<double>(r)) * std::cos(0.2 * static_cast<double>(c)) + noise(rng);
    });
    return with_cell_size(std::move(dem), cell_size);
}

Raster<double> flat(std::size_t rows, std::size_t cols, double z = 5.0)
{
    return make_grid(rows, cols, [z](std::size_t, std::size_t) { return z; });
}

// The steepest tangent of each ray as the engine's result, for comparing
// sample selection bit for bit.
template <bool kDown>
struct Steepest {
    // The march direction travels in the type, so engine_steepest chooses between two
    // instantiations.
    static constexpr bool kDescending = kDown;
    void add(const double* steepest, double* sum, std::size_t n) const
    {
        // Each value is overwritten rather than added. With a single direction, the "sum" is just
        // that ray's steepest tangent.
        for (std::size_t i = 0; i < n; ++i) sum[i] = steepest[i];
    }
    // No scaling follows, so the steepest tangents are the output as they are.
    void finish(double*, std::size_t) const {}
};

Raster<double> engine_steepest(const Raster<double>& dem, Step s, std::uint64_t steps, bool descending)
{
    // The march has one direction, and the lambda returns the same step for any index it is asked
    // for.
    const terrain::detail::RayStep step{s.drow, s.dcol};
    auto of = [step](std::uint64_t) { return step; };
    auto out = descending ? terrain::detail::march_rays(dem, 1, of, steps, Steepest<true>{})
                          : terrain::detail::march_rays(dem, 1, of, steps, Steepest<false>{});
    // A failed march throws, so the test reports an exception instead of comparing an empty
    // raster.
    if (!out) throw std::logic_error(out.error().message());
    return std::move(*out);
}

// Compares a result with a per-cell reference, exactly (NaN matching NaN)
// or within `tolerance`, and reports the first few mismatches.
void expect_cells(const Raster<double>& got, const std::function<double(std::size_t, std::size_t)>& expected,
                  double tolerance = 0.0)
{
    // This guards the indexing below, which assumes exactly rows × cols cells.
    ASSERT_EQ(got.rows() * got.cols(), got.size());
    int reported = 0;
    for (std::size_t r = 0; r < got.rows(); ++r) {
        for (std::size_t c = 0; c < got.cols(); ++c) {
            const double g = got.at(r, c);
            const double e = expected(r, c);
            // NaN matches only NaN. Equal infinities pass through ==, since their difference is
            // NaN and would fail the tolerance.
            const bool ok = (std::isnan(g) && std::isnan(e)) || g == e || std::fabs(g - e) <= tolerance;
            // Only the first five mismatches are printed. Later ones add no further failure, since
            // one is already recorded.
            if (!ok && reported++ < 5) ADD_FAILURE() << "cell (" << r << ", " << c << "): got " << g << ", expected " << e;
        }
    }
}

struct Grid {
    const char* name;
    Raster<double> dem;
};

std::vector<Grid> march_grids()
{
    std::vector<Grid> grids;
    grids.push_back({"rough 23 x 37, cell 1", rough_dem(23, 37, 1.0, 1)});
    // Wider than two column blocks: segments cut at block edges.
    grids.push_back({"rough 7 x 600, cell 0.3", rough_dem(7, 600, 0.3, 2)});
    grids.push_back({"nodata sentinels, cell 30", random_dem(30, 45)});
    grids.push_back({"infinite cells, cell 1", rough_dem(15, 19, 1.0, 3, true)});
    // The first 22 steps lie closer than machine epsilon and are skipped.
    grids.push_back({"cell 1e-17", rough_dem(15, 19, 1e-17, 4)});
    // With cell size 0 every distance is 0, so the exact march records no sample at all. The fast
    // loop, which has no such skip, takes the reciprocal of zero for each rise.
    grids.push_back({"cell 0", rough_dem(9, 11, 0.0, 5)});
    return grids;
}

// --- The march against the literal one ---

TEST(RayMarchTest, SelectsTheLiteralSamplesForEveryDirectionAndRadius)
{
    // Several table sizes, odd ones included, plus arbitrary azimuths, give rays along axes, along
    // diagonals and at slopes whose rounded cell paths are irregular.
    std::vector<Step> steps;
    for (const std::uint64_t n : {3, 5, 6, 8, 12, 16})
        for (std::uint64_t d = 0; d < n; ++d) steps.push_back(table_step(d, n));
    for (const double degrees : {0.0, 37.0, 90.0, 200.0, 330.0}) steps.push_back(azimuth_step(degrees * kRadians));
    // Each sample here rounds to cell (0, 0) but has a NaN distance. Every tangent is therefore
    // NaN, and the steepest stays NaN wherever the centre has data.
    steps.push_back({kNaN, kNaN});  // a NaN azimuth: the ray sees nothing
    for (const Grid& grid : march_grids()) {
        // Radius 1 checks the first sample alone, 3 a short ray, and 40 lets many rays run to an
        // edge or a hole.
        for (const std::uint64_t radius : {1, 3, 40}) {
            for (const Step& s : steps) {
                for (const bool descending : {false, true}) {
                    SCOPED_TRACE(testing::Message() << grid.name << ", radius " << radius << ", step (" << s.drow
                                                    << ", " << s.dcol << ")" << (descending ? ", descending" : ""));
                    // The comparison is exact. The engine must pick the same samples, so ties and
                    // infinite tangents must come out the same as well.
                    expect_cells(engine_steepest(grid.dem, s, radius, descending), [&](std::size_t r, std::size_t c) {
                        return literal_steepest(grid.dem, r, c, s, radius, descending);
                    });
                    // The test stops at the first failing combination rather than repeating it
                    // across the rest.
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

// The five measures end to end: the exact ones within a few ulp of the
// literal march (one vectorised atan per ray instead of the C library's per
// sample), the fast sky view factor bit for bit.
TEST(HorizonMeasuresTest, AgreeWithTheLiteralMarch)
{
    for (const Grid& grid : march_grids()) {
        for (const std::uint64_t n : {3, 5, 8, 12}) {
            for (const std::uint64_t radius : {1, 4, 40}) {
                SCOPED_TRACE(testing::Message() << grid.name << ", " << n << " directions, radius " << radius);
                const Raster<double>& dem = grid.dem;
                for (const bool positive : {true, false}) {
                    // Tolerances are absolute. Openness and wind are in degrees, averaged or
                    // summed over directions, and get 1e-12. The unitless sky view factor gets
                    // 4e-15, and a single horizon angle in radians gets 1e-15.
                    auto got = terrain::compute_openness(dem, radius, n, positive);
                    ASSERT_TRUE(Succeeded(got));
                    expect_cells(*got, [&](auto r, auto c) { return literal_openness(dem, r, c, radius, n, positive); },
                                 1e-12);
                }
                auto svf = terrain::sky_view_factor(dem, radius, n);
                ASSERT_TRUE(Succeeded(svf));
                expect_cells(*svf, [&](auto r, auto c) { return literal_svf(dem, r, c, radius, n); }, 4e-15);

                auto fast = terrain::sky_view_factor_fast(dem, radius, n);
                ASSERT_TRUE(Succeeded(fast));
                expect_cells(*fast, [&](auto r, auto c) { return literal_svf_fast(dem, r, c, radius, n); });

                // Each n gets a different azimuth: 87°, 145°, 232° and 348°.
                const double azimuth = static_cast<double>(n) * 29.0 * kRadians;
                auto horizon = terrain::horizon_angle_map(dem, radius, azimuth);
                ASSERT_TRUE(Succeeded(horizon));
                expect_cells(*horizon, [&](auto r, auto c) { return literal_horizon(dem, r, c, radius, azimuth); },
                             1e-15);

                // With no wind direction, all n directions are summed and the 45° half width plays
                // no part.
                const terrain::WindExposureParams p{std::nullopt, radius, n, 45.0};
                auto wind = terrain::wind_exposure(dem, p);
                ASSERT_TRUE(Succeeded(wind));
                expect_cells(*wind, [&](auto r, auto c) { return literal_wind(dem, r, c, p); }, 1e-12);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// The fast variant skips the end-of-ray bookkeeping for blocks with no hole
// within reach: one hole, moved over every cell around a block edge and out
// to the farthest row a ray reaches, must end exactly the rays the literal
// loop ends.
TEST(SkyViewFactorFastTest, OneHoleAnywhereNearABlockEdge)
{
    // Radius 4 keeps every ray within four rows and columns of its cell. The columns tried, 248 to
    // 263, lie far from both sides of the 300-column grid.
    const std::uint64_t radius = 4;
    const std::uint64_t n = 16;
    // A wave plus a ripple of (c mod 7) hundredths, so cells along a row differ beyond the wave
    // alone.
    Raster<double> dem = make_grid(9, 300, [](std::size_t r, std::size_t c) {
        return 10.0 * std::sin(0.9 * static_cast<double>(r) + 0.37 * static_cast<double>(c)) +
               0.01 * static_cast<double>(c % 7);
    });
    // This copy is never changed. Each position starts again from it, so only one hole exists at a
    // time.
    const Buffer<double> smooth(dem.data().begin(), dem.data().end());
    for (std::size_t hr = 0; hr < dem.rows(); ++hr) {
        for (std::size_t hc = 248; hc < 264; ++hc) {
            SCOPED_TRACE(testing::Message() << "hole at (" << hr << ", " << hc << ")");
            Buffer<double> cells = smooth;
            cells[hr * dem.cols() + hc] = kNaN;
            ASSERT_TRUE(dem.set_data(std::move(cells)));
            auto fast = terrain::sky_view_factor_fast(dem, radius, n);
            ASSERT_TRUE(Succeeded(fast));
            expect_cells(*fast, [&](auto r, auto c) { return literal_svf_fast(dem, r, c, radius, n); });
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Many directions with a long radius are marched in several plans whose
// sums carry over from one to the next.
TEST(HorizonMeasuresTest, DirectionsSplitAcrossPlansSumInOrder)
{
    // Four rows but 1100 columns and a 2000 radius let rays run long along the columns. The
    // assertion below checks that 48 directions then need more than one plan.
    const Raster<double> dem = rough_dem(4, 1100, 1.0, 6);
    const std::uint64_t n = 48;
    const std::uint64_t radius = 2000;
    // This builds the first plan from the engine's own inputs only to see where it stops. The
    // inputs are directions 0 to n, the step limit for this radius and grid, the grid's width and
    // the plan budget.
    const terrain::detail::MarchPlan first(
        [n](std::uint64_t d) { return terrain::detail::table_direction(d, n); }, 0, n,
        terrain::detail::step_limit(radius, dem.rows(), dem.cols()), dem.cols(), terrain::detail::kPlanBudget);
    // If one plan held every direction, the comparisons below would pass without crossing a plan
    // boundary, so the test refuses that case.
    ASSERT_LT(first.end(), n) << "the fixture no longer needs more than one plan";

    auto open = terrain::compute_openness(dem, radius, n, true);
    ASSERT_TRUE(Succeeded(open));
    expect_cells(*open, [&](auto r, auto c) { return literal_openness(dem, r, c, radius, n, true); }, 1e-12);
    auto svf = terrain::sky_view_factor(dem, radius, n);
    ASSERT_TRUE(Succeeded(svf));
    expect_cells(*svf, [&](auto r, auto c) { return literal_svf(dem, r, c, radius, n); }, 4e-15);
}

// --- Terrain with known horizons ---

TEST(HorizonMeasuresTest, FlatGroundHasAnOpenHorizon)
{
    const Raster<double> dem = flat(9, 11);
    for (const std::uint64_t n : {5, 8}) {
        SCOPED_TRACE(testing::Message() << n << " directions");
        auto pos = terrain::compute_openness(dem, 3, n, true);
        auto neg = terrain::compute_openness(dem, 3, n, false);
        auto svf = terrain::sky_view_factor(dem, 3, n);
        auto fast = terrain::sky_view_factor_fast(dem, 3, n);
        // On flat ground every azimuth is the same, so 1 radian stands for any.
        auto horizon = terrain::horizon_angle_map(dem, 3, 1.0);
        auto wind = terrain::wind_exposure(dem, {std::nullopt, 3, n, 45.0});
        for (const auto* r : {&pos, &neg, &svf, &fast, &horizon, &wind}) ASSERT_TRUE(Succeeded(*r));
        // Every tangent is 0. Openness averages 90° per direction, and both sky view factors come
        // to exactly 1. Horizon and wind come from fmax against zero tangents, which gives 0.
        for (std::size_t i = 0; i < dem.size(); ++i) {
            EXPECT_DOUBLE_EQ(pos->data()[i], 90.0);
            EXPECT_DOUBLE_EQ(neg->data()[i], 90.0);
            EXPECT_EQ(svf->data()[i], 1.0);
            EXPECT_EQ(fast->data()[i], 1.0);
            EXPECT_TRUE(same_bits(horizon->data()[i], 0.0));
            EXPECT_TRUE(same_bits(wind->data()[i], 0.0));
        }
    }
}

// A step along a diagonal has length 1, so a peak one diagonal cell away is
// one cell size away, not sqrt(2) cell sizes.
TEST(HorizonMeasuresTest, DiagonalNeighbourLiesOneCellSizeAway)
{
    const double h = 7.0;
    const double cell = 30.0;
    const Raster<double> dem =
        with_cell_size(make_grid(3, 3, [h](std::size_t r, std::size_t c) { return r == 0 && c == 2 ? h : 0.0; }),
                       cell);
    const double angle = std::atan(h / cell);

    // Azimuth 45° steps by (−0.707…, 0.707…). The first sample, at (0.29, 1.71), rounds to the
    // peak at (0, 2), and its distance is the unrounded step length, 1 × 30.
    auto horizon = terrain::horizon_angle_map(dem, 1, 45.0 * kRadians);
    ASSERT_TRUE(Succeeded(horizon));
    EXPECT_NEAR(horizon->at(1, 1), angle, 1e-15);

    // Direction 135° of the table (cos θ rows, sin θ columns) meets the peak.
    auto open = terrain::compute_openness(dem, 1, 8, true);
    ASSERT_TRUE(Succeeded(open));
    // The seven other directions see only zeros and add 90° each. The one meeting the peak adds
    // 90° minus its elevation in degrees.
    EXPECT_NEAR(open->at(1, 1), (7.0 * 90.0 + (90.0 - angle * kDegrees)) / 8.0, 1e-12);
    auto svf = terrain::sky_view_factor(dem, 1, 8);
    ASSERT_TRUE(Succeeded(svf));
    // This is one direction out of eight raised by the angle, so 1 − sin²a/8.
    EXPECT_NEAR(svf->at(1, 1), 1.0 - std::sin(angle) * std::sin(angle) / 8.0, 1e-15);
}

TEST(HorizonMeasuresTest, CellsWithoutDataGiveNaN)
{
    Raster<double> dem = rough_dem(12, 14, 1.0, 7);
    auto cells = Buffer<double>(dem.data().begin(), dem.data().end());
    // The centre (5, 6) is NaN. Its neighbour (5, 7) is set to 3 so that a cell beside a hole
    // surely has data. (8, 3) gets the sentinel declared below.
    cells[5 * 14 + 6] = kNaN;
    cells[5 * 14 + 7] = 3.0;
    cells[8 * 14 + 3] = -9999.0;
    ASSERT_TRUE(dem.set_data(std::move(cells)));
    // The nodata value is declared after set_data. From then on −9999 counts as no data for every
    // measure.
    dem.set_nodata(-9999.0);
    const terrain::WindExposureParams p{std::nullopt, 4, 8, 45.0};
    const Result<Raster<double>> results[] = {
        terrain::compute_openness(dem, 4, 8, true), terrain::compute_openness(dem, 4, 8, false),
        terrain::sky_view_factor(dem, 4, 8),        terrain::sky_view_factor_fast(dem, 4, 8),
        terrain::horizon_angle_map(dem, 4, 0.3),    terrain::wind_exposure(dem, p),
    };
    for (const auto& r : results) {
        ASSERT_TRUE(Succeeded(r));
        EXPECT_TRUE(std::isnan(r->at(5, 6)));
        EXPECT_TRUE(std::isnan(r->at(8, 3)));
        EXPECT_FALSE(std::isnan(r->at(5, 7)));
        // Whatever the input's nodata value, each result marks no data with NaN.
        EXPECT_TRUE(r->nodata() && std::isnan(*r->nodata()));
    }
}

// A ray stops at the first cell without data: the peak behind a hole is not
// seen, and a nodata sentinel stops it just as NaN does.
TEST(HorizonMeasuresTest, HolesTruncateRays)
{
    struct Case {
        const char* name;
        double hole;
        std::optional<double> nodata;
        bool peak_seen;
    };
    // A sentinel stops a ray only when it is declared. Without a nodata value, −9999 is just a
    // deep cell whose negative tangent loses to the peak.
    const Case cases[] = {
        {"no hole", 2.0, std::nullopt, true},
        {"NaN hole", kNaN, std::nullopt, false},
        {"nodata sentinel", -9999.0, -9999.0, false},
        {"sentinel without a nodata value", -9999.0, std::nullopt, true},
    };
    const double cell = 2.0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // One row: the cell, a rise of 1, the hole, a peak of 100.
        const std::vector<double> profile{0.0, 1.0, tc.hole, 100.0, 0.0};
        Raster<double> dem = with_cell_size(make_grid(1, 5, [&](std::size_t, std::size_t c) { return profile[c]; }), cell);
        dem.set_nodata(tc.nodata);
        // Azimuth 90° runs along increasing columns. The rise of 1 lies one cell (2) away and the
        // peak of 100 lies three cells (6) away, giving tangents 0.5 and about 16.7.
        auto horizon = terrain::horizon_angle_map(dem, 4, 90.0 * kRadians);
        ASSERT_TRUE(Succeeded(horizon));
        EXPECT_NEAR(horizon->at(0, 0), std::atan(tc.peak_seen ? 100.0 / (3.0 * cell) : 1.0 / cell), 1e-15);

        // With 4 directions only direction 0 stays in the row (0 rows, +j
        // columns in the fast table); its tangent is diff × 1 / (j × cell).
        auto fast = terrain::sky_view_factor_fast(dem, 4, 4);
        ASSERT_TRUE(Succeeded(fast));
        // These are the same operations as the fast loop. The peak wins at j = 3, and otherwise
        // the rise wins at j = 1. The three other directions leave the one-row grid at once and
        // add 0, and the sum is scaled by 1/4.
        const double t = tc.peak_seen ? 100.0 * (1.0 / (3.0 * cell)) : 1.0 * (1.0 / cell);
        EXPECT_EQ(fast->at(0, 0), 1.0 - t * t / (t * t + 1.0) * 0.25);
    }
}

TEST(HorizonAngleMapTest, AzimuthIsClockwiseFromRowZero)
{
    // The cell (3, 3) with a wall at row 0 (north) and one at column 6 (east).
    const Raster<double> dem =
        make_grid(7, 7, [](std::size_t r, std::size_t c) { return r == 0 ? 9.0 : c == 6 ? 6.0 : 0.0; });
    struct Case {
        double degrees;
        double expected;  // horizon angle at (3, 3)
    };
    // With radius 5 from (3, 3), north meets row 0, height 9, three cells away, and east meets
    // column 6, height 6, three away. South and west find only zeros before the edge, so their
    // clamped horizon is 0.
    const Case cases[] = {
        {0.0, std::atan(9.0 / 3.0)},  // north: towards row 0
        {90.0, std::atan(6.0 / 3.0)},  // east: towards higher columns
        {180.0, 0.0},
        {270.0, 0.0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.degrees << " degrees");
        auto horizon = terrain::horizon_angle_map(dem, 5, tc.degrees * kRadians);
        ASSERT_TRUE(Succeeded(horizon));
        EXPECT_NEAR(horizon->at(3, 3), tc.expected, 1e-15);
    }
}

TEST(WindExposureTest, SummitScoresTheSumOfItsDownhillAngles)
{
    // A spike of 10 on a plain: every direction's steepest angle is that of
    // the farthest sample, 3 cells down.
    const Raster<double> dem = make_grid(11, 11, [](std::size_t r, std::size_t c) { return r == 5 && c == 5 ? 10.0 : 0.0; });
    auto wind = terrain::wind_exposure(dem, {std::nullopt, 3, 8, 45.0});
    ASSERT_TRUE(Succeeded(wind));
    EXPECT_NEAR(wind->at(5, 5), 8.0 * std::atan(-10.0 / 3.0) * kDegrees, 1e-12);
    EXPECT_LT(wind->at(5, 5), 0.0);
    // Beside the spike the horizon rises towards it.
    EXPECT_GT(wind->at(5, 4), 0.0);
}

TEST(WindExposureTest, WindDirectionSelectsTheSectorAroundIt)
{
    // A bowl: every direction rises from its lowest cell, so each selected
    // direction adds its horizon angle in degrees.
    const Raster<double> dem = rough_dem(13, 13, 2.0, 8);
    const Raster<double> bowl = with_cell_size(make_grid(13, 13,
                                                         [&](std::size_t r, std::size_t c) {
                                                             const double z = dem.at(r, c);
                                                             return r == 6 && c == 6 ? -100.0
                                                                    : std::isnan(z)  ? 40.0
                                                                                     : z;
                                                         }),
                                               2.0);
    struct Case {
        double wind;
        double half_width;
        std::vector<double> azimuths;
    };
    // Directions lie every 45°, and one exactly half_width away is kept. Wind 90 ± 45 keeps 45 and
    // 135, wind 100 ± 10 keeps only 90, and half width 180 keeps all eight.
    const Case cases[] = {
        {90.0, 45.0, {45.0, 90.0, 135.0}},
        {350.0, 45.0, {0.0, 315.0}},  // the sector wraps through north
        {100.0, 10.0, {90.0}},
        {180.0, 180.0, {0.0, 45.0, 90.0, 135.0, 180.0, 225.0, 270.0, 315.0}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << "wind " << tc.wind << ", half width " << tc.half_width);
        auto wind = terrain::wind_exposure(bowl, {tc.wind, 5, 8, tc.half_width});
        ASSERT_TRUE(Succeeded(wind));
        double expected = 0.0;
        for (const double azimuth : tc.azimuths) {
            // horizon_angle_map clamps at zero and wind exposure does not. This reference
            // therefore holds only because every selected ray rises from the bowl's floor.
            auto horizon = terrain::horizon_angle_map(bowl, 5, azimuth * kRadians);
            ASSERT_TRUE(Succeeded(horizon));
            expected += horizon->at(6, 6) * kDegrees;
        }
        EXPECT_NEAR(wind->at(6, 6), expected, 1e-12);
    }
}

TEST(HorizonMeasuresTest, RejectsZeroRadiusOrMeaninglessDirectionCounts)
{
    const Raster<double> dem = flat(4, 4);
    const std::string radius_and_directions = "Algorithm error: Radius and directions must be > 0";
    const std::string radius = "Algorithm error: Radius must be > 0";
    const std::string no_directions = "Algorithm error: No directions selected for wind exposure";
    const std::string too_many = "Algorithm error: Directions must be at most 65536";
    constexpr std::uint64_t kHuge = std::uint64_t{1} << 31;
    struct Case {
        const char* call;
        Result<Raster<double>> result;
        const std::string& message;
    };
    // Each result is computed as the array is built, and the messages referred to are locals that
    // outlive it. The wind cases fix that distance is checked before anything else. 110° ± 10°
    // misses both 90° and 135°, and a NaN wind direction matches no direction at all.
    const Case cases[] = {
        {"openness radius 0", terrain::compute_openness(dem, 0, 8, true), radius_and_directions},
        {"openness directions 0", terrain::compute_openness(dem, 10, 0, false), radius_and_directions},
        {"svf radius 0", terrain::sky_view_factor(dem, 0, 16), radius_and_directions},
        {"svf directions 0", terrain::sky_view_factor(dem, 10, 0), radius_and_directions},
        {"fast svf radius 0", terrain::sky_view_factor_fast(dem, 0, 16), radius_and_directions},
        {"fast svf directions 0", terrain::sky_view_factor_fast(dem, 10, 0), radius_and_directions},
        {"horizon distance 0", terrain::horizon_angle_map(dem, 0, 0.0), radius},
        {"wind distance checked first", terrain::wind_exposure(dem, {std::nullopt, 0, 0, 45.0}), radius},
        {"wind directions 0", terrain::wind_exposure(dem, {std::nullopt, 5, 0, 45.0}), no_directions},
        {"wind sector between directions", terrain::wind_exposure(dem, {110.0, 5, 8, 10.0}), no_directions},
        {"wind direction NaN", terrain::wind_exposure(dem, {kNaN, 5, 8, 45.0}), no_directions},
        // Refused before any table is built or any ray is cast.
        {"openness 65537 directions", terrain::compute_openness(dem, 10, 65537, true), too_many},
        {"svf 2^31 directions", terrain::sky_view_factor(dem, 10, kHuge), too_many},
        {"fast svf 2^64-1 directions", terrain::sky_view_factor_fast(dem, 10, ~std::uint64_t{0}), too_many},
        {"wind 2^31 directions", terrain::wind_exposure(dem, {std::nullopt, 5, kHuge, 45.0}), too_many},
        {"wind distance before direction count", terrain::wind_exposure(dem, {std::nullopt, 0, kHuge, 45.0}),
         radius},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.call);
        ASSERT_FALSE(tc.result.has_value());
        EXPECT_EQ(tc.result.error().kind(), ErrorKind::Algorithm);
        EXPECT_EQ(tc.result.error().message(), tc.message);
    }
}

// No ray outlasts the grid, so an absurd radius costs what one a little
// longer than the grid costs (and allocates no table in proportion to it),
// and the literal march, which stops at the edge, gives the same result.
TEST(HorizonMeasuresTest, AbsurdRadiusIsCappedAtTheGrid)
{
    const Raster<double> dem = rough_dem(40, 30, 1.0, 9);
    // The radius 2^63 would let the literal march take that many samples if nothing stopped it.
    // Every table direction has a step part of at least sin 45°, though, and azimuth 2.0 steps
    // 0.909 columns, so each literal ray leaves the 40 × 30 grid within about 57 samples.
    const std::uint64_t absurd = std::uint64_t{1} << 63;
    const terrain::WindExposureParams p{std::nullopt, absurd, 8, 45.0};
    struct Case {
        const char* name;
        Result<Raster<double>> result;
        std::function<double(std::size_t, std::size_t)> literal;
        double tolerance;
    };
    const Case cases[] = {
        {"openness", terrain::compute_openness(dem, absurd, 8, true),
         [&](auto r, auto c) { return literal_openness(dem, r, c, absurd, 8, true); }, 1e-12},
        {"svf", terrain::sky_view_factor(dem, absurd, 16),
         [&](auto r, auto c) { return literal_svf(dem, r, c, absurd, 16); }, 4e-15},
        {"fast svf", terrain::sky_view_factor_fast(dem, absurd, 16),
         [&](auto r, auto c) { return literal_svf_fast(dem, r, c, absurd, 16); }, 0.0},
        {"horizon", terrain::horizon_angle_map(dem, absurd, 2.0),
         [&](auto r, auto c) { return literal_horizon(dem, r, c, absurd, 2.0); }, 1e-15},
        {"wind", terrain::wind_exposure(dem, p), [&](auto r, auto c) { return literal_wind(dem, r, c, p); }, 1e-12},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(Succeeded(tc.result));
        expect_cells(*tc.result, tc.literal, tc.tolerance);
    }
}

TEST(HorizonMeasuresTest, ResultsDoNotDependOnTheThreadCount)
{
    const Raster<double> dem = rough_dem(300, 700, 1.0, 10);
    using Run = std::function<Result<Raster<double>>()>;
    const std::pair<const char*, Run> measures[] = {
        {"openness", [&] { return terrain::compute_openness(dem, 12, 8, false); }},
        {"sky view factor", [&] { return terrain::sky_view_factor(dem, 12, 16); }},
        {"fast sky view factor", [&] { return terrain::sky_view_factor_fast(dem, 12, 16); }},
        {"horizon angle", [&] { return terrain::horizon_angle_map(dem, 30, 4.0); }},
        {"wind exposure", [&] { return terrain::wind_exposure(dem, {std::nullopt, 12, 8, 45.0}); }},
    };
    for (const auto& [name, run] : measures) {
        SCOPED_TRACE(name);
        testing_support::expect_thread_count_independent(run);
    }
}

}  // namespace
}  // namespace halvorn
