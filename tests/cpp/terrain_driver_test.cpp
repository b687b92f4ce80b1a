// The shared 3 x 3 driver through the public terrain entry points: which cells
// are skipped (borders, no-data centres, windows holding NaN), and how the
// gradient responds to z_factor and cell size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "halvorn/algorithms/terrain/surface.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using testing_support::make_grid;
using testing_support::random_dem;
using testing_support::same_bits;
using testing_support::Succeeded;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

bool is_marker(double v, double marker) { return std::isnan(marker) ? std::isnan(v) : v == marker; }

struct EntryPoint {
    const char* label;
    std::function<Result<Raster<double>>(const Raster<double>&)> run;
    double marker;
};

// Every public 3 x 3 entry point with the marker its skipped cells carry.
std::vector<EntryPoint> entry_points()
{
    using namespace terrain;
    return {
        // Degrees run through their own vectorised row function, so they are
        // listed apart from percent.
        {"slope degrees", [](const auto& d) { return slope(d, {SlopeUnits::Degrees, 1.0}); }, kNaN},
        {"slope percent", [](const auto& d) { return slope(d, {SlopeUnits::Percent, 1.0}); }, kNaN},
        {"aspect degrees", [](const auto& d) { return aspect(d, AspectFormat::Degrees); }, kAspectMarker},
        {"aspect radians", [](const auto& d) { return aspect(d, AspectFormat::Radians); }, kAspectMarker},
        {"northness", [](const auto& d) { return northness(d); }, kNaN},
        {"eastness", [](const auto& d) { return eastness(d); }, kNaN},
        {"hillshade", [](const auto& d) { return hillshade(d, {}); }, kHillshadeMarker},
        {"multidirectional hillshade", [](const auto& d) { return multidirectional_hillshade(d, {}); },
         kHillshadeMarker},
    };
}

// Horn's gradient magnitude at an interior cell, written out from the raw
// cells so that it shares nothing with the library's window code.
double horn_magnitude(const Raster<double>& dem, std::size_t r, std::size_t c, double z_factor)
{
    auto z = [&](std::size_t rr, std::size_t cc) { return dem.at(rr, cc); };
    const double dzdx = ((z(r - 1, c + 1) + 2 * z(r, c + 1) + z(r + 1, c + 1)) -
                         (z(r - 1, c - 1) + 2 * z(r, c - 1) + z(r + 1, c - 1))) /
                        (8 * dem.cell_size());
    const double dzdy = ((z(r + 1, c - 1) + 2 * z(r + 1, c) + z(r + 1, c + 1)) -
                         (z(r - 1, c - 1) + 2 * z(r - 1, c) + z(r - 1, c + 1))) /
                        (8 * dem.cell_size());
    return z_factor * std::hypot(dzdx, dzdy);
}

void expect_rel_near(double got, double expected, double rel)
{
    EXPECT_LE(std::fabs(got - expected), rel * std::fabs(expected)) << "got " << got << ", expected " << expected;
}

// A tilted plane with one nodata sentinel and one NaN hole:
//
//   nodata -9999 at (2, 2): its own cell is skipped, while its eight
//            neighbours must use -9999 as an ordinary (very low) elevation;
//   NaN at (4, 5): every window touching it is skipped.
class NodataWindowTest : public testing::Test {
protected:
    static constexpr std::size_t kRows = 7, kCols = 7;
    static constexpr std::size_t kSentinelRow = 2, kSentinelCol = 2;
    static constexpr std::size_t kHoleRow = 4, kHoleCol = 5;

    void SetUp() override
    {
        plain_ = make_grid(kRows, kCols, [](std::size_t r, std::size_t c) {
            if (r == kSentinelRow && c == kSentinelCol) return -9999.0;
            if (r == kHoleRow && c == kHoleCol) return kNaN;
            return 100.0 + 3.0 * static_cast<double>(c) + 2.0 * static_cast<double>(r);
        });
        with_nodata_ = plain_;
        with_nodata_.set_nodata(-9999.0);
    }

