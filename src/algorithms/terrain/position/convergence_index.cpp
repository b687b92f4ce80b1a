// Convergence index: how far the neighbours of a cell face away from it.
//
// Köthe, R. and Lehmeier, F. (1996). SARA - System zur Automatischen
// Relief-Analyse. Benutzerhandbuch. Geographisches Institut, Universität
// Göttingen.
// Kiss, R. (2004). Determination of drainage network in digital elevation
// models, utilities and limitations. Journal of Hungarian Geomathematics 2,
// 16-29.
//
// For every neighbour in the (2R+1)^2 window that has an aspect, the angle
// Δ between the direction it faces and the bearing from it towards the
// centre; the index is (mean Δ / 90 - 1) x 100. It is -100 where every
// neighbour faces the centre (a pit, a channel head: flow converges) and
// +100 where every neighbour faces away (a peak: flow diverges).
//
// A neighbour has an aspect when it is an interior cell of the raster, none
// of its eight neighbours is NaN and it is not flat; the aspect is Horn's
// (1981), from the 1-2-1 sums scaled by 1/8 (the cell size does not change
// a direction). Only NaN marks missing data here: the raster's nodata value
// is not consulted. Cells on the raster's edge are computed from whichever
// of their window cells have an aspect.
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
#include "shared/errors.hpp"
#include "shared/window3x3.hpp"

namespace halvorn::terrain {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Both scaled sums below this in magnitude: the cell is flat.
constexpr double kFlat = 2.220446049250313e-16;
// Marks a cell without an aspect. Aspects lie in [0, 360], or are NaN when
// infinite elevations make the sums NaN (such a neighbour still counts, and
// turns the index NaN).
constexpr double kNoAspect = -1.0;
// Bearings are tabulated for windows up to this radius (129 x 129 entries);
// larger ones compute them as they go, by the same formula.
constexpr std::size_t kBearingTableRadius = 64;

// Compass aspect in degrees of every cell, or kNoAspect.
Buffer<double> aspects(const Raster<double>& dem)
{
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    const double* base = dem.data().data();
    Buffer<double> out(rows * cols);
    parallel_grid_rows(rows, cols, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            double* a = out.data() + r * cols;
            std::fill_n(a, cols, kNoAspect);
            if (r == 0 || r + 1 == rows) continue;
            shared::for_each_window(base, cols, r, [&](std::size_t c, const shared::Window3x3& w) {
                // The cell's own value is not part of the sums and is not
                // tested.
                if (w.any_neighbor_nan()) return;
                const double dx = w.dx() * 0.125;
                const double dy = w.dy() * 0.125;
                if (std::fabs(dx) < kFlat && std::fabs(dy) < kFlat) return;
                double deg = std::atan2(-dx, dy) * shared::kDegreesPerRadian;
                if (deg < 0.0) deg += 360.0;
                a[c] = deg;
            });
        }
    });
    return out;
}

// Bearing in degrees [0, 360) from the neighbour at offset (dr, dc) towards
// the centre.
double bearing(std::int64_t dr, std::int64_t dc)
{
    double b = std::atan2(-static_cast<double>(dc), static_cast<double>(dr)) * shared::kDegreesPerRadian;
    if (b < 0.0) b += 360.0;
    return b;
}

}  // namespace

Result<Raster<double>> convergence_index(const Raster<double>& dem, std::uint64_t radius)
{
    if (radius == 0) return std::unexpected(shared::radius_not_positive());
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    const double* base = dem.data().data();
    const Buffer<double> aspect = aspects(dem);

    // No offset can exceed the grid, so neither the loops nor the table need
    // a larger radius than this (and a huge one cannot overflow them).
    const std::size_t reach = static_cast<std::size_t>(std::min<std::uint64_t>(radius, std::max(rows, cols)));
    const bool tabulated = reach <= kBearingTableRadius;
    const std::size_t side = 2 * reach + 1;
    std::vector<double> table;
    if (tabulated) {
        table.resize(side * side);
        const auto span = static_cast<std::int64_t>(reach);
        for (std::int64_t dr = -span; dr <= span; ++dr)
            for (std::int64_t dc = -span; dc <= span; ++dc)
                table[static_cast<std::size_t>(dr + span) * side + static_cast<std::size_t>(dc + span)] =
                    bearing(dr, dc);
    }

    return assemble_rows(dem, kNaN, [&](std::size_t r, std::span<double> out) {
        // Only interior cells have an aspect.
        if (rows < 3 || cols < 3) return;
        const std::size_t i0 = std::max<std::size_t>(r > reach ? r - reach : 0, 1);
        const std::size_t i1 = std::min(r + reach, rows - 2);
        for (std::size_t c = 0; c < cols; ++c) {
            if (std::isnan(base[r * cols + c])) continue;
            const std::size_t j0 = std::max<std::size_t>(c > reach ? c - reach : 0, 1);
            const std::size_t j1 = std::min(c + reach, cols - 2);
            double sum = 0.0;
            std::size_t used = 0;
            // Row-major over the window, so that the sum is the same in every
            // build.
            for (std::size_t i = i0; i <= i1; ++i) {
                const double* a = aspect.data() + i * cols;
                for (std::size_t j = j0; j <= j1; ++j) {
                    if ((i == r && j == c) || a[j] == kNoAspect) continue;
                    const double b = tabulated ? table[(i + reach - r) * side + (j + reach - c)]
                                               : bearing(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(r),
                                                         static_cast<std::int64_t>(j) - static_cast<std::int64_t>(c));
                    double d = std::fabs(a[j] - b);
                    if (d > 180.0) d = 360.0 - d;
                    sum += d;
                    ++used;
                }
            }
            if (used > 0) out[c] = (sum / static_cast<double>(used) / 90.0 - 1.0) * 100.0;
        }
    });
}

}  // namespace halvorn::terrain
