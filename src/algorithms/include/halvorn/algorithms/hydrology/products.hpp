// What hydrology derives from a routed DEM: stream networks and their
// Strahler order, height above the nearest drainage (HAND) and the
// topographic wetness index (TWI), each also as a pipeline from the DEM
// alone. D8 codes as in d8.hpp.
#pragma once

#include <cstdint>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::hydrology {

// 1 where threshold <= acc, else 0. Output nodata 0.
[[nodiscard]] Result<Raster<std::uint8_t>> stream_network(const Raster<double>& acc, double threshold);

// Strahler order of the cells of a stream mask. SizeMismatch when the shapes
// differ. Output nodata 0.
[[nodiscard]] Result<Raster<double>> strahler_order(const Raster<std::uint8_t>& fdir,
                                                    const Raster<std::uint8_t>& streams);

// Height above the drainage cell reached by following the codes; stream cells
// are those with acc >= threshold. SizeMismatch when fdir or acc differ in
// shape from dem (checked in that order). Output nodata NaN.
[[nodiscard]] Result<Raster<double>> hand(const Raster<double>& dem, const Raster<std::uint8_t>& fdir,
                                          const Raster<double>& acc, double threshold);

// Topographic wetness index ln(a / tan beta) (Beven and Kirkby 1979) from a
// D8 accumulation and a slope in radians: a = (acc + 1) * cell size of acc,
// beta = max(slope, 0.001); NaN where acc or slope is NaN. SizeMismatch when
// the shapes differ. Output nodata NaN.
[[nodiscard]] Result<Raster<double>> twi(const Raster<double>& acc, const Raster<double>& slope_radians);

// --- Pipelines from a DEM ----------------------------------------------------
// Fixed choices, so that every product of the same DEM sees the same
// drainage: depressions are filled with fill_sinks at kPipelineFillEpsilon,
// directions and accumulation come from the filled surface, and slopes and
// heights from the DEM as given. Each fails with the first failure of its
// steps.

// The fill gradient every DEM pipeline uses.
inline constexpr double kPipelineFillEpsilon = 0.01;

struct D8Routing {
    Raster<std::uint8_t> fdir;
    Raster<double> acc;
};

// fill_sinks(dem, kPipelineFillEpsilon), then flow_direction, then
// flow_accumulation.
[[nodiscard]] Result<D8Routing> route_d8(const Raster<double>& dem);

// The DEM's own slope (terrain::slope in degrees, z factor 1) times pi/180,
// NaN kept. No output nodata.
[[nodiscard]] Result<Raster<double>> slope_radians(const Raster<double>& dem);

// twi(route_d8(dem).acc, slope_radians(dem)).
[[nodiscard]] Result<Raster<double>> twi_from_dem(const Raster<double>& dem);

// hand(dem, fdir, acc, stream_threshold) with fdir and acc from route_d8.
[[nodiscard]] Result<Raster<double>> hand_from_dem(const Raster<double>& dem, double stream_threshold);

// stream_network(route_d8(dem).acc, threshold).
[[nodiscard]] Result<Raster<std::uint8_t>> stream_network_from_dem(const Raster<double>& dem, double threshold);

}  // namespace halvorn::hydrology
