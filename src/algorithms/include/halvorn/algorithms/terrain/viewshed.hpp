// Viewsheds: which cells an observer standing on one cell can see.
#pragma once

#include <cstdint>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::terrain {

struct ViewshedParams {
    std::uint64_t observer_row = 0;
    std::uint64_t observer_col = 0;
    // Added to the observer cell's elevation.
    double observer_height = 1.8;
    // Added to every other cell's elevation.
    double target_height = 0.0;
    // In cells. 0 means no limit: max(rows, cols) for the lines of sight,
    // whose square ring of that radius covers the grid, and the whole grid
    // for XDraw. A radius beyond those is no limit too, at the same cost.
    std::uint64_t max_radius = 0;
};

// Both return a u8 raster with the input's metadata and nodata 0: 1 for the
// cells the observer sees (the observer's own cell always), 0 elsewhere.
// Elevations are compared as they stand (no earth curvature or refraction).
// Cells without data (NaN, or the raster's nodata value) are never visible.
// Failures: IndexOutOfBounds for an observer outside the grid; Algorithm
// "Observer is on NaN cell" when its elevation plus height is NaN or its cell
// has no data. The result does not depend on the number of threads.

// Lines of sight to every cell of the square ring at Chebyshev distance R; a
// cell is visible when its slope from the eye is at least the steepest slope
// met before it on the same line (target height included). A line ends at the
// grid's edge or at a cell without data. Any radius of max(rows, cols) or
// more gives the mask of no limit.
[[nodiscard]] Result<Raster<std::uint8_t>> viewshed(const Raster<double>& dem, const ViewshedParams& params);

namespace detail {
// The same mask by the schedule that grids wider than 2^25 cells take (one
// ray per distinct path through the grid); any grid may take it, so that it
// is tested on small ones against the literal sweep.
[[nodiscard]] Result<Raster<std::uint8_t>> viewshed_by_distinct_rays(const Raster<double>& dem,
                                                                     const ViewshedParams& params);
}  // namespace detail

// XDraw (Franklin & Ray 1994): cells within the Euclidean disc of radius R,
// taken in order of distance, inherit a horizon interpolated between the two
// neighbours one step nearer the observer. A cell without data closes the
// horizon (+inf) behind it: every cell interpolated from it is hidden, so it
// casts a wedge of shadow, as a tower does. Linear in the disc's cells; the
// four quadrants run in parallel with one row of horizons each.
[[nodiscard]] Result<Raster<std::uint8_t>> viewshed_xdraw(const Raster<double>& dem, const ViewshedParams& params);

}  // namespace halvorn::terrain
