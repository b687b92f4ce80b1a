// Horizon scanning: measures that march straight rays outward from every cell
// and keep the steepest elevation angle met along each ray.
//
// Shared ray march of the exact measures (everything but
// sky_view_factor_fast): for a cell (r, c) and a unit step (drow, dcol), the
// sample k = 1 … K sits at row_f = r + k·drow, col_f = c + k·dcol (recomputed
// from k, never accumulated), read at the cell (round(row_f), round(col_f))
// with halves away from zero. A ray stops at the grid edge or at its first
// cell without data (NaN, or the raster's nodata value); its distance is the
// unrounded |(row_f − r, col_f − c)| × cell size, and a sample closer than
// machine epsilon is skipped. A NaN angle (an infinite elevation seen from an
// infinite one, a NaN cell size) never raises a ray's maximum. Cells without
// data are NaN in every result.
#pragma once

#include <cstdint>
#include <optional>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::terrain {

// Openness in degrees, 0 … 90 (Yokoyama, Shirasawa & Pike 2002): the mean
// over `directions` azimuths of 90° minus the steepest angle above (positive)
// or below (negative) the cell within `radius` steps.
// Algorithm "Radius and directions must be > 0" for a zero radius or count,
// "Directions must be at most 65536" above that many directions.
[[nodiscard]] Result<Raster<double>> compute_openness(const Raster<double>& dem, std::uint64_t radius,
                                                      std::uint64_t directions, bool positive);

// Sky view factor, 0 … 1: one minus the mean of sin² of the horizon angle
// (Zakšek, Oštir & Kokalj 2011). Same failure as compute_openness.
[[nodiscard]] Result<Raster<double>> sky_view_factor(const Raster<double>& dem, std::uint64_t radius,
                                                     std::uint64_t directions);

// The same measure on precomputed integer offsets: direction d steps by
// (round(j·sin θ), round(j·cos θ)) rows and columns (the roles of sin and cos
// swapped from the exact variant), distances come from a table of
// 1 / (j × cell size), and the horizon is kept as a tangent t with
// sin² = t² / (t² + 1). No trigonometry or rounding per cell.
[[nodiscard]] Result<Raster<double>> sky_view_factor_fast(const Raster<double>& dem, std::uint64_t radius,
                                                          std::uint64_t directions);

// Horizon angle in radians (0 when nothing rises above the cell) towards
// azimuth `azimuth_radians`, clockwise from north (north is row 0).
// Algorithm "Radius must be > 0" for max_distance 0.
[[nodiscard]] Result<Raster<double>> horizon_angle_map(const Raster<double>& dem, std::uint64_t max_distance,
                                                       double azimuth_radians);

struct WindExposureParams {
    // Degrees clockwise from north; absent selects every direction.
    std::optional<double> wind_direction;
    std::uint64_t max_distance = 30;
    std::uint64_t directions = 8;
    // Directions within this many degrees of wind_direction are selected.
    double sector_half_width = 45.0;
};

// Topex: the sum, over the selected azimuths i × 360 / directions, of the
// steepest angle in degrees (negative when every sample lies below).
// Algorithm "Radius must be > 0" for max_distance 0 (checked first), then
// "Directions must be at most 65536", then "No directions selected for wind
// exposure" for an empty selection.
[[nodiscard]] Result<Raster<double>> wind_exposure(const Raster<double>& dem, const WindExposureParams& params);

}  // namespace halvorn::terrain