    static bool border(std::size_t r, std::size_t c) { return r == 0 || c == 0 || r + 1 == kRows || c + 1 == kCols; }
    static bool touches_hole(std::size_t r, std::size_t c)
    {
        return r + 1 >= kHoleRow && r <= kHoleRow + 1 && c + 1 >= kHoleCol && c <= kHoleCol + 1;
    }

    // plain_ holds the same cells without a nodata value, so -9999 is data
    // everywhere in it.
    Raster<double> plain_ = make_grid(1, 1, [](auto, auto) { return 0.0; });
    Raster<double> with_nodata_ = plain_;
};

TEST_F(NodataWindowTest, OnlyNodataCentresAndNaNWindowsAreSkipped)
{
    for (const auto& ep : entry_points()) {
        SCOPED_TRACE(ep.label);
        auto with = ep.run(with_nodata_);
        auto without = ep.run(plain_);
        ASSERT_TRUE(Succeeded(with));
        ASSERT_TRUE(Succeeded(without));
        ASSERT_EQ(with->shape(), plain_.shape());
        ASSERT_TRUE(with->nodata().has_value());
        EXPECT_TRUE(is_marker(*with->nodata(), ep.marker));

        // Without a nodata value the sentinel's cell is an ordinary cell whose
        // window holds only plane values, so it gets a real result; otherwise
        // the marker check below could not tell skipping from computing.
        ASSERT_FALSE(is_marker(without->at(kSentinelRow, kSentinelCol), ep.marker));

        for (std::size_t r = 0; r < kRows; ++r) {
            for (std::size_t c = 0; c < kCols; ++c) {
                SCOPED_TRACE(testing::Message() << "cell (" << r << ", " << c << ")");
                const bool sentinel = r == kSentinelRow && c == kSentinelCol;
                const double v = with->at(r, c);
                if (border(r, c) || sentinel || touches_hole(r, c)) {
                    EXPECT_TRUE(is_marker(v, ep.marker)) << "value " << v;
                } else {
                    // Setting the nodata value changes nothing but the sentinel
                    // centre: the neighbours that see -9999 are computed as
                    // they are without it.
                    EXPECT_TRUE(same_bits(v, without->at(r, c))) << v << " vs " << without->at(r, c);
                }
            }
        }
    }
}

TEST_F(NodataWindowTest, SentinelNeighboursUseItAsAnElevation)
{
    auto degrees = terrain::slope(with_nodata_, {terrain::SlopeUnits::Degrees, 1.0});
    auto percent = terrain::slope(with_nodata_, {terrain::SlopeUnits::Percent, 1.0});
    ASSERT_TRUE(Succeeded(degrees));
    ASSERT_TRUE(Succeeded(percent));
    for (std::size_t r = kSentinelRow - 1; r <= kSentinelRow + 1; ++r) {
        for (std::size_t c = kSentinelCol - 1; c <= kSentinelCol + 1; ++c) {
            if (r == kSentinelRow && c == kSentinelCol) continue;
            SCOPED_TRACE(testing::Message() << "cell (" << r << ", " << c << ")");
            const double m = horn_magnitude(with_nodata_, r, c, 1.0);
            // A 10 km drop over one cell: far steeper than the plane's slope.
            ASSERT_GT(m, 100.0);
            expect_rel_near(degrees->at(r, c), std::atan(m) * 180.0 / kPi, 1e-12);
            expect_rel_near(percent->at(r, c), 100.0 * m, 1e-9);
        }
    }
}

