// The landform classifiers: the rule tables of geomorphons and of the TPI
// landforms, geomorphon walks on crafted terrain and against a literal
// per-step reading, accumulation zones on quadric surfaces, and TPI landforms
// end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/algorithms/terrain/landform.hpp"
#include "terrain/landform/landform_rules.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using terrain::detail::Pattern;
using testing_support::make_grid;
using testing_support::random_dem;
using testing_support::Succeeded;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "+-0" spelling of a pattern, north first and clockwise: + higher, - lower,
// 0 level.
std::uint8_t ternary(char symbol)
{
    return symbol == '+' ? terrain::detail::kHigher : symbol == '-' ? terrain::detail::kLower : terrain::detail::kLevel;
}

Pattern pattern(const char* text)
{
    Pattern p{};
    for (std::size_t k = 0; k < 8; ++k) p[k] = ternary(text[k]);
    return p;
}

std::vector<std::uint8_t> cells_of(const Raster<std::uint8_t>& r) { return {r.data().begin(), r.data().end()}; }

// --- Geomorphon patterns ---

TEST(CountSegmentsTest, CountsMaximalCircularRuns)
{
    struct Case {
        const char* pattern;
        char value;
        int runs;
    };
    const Case cases[] = {
        {"++++++++", '+', 1},  // the whole circle is one run
        {"00000000", '+', 0},
        {"--------", '+', 0},
        {"++0000++", '+', 1},  // joined across the north-west/north seam
        {"+0+0+0+0", '+', 4},
        {"-0-0----", '-', 2},  // the run through the seam counts once
        {"0+++++++", '0', 1},
        {"0+++++++", '+', 1},
    };
    for (const Case& tc : cases)
        EXPECT_EQ(terrain::count_segments(pattern(tc.pattern), ternary(tc.value)), tc.runs)
            << tc.pattern << " value " << tc.value;
}

TEST(GeomorphonCodeTest, PatternsMapToLandformsByTheFirstRuleThatHolds)
{
    struct Case {
        const char text[9];
        int code;
        const char* why;
    };
    const Case cases[] = {
        {"00000000", 1, "all level: flat"},
        {"--------", 2, "all lower: peak"},
        {"0-------", 3, "seven lower: ridge"},
        {"-0---0--", 3, "six lower: ridge"},
        {"-----000", 4, "five lower: shoulder"},
        {"--0--000", 4, "four lower: shoulder"},
        {"---00000", 5, "three lower: spur"},
        {"--000000", 6, "two lower: slope"},
        {"-0000000", 6, "one lower: slope"},
        {"++++++++", 10, "all higher: pit"},
        {"+++++++0", 9, "seven higher: valley"},
        {"++++++00", 9, "six higher: valley"},
        {"+++++000", 8, "five higher: footslope"},
        {"++++0000", 8, "four higher: footslope"},
        {"+++00000", 7, "three higher: hollow"},
        {"+0+00000", 6, "two higher: slope"},
        {"+0000000", 6, "one higher: slope"},
        // Mixed patterns. Each of the first four also satisfies a later rule
        // that would give another code, so the order is checked too.
        {"+-----00", 5, "one higher run, more and >4 lower: spur before ridge"},
        {"-+++++00", 7, "one lower run, more and >=5 higher: hollow before valley"},
        {"+-----+0", 3, "two higher runs, one lower run of 5: ridge"},
        {"-+++++-0", 9, "two lower runs, one higher run of 5: valley"},
        {"+++--000", 7, "fewer lower than higher, three higher: hollow"},
        {"++--0000", 6, "two and two: slope"},
        {"++++----", 6, "four and four: slope"},
        {"+---0000", 5, "three lower against one higher: spur"},
        {"+--+--00", 5, "scattered higher and four lower: spur"},
    };
    for (const Case& tc : cases)
        EXPECT_EQ(terrain::detail::geomorphon_code(pattern(tc.text)), tc.code) << tc.text << ": " << tc.why;
}

// --- Geomorphons on rasters ---

constexpr double kStepFactors[8] = {1.0, 1.4142135623730951, 1.0, 1.4142135623730951,
                                    1.0, 1.4142135623730951, 1.0, 1.4142135623730951};
