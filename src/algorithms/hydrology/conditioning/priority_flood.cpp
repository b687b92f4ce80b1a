// Priority-flood depression filling: Barnes, Lehman and Mulla (2014),
// Priority-flood: An optimal depression-filling and watershed-labeling
// algorithm for digital elevation models, Computers & Geosciences 62, 117-127.
//
// The flood starts from the outlets: valid cells on the array's border and
// valid cells next to an invalid one (detail::classify_cells, the rule
// fill_sinks uses too), so a DEM clipped to a boundary is filled as if its
// clip line were the array's edge.
//
// Cells leave a min-heap in order of their filled elevation; each newly
// reached neighbour is raised to at least the spill elevation (the popped key
// plus epsilon). The filled surface is the same whatever order cells with
// equal keys are taken in: a cell's value is the lowest spill over its
// neighbours, and keys leave the heap in non-decreasing order either way.
//
// With epsilon 0 the filled surface is the morphological reconstruction by
// erosion of the DEM from its outlets, which involves no arithmetic at all, so
// any exact reconstruction gives it bit for bit. That case runs the hybrid
// algorithm of Vincent (1993), Morphological grayscale reconstruction in image
// analysis: applications and efficient algorithms, IEEE Transactions on Image
// Processing 2(2), 176-201: a forward and a backward raster scan, then a FIFO
// queue for the few cells the scans could not settle. It touches each cell a
// handful of times in memory order instead of pushing every cell through a
// heap.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "halvorn/algorithms/hydrology/depressions.hpp"
#include "halvorn/algorithms/shared/neighbors.hpp"
#include "halvorn/core/parallel.hpp"
#include "hydrology/conditioning/flood.hpp"
#include "shared/min_heap.hpp"

