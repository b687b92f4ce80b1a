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
    return stream_network(routing->acc, threshold);
}

}  // namespace halvorn::hydrology
