// Python faces of D8 routing and the products read from D8 codes.
#include <vector>

#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/hydrology/products.hpp"

namespace halvorn::api {
namespace {

// Built from the shared kFdir and kCellSize entries plus two counts defaulting to 0, a default
// pair that the watershed lambda treats specially.
constexpr ParamSpec kWatershedParams[] = {
    kFdir,
    kCellSize,
    {"pour_row", ArgKind::Count, default_count(0)},
    {"pour_col", ArgKind::Count, default_count(0)},
};

// stream_mask sits between fdir and cell_size, so positional callers pass the mask second.
constexpr ParamSpec kStrahlerParams[] = {
    kFdir,
    {"stream_mask", ArgKind::GridU8, required()},
    kCellSize,
};

// flow_direction takes a DEM, so it uses dem_function; the rows that read D8 codes use
// fdir_function or define with the fdir parameter.
constexpr FunctionSpec kRows[] = {
    dem_function<hydrology::flow_direction>("flow_direction_d8",
                                            "Compute D8 flow direction. Returns u8 direction codes."),
    fdir_function<hydrology::flow_accumulation>("flow_accumulation_d8",
                                                "Compute flow accumulation from D8 flow direction raster."),
    define<kWatershedParams>("watershed_compute", "Delineate watershed from D8 flow direction with pour point.",
                             [](const Args<kWatershedParams>& a) {
                                 // (0, 0), the default, means "label every basin": the
                                 // top-left cell cannot be chosen as a single pour point.
                                 std::vector<hydrology::PourPoint> pour;
                                 // Example: pour_row=3, pour_col=0 gives the single pour point (3,
                                 // 0); only (0, 0) leaves the vector empty.
                                 const auto row = a.get<"pour_row">(), col = a.get<"pour_col">();
                                 if (row != 0 || col != 0) pour.push_back({row, col});
                                 return hydrology::watershed(a.get<"fdir">(), pour);
                             }),
    define<kStrahlerParams>("strahler_order_compute",
                            "Compute Strahler stream order from flow direction and stream mask.",
                            [](const Args<kStrahlerParams>& a) {
                                // Both grids are looked up by name; their order in kStrahlerParams
                                // only fixes the positional order seen from Python.
                                return hydrology::strahler_order(a.get<"fdir">(), a.get<"stream_mask">());
                            }),
    fdir_function<hydrology::flow_path_length>("flow_path_length_compute",
                                               "Compute flow path length from D8 flow direction."),
};

constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

// Handed to the registry through kFamilies.
std::span<const frame::Function> routing_functions() { return kFunctions; }

}  // namespace halvorn::api
