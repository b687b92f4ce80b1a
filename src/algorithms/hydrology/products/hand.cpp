// Height above nearest drainage (Rennó et al. 2008): the height of each cell
// above the channel cell that its D8 flow path reaches first.
//
// Rennó, C. D., Nobre, A. D., Cuartas, L. A., Soares, J. V., Hodnett, M. G.,
// Tomasella, J. and Waterloo, M. J. (2008). HAND, a new terrain descriptor
// using SRTM-DEM. Remote Sensing of Environment 112(9), 3469-3481.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "halvorn/algorithms/hydrology/products.hpp"
#include "halvorn/algorithms/shared/neighbors.hpp"

namespace halvorn::hydrology {
namespace {

// What is known of a cell's drainage.
enum State : std::uint8_t {
    kUnknown = 0,
    kDrained = 1,   // its drainage elevation is known
    kDead = 2,      // its path ends at a pit, off the grid or on a channel-free cycle
    kOnWalk = 3,    // collected by the walk in progress
};

}  // namespace

Result<Raster<double>> hand(const Raster<double>& dem, const Raster<std::uint8_t>& fdir,
                            const Raster<double>& acc, double threshold)
{
    if (fdir.shape() != dem.shape())
        return std::unexpected(Error::size_mismatch(dem.rows(), dem.cols(), fdir.rows(), fdir.cols()));
    if (acc.shape() != dem.shape())
        return std::unexpected(Error::size_mismatch(dem.rows(), dem.cols(), acc.rows(), acc.cols()));

    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    const std::size_t n = dem.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::uint8_t* code = fdir.data().data();
    const double* a = acc.data().data();
    // A no-data elevation is NaN to every computation here, so that a nodata
    // sentinel such as -9999 can neither serve as a channel elevation nor
    // receive a height.
    auto elevation = [&, z = dem.data().data(), nodata = dem.nodata()](std::size_t i) {
        return is_nodata(z[i], nodata) ? nan : z[i];
    };

    // The output buffer holds each cell's drainage elevation until the last
    // pass turns it into a height.
    Buffer<double> out(n);
    Buffer<std::uint8_t> state(n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool channel = a[i] >= threshold;
        state[i] = channel ? kDrained : kUnknown;
        out[i] = channel ? elevation(i) : nan;
    }

    // Walks downstream from each undrained cell in row-major order and gives
    // every collected cell the drainage elevation found at the end. A walk
    // that ends without one marks its cells dead: any later walk reaching
    // them would follow the same path to the same dead end. Meeting a cell of
    // the walk in progress means a cycle without a channel, which a walk
    // would otherwise only leave by exhausting a step budget. Either way
    // each cell is walked over a bounded number of times.
    std::vector<std::size_t> path;
    for (std::size_t start = 0; start < n; ++start) {
        if (state[start] != kUnknown || std::isnan(elevation(start))) continue;
        path.clear();
        std::size_t i = start;
        State end = kDead;
        double drainage = nan;
        for (;;) {
            if (state[i] == kDrained) {
                end = kDrained;
                drainage = out[i];
                break;
            }
            if (state[i] != kUnknown) break;  // dead, or a cycle of this walk
            path.push_back(i);
            state[i] = kOnWalk;
            const std::uint8_t k = code[i];
            if (!shared::is_d8_flow(k)) break;
            const shared::Step& s = shared::kD8Steps[k - 1];
            // Unsigned wrap-around turns row or column -1 into a huge value.
            const std::size_t r = i / cols + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dr));
            const std::size_t c = i % cols + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dc));
            if (r >= rows || c >= cols) break;
            i = r * cols + c;
        }
        for (const std::size_t p : path) {
            state[p] = end;
            out[p] = drainage;
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        // z - drainage is NaN when either is; the comparison keeps it NaN.
        const double d = elevation(i) - out[i];
        out[i] = state[i] == kDrained ? (d < 0.0 ? 0.0 : d) : nan;
    }
    auto result = Raster<double>::adopt_with_meta(dem, rows, cols, std::move(out));
    if (result) result->set_nodata(nan);
    return result;
}

}  // namespace halvorn::hydrology
