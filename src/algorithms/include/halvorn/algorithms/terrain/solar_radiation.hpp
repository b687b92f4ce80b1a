// Clear-sky daily insolation on tilted cells: beam, sky-diffuse and
// ground-reflected irradiance integrated over the daylight hours. Only each
// cell's own slope and aspect matter; there is no terrain shading.
#pragma once

#include <cstdint>
#include <variant>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::terrain {

// Beam attenuation: τ^m for a transmittance τ per unit air mass m ...
struct TransmittanceAtmosphere {};
// ... or exp(−0.8662 T_L m δ_R(m)) for a Linke turbidity T_L, with Kasten's
// Rayleigh optical thickness δ_R.
struct LinkeAtmosphere {
    double linke_turbidity = 3.0;
};
using Atmosphere = std::variant<TransmittanceAtmosphere, LinkeAtmosphere>;

enum class DiffuseModel : std::uint8_t {
    Isotropic = 0,
    Klucher = 1,  // Klucher (1979)
    Perez = 2,    // Perez et al. (1990)
};

struct SolarParams {
    Atmosphere atmosphere = TransmittanceAtmosphere{};
    double latitude = 45.0;          // degrees, north positive
    double transmittance = 0.7;      // per unit air mass
    double diffuse_fraction = 0.3;   // diffuse horizontal / extraterrestrial horizontal
    double solar_constant = 1367.0;  // W/m²
    double time_step_hours = 0.5;
    double albedo = 0.2;
    std::uint32_t day = 172;  // 1 … 365
    DiffuseModel diffuse_model = DiffuseModel::Isotropic;
};

// All four in Wh/m² per day, shaped like the slope raster, nodata NaN.
struct SolarRadiationResult {
    Raster<double> beam;
    Raster<double> diffuse;
    Raster<double> reflected;
    Raster<double> total;
};

// `slope` and `aspect` in radians, aspect clockwise from north. A cell whose
// slope or aspect is NaN is NaN in all four results. The sun is sampled every
// `time_step_hours` of solar time from sunrise up to sunset (0 to 24 h in a
// polar day); each up sample adds its irradiance times the step.
// Failures, checked in this order: SizeMismatch when the rasters differ in
// shape (expected: slope's, got: aspect's); Algorithm "Day must be 1-365";
// Algorithm "Time step must be a positive number of hours" for a step that
// is zero, negative, infinite or NaN (the sample count would be unbounded,
// or the single sample's time undefined). A positive step so small that its
// samples cannot be held throws std::bad_alloc.
[[nodiscard]] Result<SolarRadiationResult> solar_radiation(const Raster<double>& slope, const Raster<double>& aspect,
                                                           const SolarParams& params);

// The daily total on a DEM: its slope and aspect (Horn, z factor 1) in
// radians, then solar_radiation at `latitude` and `day` with a transmittance
// atmosphere of 0.7, diffuse fraction 0.3, solar constant 1367 W/m²,
// half-hour steps, albedo 0.2 and an isotropic sky. Aspect's flat-cell marker (-1°) is converted like any other value;
// border and no-data cells are NaN. Same failures as solar_radiation.
[[nodiscard]] Result<Raster<double>> solar_radiation_daily(const Raster<double>& dem, double latitude,
                                                           std::uint32_t day);

}  // namespace halvorn::terrain