constexpr int kSteps[8][2] = {{-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}};

// A cell's geomorphon read literally: one arc tangent per step, with the
// steepest elevation and depression angles kept as angles.
std::uint8_t literal_geomorphon(const Raster<double>& dem, std::size_t r, std::size_t c, std::uint64_t radius,
                                double flatness_degrees)
{
    const double z0 = dem.at(r, c);
    if (is_nodata(z0, dem.nodata())) return 0;
    const double phi = flatness_degrees * 0.017453292519943295;
    const double inf = std::numeric_limits<double>::infinity();
    Pattern p{};
    for (std::size_t k = 0; k < 8; ++k) {
        double up = -inf;
        double down = -inf;
        for (std::uint64_t j = 1; j <= radius; ++j) {
            const auto rr = static_cast<std::int64_t>(r) + static_cast<std::int64_t>(j) * kSteps[k][0];
            const auto cc = static_cast<std::int64_t>(c) + static_cast<std::int64_t>(j) * kSteps[k][1];
            if (rr < 0 || cc < 0 || rr >= static_cast<std::int64_t>(dem.rows()) ||
                cc >= static_cast<std::int64_t>(dem.cols()))
                break;
            const double z = dem.at(static_cast<std::size_t>(rr), static_cast<std::size_t>(cc));
            if (is_nodata(z, dem.nodata())) break;
            const double angle = std::atan((z - z0) / (static_cast<double>(j) * dem.cell_size() * kStepFactors[k]));
            if (angle > 0 && angle > up) up = angle;
            if (angle < 0 && -angle > down) down = -angle;
        }
        p[k] = up > phi && up >= down ? 1 : down > up && down > phi ? 255 : 0;
    }
    return terrain::detail::geomorphon_code(p);
}

Raster<std::uint8_t> run_geomorphons(const Raster<double>& dem, std::uint64_t radius, double flatness)
{
    auto out = terrain::geomorphons(dem, radius, flatness);
    if (!out) throw std::logic_error("geomorphons failed: " + out.error().message());
    return std::move(*out);
}

TEST(GeomorphonsTest, FlatPlaneIsFlatEverywhereIncludingTheEdges)
{
    auto dem = make_grid(9, 13, [](std::size_t, std::size_t) { return 250.0; });
    dem.set_transform(GeoTransform{500.0, 900.0, 25.0, -25.0, 0.0, 0.0});
    const auto out = run_geomorphons(dem, 3, 1.0);
    EXPECT_EQ(cells_of(out), std::vector<std::uint8_t>(9 * 13, 1));
    EXPECT_EQ(out.nodata(), std::optional<std::uint8_t>(0));
    EXPECT_EQ(out.transform(), dem.transform());
}

TEST(GeomorphonsTest, IsolatedFeaturesOnAPlain)
{
    struct Case {
        const char* label;
        double (*height)(std::size_t r, std::size_t c);
        std::size_t r, c;
        int code;
    };
    // 21 x 21 plains at 0; the feature is 10 units high or deep.
    const Case cases[] = {
        {"raised cell: peak", [](std::size_t r, std::size_t c) { return r == 10 && c == 10 ? 10.0 : 0.0; }, 10, 10, 2},
        {"sunken cell: pit", [](std::size_t r, std::size_t c) { return r == 10 && c == 10 ? -10.0 : 0.0; }, 10, 10, 10},
        // On a ridge line the two cells along it are level and the other
        // six directions lower; in a valley they are higher.
        {"ridge line", [](std::size_t r, std::size_t) { return r == 10 ? 10.0 : 0.0; }, 10, 7, 3},
        {"ridge line, diagonal", [](std::size_t r, std::size_t c) { return r == c ? 10.0 : 0.0; }, 12, 12, 3},
        {"valley line", [](std::size_t, std::size_t c) { return c == 10 ? -10.0 : 0.0; }, 3, 10, 9},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.label);
        const auto out = run_geomorphons(make_grid(21, 21, tc.height), 10, 1.0);
        EXPECT_EQ(int(out.at(tc.r, tc.c)), tc.code);
    }
    // Every interior cell of the ridge line is a ridge, not just one.
    const auto ridge = run_geomorphons(make_grid(21, 21, cases[2].height), 10, 1.0);
    for (std::size_t c = 1; c < 20; ++c) EXPECT_EQ(int(ridge.at(10, c)), 3) << "column " << c;
}

