// Stream extraction by a flow-accumulation threshold: a cell is channel once
// enough cells drain through it (the contributing-area criterion of
// O'Callaghan and Mark 1984).
#include <cstddef>
#include <cstdint>

#include "halvorn/algorithms/hydrology/products.hpp"

namespace halvorn::hydrology {

Result<Raster<std::uint8_t>> stream_network(const Raster<double>& acc, double threshold)
{
    const std::span<const double> a = acc.data();
    Buffer<std::uint8_t> mask(a.size());
    // Written as threshold <= acc so that a NaN on either side gives 0.
    for (std::size_t i = 0; i < a.size(); ++i) mask[i] = threshold <= a[i] ? 1 : 0;
    auto out = Raster<std::uint8_t>::adopt_with_meta(acc, acc.rows(), acc.cols(), std::move(mask));
    if (out) out->set_nodata(std::uint8_t{0});
    return out;
}

}  // namespace halvorn::hydrology
