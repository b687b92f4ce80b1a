// D8 flow accumulation: the number of cells upstream of each cell, found in
// topological order of the drainage graph (in-degree counting, as in Kahn's
// 1962 topological sort), so that each cell passes its total on exactly once.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/hydrology/neighbors.hpp"

namespace halvorn::hydrology {
namespace {

// In-degrees are at most 8; a cell whose last upstream neighbour has been
// counted is marked with this instead of 0, so that the row-major scan for
// headwater cells does not start from it a second time.
constexpr std::uint8_t kReleased = 0xFF;

}  // namespace

Result<Raster<double>> flow_accumulation(const Raster<std::uint8_t>& fdir)
{
    const std::size_t rows = fdir.rows();
    const std::size_t cols = fdir.cols();
    const std::size_t n = fdir.size();
    const std::uint8_t* code = fdir.data().data();

    // Unsigned wrap-around makes "row - 1" of row 0 a huge value, so one
    // comparison per axis tests "inside the grid".
    auto target = [&](std::size_t r, std::size_t c, std::uint8_t k, std::size_t& tr, std::size_t& tc) {
        if (!is_d8_flow(k)) return false;
        const Step& s = kD8Steps[k - 1];
        tr = r + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dr));
        tc = c + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dc));
        return tr < rows && tc < cols;
    };

    Buffer<std::uint8_t> indegree(n);
    std::fill(indegree.begin(), indegree.end(), std::uint8_t{0});
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            std::size_t tr, tc;
            if (target(r, c, code[r * cols + c], tr, tc)) ++indegree[tr * cols + tc];
        }
    }

    Buffer<double> acc(n);
    std::fill(acc.begin(), acc.end(), 0.0);
    // Each headwater cell, in row-major order, passes its count downstream and
    // the walk continues into a cell only once all its upstream neighbours are
    // in, which is the order a last-in-first-out stack of released cells
    // would also respect. The counts are whole numbers far below 2^53, so
    // every sum is exact and the order of the additions cannot change a
    // result. A cell on a cycle never reaches in-degree 0 and is never
    // released; it keeps what its upstream trees delivered.
    for (std::size_t r0 = 0; r0 < rows; ++r0) {
        for (std::size_t c0 = 0; c0 < cols; ++c0) {
            if (indegree[r0 * cols + c0] != 0) continue;
            std::size_t r = r0, c = c0;
            for (;;) {
                const std::size_t i = r * cols + c;
                std::size_t tr, tc;
                if (!target(r, c, code[i], tr, tc)) break;
                const std::size_t t = tr * cols + tc;
                acc[t] += acc[i] + 1.0;
                if (--indegree[t] != 0) break;
                indegree[t] = kReleased;
                r = tr;
                c = tc;
            }
        }
    }
    return Raster<double>::adopt_with_meta(fdir, rows, cols, std::move(acc));
}

}  // namespace halvorn::hydrology
