// Ray-traced cast shadows from a sun widened into several samples.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "halvorn/core/raster/grid.hpp"
#include "halvorn/relief/error.hpp"

namespace halvorn::relief {

struct SunSample {
    double azimuth;   // degrees clockwise from north (north is row 0)
    double altitude;  // degrees above the horizon
};

struct RayShadeParams {
    std::vector<SunSample> suns;
    std::uint64_t max_distance = 0;  // ray length in cells
};

// The fraction of sun samples that reach each cell, 0 … 1, NaN where the
// elevation is NaN; shaped and georeferenced like the input.
//
// When every azimuth lies within half a degree of the first, one horizon
// scan along the first azimuth serves all samples: a sample lights a cell
// when the horizon tangent is at most tan(altitude), so a negative altitude
// shades every valid cell. Otherwise each sample casts its own rays
// (cast_shadow_ray_mask) and the masks are averaged in sample order.
// InvalidParameter "params.suns must contain at least one sample" without
// samples.
[[nodiscard]] std::expected<Raster<double>, ReliefError> ray_shade(const Raster<double>& dem,
                                                                   const RayShadeParams& params);

}  // namespace halvorn::relief
