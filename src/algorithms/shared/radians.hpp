// Degree rasters to radians, for the pipelines that feed a slope or aspect
// map to an algorithm that works in radians.
#pragma once

#include <cmath>
#include <utility>

#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::shared {

// `degrees` in radians: every finite cell times pi/180; NaN and the
// infinities stay as they are. Shaped and georeferenced like `like`, with no
// nodata value (a marker such as the aspect's -1 is converted like any
// other cell).
inline Result<Raster<double>> in_radians(const Raster<double>& like, Raster<double>&& degrees)
{
    const auto [rows, cols] = degrees.shape();
    Buffer<double> cells = std::move(degrees).release_data();
    for (double& v : cells)
        if (std::isfinite(v)) v *= kRadiansPerDegree;
    return Raster<double>::adopt_with_meta(like, rows, cols, std::move(cells));
}

}  // namespace halvorn::shared