TEST(TerrainDriverTest, NodataToleranceAppliesToTheCentreOnly)
{
    // nodata 0: every cell but two equals it, yet only a centre within
    // 2.22e-16 of it is skipped. (1, 1) holds 1e-17 (no data); (1, 3) holds
    // 1e-15 (data) and is computed from neighbours that all equal nodata.
    auto dem = make_grid(3, 5, [](std::size_t r, std::size_t c) {
        if (r == 1 && c == 1) return 1e-17;
        if (r == 1 && c == 3) return 1e-15;
        return 0.0;
    });
    dem.set_nodata(0.0);
    for (const auto& ep : entry_points()) {
        SCOPED_TRACE(ep.label);
        auto out = ep.run(dem);
        ASSERT_TRUE(Succeeded(out));
        EXPECT_TRUE(is_marker(out->at(1, 1), ep.marker)) << out->at(1, 1);
    }
    // Aspect and its derivatives mark flat cells too, so the computed cell is
    // checked on the outputs that have a value for flat ground.
    auto s = terrain::slope(dem, {});
    auto h = terrain::hillshade(dem, {});
    ASSERT_TRUE(Succeeded(s));
    ASSERT_TRUE(Succeeded(h));
    EXPECT_EQ(s->at(1, 3), 0.0);
    // Flat ground under a 45 degree sun: round(255 cos 45 deg) = 180.
    EXPECT_EQ(h->at(1, 3), 180.0);
}

TEST(TerrainDriverTest, GridsNarrowerThanThreeCellsAreAllMarker)
{
    for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{2, 5}, {5, 2}, {1, 1}, {0, 3}}) {
        auto dem = make_grid(rows, cols, [](std::size_t r, std::size_t c) { return static_cast<double>(r * 7 + c); });
        for (const auto& ep : entry_points()) {
            SCOPED_TRACE(testing::Message() << ep.label << " on " << rows << " x " << cols);
            auto out = ep.run(dem);
            ASSERT_TRUE(Succeeded(out));
            ASSERT_EQ(out->shape(), dem.shape());
            for (const double v : out->data()) EXPECT_TRUE(is_marker(v, ep.marker)) << v;
        }
    }
}

TEST(TerrainDriverTest, PercentSlopeOfAPlane)
{
    // z = 2 * col rises 2 units per unit cell: a gradient of 2, i.e. 200 %.
    const auto dem = make_grid(4, 5, [](std::size_t, std::size_t c) { return 2.0 * static_cast<double>(c); });
    auto out = terrain::slope(dem, {terrain::SlopeUnits::Percent, 1.0});
    ASSERT_TRUE(Succeeded(out));
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 5; ++c) {
            SCOPED_TRACE(testing::Message() << "cell (" << r << ", " << c << ")");
            const bool border = r == 0 || c == 0 || r == 3 || c == 4;
            if (border)
                EXPECT_TRUE(std::isnan(out->at(r, c)));
            else
                expect_rel_near(out->at(r, c), 200.0, 1e-12);
        }
    }
}

