// The priority-flood shared by priority_flood and the final fill of breaching.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace halvorn::hydrology::detail {

// Floods `out` (rows x cols, row-major) in place from its valid border cells:
// every valid cell the flood reaches becomes max(key of the cell that reached
// it + epsilon, its own value). Invalid cells (per the nodata rule) are left
// as they are. Returns, per cell, whether the flood reached it (border and
// invalid cells count as reached).
std::vector<bool> flood_in_place(double* out, std::size_t rows, std::size_t cols, std::optional<double> nodata,
                                 double epsilon);

// The same surface for epsilon 0 (the reconstruction by erosion of the DEM
// `mask` from its border), written to `out` without a heap. Valid cells the
// border cannot reach are left at +inf.
void reconstruct_by_erosion(const double* mask, double* out, std::size_t rows, std::size_t cols,
                            std::optional<double> nodata);

}  // namespace halvorn::hydrology::detail
