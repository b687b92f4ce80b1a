// D8 flow accumulation: the number of cells upstream of each cell, found in
// topological order of the drainage graph (in-degree counting, as in Kahn's
// 1962 topological sort), so that each cell passes its total on exactly once.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/shared/neighbors.hpp"
#include "halvorn/core/parallel.hpp"
#include "shared/d8_codes.hpp"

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

    // Codes with the stops folded in (0 for a cell that drains nowhere or
    // off the grid), so that neither pass below needs a bounds test; code 0
    // has offset 0 and adds 0 to the cell's own in-degree.
    Buffer<std::uint8_t> next = shared::next_codes(fdir);
    std::ptrdiff_t offset[9] = {0};
    for (std::size_t k = 0; k < 8; ++k)
        offset[k + 1] = shared::kD8Steps[k].dr * static_cast<std::ptrdiff_t>(cols) + shared::kD8Steps[k].dc;
    auto target = [&](std::size_t i, std::uint8_t k) {
        return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + offset[k]);
    };

    Buffer<std::uint8_t> indegree(n);
    std::fill(indegree.begin(), indegree.end(), std::uint8_t{0});
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t k = next[i];
        indegree[target(i, k)] += k != 0;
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
    for (std::size_t start = 0; start < n; ++start) {
        if (indegree[start] != 0) continue;
        std::size_t i = start;
        double passed = 0.0;  // the count of the cell being left, a headwater's being 0
        for (std::uint8_t k = next[i]; k != 0; k = next[i]) {
            const std::size_t t = target(i, k);
            const double total = acc[t] + (passed + 1.0);
            acc[t] = total;
            if (--indegree[t] != 0) break;
            indegree[t] = kReleased;
            passed = total;
            i = t;
        }
    }
    return Raster<double>::adopt_with_meta(fdir, rows, cols, std::move(acc));
}

}  // namespace halvorn::hydrology
