// Vector ruggedness measure (VRM).
//
// Sappington, J. M., Longshore, K. M. and Thompson, D. B. (2007).
// Quantifying landscape ruggedness for animal habitat analysis: a case study
// using bighorn sheep in the Mojave Desert. Journal of Wildlife Management
// 71(5), 1419-1426.
//
// Every interior cell gets the unit normal of its surface, from Horn's (1981)
// 3 x 3 gradient: x = sin(slope) sin(A), y = sin(slope) cos(A),
// z = cos(slope), with A the facing angle. VRM at a cell is then
// 1 - |sum of the normals| / n over the (2R+1)^2 window, centre included: 0
// where every normal points the same way (any plane), approaching 1 where
// they scatter. Only the length of the summed vector matters, so the
// orientation convention of A does not affect the result.
//
// A cell has no normal when one of its eight neighbours is NaN. Its own value
// is not consulted (the gradient does not use it), and neither is the
// nodata value. A window is computed only when all of its cells are interior
// cells, so the band of NaN along each edge is R + 1 wide.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/algorithms/terrain/position.hpp"
#include "halvorn/core/parallel.hpp"
#include "shared/window3x3.hpp"

namespace halvorn::terrain {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Both gradient sums below this in magnitude: no facing direction, A = 0.
constexpr double kFlat = 1e-15;

// The unit normals, one grid per component; NaN x marks a cell without one.
struct Normals {
    Buffer<double> x, y, z;
};

Normals surface_normals(const Raster<double>& dem)
{
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    const double* base = dem.data().data();
    const double denominator = 8.0 * dem.cell_size();
    Normals nv{Buffer<double>(rows * cols), Buffer<double>(rows * cols), Buffer<double>(rows * cols)};
    // Every cell is written by exactly one row task, so the grids are the
    // same whatever the number of workers.
    parallel_grid_rows(rows, cols, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            double* x = nv.x.data() + r * cols;
            double* y = nv.y.data() + r * cols;
            double* z = nv.z.data() + r * cols;
            std::fill_n(x, cols, kNaN);
            std::fill_n(y, cols, kNaN);
            std::fill_n(z, cols, kNaN);
            if (r == 0 || r + 1 == rows) continue;
            shared::for_each_window(base, cols, r, [&](std::size_t c, const shared::Window3x3& w) {
                // The centre takes no part: only the eight neighbours are tested.
                if (w.any_neighbor_nan()) return;
                const double dx = w.dx();
                const double dy = w.dy();
                const double p = dx / denominator;
                const double q = dy / denominator;
                const double slope = std::atan(std::sqrt(p * p + q * q));
                double a = 0.0;
                if (!(std::fabs(dx) < kFlat && std::fabs(dy) < kFlat)) {
                    a = std::atan2(-dy, -dx);
                    if (a < 0.0) a += shared::kTwoPi;
                }
                const double sin_slope = std::sin(slope);
                x[c] = sin_slope * std::sin(a);
                y[c] = sin_slope * std::cos(a);
                z[c] = std::cos(slope);
            });
        }
    });
    return nv;
}

}  // namespace

Result<Raster<double>> vrm(const Raster<double>& dem, std::uint64_t radius)
{
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    if (rows < 3 || cols < 3) return std::unexpected(Error::algorithm("DEM must be at least 3\u00d73 for VRM"));

    const Normals nv = surface_normals(dem);
    // A window of interior cells needs 2R + 3 <= rows and cols; written so
    // that no radius overflows.
    const bool computable = radius <= (rows - 3) / 2 && radius <= (cols - 3) / 2;
    const std::size_t R = computable ? static_cast<std::size_t>(radius) : 0;
    return assemble_rows(dem, kNaN, [&](std::size_t r, std::span<double> out) {
        if (!computable || r < R + 1 || r + R + 2 > rows) return;
        // Per column, the window rows' count and component sums; then per
        // cell the 2R + 1 columns of its window. Two O(R) passes instead of
        // (2R + 1)^2 reads per cell.
        std::vector<double> count(cols, 0.0), sx(cols, 0.0), sy(cols, 0.0), sz(cols, 0.0);
        for (std::size_t i = r - R; i <= r + R; ++i) {
            const double* x = nv.x.data() + i * cols;
            const double* y = nv.y.data() + i * cols;
            const double* z = nv.z.data() + i * cols;
            for (std::size_t j = 0; j < cols; ++j) {
                if (std::isnan(x[j])) continue;
                count[j] += 1.0;
                sx[j] += x[j];
                sy[j] += y[j];
                sz[j] += z[j];
            }
        }
        for (std::size_t c = R + 1; c + R + 2 <= cols; ++c) {
            double n = 0.0, x = 0.0, y = 0.0, z = 0.0;
            for (std::size_t j = c - R; j <= c + R; ++j) {
                n += count[j];
                x += sx[j];
                y += sy[j];
                z += sz[j];
            }
            if (n > 0.0) out[c] = 1.0 - std::sqrt(x * x + y * y + z * z) / n;
        }
    });
}

}  // namespace halvorn::terrain
