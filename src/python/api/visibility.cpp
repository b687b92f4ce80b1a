// Python faces of the visibility and illumination functions: horizon
// scanning, viewsheds and solar radiation.
#include <cstdint>

#include "../frame/convert.hpp"
#include "../frame/errors.hpp"
#include "common.hpp"
#include "functions.hpp"
#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/algorithms/terrain/horizon.hpp"
#include "halvorn/algorithms/terrain/solar_radiation.hpp"
#include "halvorn/algorithms/terrain/viewshed.hpp"

namespace halvorn::api {
namespace {

using frame::ArgKind;
using frame::BoundArgs;
using frame::default_count;
using frame::default_float;
using frame::ParamSpec;
using frame::required;

// Converts the degrees the Python face takes into the radians horizon_angle_map takes.
constexpr double kDegToRad = shared::kRadiansPerDegree;

// --- horizon scanning -------------------------------------------------------

// dem, cell_size, directions, radius with the given default direction count.
template <std::uint64_t DefaultDirections>
constexpr ParamSpec kRayParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"directions", ArgKind::Count, default_count(DefaultDirections)},
    {"radius", ArgKind::Count, default_count(10)},
};

// One body for both openness functions; Positive is fixed at compile time by the two specs below.
template <bool Positive>
PyObject* openness_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    // Index 3 is radius and index 2 is directions: compute_openness takes radius first, the
    // reverse of the kRayParams order.
    return frame::grid_result(terrain::compute_openness(*dem, a.count(3), a.count(2), Positive));
}

// Same argument layout as openness, but its spec uses kRayParams<16>, so the default is 16
// directions instead of 8.
PyObject* sky_view_factor_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    return frame::grid_result(terrain::sky_view_factor(*dem, a.count(3), a.count(2)));
}

// Both openness specs share kRayParams<8>; they differ only in name, text and the Positive flag.
constexpr frame::FunctionSpec kOpennessPositive{"openness_positive", kRayParams<8>,
                                                "Compute positive openness (above-horizon visibility).",
                                                openness_impl<true>};
constexpr frame::FunctionSpec kOpennessNegative{"openness_negative", kRayParams<8>,
                                                "Compute negative openness (below-horizon enclosure).",
                                                openness_impl<false>};
constexpr frame::FunctionSpec kSkyViewFactor{"sky_view_factor_compute", kRayParams<16>, "Compute sky view factor.",
                                             sky_view_factor_impl};

// direction_degrees is a plain Float with no bound here, so NaN or an infinity reaches the
// conversion unchanged.
constexpr ParamSpec kHorizonParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"direction_degrees", ArgKind::Float, default_float(0.0)},
    {"max_distance", ArgKind::Count, default_count(100)},
};

PyObject* horizon_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    // The azimuth is scaled on the way in, so 180 becomes 180 * kDegToRad; max_distance is a
    // Count, so a negative or float value is refused while binding.
    return frame::grid_result(terrain::horizon_angle_map(*dem, a.count(3), a.f64(2) * kDegToRad));
}

constexpr frame::FunctionSpec kHorizon{"horizon_angle_map_compute", kHorizonParams,
                                       "Compute horizon angle map for a single azimuth direction.", horizon_impl};

// directions sits at index 2 and max_distance at index 3, the layout wind_impl reads.
constexpr ParamSpec kWindParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"directions", ArgKind::Count, default_count(8)},
    {"max_distance", ArgKind::Count, default_count(30)},
};

PyObject* wind_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    // Only directions and max_distance come from Python; wind_direction is left empty and the
    // sector half-width is fixed at 45.
    terrain::WindExposureParams p;
    p.wind_direction = std::nullopt;
    p.max_distance = a.count(3);
    p.directions = a.count(2);
    p.sector_half_width = 45.0;
    return frame::grid_result(terrain::wind_exposure(*dem, p));
}

constexpr frame::FunctionSpec kWind{"wind_exposure_compute", kWindParams, "Compute wind exposure (Topex index).",
                                    wind_impl};

// --- viewsheds --------------------------------------------------------------

constexpr ParamSpec kViewshedParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"observer_row", ArgKind::Count, default_count(0)},
    {"observer_col", ArgKind::Count, default_count(0)},
    {"observer_height", ArgKind::Float, default_float(1.8)},
    {"target_height", ArgKind::Float, default_float(0.0)},
    {"max_radius", ArgKind::Count, default_count(0)},
};

// Shared by both viewshed algorithms; indices 2 to 6 of kViewshedParams feed ViewshedParams.
template <auto Op>
PyObject* viewshed_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    // Aggregate order must follow the ViewshedParams declaration: row, col, observer height,
    // target height, max_radius. Row and col are both counts, so swapping them still compiles; the
    // result goes out through codes_result, not grid_result.
    const terrain::ViewshedParams p{a.count(2), a.count(3), a.f64(4), a.f64(5), a.count(6)};
    return frame::codes_result(Op(*dem, p));
}

// observer_row and observer_col default to 0, so an observer not placed explicitly stands at the
// first row and column.
constexpr frame::FunctionSpec kViewshed{"viewshed_compute", kViewshedParams, "Compute viewshed from observer location.",
                                        viewshed_impl<terrain::viewshed>};
constexpr frame::FunctionSpec kViewshedXdraw{"viewshed_xdraw_compute", kViewshedParams,
                                             "Compute XDraw viewshed (faster than Bresenham for large DEMs).",
                                             viewshed_impl<terrain::viewshed_xdraw>};

// --- solar radiation --------------------------------------------------------

constexpr ParamSpec kSolarParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"latitude", ArgKind::Float, default_float(45.0)},
    {"day", ArgKind::SmallCount, default_count(172)},
};

// latitude carries no bound in this spec; day is a SmallCount, so a value above the 32-bit
// unsigned maximum raises OverflowError while binding, and small_count's narrowing never loses
// digits.
PyObject* solar_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    return frame::grid_result(terrain::solar_radiation_daily(*dem, a.f64(2), a.small_count(3)));
}

constexpr frame::FunctionSpec kSolar{"solar_radiation_compute", kSolarParams,
                                     "Compute solar radiation (daily total Wh/m\xc2\xb2) from a DEM.", solar_impl};

}  // namespace

// Exported names match the Python names of their specs; each wraps one FunctionSpec above.
const frame::Function openness_positive = frame::function<kOpennessPositive>();
const frame::Function openness_negative = frame::function<kOpennessNegative>();
const frame::Function sky_view_factor_compute = frame::function<kSkyViewFactor>();
const frame::Function horizon_angle_map_compute = frame::function<kHorizon>();
const frame::Function wind_exposure_compute = frame::function<kWind>();
const frame::Function viewshed_compute = frame::function<kViewshed>();
const frame::Function viewshed_xdraw_compute = frame::function<kViewshedXdraw>();
const frame::Function solar_radiation_compute = frame::function<kSolar>();

}  // namespace halvorn::api