namespace halvorn::hydrology {
namespace detail {

std::vector<std::uint8_t> classify_cells(const double* z, std::size_t rows, std::size_t cols,
                                         std::optional<double> nodata)
{
    const std::size_t n = rows * cols;
    std::vector<std::uint8_t> kind(n);
    if (n == 0) return kind;
    bool any_invalid = false;
    for (std::size_t i = 0; i < n; ++i) {
        const bool invalid = is_nodata(z[i], nodata);
        kind[i] = invalid ? kInvalid : kInterior;
        any_invalid |= invalid;
    }
    auto mark = [&](std::size_t i) {
        if (kind[i] == kInterior) kind[i] = kOutlet;
    };
    for (std::size_t c = 0; c < cols; ++c) {
        mark(c);
        mark((rows - 1) * cols + c);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        mark(r * cols);
        mark(r * cols + cols - 1);
    }
    // Invalid cells are usually few or in large blocks: marking from them
    // costs nothing on a DEM without any.
    if (any_invalid)
        for (std::size_t i = 0; i < n; ++i)
            if (kind[i] == kInvalid)
                shared::for_each_neighbor(shared::kRasterOrder, i, rows, cols,
                                          [&](std::size_t j, const shared::Step&) { mark(j); });
    return kind;
}

void flood_in_place(double* out, std::vector<std::uint8_t>& kind, std::size_t rows, std::size_t cols,
                    double epsilon)
{
    const std::size_t n = rows * cols;
    shared::MinHeap heap;
    // Outlets seed the heap in raster order; invalid cells and outlets are
    // closed from the start.
    for (std::size_t i = 0; i < n; ++i)
        if (kind[i] == kOutlet) heap.push(out[i], i);
    CancelPoll poll;
    while (!heap.empty() && !poll.stop()) {
        const shared::HeapEntry e = heap.pop();
        const std::uint64_t cell = e.cell;
        const double spill = e.key + epsilon;
        shared::for_each_neighbor(shared::kRasterOrder, cell, rows, cols, [&](std::size_t j, const shared::Step&) {
            if (kind[j] != kInterior) return;
            kind[j] = kOutlet;
            if (spill > out[j]) out[j] = spill;
            heap.push(out[j], j);
        });
    }
}

void reconstruct_by_erosion(const double* mask, const std::uint8_t* kind, double* out, std::size_t rows,
                            std::size_t cols)
{
    const std::size_t n = rows * cols;
    const double inf = std::numeric_limits<double>::infinity();
    // mask: the DEM; out: the reconstruction, starting at +inf on interior
    // cells and at the DEM on outlets. Invalid cells are walls: never read,
    // never written. Outlets start at their floor, so no scan changes them.
    for (std::size_t i = 0; i < n; ++i) out[i] = kind[i] == kInterior ? inf : mask[i];
    if (rows < 3 || cols < 3) return;
    auto valid = [&](std::size_t j) { return kind[j] != kInvalid; };

    // Forward scan over the already-scanned neighbours (NW, N, NE, W), then a
    // backward scan over (E, SW, S, SE); each sets f = max(mask, min(f, ...)).
    auto scan = [&](std::size_t i, const int (&offs)[4]) {
        double v = out[i];
        for (const int o : offs) {
            const std::size_t j = i + o;
            if (valid(j) && out[j] < v) v = out[j];
        }
        out[i] = v > mask[i] ? v : mask[i];
    };
    const int w = static_cast<int>(cols);
    const int fwd[4] = {-w - 1, -w, -w + 1, -1};
    const int bwd[4] = {1, w - 1, w, w + 1};
    for (std::size_t r = 1; r + 1 < rows; ++r)
        for (std::size_t c = 1; c + 1 < cols; ++c)
            if (valid(r * cols + c)) scan(r * cols + c, fwd);
    std::vector<std::uint64_t> fifo;
    for (std::size_t r = rows - 2; r >= 1; --r)
        for (std::size_t c = cols - 2; c >= 1; --c) {
            const std::size_t i = r * cols + c;
            if (!valid(i)) continue;
            scan(i, bwd);
            // A backward neighbour this cell could still lower goes through the
            // queue: the forward neighbours are settled by the next steps.
            for (const int o : bwd) {
                const std::size_t j = i + o;
                if (valid(j) && out[j] > out[i] && out[j] > mask[j]) {
                    fifo.push_back(i);
                    break;
                }
            }
        }
    for (std::size_t head = 0; head < fifo.size(); ++head) {
        const std::size_t i = fifo[head];
        const std::size_t r = i / cols;
        const std::size_t c = i % cols;
        for (const shared::Step& s : shared::kRasterOrder) {
            const std::ptrdiff_t nr = static_cast<std::ptrdiff_t>(r) + s.dr;
            const std::ptrdiff_t nc = static_cast<std::ptrdiff_t>(c) + s.dc;
            if (nr < 1 || nc < 1 || nr + 1 >= static_cast<std::ptrdiff_t>(rows) ||
                nc + 1 >= static_cast<std::ptrdiff_t>(cols))
                continue;  // border cells keep their elevation
            const std::size_t j = static_cast<std::size_t>(nr) * cols + static_cast<std::size_t>(nc);
            if (!valid(j) || !(out[j] > out[i]) || out[j] == mask[j]) continue;
            out[j] = out[i] > mask[j] ? out[i] : mask[j];
            fifo.push_back(j);
        }
        // Keep the queue's memory bounded on grids that keep it busy.
        if (head > (1u << 20) && head * 2 > fifo.size()) {
            fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(head) + 1);
            head = static_cast<std::size_t>(-1);
        }
    }
}

}  // namespace detail

Result<Raster<double>> priority_flood(const Raster<double>& dem, double epsilon)
{
    Buffer<double> out(dem.size());
    // Every valid cell is an outlet or joined to one through valid cells (a
    // group of valid cells away from the border is bounded by invalid ones),
    // so the flood reaches every valid cell.
    auto kind = detail::classify_cells(dem.data().data(), dem.rows(), dem.cols(), dem.nodata());
    if (epsilon == 0.0) {
        detail::reconstruct_by_erosion(dem.data().data(), kind.data(), out.data(), dem.rows(), dem.cols());
    } else {
        std::copy(dem.data().begin(), dem.data().end(), out.begin());
        detail::flood_in_place(out.data(), kind, dem.rows(), dem.cols(), epsilon);
    }
    auto result = Raster<double>::adopt_with_meta(dem, dem.rows(), dem.cols(), std::move(out));
    if (result) result->set_nodata(dem.nodata());
    return result;
}

}  // namespace halvorn::hydrology
