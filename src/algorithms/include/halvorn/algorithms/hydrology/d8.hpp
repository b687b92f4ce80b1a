// Single-direction (D8) routing: directions, accumulation, flow-path lengths
// and basins.
//
// A D8 code names the neighbour a cell drains into: 1 east, 2 north-east,
// 3 north, 4 north-west, 5 west, 6 south-west, 7 south, 8 south-east
// (counter-clockwise from east; north is row - 1). 0 and 9..255 drain
// nowhere; a code whose target lies outside the grid drains off the grid.
#pragma once

#include <cstdint>
#include <span>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::hydrology {

struct PourPoint {
    std::uint64_t row;
    std::uint64_t col;
};

// Steepest descent, ties to the first neighbour in code order. Output nodata 0.
[[nodiscard]] Result<Raster<std::uint8_t>> flow_direction(const Raster<double>& dem);

// Upstream cell count, not counting the cell itself. No output nodata.
[[nodiscard]] Result<Raster<double>> flow_accumulation(const Raster<std::uint8_t>& fdir);

// Basin labels (1, 2, ...; 0 unlabelled): one label per pour point, or, with
// no pour points, one per outlet in row-major order. Output nodata 0.
// Failures: IndexOutOfBounds for the first pour point outside the grid.
[[nodiscard]] Result<Raster<std::int32_t>> watershed(const Raster<std::uint8_t>& fdir,
                                                     std::span<const PourPoint> pour_points);

// Downstream flow-path length in cell steps (1 orthogonal, sqrt 2 diagonal).
[[nodiscard]] Result<Raster<double>> flow_path_length(const Raster<std::uint8_t>& fdir);

}  // namespace halvorn::hydrology
