// Python faces of the DEM pipelines: wetness index, height above drainage
// and stream networks from a raw DEM.
#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/algorithms/hydrology/products.hpp"

namespace halvorn::api {
namespace {

// Both thresholds default to 1000.0 and carry frame::Bound::NotNaN through frame::bounded; kDem
// and kCellSize keep the shared leading parameters.
constexpr ParamSpec kHandParams[] = {kDem, kCellSize, frame::bounded("stream_threshold", 1000.0, frame::Bound::NotNaN)};
constexpr ParamSpec kStreamParams[] = {kDem, kCellSize, frame::bounded("threshold", 1000.0, frame::Bound::NotNaN)};

// twi_compute needs only the DEM, so dem_function suffices; the other two take an extra named
// argument and so use define with a lambda that reads it by name.
constexpr FunctionSpec kRows[] = {
    dem_function<hydrology::twi_from_dem>("twi_compute",
                               "Compute TWI from a DEM (fill \u2192 flow_dir \u2192 flow_acc \u2192 slope \u2192 TWI)."),
    define<kHandParams>("hand_compute", "Compute HAND from a DEM (fill \u2192 flow_dir \u2192 flow_acc \u2192 HAND).",
                        [](const Args<kHandParams>& a) {
                            return hydrology::hand_from_dem(a.get<"dem">(), a.get<"stream_threshold">());
                        }),
    define<kStreamParams>("stream_network_compute", "Extract stream network from flow accumulation.",
                          [](const Args<kStreamParams>& a) {
                              return hydrology::stream_network_from_dem(a.get<"dem">(), a.get<"threshold">());
                          }),
};

constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

// The registry collects this span with the other families.
std::span<const frame::Function> products_functions() { return kFunctions; }

}  // namespace halvorn::api
