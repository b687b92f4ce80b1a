// D8 codes with the stops folded in, shared by the walks over a code grid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvorn/algorithms/shared/neighbors.hpp"
#include "halvorn/core/parallel.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::shared {

// The code of each cell, or 0 where it drains nowhere (0, 9..255) or where
// its step would leave the grid, so that walks need no bounds test.
inline Buffer<std::uint8_t> next_codes(const Raster<std::uint8_t>& fdir)
{
    const std::size_t rows = fdir.rows();
    const std::size_t cols = fdir.cols();
    const std::uint8_t* code = fdir.data().data();
    Buffer<std::uint8_t> next(fdir.size());
    parallel_grid_rows(rows, cols, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                const std::uint8_t k = code[r * cols + c];
                std::uint8_t v = 0;
                if (is_d8_flow(k)) {
                    const Step& s = kD8Steps[k - 1];
                    // Unsigned wrap-around turns row or column -1 into a huge value.
                    const std::size_t tr = r + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dr));
                    const std::size_t tc = c + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dc));
                    v = tr < rows && tc < cols ? k : 0;
                }
                next[r * cols + c] = v;
            }
        }
    });
    return next;
}

}  // namespace halvorn::shared
