// The DEM pipelines (hydrology products and the daily insolation): each must
// be exactly the composition of the entry points it names, on a rough DEM
// with NaN holes and nodata sentinels, and must give the known answer on
// planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <utility>

#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/hydrology/depressions.hpp"
#include "halvorn/algorithms/hydrology/products.hpp"
#include "halvorn/algorithms/terrain/solar_radiation.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using testing_support::identical;
using testing_support::make_grid;
using testing_support::random_dem;
using testing_support::Succeeded;

// Degrees to radians as the pipelines document it: finite cells times pi/180.
Raster<double> in_radians(const Raster<double>& degrees)
{
    return make_grid(degrees.rows(), degrees.cols(), [&](std::size_t r, std::size_t c) {
        const double v = degrees.at(r, c);
        return std::isfinite(v) ? v * (std::numbers::pi / 180.0) : v;
    });
}

Raster<double> slope_degrees(const Raster<double>& dem)
{
    auto out = terrain::slope(dem, {terrain::SlopeUnits::Degrees, 1.0});
    EXPECT_TRUE(Succeeded(out));
    return std::move(*out);
}

// 7 x 9 cells of size 1 rising eastwards by 0.5 per column: every cell
// drains west along its row, and column 0 is the outlet of each row.
Raster<double> west_draining_plane()
{
    return make_grid(7, 9, [](std::size_t, std::size_t c) { return 0.5 * static_cast<double>(c); });
}

bool on_border(const Raster<double>& g, std::size_t r, std::size_t c)
{
    return r == 0 || c == 0 || r + 1 == g.rows() || c + 1 == g.cols();
}

// --- Hydrology ---------------------------------------------------------------

TEST(HydrologyPipelinesTest, EqualTheCompositionOfTheirSteps)
{
    const auto dem = random_dem(40, 37);
    const auto filled = hydrology::fill_sinks(dem, 0.01);
    ASSERT_TRUE(Succeeded(filled));
    const auto fdir = hydrology::flow_direction(*filled);
    ASSERT_TRUE(Succeeded(fdir));
    const auto acc = hydrology::flow_accumulation(*fdir);
    ASSERT_TRUE(Succeeded(acc));
    const Raster<double> slope = in_radians(slope_degrees(dem));

    const auto routing = hydrology::route_d8(dem);
    ASSERT_TRUE(Succeeded(routing));
    EXPECT_TRUE(identical(routing->fdir, *fdir));
    EXPECT_TRUE(identical(routing->acc, *acc));

    const auto radians = hydrology::slope_radians(dem);
    ASSERT_TRUE(Succeeded(radians));
    EXPECT_TRUE(identical(*radians, slope));
    EXPECT_FALSE(radians->nodata().has_value());
    EXPECT_EQ(radians->transform(), dem.transform());

    EXPECT_TRUE(identical(hydrology::twi_from_dem(dem), hydrology::twi(*acc, slope)));
    for (const double threshold : {1.0, 40.0}) {
        SCOPED_TRACE(threshold);
        EXPECT_TRUE(identical(hydrology::hand_from_dem(dem, threshold), hydrology::hand(dem, *fdir, *acc, threshold)));
        EXPECT_TRUE(identical(hydrology::stream_network_from_dem(dem, threshold),
                              hydrology::stream_network(*acc, threshold)));
    }
}

TEST(HydrologyPipelinesTest, RoutingLeavesNoPitAwayFromTheEdgesAndHoles)
{
    // After the fill every valid cell descends to an outlet, so a cell that
    // drains nowhere is on the border or beside a cell without data.
    const auto dem = random_dem(40, 37);
    const auto routing = hydrology::route_d8(dem);
    ASSERT_TRUE(Succeeded(routing));
    auto no_data = [&](std::size_t r, std::size_t c) { return is_nodata(dem.at(r, c), dem.nodata()); };
    std::size_t pits = 0;
    for (std::size_t r = 1; r + 1 < dem.rows(); ++r) {
        for (std::size_t c = 1; c + 1 < dem.cols(); ++c) {
            if (no_data(r, c) || routing->fdir.at(r, c) != 0) continue;
            bool beside_hole = false;
            for (std::size_t rr = r - 1; rr <= r + 1; ++rr)
                for (std::size_t cc = c - 1; cc <= c + 1; ++cc) beside_hole = beside_hole || no_data(rr, cc);
            if (!beside_hole) ADD_FAILURE() << "pit at (" << r << ", " << c << ")";
            ++pits;
        }
    }
    // Some cells do stop beside holes, so the check above has cases to see.
    EXPECT_GT(pits, 0u);
}

