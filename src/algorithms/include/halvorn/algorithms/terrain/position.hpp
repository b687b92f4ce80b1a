// Topographic position and roughness over a square window of radius R: the
// topographic position index (TPI), terrain ruggedness index (TRI), deviation
// from mean elevation (DEV), vector ruggedness measure (VRM), convergence
// index and surface area ratio.
#pragma once

#include <cstdint>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::terrain {

[[nodiscard]] Result<Raster<double>> tpi(const Raster<double>& dem, std::uint64_t radius);
[[nodiscard]] Result<Raster<double>> tri(const Raster<double>& dem, std::uint64_t radius);
[[nodiscard]] Result<Raster<double>> dev(const Raster<double>& dem, std::uint64_t radius);
// Algorithm "DEM must be at least 3×3 for VRM" for fewer than 3 rows or columns.
[[nodiscard]] Result<Raster<double>> vrm(const Raster<double>& dem, std::uint64_t radius);
// Algorithm "Radius must be > 0" for radius 0.
[[nodiscard]] Result<Raster<double>> convergence_index(const Raster<double>& dem, std::uint64_t radius);
// Other "SAR radius must be >= 1" for 0; Other "Currently only radius=1 (3x3
// window) is supported for SAR" above 1.
[[nodiscard]] Result<Raster<double>> surface_area_ratio(const Raster<double>& dem, std::uint64_t radius);

}  // namespace halvorn::terrain
