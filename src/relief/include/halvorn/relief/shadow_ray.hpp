// Straight rays for cast shadows: the horizon tangent of every cell towards
// one azimuth, and a lit/shadowed mask for one sun position.
//
// Ray stepping, shared by both: the unit step is (−cos a rows, +sin a
// columns) for an azimuth a in radians clockwise from north (north is row 0).
// The position starts at the cell's own (row, column) and advances by
// repeated addition of the step, so a ray's path depends on where it starts,
// not only on the direction. At each step the ray ends when the row or the
// column leaves [0, rows) or [0, cols); otherwise it samples the cell
// (trunc(row), trunc(column)). At most max_distance steps are taken, and each
// counts as one cell size of horizontal distance whatever the azimuth. NaN
// samples are skipped; they do not end a ray. A non-finite azimuth gives rays
// without any step. Cells whose own elevation is NaN are NaN.
#pragma once

#include <cstdint>
#include <span>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::relief {

// Tangent of the horizon, h = max over the steps k with a rise (z − z0 > 0)
// of (z − z0) × 1 / (k × cell size), and 0 when nothing rises. Exact to the
// literal scan over all max_distance steps; rays stop as soon as no cell
// they could still meet can raise h (see shadow_ray.cpp).
[[nodiscard]] Result<Raster<double>> horizon_tan_map(const Raster<double>& dem, std::uint64_t max_distance,
                                                     double azimuth_radians);

// The fraction of `tangents` (sun altitudes as tangents) that the horizon of
// horizon_tan_map does not exceed: (number of t_i with h ≤ t_i) × (1 / n).
// The same values as counting over horizon_tan_map's result, but a ray only
// runs until it can no longer change the count. An empty list lights nothing
// (0). NaN where the elevation is NaN.
[[nodiscard]] Result<Raster<double>> horizon_lit_fraction(const Raster<double>& dem, std::uint64_t max_distance,
                                                          double azimuth_radians, std::span<const double> tangents);

// 1 where the cell is lit and 0 where a sample rises above the ray, whose
// height starts at the cell's elevation and grows by tan(altitude) × cell
// size (repeated addition) each step.
[[nodiscard]] Result<Raster<double>> cast_shadow_ray_mask(const Raster<double>& dem, std::uint64_t max_distance,
                                                          double azimuth_radians, double altitude_radians);

}  // namespace halvorn::relief
