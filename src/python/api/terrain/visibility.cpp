// Python faces of the visibility and illumination functions: horizon
// scanning, viewsheds and solar radiation.
#include <cstdint>

#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/algorithms/terrain/horizon.hpp"
#include "halvorn/algorithms/terrain/solar_radiation.hpp"
#include "halvorn/algorithms/terrain/viewshed.hpp"

namespace halvorn::api {
namespace {

// dem, cell_size, directions, radius with the given default direction count.
template <std::uint64_t DefaultDirections>
constexpr ParamSpec kRayParams[] = {
    kDem,
    kCellSize,
    {"directions", ArgKind::Count, default_count(DefaultDirections)},
    {"radius", ArgKind::Count, default_count(10)},
};

// Both openness rows share kRayParams<8>; Positive is a template argument, so each row gets its
// own lambda and the flag reaches compute_openness as a constant.
template <bool Positive>
consteval FunctionSpec openness_function(const char* name, const char* text)
{
    return define<kRayParams<8>>(name, text, [](const Args<kRayParams<8>>& a) {
        // The algorithm takes radius before directions, the reverse of the Python parameter order;
        // both are counts, so swapping them here would still compile and silently change results.
        return terrain::compute_openness(a.template get<"dem">(), a.template get<"radius">(), a.template get<"directions">(), Positive);
    });
}

// direction_degrees must be finite; it is taken in degrees and converted to radians where
// horizon_angle_map is called.
constexpr ParamSpec kHorizonParams[] = {
    kDem,
    kCellSize,
    frame::bounded("direction_degrees", 0.0, frame::Bound::Finite),
    {"max_distance", ArgKind::Count, default_count(100)},
};

// A separate list from kRayParams: the default direction count is 8 and the reach is named
// max_distance, with default 30.
constexpr ParamSpec kWindParams[] = {
    kDem,
    kCellSize,
    {"directions", ArgKind::Count, default_count(8)},
    {"max_distance", ArgKind::Count, default_count(30)},
};

// observer_row and observer_col default to 0, the first row and column of the array; the two
// heights are Float with no bound.
constexpr ParamSpec kViewshedParams[] = {
    kDem,
    kCellSize,
    {"observer_row", ArgKind::Count, default_count(0)},
    {"observer_col", ArgKind::Count, default_count(0)},
    {"observer_height", ArgKind::Float, default_float(1.8)},
    {"target_height", ArgKind::Float, default_float(0.0)},
    {"max_radius", ArgKind::Count, default_count(0)},
};

// viewshed and viewshed_xdraw share one parameter list, so this template builds both rows.
template <auto Op>
consteval FunctionSpec viewshed_function(const char* name, const char* text)
{
    return define<kViewshedParams>(name, text, [](const Args<kViewshedParams>& a) {
        // Positional aggregate initialization: the five values must stay in ViewshedParams'
        // declaration order, and since row and column are both counts a swap would still compile.
        const terrain::ViewshedParams p{a.template get<"observer_row">(), a.template get<"observer_col">(),
                                        a.template get<"observer_height">(), a.template get<"target_height">(),
                                        a.template get<"max_radius">()};
        return Op(a.template get<"dem">(), p);
    });
}

// Bound::Latitude refuses anything outside [-90, 90], NaN included, because NaN fails both
// comparisons; day is a SmallCount, so an int above the 32-bit unsigned maximum raises
// OverflowError.
constexpr ParamSpec kSolarParams[] = {
    kDem,
    kCellSize,
    frame::bounded("latitude", 45.0, frame::Bound::Latitude),
    {"day", ArgKind::SmallCount, default_count(172)},
};

constexpr FunctionSpec kRows[] = {
    openness_function<true>("openness_positive", "Compute positive openness (above-horizon visibility)."),
    openness_function<false>("openness_negative", "Compute negative openness (below-horizon enclosure)."),
    define<kRayParams<16>>("sky_view_factor_compute", "Compute sky view factor.",
                           [](const Args<kRayParams<16>>& a) {
                               return terrain::sky_view_factor(a.get<"dem">(), a.get<"radius">(),
                                                               a.get<"directions">());
                           }),
    define<kHorizonParams>("horizon_angle_map_compute", "Compute horizon angle map for a single azimuth direction.",
                           [](const Args<kHorizonParams>& a) {
                               // horizon_angle_map takes radians: a direction of 90 arrives as 90
                               // * kRadiansPerDegree.
                               return terrain::horizon_angle_map(a.get<"dem">(), a.get<"max_distance">(),
                                                                 a.get<"direction_degrees">() * shared::kRadiansPerDegree);
                           }),
    define<kWindParams>("wind_exposure_compute", "Compute wind exposure (Topex index).",
                        [](const Args<kWindParams>& a) {
                            // No single wind direction is set and the sector half-width is fixed
                            // at 45; only max_distance and directions come from Python.
                            terrain::WindExposureParams p;
                            p.wind_direction = std::nullopt;
                            p.max_distance = a.get<"max_distance">();
                            p.directions = a.get<"directions">();
                            p.sector_half_width = 45.0;
                            return terrain::wind_exposure(a.get<"dem">(), p);
                        }),
    viewshed_function<terrain::viewshed>("viewshed_compute", "Compute viewshed from observer location."),
    viewshed_function<terrain::viewshed_xdraw>("viewshed_xdraw_compute",
                                               "Compute XDraw viewshed (faster than Bresenham for large DEMs)."),
    define<kSolarParams>("solar_radiation_compute", "Compute solar radiation (daily total Wh/m\xc2\xb2) from a DEM.",
                         [](const Args<kSolarParams>& a) {
                             return terrain::solar_radiation_daily(a.get<"dem">(), a.get<"latitude">(), a.get<"day">());
                         }),
};

constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

std::span<const frame::Function> visibility_functions() { return kFunctions; }

}  // namespace halvorn::api
