// Watershed delineation: each basin is grown upstream from its outlet or
// pour point, breadth first, through the cells whose D8 code points into it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/shared/neighbors.hpp"

namespace halvorn::hydrology {
namespace {

constexpr std::int64_t kMaxLabel = std::numeric_limits<std::int32_t>::max();

Error too_many_basins(std::uint64_t count)
{
    return Error::algorithm("watershed: " + std::to_string(count) + " basins exceed the 32-bit label range");
}

// The queue holds cell indices; 32 bits suffice for grids of up to 2^32
// cells and halve the queue's memory.
template <class Index>
Result<Raster<std::int32_t>> label_basins(const Raster<std::uint8_t>& fdir, std::span<const PourPoint> pour_points)
{
    const std::size_t rows = fdir.rows();
    const std::size_t cols = fdir.cols();
    const std::size_t n = fdir.size();
    const std::uint8_t* code = fdir.data().data();

    Buffer<std::int32_t> label(n);
    std::fill(label.begin(), label.end(), 0);
    std::vector<Index> queue;

    if (!pour_points.empty()) {
        // The k-th pair is label k. A pair outside the grid is an error, as
        // an observer outside the grid is for a viewshed: skipping it would
        // return an empty basin that reads like a pour point with no upstream.
        if (pour_points.size() > static_cast<std::uint64_t>(kMaxLabel))
            return std::unexpected(too_many_basins(pour_points.size()));
        for (const PourPoint& p : pour_points)
            if (p.row >= rows || p.col >= cols)
                return std::unexpected(Error::index_out_of_bounds(p.row, p.col, rows, cols));
        queue.reserve(pour_points.size());
        for (std::size_t k = 0; k < pour_points.size(); ++k) {
            const PourPoint& p = pour_points[k];
            const std::size_t i = p.row * cols + p.col;
            label[i] = static_cast<std::int32_t>(k + 1);
            queue.push_back(static_cast<Index>(i));
        }
    } else {
        // Every cell that drains nowhere or off the grid is an outlet.
        std::int64_t next = 0;
        for (std::size_t r = 0; r < rows && cols != 0; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                const std::size_t i = r * cols + c;
                const std::uint8_t k = code[i];
                bool outlet = !shared::is_d8_flow(k);
                if (!outlet) {
                    const shared::Step& s = shared::kD8Steps[k - 1];
                    // Unsigned wrap-around turns row or column -1 into a huge value.
                    outlet = r + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dr)) >= rows ||
                             c + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dc)) >= cols;
                }
                if (!outlet) continue;
                if (++next > kMaxLabel) return std::unexpected(too_many_basins(static_cast<std::uint64_t>(next)));
                label[i] = static_cast<std::int32_t>(next);
                queue.push_back(static_cast<Index>(i));
            }
        }
    }

    // First in, first out; a cell joins the basin of the cell it drains into.
    // Pour points keep their own labels even inside another pour point's
    // basin, so nested pour points give nested basins.
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t i = queue[head];
        const std::int32_t l = label[i];
        const std::size_t r = i / cols;
        const std::size_t c = i % cols;
        for (std::size_t k = 0; k < 8; ++k) {
            const shared::Step& s = shared::kD8Steps[k];
            const std::size_t nr = r + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dr));
            const std::size_t nc = c + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dc));
            if (nr >= rows || nc >= cols) continue;
            const std::size_t j = nr * cols + nc;
            if (label[j] != 0 || code[j] != shared::d8_opposite(static_cast<std::uint8_t>(k + 1))) continue;
            label[j] = l;
            queue.push_back(static_cast<Index>(j));
        }
    }

    auto out = Raster<std::int32_t>::adopt_with_meta(fdir, rows, cols, std::move(label));
    if (out) out->set_nodata(0);
    return out;
}

}  // namespace

Result<Raster<std::int32_t>> watershed(const Raster<std::uint8_t>& fdir, std::span<const PourPoint> pour_points)
{
    if (fdir.size() <= std::numeric_limits<std::uint32_t>::max())
        return label_basins<std::uint32_t>(fdir, pour_points);
    return label_basins<std::size_t>(fdir, pour_points);
}

}  // namespace halvorn::hydrology
