// Downstream flow-path length along D8 codes, in cell steps.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/hydrology/neighbors.hpp"
#include "halvorn/core/parallel.hpp"

namespace halvorn::hydrology {

Result<Raster<double>> flow_path_length(const Raster<std::uint8_t>& fdir)
{
    const std::size_t rows = fdir.rows();
    const std::size_t cols = fdir.cols();
    const std::uint8_t* code = fdir.data().data();

    // Codes with the walk's stops folded in: 0 for a cell that drains nowhere
    // or whose step would leave the grid, so the walk needs no bounds test.
    Buffer<std::uint8_t> next(fdir.size());
    parallel_rows(rows, cols, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                const std::uint8_t k = code[r * cols + c];
                std::uint8_t v = 0;
                if (is_d8_flow(k)) {
                    const Step& s = kD8Steps[k - 1];
                    const std::size_t tr = r + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dr));
                    const std::size_t tc = c + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dc));
                    v = tr < rows && tc < cols ? k : 0;
                }
                next[r * cols + c] = v;
            }
        }
    });

    std::ptrdiff_t offset[9] = {0};
    double length[9] = {0.0};
    for (std::size_t k = 0; k < 8; ++k) {
        offset[k + 1] = kD8Steps[k].dr * static_cast<std::ptrdiff_t>(cols) + kD8Steps[k].dc;
        length[k + 1] = kD8Steps[k].length;
    }
    // A cycle would never end; no path without one has more steps than the
    // grid has cells.
    const std::size_t max_steps = fdir.size() + 1;
    const std::uint8_t* nx = next.data();

    auto out = assemble_rows(fdir, 0.0, [&](std::size_t r, std::span<double> row) {
        for (std::size_t c = 0; c < cols; ++c) {
            // Steps are added in walking order, from the cell downstream:
            // the sum is rounded after each step, so this order is part of
            // the result.
            std::size_t i = r * cols + c;
            double total = 0.0;
            for (std::size_t steps = 0; steps < max_steps; ++steps) {
                const std::uint8_t k = nx[i];
                if (k == 0) break;
                total += length[k];
                i = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + offset[k]);
            }
            row[c] = total;
        }
    });
    if (out) out->set_nodata(std::nullopt);
    return out;
}

}  // namespace halvorn::hydrology
