// Topographic wetness index, ln(a / tan beta) (Beven and Kirkby 1979), from a
// D8 accumulation and a slope in radians.
#pragma once

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::terrain {

// a = (acc + 1) * cell size of acc, beta = max(slope, 0.001); NaN where acc
// or slope is NaN. SizeMismatch when the shapes differ. Output nodata NaN.
[[nodiscard]] Result<Raster<double>> twi(const Raster<double>& acc, const Raster<double>& slope_radians);

}  // namespace halvorn::terrain
