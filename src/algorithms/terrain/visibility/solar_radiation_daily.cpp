// The daily insolation of a DEM: Horn's slope and aspect of every cell, in
// radians, fed to the clear-sky model of solar_radiation.cpp with one fixed
// set of atmosphere and sky parameters.
#include <utility>

#include "halvorn/algorithms/terrain/solar_radiation.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"
#include "shared/radians.hpp"

namespace halvorn::terrain {

Result<Raster<double>> solar_radiation_daily(const Raster<double>& dem, double latitude, std::uint32_t day)
{
    auto slope_degrees = slope(dem, SlopeParams{SlopeUnits::Degrees, 1.0});
    if (!slope_degrees) return std::unexpected(std::move(slope_degrees.error()));
    auto aspect_degrees = aspect(dem, AspectFormat::Degrees);
    if (!aspect_degrees) return std::unexpected(std::move(aspect_degrees.error()));
    auto slope_rad = shared::in_radians(dem, std::move(*slope_degrees));
    if (!slope_rad) return std::unexpected(std::move(slope_rad.error()));
    auto aspect_rad = shared::in_radians(dem, std::move(*aspect_degrees));
    if (!aspect_rad) return std::unexpected(std::move(aspect_rad.error()));
    SolarParams p;
    p.atmosphere = TransmittanceAtmosphere{};
    p.latitude = latitude;
    p.transmittance = 0.7;
    p.diffuse_fraction = 0.3;
    p.solar_constant = 1367.0;
    p.time_step_hours = 0.5;
    p.albedo = 0.2;
    p.day = day;
    p.diffuse_model = DiffuseModel::Isotropic;
    auto result = solar_radiation(*slope_rad, *aspect_rad, p);
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(result->total);
}

}  // namespace halvorn::terrain
