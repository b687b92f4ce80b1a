// First-order surface parameters of an elevation raster from Horn's 3 x 3
// finite differences: slope, aspect, northness, eastness, hillshade and
// multidirectional hillshade.
//
// Horn, B. K. P. (1981). Hill shading and the reflectance map. Proceedings
// of the IEEE 69(1), 14-47.
#pragma once

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::terrain {

enum class SlopeUnits { Degrees, Percent };

struct SlopeParams {
    SlopeUnits units = SlopeUnits::Degrees;
    double z_factor = 1.0;
};

enum class AspectFormat { Degrees, Radians };

struct HillshadeParams {
    double azimuth = 315.0;   // degrees clockwise from north
    double altitude = 45.0;   // degrees above the horizon
    double z_factor = 1.0;
    bool normalized = false;  // v in [0, 1] instead of round(255 v)
};

struct MultiHillshadeParams {
    double altitude = 45.0;
    double z_factor = 1.0;
    bool normalized = false;
};

// Markers of cells that are not computed (borders, no-data centres, windows
// holding NaN); each output also carries its marker as nodata.
inline constexpr double kAspectMarker = -1.0;
inline constexpr double kHillshadeMarker = 0.0;

[[nodiscard]] Result<Raster<double>> slope(const Raster<double>& dem, const SlopeParams& params);
[[nodiscard]] Result<Raster<double>> aspect(const Raster<double>& dem, AspectFormat format);
[[nodiscard]] Result<Raster<double>> northness(const Raster<double>& dem);
[[nodiscard]] Result<Raster<double>> eastness(const Raster<double>& dem);
[[nodiscard]] Result<Raster<double>> hillshade(const Raster<double>& dem, const HillshadeParams& params);
[[nodiscard]] Result<Raster<double>> multidirectional_hillshade(const Raster<double>& dem,
                                                                const MultiHillshadeParams& params);

}  // namespace halvorn::terrain
