// Categorical landform maps: accumulation/dispersion zones, the eleven-class
// TPI landform classification, and geomorphons.
#pragma once

#include <array>
#include <cstdint>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::terrain {

struct LandformParams {
    std::uint64_t small_radius = 3;
    std::uint64_t large_radius = 10;
    double position_threshold = 1.0;  // standard deviations
    double slope_threshold = 6.0;     // degrees
};

// Codes 1..4 from the signs of plan and profile curvature; NaN unclassified.
[[nodiscard]] Result<Raster<double>> accumulation_zones(const Raster<double>& dem);
// Codes 1..11; NaN unclassified.
[[nodiscard]] Result<Raster<double>> landform_classification(const Raster<double>& dem,
                                                             const LandformParams& params);
// Codes 1..10 (0 without data). Algorithm "Radius must be > 0" for radius 0.
[[nodiscard]] Result<Raster<std::uint8_t>> geomorphons(const Raster<double>& dem, std::uint64_t radius,
                                                       double flatness_degrees);
// Maximal circular runs of `value` among the eight entries (1 when all eight
// equal it, 0 when none does).
int count_segments(const std::array<std::uint8_t, 8>& pattern, std::uint8_t value);

}  // namespace halvorn::terrain
