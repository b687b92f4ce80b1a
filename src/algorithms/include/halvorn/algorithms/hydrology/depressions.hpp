// Making a DEM drain to its outlets: iterative filling with a gradient,
// priority-flood filling, and least-cost breaching. For all three the outlets
// are the valid cells on the array's border or with an invalid cell (NaN or
// the nodata value) among their 8 neighbours, so a DEM clipped to a boundary
// drains across its clip line. Filling never lowers a cell.
#pragma once

#include <cstddef>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::hydrology {

struct BreachOptions {
    double max_depth;        // the most one cell may be lowered
    std::size_t max_length;  // steps from the pit beyond which a search stops expanding
    bool fill_remaining;     // priority-flood fill (increment 1e-5) after breaching
};

// Iterative filling so that every valid cell has a path to an outlet that
// descends by at least epsilon * cell size per unit step. Output nodata NaN.
[[nodiscard]] Result<Raster<double>> fill_sinks(const Raster<double>& dem, double epsilon);

// Priority-flood from the outlets (Barnes et al. 2014), adding epsilon per
// step (0 gives a plain fill). Output nodata as the input's.
[[nodiscard]] Result<Raster<double>> priority_flood(const Raster<double>& dem, double epsilon);

// Least-cost breaching of every pit (Lindsay 2016), optionally followed by a
// priority-flood fill. Output nodata as the input's.
[[nodiscard]] Result<Raster<double>> breach_depressions(const Raster<double>& dem, const BreachOptions& options);

}  // namespace halvorn::hydrology
