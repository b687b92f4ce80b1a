// The hydrology products of a DEM alone: one routing (filled surface, D8
// directions, accumulation) shared by TWI, HAND and the stream network, and
// the slope in radians that TWI takes.
#include <utility>

#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/hydrology/depressions.hpp"
#include "halvorn/algorithms/hydrology/products.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"
#include "shared/radians.hpp"

namespace halvorn::hydrology {

Result<D8Routing> route_d8(const Raster<double>& dem)
{
    auto filled = fill_sinks(dem, kPipelineFillEpsilon);
    if (!filled) return std::unexpected(std::move(filled.error()));
    auto fdir = flow_direction(*filled);
    if (!fdir) return std::unexpected(std::move(fdir.error()));
    auto acc = flow_accumulation(*fdir);
    if (!acc) return std::unexpected(std::move(acc.error()));
    return D8Routing{std::move(*fdir), std::move(*acc)};
}

Result<Raster<double>> slope_radians(const Raster<double>& dem)
{
    auto degrees = terrain::slope(dem, terrain::SlopeParams{terrain::SlopeUnits::Degrees, 1.0});
    if (!degrees) return degrees;
    // Slopes are finite or NaN, so converting only the finite cells is
    // converting them all.
    return shared::in_radians(dem, std::move(*degrees));
}

Result<Raster<double>> twi_from_dem(const Raster<double>& dem)
{
    auto routing = route_d8(dem);
    if (!routing) return std::unexpected(std::move(routing.error()));
    auto slope = slope_radians(dem);
    if (!slope) return slope;
    return twi(routing->acc, *slope);
}

Result<Raster<double>> hand_from_dem(const Raster<double>& dem, double stream_threshold)
{
    auto routing = route_d8(dem);
    if (!routing) return std::unexpected(std::move(routing.error()));
    return hand(dem, routing->fdir, routing->acc, stream_threshold);
}

Result<Raster<std::uint8_t>> stream_network_from_dem(const Raster<double>& dem, double threshold)
{
    auto routing = route_d8(dem);
    if (!routing) return std::unexpected(std::move(routing.error()));
    auto streams = stream_network(routing->acc, threshold);
    if (!streams) return streams;
    // A no-data cell drains nowhere and so has an accumulation of 0: with a
    // threshold of 0 or less it would pass for a channel.
    const auto [rows, cols] = streams->shape();
    Buffer<std::uint8_t> mask = std::move(*streams).release_data();
    const std::span<const double> z = dem.data();
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (is_nodata(z[i], dem.nodata())) mask[i] = 0;
    auto out = Raster<std::uint8_t>::adopt_with_meta(dem, rows, cols, std::move(mask));
    if (out) out->set_nodata(std::uint8_t{0});
    return out;
}

}  // namespace halvorn::hydrology