TEST(GeomorphonsTest, RadiusZeroIsRejected)
{
    const auto dem = make_grid(5, 5, [](std::size_t, std::size_t) { return 1.0; });
    const auto out = terrain::geomorphons(dem, 0, 1.0);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), ErrorKind::Algorithm);
    EXPECT_EQ(out.error().message(), "Algorithm error: Radius must be > 0");
}

// A 21 x 21 plain with a tower of 100 three cells east of (10, 12); the cell
// at (10, 12) is the gap, holding NaN or the nodata sentinel. From (10, 10)
// the eastward walk must stop at the gap and never see the tower.
TEST(GeomorphonsTest, NoDataCellsAreZeroAndEndTheWalksThatReachThem)
{
    struct Case {
        const char* label;
        double gap;
        std::optional<double> nodata;
        int gap_code;
        int centre_code;
    };
    const Case cases[] = {
        {"NaN", kNaN, std::nullopt, 0, 1},
        {"nodata sentinel", -9999.0, -9999.0, 0, 1},
        // Control: an ordinary cell in the gap lets the tower be seen (one
        // higher direction: slope), from the gap and from the centre.
        {"no gap", 0.0, std::nullopt, 6, 6},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.label);
        auto dem = make_grid(21, 21, [&](std::size_t r, std::size_t c) {
            if (r == 10 && c == 12) return tc.gap;
            return r == 10 && c == 15 ? 100.0 : 0.0;
        });
        dem.set_nodata(tc.nodata);
        const auto out = run_geomorphons(dem, 10, 1.0);
        EXPECT_EQ(int(out.at(10, 12)), tc.gap_code);
        EXPECT_EQ(int(out.at(10, 10)), tc.centre_code);
    }
}

// Higher wins a tie between the elevation and the depression angle (U >= D),
// and the tie is one of angles, not tangents: tangents of 1e17 and 2e17 both
// have the arc tangent pi/2 in doubles. Each of the eight directions of the
// centre meets one rise at step 1 and a fall at step 2, so an exact reading
// makes every direction higher (pit, 10); comparing tangents instead would
// make the second case all lower (peak, 2).
TEST(GeomorphonsTest, EqualAnglesCountAsHigher)
{
    struct Case {
        const char* label;
        double rise;
        double fall;
    };
    const Case cases[] = {
        {"equal tangents", 1.0, -2.0},
        {"tangents that round to one angle", 1e17, -4e17},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.label);
        const auto dem = make_grid(5, 5, [&](std::size_t r, std::size_t c) {
            const std::size_t ring = std::max(r > 2 ? r - 2 : 2 - r, c > 2 ? c - 2 : 2 - c);
            return ring == 0 ? 0.0 : ring == 1 ? tc.rise : tc.fall;
        });
        EXPECT_EQ(int(run_geomorphons(dem, 2, 1.0).at(2, 2)), 10);
    }
}

// The flatness test is on the angle: a 45 degree threshold is not cleared
// by a rise of exactly one cell size, whose angle atan(1) is the threshold
// itself, though tan of the threshold rounds below 1.
TEST(GeomorphonsTest, AnAngleEqualToTheFlatnessThresholdIsLevel)
{
    const double phi = 45.0 * 0.017453292519943295;
    ASSERT_EQ(std::atan(1.0), phi);
    ASSERT_LT(std::tan(phi), 1.0);
    const auto dem = make_grid(5, 5, [](std::size_t r, std::size_t c) { return r == 2 && c == 3 ? 1.0 : 0.0; });
    EXPECT_EQ(int(run_geomorphons(dem, 2, 45.0).at(2, 2)), 1);
    EXPECT_EQ(int(run_geomorphons(dem, 2, 44.9).at(2, 2)), 6);
}

