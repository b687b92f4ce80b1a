// D8 flow direction: each cell drains to the neighbour of steepest descent
// (O'Callaghan and Mark 1984).
//
// O'Callaghan, J. F. and Mark, D. M. (1984). The extraction of drainage
// networks from digital elevation data. Computer Vision, Graphics, and Image
// Processing 28(3), 323-344.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/shared/neighbors.hpp"
#include "halvorn/core/parallel.hpp"
#include "shared/simd_clones.hpp"

namespace halvorn::hydrology {
namespace {

// The drop denominators, step length times cell size, in code order. They
// are formed exactly as the drop is defined so that a tie between two
// neighbours is a tie of the same doubles: multiplying by a reciprocal
// instead would round differently and could move a tie.
std::array<double, 8> denominators(double cell_size) noexcept
{
    std::array<double, 8> den{};
    for (std::size_t k = 0; k < 8; ++k) den[k] = shared::kD8Steps[k].length * cell_size;
    return den;
}

// The code of the steepest positive drop from z among eight neighbour
// heights given in code order, first in code order on a tie. A neighbour
// that is NaN gives a NaN drop, which never compares greater; one equal to
// the nodata value is masked out. `nodata` is NaN when the raster has none,
// and then never matches.
[[gnu::always_inline]] inline std::uint8_t steepest(double z, const double (&zn)[8],
                                                    const std::array<double, 8>& den, double nodata) noexcept
{
    double best = 0.0;  // only a strictly positive drop can win
    int code = 0;
    for (int k = 0; k < 8; ++k) {
        const double drop = (z - zn[k]) / den[k];
        const bool take = (drop > best) & !matches_nodata(zn[k], nodata);
        best = take ? drop : best;
        code = take ? k + 1 : code;
    }
    return static_cast<std::uint8_t>(code);
}

// The interior columns of an interior row, where every neighbour exists.
// Branch-free so that the loop vectorises.
HALVORN_SIMD_CLONES void interior_row(const double* north, const double* centre, const double* south,
                                      std::uint8_t* out, std::size_t cols, std::array<double, 8> den,
                                      double nodata)
{
    for (std::size_t c = 1; c + 1 < cols; ++c) {
        const double z = centre[c];
        // Code order: E, NE, N, NW, W, SW, S, SE.
        const double zn[8] = {centre[c + 1], north[c + 1], north[c], north[c - 1],
                              centre[c - 1], south[c - 1], south[c], south[c + 1]};
        const std::uint8_t code = steepest(z, zn, den, nodata);
        // An invalid centre drains nowhere.
        const bool valid = (z == z) & !matches_nodata(z, nodata);
        out[c] = valid ? code : std::uint8_t{0};
    }
}

// Any cell, with neighbours outside the grid skipped (given NaN, whose drop
// never wins): used on the border, where cells must never point out.
std::uint8_t border_cell(const Raster<double>& dem, std::size_t r, std::size_t c,
                         const std::array<double, 8>& den, double nodata) noexcept
{
    const double z = dem.at(r, c);
    if (is_nodata(z, dem.nodata())) return 0;
    const auto rows = static_cast<std::ptrdiff_t>(dem.rows());
    const auto cols = static_cast<std::ptrdiff_t>(dem.cols());
    double zn[8];
    for (std::size_t k = 0; k < 8; ++k) {
        const std::ptrdiff_t rr = static_cast<std::ptrdiff_t>(r) + shared::kD8Steps[k].dr;
        const std::ptrdiff_t cc = static_cast<std::ptrdiff_t>(c) + shared::kD8Steps[k].dc;
        const bool inside = rr >= 0 && rr < rows && cc >= 0 && cc < cols;
        zn[k] = inside ? dem.at(static_cast<std::size_t>(rr), static_cast<std::size_t>(cc))
                       : std::numeric_limits<double>::quiet_NaN();
    }
    return steepest(z, zn, den, nodata);
}

}  // namespace

Result<Raster<std::uint8_t>> flow_direction(const Raster<double>& dem)
{
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    const auto den = denominators(dem.cell_size());
    const double nodata = dem.nodata().value_or(std::numeric_limits<double>::quiet_NaN());
    const double* base = dem.data().data();
    return assemble_rows(dem, std::uint8_t{0}, [&](std::size_t r, std::span<std::uint8_t> out) {
        const bool interior_row_ok = r > 0 && r + 1 < rows && cols >= 3;
        if (!interior_row_ok) {
            for (std::size_t c = 0; c < cols; ++c) out[c] = border_cell(dem, r, c, den, nodata);
            return;
        }
        interior_row(base + (r - 1) * cols, base + r * cols, base + (r + 1) * cols, out.data(), cols, den,
                     nodata);
        out[0] = border_cell(dem, r, 0, den, nodata);
        out[cols - 1] = border_cell(dem, r, cols - 1, den, nodata);
    });
}

}  // namespace halvorn::hydrology
