// What hydrology derives from a routed DEM: stream networks and their
// Strahler order, height above the nearest drainage (HAND) and the
// topographic wetness index (TWI). D8 codes as in d8.hpp.
#pragma once

#include <cstdint>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::hydrology {

// 1 where threshold <= acc, else 0. Output nodata 0.
[[nodiscard]] Result<Raster<std::uint8_t>> stream_network(const Raster<double>& acc, double threshold);

// Strahler order of the cells of a stream mask. SizeMismatch when the shapes
// differ. Output nodata 0.
[[nodiscard]] Result<Raster<double>> strahler_order(const Raster<std::uint8_t>& fdir,
                                                    const Raster<std::uint8_t>& streams);

// Height above the drainage cell reached by following the codes; stream cells
// are those with acc >= threshold. SizeMismatch when fdir or acc differ in
// shape from dem (checked in that order). Output nodata NaN.
[[nodiscard]] Result<Raster<double>> hand(const Raster<double>& dem, const Raster<std::uint8_t>& fdir,
                                          const Raster<double>& acc, double threshold);

// Topographic wetness index ln(a / tan beta) (Beven and Kirkby 1979) from a
// D8 accumulation and a slope in radians: a = (acc + 1) * cell size of acc,
// beta = max(slope, 0.001); NaN where acc or slope is NaN. SizeMismatch when
// the shapes differ. Output nodata NaN.
[[nodiscard]] Result<Raster<double>> twi(const Raster<double>& acc, const Raster<double>& slope_radians);

}  // namespace halvorn::hydrology