// The walks track tangents and take arc tangents only where needed; they
// must agree cell for cell with the literal reading. The rough DEM has NaN
// holes and nodata sentinels at cell size 30; the small-integer one is full
// of equal angles and of tangents of exactly 1 (the 45 degree threshold).
TEST(GeomorphonsTest, MatchesTheLiteralPerStepReading)
{
    auto steps = make_grid(37, 41, [](std::size_t r, std::size_t c) { return double((r * 7 + c * 13 + r * c) % 4); });
    const Raster<double> dems[] = {random_dem(43, 37), std::move(steps)};
    const std::uint64_t radii[] = {1, 3, 10, 50};
    const double flatness[] = {0.0, 1.0, 45.0, -1.0, kNaN};
    for (std::size_t d = 0; d < 2; ++d) {
        for (const std::uint64_t radius : radii) {
            for (const double flat : flatness) {
                SCOPED_TRACE(testing::Message() << "dem " << d << ", radius " << radius << ", flatness " << flat);
                const auto out = run_geomorphons(dems[d], radius, flat);
                int mismatches = 0;
                for (std::size_t r = 0; r < dems[d].rows(); ++r)
                    for (std::size_t c = 0; c < dems[d].cols(); ++c)
                        if (out.at(r, c) != literal_geomorphon(dems[d], r, c, radius, flat) && ++mismatches <= 3)
                            ADD_FAILURE() << "cell (" << r << ", " << c << "): " << int(out.at(r, c)) << " vs "
                                          << int(literal_geomorphon(dems[d], r, c, radius, flat));
            }
        }
    }
}

