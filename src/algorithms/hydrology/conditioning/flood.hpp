// What the depression-removal methods share: the outlet rule and the
// priority-flood used by priority_flood and the final fill of breaching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace halvorn::hydrology::detail {

enum CellKind : std::uint8_t {
    kInterior = 0,  // valid, drains only through its neighbours
    kOutlet = 1,    // valid, water may leave the DEM here
    kInvalid = 2,   // NaN or the nodata value
};

// Classifies every cell of `z` (rows x cols, row-major). A valid cell is an
// outlet when it lies on the border of the array or has an invalid cell (per
// the nodata rule) among its 8 neighbours: a DEM clipped to a boundary drains
// across the clip line as an unclipped one drains across the array's edge.
std::vector<std::uint8_t> classify_cells(const double* z, std::size_t rows, std::size_t cols,
                                         std::optional<double> nodata);

// Floods `out` (rows x cols, row-major) in place from its outlets (as
// classified by `kind`): every interior cell becomes max(key of the cell that
// reached it + epsilon, its own value). Outlets and invalid cells keep their
// value. `kind` is used as the flood's closed set: on return every valid cell
// the flood reached is marked kOutlet.
void flood_in_place(double* out, std::vector<std::uint8_t>& kind, std::size_t rows, std::size_t cols,
                    double epsilon);

// The same surface for epsilon 0 (the reconstruction by erosion of the DEM
// `mask` from its outlets), written to `out` without a heap. Interior cells
// every route to an outlet of which crosses +inf stay at +inf.
void reconstruct_by_erosion(const double* mask, const std::uint8_t* kind, double* out, std::size_t rows,
                            std::size_t cols);

}  // namespace halvorn::hydrology::detail
