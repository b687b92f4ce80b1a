// Python faces of the visibility and illumination functions: horizon
// scanning, viewsheds and solar radiation.
#include <cmath>
#include <cstdint>
#include <utility>

#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/algorithms/terrain/horizon.hpp"
#include "halvorn/algorithms/terrain/solar_radiation.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"
#include "halvorn/algorithms/terrain/viewshed.hpp"

namespace halvorn::api {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// dem, cell_size, directions, radius with the given default direction count.
template <std::uint64_t DefaultDirections>
constexpr ParamSpec kRayParams[] = {
    kDem,
    kCellSize,
    {"directions", ArgKind::Count, default_count(DefaultDirections)},
    {"radius", ArgKind::Count, default_count(10)},
};

template <bool Positive>
consteval FunctionSpec openness_function(const char* name, const char* text)
{
    return define<kRayParams<8>>(name, text, [](const Args<kRayParams<8>>& a) {
        return terrain::compute_openness(a.template get<"dem">(), a.template get<"radius">(), a.template get<"directions">(), Positive);
    });
}

constexpr ParamSpec kHorizonParams[] = {
    kDem,
    kCellSize,
    {"direction_degrees", ArgKind::Float, default_float(0.0)},
    {"max_distance", ArgKind::Count, default_count(100)},
};

constexpr ParamSpec kWindParams[] = {
    kDem,
    kCellSize,
    {"directions", ArgKind::Count, default_count(8)},
    {"max_distance", ArgKind::Count, default_count(30)},
};

constexpr ParamSpec kViewshedParams[] = {
    kDem,
    kCellSize,
    {"observer_row", ArgKind::Count, default_count(0)},
    {"observer_col", ArgKind::Count, default_count(0)},
    {"observer_height", ArgKind::Float, default_float(1.8)},
    {"target_height", ArgKind::Float, default_float(0.0)},
    {"max_radius", ArgKind::Count, default_count(0)},
};

template <auto Op>
consteval FunctionSpec viewshed_function(const char* name, const char* text)
{
    return define<kViewshedParams>(name, text, [](const Args<kViewshedParams>& a) {
        const terrain::ViewshedParams p{a.template get<"observer_row">(), a.template get<"observer_col">(),
                                        a.template get<"observer_height">(), a.template get<"target_height">(),
                                        a.template get<"max_radius">()};
        return Op(a.template get<"dem">(), p);
    });
}

constexpr ParamSpec kSolarParams[] = {
    kDem,
    kCellSize,
    {"latitude", ArgKind::Float, default_float(45.0)},
    {"day", ArgKind::SmallCount, default_count(172)},
};

// The grid in radians: every finite cell times pi/180; NaN and the infinities
// stay as they are. Shaped and georeferenced like `like`.
Result<Raster<double>> in_radians(const Raster<double>& like, Raster<double>&& degrees)
{
    const auto [rows, cols] = degrees.shape();
    Buffer<double> cells = std::move(degrees).release_data();
    for (double& v : cells)
        if (std::isfinite(v)) v *= kDegToRad;
    return Raster<double>::adopt_with_meta(like, rows, cols, std::move(cells));
}

Result<Raster<double>> solar_total(const Raster<double>& dem, double latitude, std::uint32_t day)
{
    auto slope = terrain::slope(dem, terrain::SlopeParams{terrain::SlopeUnits::Degrees, 1.0});
    if (!slope) return std::unexpected(std::move(slope.error()));
    auto aspect = terrain::aspect(dem, terrain::AspectFormat::Degrees);
    if (!aspect) return std::unexpected(std::move(aspect.error()));
    auto slope_rad = in_radians(dem, std::move(*slope));
    if (!slope_rad) return std::unexpected(std::move(slope_rad.error()));
    auto aspect_rad = in_radians(dem, std::move(*aspect));
    if (!aspect_rad) return std::unexpected(std::move(aspect_rad.error()));
    terrain::SolarParams p;
    p.atmosphere = terrain::TransmittanceAtmosphere{};
    p.latitude = latitude;
    p.transmittance = 0.7;
    p.diffuse_fraction = 0.3;
    p.solar_constant = 1367.0;
    p.time_step_hours = 0.5;
    p.albedo = 0.2;
    p.day = day;
    p.diffuse_model = terrain::DiffuseModel::Isotropic;
    auto result = terrain::solar_radiation(*slope_rad, *aspect_rad, p);
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(result->total);
}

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
                               return terrain::horizon_angle_map(a.get<"dem">(), a.get<"max_distance">(),
                                                                 a.get<"direction_degrees">() * kDegToRad);
                           }),
    define<kWindParams>("wind_exposure_compute", "Compute wind exposure (Topex index).",
                        [](const Args<kWindParams>& a) {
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
                             return solar_total(a.get<"dem">(), a.get<"latitude">(), a.get<"day">());
                         }),
};

constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

std::span<const frame::Function> visibility_functions() { return kFunctions; }

}  // namespace halvorn::api