// The walks end at the grid's edge, so any radius beyond the grid's extent
// gives the same map, and a radius near 2^64 must neither overflow an index
// nor size anything by it.
TEST(GeomorphonsTest, RadiusBeyondTheGridEqualsTheGridExtent)
{
    const auto dem = random_dem(40, 29);
    const auto expected = cells_of(run_geomorphons(dem, 40, 1.0));
    for (const std::uint64_t radius : {std::uint64_t{41}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(cells_of(run_geomorphons(dem, radius, 1.0)), expected) << "radius " << radius;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "radius " << radius;
    }
}

// --- Accumulation zones ---

// Quadric surfaces sampled at integer offsets from the centre of a 15 x 15
// grid (x = column offset, y = row offset), on which the curvature stencil
// is exact.
TEST(AccumulationZonesTest, SignsOfPlanAndProfileCurvatureOnQuadrics)
{
    struct Case {
        const char* label;
        double (*height)(double x, double y);
        int (*zone)(double x, double y);  // expected interior code
    };
    const Case cases[] = {
        {"horizontal plane", [](double, double) { return 7.0; }, [](double, double) { return 4; }},
        {"tilted plane", [](double x, double y) { return 3.0 * x - 2.0 * y; }, [](double, double) { return 4; }},
        // Concave both ways away from the lowest point, where the gradient
        // vanishes and both curvatures are taken as 0.
        {"bowl", [](double x, double y) { return (x * x + y * y) / 2; },
         [](double x, double y) { return x == 0 && y == 0 ? 4 : 1; }},
        {"dome", [](double x, double y) { return -(x * x + y * y) / 2; }, [](double, double) { return 4; }},
        // Along x the section is concave (profile < 0) and the contours
        // convex (plan > 0), and the reverse along y; on the diagonals both
        // vanish.
        {"saddle", [](double x, double y) { return (x * x - y * y) / 2; },
         [](double x, double y) {
             const double ax = std::fabs(x), ay = std::fabs(y);
             return ax > ay ? 3 : ay > ax ? 2 : 4;
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.label);
        const auto dem = make_grid(15, 15, [&](std::size_t r, std::size_t c) {
            return tc.height(double(c) - 7.0, double(r) - 7.0);
        });
        const auto out = terrain::accumulation_zones(dem);
        ASSERT_TRUE(Succeeded(out));
        ASSERT_EQ(out->shape(), dem.shape());
        for (std::size_t r = 0; r < 15; ++r) {
            for (std::size_t c = 0; c < 15; ++c) {
                const double v = out->at(r, c);
                if (r == 0 || c == 0 || r == 14 || c == 14)
                    EXPECT_TRUE(std::isnan(v)) << "border cell (" << r << ", " << c << ") is " << v;
                else
                    EXPECT_EQ(v, tc.zone(double(c) - 7.0, double(r) - 7.0)) << "cell (" << r << ", " << c << ")";
            }
        }
    }
}

TEST(AccumulationZonesTest, CellsWhoseCurvatureIsUndefinedStayUnclassified)
{
    auto dem = make_grid(9, 9, [](std::size_t r, std::size_t c) { return r == 4 && c == 4 ? kNaN : 1.0; });
    const auto out = terrain::accumulation_zones(dem);
    ASSERT_TRUE(Succeeded(out));
    for (std::size_t r = 1; r < 8; ++r)
        for (std::size_t c = 1; c < 8; ++c) {
            const bool near_hole = r >= 3 && r <= 5 && c >= 3 && c <= 5;
            if (near_hole)
                EXPECT_TRUE(std::isnan(out->at(r, c))) << "cell (" << r << ", " << c << ")";
            else
                EXPECT_EQ(out->at(r, c), 4.0) << "cell (" << r << ", " << c << ")";
        }
}

// --- TPI landforms ---

TEST(LandformClassTest, EachClassAndTheThresholdBoundaries)
{
    struct Case {
        double s, l, slope;
        int code;
    };
    // Threshold 1 standard deviation, slope threshold 6 degrees.
    const Case cases[] = {
        {2.0, 2.0, 0.0, 1},   {2.0, 0.0, 30.0, 2},  {2.0, -2.0, 0.0, 3},
        {0.0, 2.0, 10.0, 4},  {0.0, 2.0, 3.0, 5},   {0.0, 0.0, 3.0, 6},
        {0.0, 0.0, 10.0, 7},  {0.0, -2.0, 30.0, 8}, {-2.0, 2.0, 0.0, 9},
        {-2.0, 0.0, 0.0, 10}, {-2.0, -2.0, 50.0, 11},
        // Strict position tests: exactly +-1 is middle ground...
        {1.0, -1.0, 3.0, 6},  {-1.0, 2.0, 10.0, 4}, {1.0, 1.0, 0.0, 6},
        {std::nextafter(1.0, 2.0), std::nextafter(-1.0, -2.0), 0.0, 3},
        // ...while the slope threshold itself counts as steep.
        {0.0, 0.0, 6.0, 7},   {0.0, 2.0, 6.0, 4},
    };
    for (const Case& tc : cases)
        EXPECT_EQ(terrain::detail::landform_class(tc.s, tc.l, tc.slope, 1.0, 6.0), tc.code)
            << "s " << tc.s << ", l " << tc.l << ", slope " << tc.slope;
    // No row of the table holds for a NaN threshold: unclassified.
    EXPECT_EQ(terrain::detail::landform_class(0.0, 0.0, 3.0, kNaN, 6.0), 0);
    EXPECT_EQ(terrain::detail::landform_class(0.0, 0.0, 3.0, 1.0, kNaN), 0);
}

Raster<double> run_landforms(const Raster<double>& dem)
{
    auto out = terrain::landform_classification(dem, terrain::LandformParams{});
    if (!out) throw std::logic_error("landform_classification failed: " + out.error().message());
    return std::move(*out);
}

TEST(LandformClassificationTest, GridsWithoutRoomForTheLargeWindowAreUnclassified)
{
    for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{20, 20}, {20, 40}, {40, 20}, {1, 1}}) {
        const auto out = run_landforms(random_dem(rows, cols));
        std::size_t classified = 0;
        for (const double v : out.data()) classified += !std::isnan(v);
        EXPECT_EQ(classified, 0u) << rows << " x " << cols;
    }
    // 21 x 21 leaves exactly the centre.
    const auto out = run_landforms(make_grid(21, 21, [](std::size_t r, std::size_t c) { return double(r * c % 5); }));
    for (std::size_t r = 0; r < 21; ++r)
        for (std::size_t c = 0; c < 21; ++c)
            EXPECT_EQ(std::isnan(out.at(r, c)), r != 10 || c != 10) << "cell (" << r << ", " << c << ")";
}

