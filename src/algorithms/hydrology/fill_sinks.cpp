// Depression filling with a minimal gradient after Planchon and Darboux
// (2001), A fast, simple and versatile algorithm to fill the depressions of
// digital elevation models, Catena 46, 159-176.
//
// The surface W starts at "infinity" (half the largest double) everywhere
// except at the outlets (valid border cells and valid cells next to a gap),
// which keep their elevation. W is then lowered until, for every other valid
// cell c with elevation z,
//     W[c] = max(z, min over neighbours n of (W[n] + g * step length)),
// g being epsilon times the cell size. The classic method sweeps the grid
// forwards and backwards until a sweep changes nothing, and the number of
// sweeps grows with the length of the drainage paths (hundreds on large
// grids). The update is monotone, so every fair order of updates started from
// "infinity" ends at the same greatest fixed point, bit for bit, floating-
// point rounding included; this implementation reaches it in one pass of
// Dijkstra's algorithm instead, taking cells in increasing order of W: the
// path cost max(z, W + g * length) never decreases along a path.
#include <cmath>
#include <limits>
#include <vector>

#include "halvorn/algorithms/hydrology/depressions.hpp"
#include "halvorn/algorithms/hydrology/neighbors.hpp"
#include "min_heap.hpp"

namespace halvorn::hydrology {
namespace {

constexpr double kBig = 8.988465674311579e307;  // half the largest double

}  // namespace

Result<Raster<double>> fill_sinks(const Raster<double>& dem, double epsilon)
{
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    const auto z = dem.data();
    const auto nodata = dem.nodata();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Buffer<double> w(rows * cols);
    // Cells whose W may still be lowered: valid interior cells that are not
    // next to a gap.
    std::vector<bool> open(rows * cols, false);
    detail::MinHeap heap;
    auto inside = [&](std::ptrdiff_t r, std::ptrdiff_t c) {
        return r >= 0 && c >= 0 && r < static_cast<std::ptrdiff_t>(rows) && c < static_cast<std::ptrdiff_t>(cols);
    };
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            if (is_nodata(z[i], nodata)) {
                w[i] = nan;
                continue;
            }
            bool outlet = r == 0 || c == 0 || r + 1 == rows || c + 1 == cols;
            for (const Step& s : kRasterOrder) {
                if (outlet) break;
                const std::ptrdiff_t nr = static_cast<std::ptrdiff_t>(r) + s.dr;
                const std::ptrdiff_t nc = static_cast<std::ptrdiff_t>(c) + s.dc;
                outlet = inside(nr, nc) && is_nodata(z[static_cast<std::size_t>(nr) * cols + nc], nodata);
            }
            if (outlet) {
                w[i] = z[i];
                heap.push(z[i], i);
            } else {
                w[i] = kBig;
                open[i] = true;
            }
        }
    }

    const double g = epsilon * dem.cell_size();
    while (!heap.empty()) {
        const detail::HeapEntry top = heap.pop();
        if (top.key != w[top.cell]) continue;  // superseded by a lower entry
        const std::size_t r = top.cell / cols;
        const std::size_t c = top.cell % cols;
        for (const Step& s : kRasterOrder) {
            const std::ptrdiff_t nr = static_cast<std::ptrdiff_t>(r) + s.dr;
            const std::ptrdiff_t nc = static_cast<std::ptrdiff_t>(c) + s.dc;
            if (!inside(nr, nc)) continue;
            const std::size_t j = static_cast<std::size_t>(nr) * cols + static_cast<std::size_t>(nc);
            if (!open[j]) continue;
            // The sweep's rule for one neighbour: the cell's own elevation if
            // it is at least the spill e, else e, and only ever downwards.
            const double e = top.key + g * s.length;
            const double lowered = z[j] >= e ? z[j] : e;
            if (lowered < w[j]) {
                w[j] = lowered;
                if (lowered == z[j]) open[j] = false;  // at its own elevation: final
                heap.push(lowered, j);
            }
        }
    }
    auto out = Raster<double>::adopt_with_meta(dem, rows, cols, std::move(w));
    if (out) out->set_nodata(nan);
    return out;
}

}  // namespace halvorn::hydrology
