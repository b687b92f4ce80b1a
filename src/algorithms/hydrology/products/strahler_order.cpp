// Strahler (1957) stream order on the cells of a stream mask, propagated
// downstream in topological order. Tributaries are merged two at a time as
// they arrive: a higher order replaces the running one and an equal order
// raises it by one.
//
// Strahler, A. N. (1957). Quantitative analysis of watershed geomorphology.
// Transactions of the American Geophysical Union 38(6), 913-920.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "halvorn/algorithms/hydrology/products.hpp"
#include "halvorn/algorithms/shared/neighbors.hpp"

namespace halvorn::hydrology {
namespace {

// 32-bit queue entries for grids of up to 2^32 cells halve the queue.
template <class Index>
Result<Raster<double>> order_streams(const Raster<std::uint8_t>& fdir, const Raster<std::uint8_t>& streams)
{
    const std::size_t rows = fdir.rows();
    const std::size_t cols = fdir.cols();
    const std::size_t n = fdir.size();
    const std::uint8_t* code = fdir.data().data();
    const std::uint8_t* stream = streams.data().data();

    // The stream cell that cell (r, c) drains into, or n when it drains to
    // none (no code, off the grid, or onto a cell off the network).
    auto downstream = [&](std::size_t r, std::size_t c) -> std::size_t {
        const std::uint8_t k = code[r * cols + c];
        if (!shared::is_d8_flow(k)) return n;
        const shared::Step& s = shared::kD8Steps[k - 1];
        // Unsigned wrap-around turns row or column -1 into a huge value.
        const std::size_t tr = r + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dr));
        const std::size_t tc = c + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dc));
        if (tr >= rows || tc >= cols) return n;
        const std::size_t t = tr * cols + tc;
        return stream[t] != 0 ? t : n;
    };

    Buffer<std::uint8_t> indegree(n);
    std::fill(indegree.begin(), indegree.end(), std::uint8_t{0});
    for (std::size_t r = 0; r < rows && cols != 0; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            if (stream[r * cols + c] != 0)
                if (const std::size_t t = downstream(r, c); t != n) ++indegree[t];

    Buffer<double> order(n);
    std::fill(order.begin(), order.end(), 0.0);
    std::vector<Index> queue;
    for (std::size_t i = 0; i < n; ++i) {
        if (stream[i] != 0 && indegree[i] == 0) {
            order[i] = 1.0;
            queue.push_back(static_cast<Index>(i));
        }
    }

    // First in, first out: the order in which tributaries reach a confluence
    // decides the pairwise merge, so it is part of the result. Cells on a
    // cycle never reach in-degree 0 and keep order 0.
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t i = queue[head];
        const std::size_t t = downstream(i / cols, i % cols);
        if (t == n) continue;
        const double y = order[i];
        const double z = order[t];
        if (z < y)
            order[t] = y;
        else if (y != 0.0 && y == z)
            order[t] = y + 1.0;
        if (--indegree[t] == 0) queue.push_back(static_cast<Index>(t));
    }

    auto out = Raster<double>::adopt_with_meta(fdir, rows, cols, std::move(order));
    if (out) out->set_nodata(0.0);
    return out;
}

}  // namespace

Result<Raster<double>> strahler_order(const Raster<std::uint8_t>& fdir, const Raster<std::uint8_t>& streams)
{
    if (streams.shape() != fdir.shape())
        return std::unexpected(Error::size_mismatch(fdir.rows(), fdir.cols(), streams.rows(), streams.cols()));
    if (fdir.size() <= std::numeric_limits<std::uint32_t>::max())
        return order_streams<std::uint32_t>(fdir, streams);
    return order_streams<std::size_t>(fdir, streams);
}

}  // namespace halvorn::hydrology