// On a plane every TPI is exactly 0 (integer heights keep the window means
// exact), so both spreads are 0 and every cell is taken as average ground:
// plains when level, open slopes when steep, never NaN from 0 / 0.
TEST(LandformClassificationTest, ConstantPositionMeansMiddleGround)
{
    struct Case {
        const char* label;
        double (*height)(std::size_t r, std::size_t c);
        double code;
    };
    const Case cases[] = {
        {"level plane", [](std::size_t, std::size_t) { return 40.0; }, 6.0},
        {"slope of 66 degrees", [](std::size_t r, std::size_t c) { return double(r + 2 * c); }, 7.0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.label);
        const auto out = run_landforms(make_grid(30, 26, tc.height));
        for (std::size_t r = 0; r < 30; ++r)
            for (std::size_t c = 0; c < 26; ++c) {
                const bool inside = r >= 10 && r < 20 && c >= 10 && c < 16;
                if (inside)
                    EXPECT_EQ(out.at(r, c), tc.code) << "cell (" << r << ", " << c << ")";
                else
                    EXPECT_TRUE(std::isnan(out.at(r, c))) << "cell (" << r << ", " << c << ")";
            }
    }
}

TEST(LandformClassificationTest, SpikeOnAPlain)
{
    // A 41 x 41 plain with one cell 100 units up: high on both scales at the
    // spike, steep middle ground in the ring around it (its windows hold the
    // spike), level middle ground everywhere else.
    const auto out = run_landforms(make_grid(41, 41, [](std::size_t r, std::size_t c) {
        return r == 20 && c == 20 ? 100.0 : 0.0;
    }));
    for (std::size_t r = 10; r < 31; ++r)
        for (std::size_t c = 10; c < 31; ++c) {
            const std::size_t ring = std::max(r > 20 ? r - 20 : 20 - r, c > 20 ? c - 20 : 20 - c);
            EXPECT_EQ(out.at(r, c), ring == 0 ? 1.0 : ring == 1 ? 7.0 : 6.0) << "cell (" << r << ", " << c << ")";
        }
    // The sunken counterpart is low on both scales.
    const auto pit = run_landforms(make_grid(41, 41, [](std::size_t r, std::size_t c) {
        return r == 20 && c == 20 ? -100.0 : 0.0;
    }));
    EXPECT_EQ(pit.at(20, 20), 11.0);
}

// A knob that is high among its near neighbours but sits in a wide pit is
// high at the small scale and low at the large one; swapping the two TPI
// radii would turn it into a local valley in uplands (9). The mirror image, a
// dip on a plateau, is the reverse.
TEST(LandformClassificationTest, SmallAndLargeScalesAreKeptApart)
{
    struct Case {
        const char* label;
        double sign;
        double code;
    };
    for (const Case& tc : {Case{"knob in a wide pit", 1.0, 3.0}, Case{"dip on a plateau", -1.0, 9.0}}) {
        SCOPED_TRACE(tc.label);
        // 61 x 61, a 7 x 7 square 50 down (or up) around the centre, whose
        // centre cell is 10 back up (or down).
        const auto dem = make_grid(61, 61, [&](std::size_t r, std::size_t c) {
            if (r == 30 && c == 30) return tc.sign * -40.0;
            const bool in_square = r >= 27 && r <= 33 && c >= 27 && c <= 33;
            return in_square ? tc.sign * -50.0 : 0.0;
        });
        EXPECT_EQ(run_landforms(dem).at(30, 30), tc.code);
    }
}

// --- Threads ---

TEST(LandformThreadsTest, MapsDoNotDependOnTheThreadCount)
{
    const auto dem = random_dem(301, 157);
    testing_support::expect_thread_count_independent([&] { return run_geomorphons(dem, 10, 1.0); });
    testing_support::expect_thread_count_independent([&] { return terrain::accumulation_zones(dem); });
    testing_support::expect_thread_count_independent([&] { return run_landforms(dem); });
}

}  // namespace
}  // namespace halvorn