TEST(TerrainDriverTest, GradientScalesWithZFactorAndCellSize)
{
    struct Case {
        const char* label;
        double a, b;  // z = a * col + b * row
        double pixel_width;
        double z_factor;
        double tan_slope;  // z_factor * hypot(a, b) / cell size
    };
    const std::vector<Case> cases{
        {"3-4-5 plane", 0.3, 0.4, 1.0, 1.0, 0.5},
        {"3-4-5 plane, z_factor 2", 0.3, 0.4, 1.0, 2.0, 1.0},
        {"3-4-5 plane facing the other way", -0.3, -0.4, 1.0, 1.0, 0.5},
        {"3-4-5 plane, 2 m cells", 0.3, 0.4, -2.0, 1.0, 0.25},
        {"3-4-5 plane, 2 m cells, z_factor 2", 0.3, 0.4, -2.0, 2.0, 0.5},
        {"steep east-west plane", 2.0, 0.0, 1.0, 1.0, 2.0},
        {"steep east-west plane, z_factor 2", 2.0, 0.0, 1.0, 2.0, 4.0},
        {"vertical exaggeration of a gentle plane", 0.0, 0.01, 1.0, 10.0, 0.1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        auto dem = make_grid(4, 4, [&](std::size_t r, std::size_t c) {
            return tc.a * static_cast<double>(c) + tc.b * static_cast<double>(r);
        });
        dem.set_transform(GeoTransform{0.0, 0.0, tc.pixel_width, -std::fabs(tc.pixel_width), 0.0, 0.0});
        auto deg = terrain::slope(dem, {terrain::SlopeUnits::Degrees, tc.z_factor});
        auto pct = terrain::slope(dem, {terrain::SlopeUnits::Percent, tc.z_factor});
        auto deg_unit = terrain::slope(dem, {terrain::SlopeUnits::Degrees, 1.0});
        ASSERT_TRUE(Succeeded(deg));
        ASSERT_TRUE(Succeeded(pct));
        ASSERT_TRUE(Succeeded(deg_unit));
        for (std::size_t r = 1; r <= 2; ++r) {
            for (std::size_t c = 1; c <= 2; ++c) {
                SCOPED_TRACE(testing::Message() << "cell (" << r << ", " << c << ")");
                const double t = std::tan(deg->at(r, c) * kPi / 180.0);
                expect_rel_near(t, tc.tan_slope, 1e-12);
                expect_rel_near(pct->at(r, c), 100.0 * tc.tan_slope, 1e-12);
                // The tangent, not the angle, scales with z_factor.
                const double t_unit = std::tan(deg_unit->at(r, c) * kPi / 180.0);
                expect_rel_near(t, tc.z_factor * t_unit, 1e-12);
            }
        }
    }
}

TEST(TerrainDriverTest, ZFactorTwoEqualsDoubledElevations)
{
    // Doubling is exact in binary floating point, so a z_factor of 2 must give
    // the very same bits as doubling every elevation (and the nodata value)
    // on any surface, not only on planes.
    const Raster<double> dem = random_dem(61, 47);
    Raster<double> doubled = dem;
    Buffer<double> cells(dem.data().begin(), dem.data().end());
    for (double& v : cells) v *= 2.0;
    ASSERT_TRUE(Succeeded(doubled.set_data(std::move(cells))));
    doubled.set_nodata(2.0 * *dem.nodata());

    using namespace terrain;
    struct Case {
        const char* label;
        std::function<Result<Raster<double>>(const Raster<double>&, double)> run;
    };
    const std::vector<Case> cases{
        {"slope degrees", [](const auto& d, double z) { return slope(d, {SlopeUnits::Degrees, z}); }},
        {"slope percent", [](const auto& d, double z) { return slope(d, {SlopeUnits::Percent, z}); }},
        {"hillshade",
         [](const auto& d, double z) {
             return hillshade(d, {.azimuth = 315.0, .altitude = 45.0, .z_factor = z, .normalized = true});
         }},
        {"multidirectional hillshade",
         [](const auto& d, double z) {
             return multidirectional_hillshade(d, {.altitude = 30.0, .z_factor = z, .normalized = true});
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        auto scaled = tc.run(dem, 2.0);
        auto reference = tc.run(doubled, 1.0);
        auto unscaled = tc.run(dem, 1.0);
        ASSERT_TRUE(Succeeded(scaled));
        ASSERT_TRUE(Succeeded(reference));
        ASSERT_TRUE(Succeeded(unscaled));
        std::size_t differing = 0, changed = 0;
        for (std::size_t i = 0; i < dem.size(); ++i) {
            if (!same_bits(scaled->data()[i], reference->data()[i])) ++differing;
            if (!same_bits(scaled->data()[i], unscaled->data()[i])) ++changed;
        }
        EXPECT_EQ(differing, 0u);
        // And z_factor must have had an effect at all.
        EXPECT_GT(changed, dem.size() / 2);
    }
}

}  // namespace
}  // namespace halvorn
