// Topographic wetness index ln(a / tan beta) (Beven and Kirkby 1979).
//
// Beven, K. J. and Kirkby, M. J. (1979). A physically based, variable
// contributing area model of basin hydrology. Hydrological Sciences Bulletin
// 24(1), 43-69.
#include "halvorn/algorithms/hydrology/products.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "halvorn/core/parallel.hpp"

namespace halvorn::hydrology {
namespace {

// A flat cell would give tan beta = 0 and an infinite index; the slope is
// floored at 0.001 rad instead.
constexpr double kMinSlope = 0.001;

}  // namespace

Result<Raster<double>> twi(const Raster<double>& acc, const Raster<double>& slope_radians)
{
    if (acc.shape() != slope_radians.shape())
        return std::unexpected(
            Error::size_mismatch(acc.rows(), acc.cols(), slope_radians.rows(), slope_radians.cols()));
    // The specific catchment area counts the cell itself with its upstream
    // cells and takes the width of the accumulation raster's cells.
    const double cell_size = acc.cell_size();
    const std::size_t cols = acc.cols();
    const double* a = acc.data().data();
    const double* s = slope_radians.data().data();
    return assemble_rows(acc, std::numeric_limits<double>::quiet_NaN(),
                         [&](std::size_t r, std::span<double> out) {
                             const double* ar = a + r * cols;
                             const double* sr = s + r * cols;
                             for (std::size_t c = 0; c < cols; ++c) {
                                 if (std::isnan(ar[c]) || std::isnan(sr[c])) continue;
                                 const double area = (ar[c] + 1.0) * cell_size;
                                 const double beta = std::max(sr[c], kMinSlope);
                                 out[c] = std::log(area / std::tan(beta));
                             }
                         });
}

}  // namespace halvorn::hydrology
