// Python faces of the DEM pipelines: wetness index, height above drainage
// and stream networks from a raw DEM.
#include <utility>

#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/hydrology/depressions.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"
#include "halvorn/algorithms/terrain/twi.hpp"

namespace halvorn::api {
namespace {

// The start of every DEM pipeline: fill with the pipelines' epsilon, D8
// directions of the filled surface, their accumulation.
struct Routing {
    Raster<std::uint8_t> fdir;
    Raster<double> acc;
};

Result<Routing> route(const Raster<double>& dem)
{
    auto filled = hydrology::fill_sinks(dem, 0.01);
    if (!filled) return std::unexpected(std::move(filled.error()));
    auto fdir = hydrology::flow_direction(*filled);
    if (!fdir) return std::unexpected(std::move(fdir.error()));
    auto acc = hydrology::flow_accumulation(*fdir);
    if (!acc) return std::unexpected(std::move(acc.error()));
    return Routing{std::move(*fdir), std::move(*acc)};
}

// Slope of the DEM itself (not the filled one) in radians, NaN kept.
Result<Raster<double>> slope_radians(const Raster<double>& dem)
{
    auto degrees = terrain::slope(dem, terrain::SlopeParams{terrain::SlopeUnits::Degrees, 1.0});
    if (!degrees) return degrees;
    const auto rows = degrees->rows();
    const auto cols = degrees->cols();
    Buffer<double> cells = std::move(*degrees).release_data();
    for (double& v : cells) v *= 0.017453292519943295;
    return Raster<double>::adopt_with_meta(dem, rows, cols, std::move(cells));
}

Result<Raster<double>> twi_from_dem(const Raster<double>& dem)
{
    auto routing = route(dem);
    if (!routing) return std::unexpected(std::move(routing.error()));
    auto slope = slope_radians(dem);
    if (!slope) return std::unexpected(std::move(slope.error()));
    return terrain::twi(routing->acc, *slope);
}

Result<Raster<double>> hand_from_dem(const Raster<double>& dem, double stream_threshold)
{
    auto routing = route(dem);
    if (!routing) return std::unexpected(std::move(routing.error()));
    return hydrology::hand(dem, routing->fdir, routing->acc, stream_threshold);
}

Result<Raster<std::uint8_t>> stream_network_from_dem(const Raster<double>& dem, double threshold)
{
    auto routing = route(dem);
    if (!routing) return std::unexpected(std::move(routing.error()));
    return hydrology::stream_network(routing->acc, threshold);
}

constexpr ParamSpec kHandParams[] = {kDem, kCellSize, {"stream_threshold", ArgKind::Float, default_float(1000.0)}};
constexpr ParamSpec kStreamParams[] = {kDem, kCellSize, {"threshold", ArgKind::Float, default_float(1000.0)}};

constexpr FunctionSpec kRows[] = {
    dem_function<twi_from_dem>("twi_compute",
                               "Compute TWI from a DEM (fill \u2192 flow_dir \u2192 flow_acc \u2192 slope \u2192 TWI)."),
    define<kHandParams>("hand_compute", "Compute HAND from a DEM (fill \u2192 flow_dir \u2192 flow_acc \u2192 HAND).",
                        [](const Args<kHandParams>& a) {
                            return hand_from_dem(a.get<"dem">(), a.get<"stream_threshold">());
                        }),
    define<kStreamParams>("stream_network_compute", "Extract stream network from flow accumulation.",
                          [](const Args<kStreamParams>& a) {
                              return stream_network_from_dem(a.get<"dem">(), a.get<"threshold">());
                          }),
};

constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

std::span<const frame::Function> products_functions() { return kFunctions; }

}  // namespace halvorn::api