TEST(HydrologyPipelinesTest, ProductsOfAPlaneDrainingWest)
{
    const auto dem = west_draining_plane();
    const std::size_t cols = dem.cols();
    const auto routing = hydrology::route_d8(dem);
    ASSERT_TRUE(Succeeded(routing));
    const auto slope = hydrology::slope_radians(dem);
    ASSERT_TRUE(Succeeded(slope));
    const auto wetness = hydrology::twi_from_dem(dem);
    ASSERT_TRUE(Succeeded(wetness));
    // Only column 0 gathers all the cells of its row.
    const auto heights = hydrology::hand_from_dem(dem, static_cast<double>(cols - 1));
    ASSERT_TRUE(Succeeded(heights));
    const auto streams = hydrology::stream_network_from_dem(dem, 3.0);
    ASSERT_TRUE(Succeeded(streams));

    for (std::size_t r = 0; r < dem.rows(); ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            SCOPED_TRACE(testing::Message() << "cell (" << r << ", " << c << ")");
            const double upstream = static_cast<double>(cols - 1 - c);
            EXPECT_EQ(routing->fdir.at(r, c), c == 0 ? 0 : 5);
            EXPECT_EQ(routing->acc.at(r, c), upstream);
            EXPECT_EQ(heights->at(r, c), 0.5 * static_cast<double>(c));
            EXPECT_EQ(streams->at(r, c), upstream >= 3.0 ? 1 : 0);
            if (on_border(dem, r, c)) {
                EXPECT_TRUE(std::isnan(slope->at(r, c)));
                EXPECT_TRUE(std::isnan(wetness->at(r, c)));
                continue;
            }
            // tan(slope) = 0.5, and the catchment is the cell and those east
            // of it, one cell wide.
            EXPECT_NEAR(slope->at(r, c), std::atan(0.5), 1e-15);
            EXPECT_NEAR(wetness->at(r, c), std::log((upstream + 1.0) / 0.5), 1e-13);
        }
    }
}

// --- Daily insolation ----------------------------------------------------------

TEST(SolarRadiationDailyTest, EqualsTheModelOnTheDemsSlopeAndAspect)
{
    const auto dem = random_dem(40, 37);
    auto aspect = terrain::aspect(dem, terrain::AspectFormat::Degrees);
    ASSERT_TRUE(Succeeded(aspect));
    const Raster<double> slope = in_radians(slope_degrees(dem));
    const Raster<double> aspect_rad = in_radians(*aspect);
    struct Case {
        double latitude;
        std::uint32_t day;
    };
    for (const Case tc : {Case{45.0, 172}, Case{-30.0, 10}, Case{70.0, 355}}) {
        SCOPED_TRACE(testing::Message() << "latitude " << tc.latitude << ", day " << tc.day);
        terrain::SolarParams p;
        p.atmosphere = terrain::TransmittanceAtmosphere{};
        p.latitude = tc.latitude;
        p.transmittance = 0.7;
        p.diffuse_fraction = 0.3;
        p.solar_constant = 1367.0;
        p.time_step_hours = 0.5;
        p.albedo = 0.2;
        p.day = tc.day;
        p.diffuse_model = terrain::DiffuseModel::Isotropic;
        auto model = terrain::solar_radiation(slope, aspect_rad, p);
        ASSERT_TRUE(Succeeded(model));
        EXPECT_TRUE(identical(terrain::solar_radiation_daily(dem, tc.latitude, tc.day),
                              Result<Raster<double>>(std::move(model->total))));
    }
}

TEST(SolarRadiationDailyTest, InANorthernWinterSouthFacingSlopesGetMost)
{
    // North is row 0: a plane rising northwards faces south.
    const auto south = make_grid(9, 9, [](std::size_t r, std::size_t) { return 0.5 * static_cast<double>(9 - r); });
    const auto flat = make_grid(9, 9, [](std::size_t, std::size_t) { return 100.0; });
    const auto north = make_grid(9, 9, [](std::size_t r, std::size_t) { return 0.5 * static_cast<double>(r); });
    const auto s = terrain::solar_radiation_daily(south, 45.0, 355);
    const auto f = terrain::solar_radiation_daily(flat, 45.0, 355);
    const auto n = terrain::solar_radiation_daily(north, 45.0, 355);
    ASSERT_TRUE(Succeeded(s));
    ASSERT_TRUE(Succeeded(f));
    ASSERT_TRUE(Succeeded(n));
    for (std::size_t r = 0; r < 9; ++r) {
        for (std::size_t c = 0; c < 9; ++c) {
            SCOPED_TRACE(testing::Message() << "cell (" << r << ", " << c << ")");
            if (on_border(flat, r, c)) {
                EXPECT_TRUE(std::isnan(s->at(r, c)) && std::isnan(f->at(r, c)) && std::isnan(n->at(r, c)));
                continue;
            }
            EXPECT_GT(s->at(r, c), f->at(r, c));
            EXPECT_GT(f->at(r, c), n->at(r, c));
            EXPECT_GT(n->at(r, c), 0.0);
        }
    }
}

}  // namespace
}  // namespace halvorn
