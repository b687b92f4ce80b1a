// Python faces of depression removal and D8 routing.
#include <cstdint>
#include <limits>
#include <vector>

#include "../frame/convert.hpp"
#include "../frame/errors.hpp"
#include "common.hpp"
#include "functions.hpp"
#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/hydrology/depressions.hpp"
#include "halvorn/algorithms/hydrology/products.hpp"

namespace halvorn::api {
namespace {

using frame::ArgKind;
using frame::BoundArgs;
using frame::default_count;
using frame::default_float;
using frame::ParamSpec;
using frame::required;

// Depression filling passes hydrology::kPipelineFillEpsilon as fill_sinks' second argument, so
// fill_depressions and any other caller using that constant share one setting; the DEM-only
// signature is what lets dem_only wrap it.
Result<Raster<double>> fill(const Raster<double>& dem)
{
    return hydrology::fill_sinks(dem, hydrology::kPipelineFillEpsilon);
}

// flood_eps and flood_flat differ only in priority_flood's second argument, 1e-5 against 0.0;
// neither takes anything but the DEM, so cell_size reaches them only through the raster that
// grid_arg builds.
Result<Raster<double>> flood_eps(const Raster<double>& dem) { return hydrology::priority_flood(dem, 1e-5); }
Result<Raster<double>> flood_flat(const Raster<double>& dem) { return hydrology::priority_flood(dem, 0.0); }

// The option struct is built in place from the largest double, the largest size_t and true, in its
// member order; none of these values can be set from Python.
Result<Raster<double>> breach(const Raster<double>& dem)
{
    return hydrology::breach_depressions(dem, {std::numeric_limits<double>::max(),
                                               std::numeric_limits<std::size_t>::max(), true});
}

// Each spec is name, parameter table, docstring and handler; kDemCellSize makes dem required and
// cell_size default 1.0, and dem_only reads argument 0 as the grid with argument 1 as its cell
// size.
constexpr frame::FunctionSpec kFillDepressions{"fill_depressions", kDemCellSize, "Fill sinks (depressions) in a DEM.",
                                               dem_only<fill>};
constexpr frame::FunctionSpec kPriorityFloodFill{"priority_flood_fill", kDemCellSize,
                                                 "Priority-flood depression filling (Barnes 2014).",
                                                 dem_only<flood_eps>};
constexpr frame::FunctionSpec kPriorityFloodFlat{"priority_flood_flat_compute", kDemCellSize,
                                                 "Priority-flood with flat resolution.", dem_only<flood_flat>};
constexpr frame::FunctionSpec kBreachFill{"breach_fill", kDemCellSize,
                                          "Breach depressions (Lindsay 2016) - preferred over filling.",
                                          dem_only<breach>};

// Converts the DEM as dem_only does but returns through codes_result instead of grid_result, so
// the direction codes keep their u8 form; that difference is why dem_only cannot be reused.
PyObject* flow_direction_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    return frame::codes_result(hydrology::flow_direction(*dem));
}

constexpr frame::FunctionSpec kFlowDirection{"flow_direction_d8", kDemCellSize,
                                             "Compute D8 flow direction. Returns u8 direction codes.",
                                             flow_direction_impl};

// The direction grid is read as u8; cell_size stays because the conversion to a raster takes it.
constexpr ParamSpec kFdirCellSize[] = {
    {"fdir", ArgKind::GridU8, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
};

// The u8 counterpart of dem_only: a failed conversion returns null before Op runs, otherwise Op's
// result goes through grid_result.
template <auto Op>
PyObject* fdir_only(BoundArgs& a)
{
    auto fdir = frame::numpy_u8_to_raster(a.grid(0), a.f64(1));
    if (!fdir) return nullptr;
    return frame::grid_result(Op(*fdir));
}

constexpr frame::FunctionSpec kFlowAccumulation{"flow_accumulation_d8", kFdirCellSize,
                                                "Compute flow accumulation from D8 flow direction raster.",
                                                fdir_only<hydrology::flow_accumulation>};

// flow_path_length sees the cell size only through the raster fdir_only builds, so the cell_size
// argument is what scales it.
constexpr frame::FunctionSpec kFlowPathLength{"flow_path_length_compute", kFdirCellSize,
                                              "Compute flow path length from D8 flow direction.",
                                              fdir_only<hydrology::flow_path_length>};

// The whole fill-to-TWI chain runs inside twi_from_dem; this handler only converts the grid and
// the result.
PyObject* twi_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    return frame::grid_result(hydrology::twi_from_dem(*dem));
}

constexpr frame::FunctionSpec kTwi{"twi_compute", kDemCellSize,
                                   "Compute TWI from a DEM (fill \u2192 flow_dir \u2192 flow_acc \u2192 slope \u2192 TWI).",
                                   twi_impl};

// stream_threshold sits at index 2, after dem and cell_size, which is the index hand_impl reads.
constexpr ParamSpec kHandParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"stream_threshold", ArgKind::Float, default_float(1000.0)},
};

// The threshold is forwarded unchecked as a double; any limits on it belong to hand_from_dem.
PyObject* hand_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    return frame::grid_result(hydrology::hand_from_dem(*dem, a.f64(2)));
}

constexpr frame::FunctionSpec kHand{"hand_compute", kHandParams,
                                    "Compute HAND from a DEM (fill \u2192 flow_dir \u2192 flow_acc \u2192 HAND).",
                                    hand_impl};

constexpr ParamSpec kStreamParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"threshold", ArgKind::Float, default_float(1000.0)},
};

// Returns through codes_result, like flow direction, rather than grid_result.
PyObject* stream_network_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    return frame::codes_result(hydrology::stream_network_from_dem(*dem, a.f64(2)));
}

constexpr frame::FunctionSpec kStreamNetwork{"stream_network_compute", kStreamParams,
                                             "Extract stream network from flow accumulation.", stream_network_impl};

// pour_row and pour_col are counts defaulting to 0, and that default pair has a special meaning in
// watershed_impl.
constexpr ParamSpec kWatershedParams[] = {
    {"fdir", ArgKind::GridU8, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"pour_row", ArgKind::Count, default_count(0)},
    {"pour_col", ArgKind::Count, default_count(0)},
};

// hydrology::watershed gives an int32 label raster, so its error is raised by hand with
// frame::raise and a success is turned into a float64 array by raster_i32_to_numpy_f64.
PyObject* watershed_impl(BoundArgs& a)
{
    auto fdir = frame::numpy_u8_to_raster(a.grid(0), a.f64(1));
    if (!fdir) return nullptr;
    // (0, 0), the default, means "label every basin": the top-left cell cannot
    // be chosen as a single pour point.
    std::vector<hydrology::PourPoint> pour;
    // Either coordinate being non-zero makes one pour point: pour_row=0, pour_col=5 gives the
    // single point (0, 5), while (0, 0) leaves the vector empty.
    if (a.count(2) != 0 || a.count(3) != 0) pour.push_back({a.count(2), a.count(3)});
    auto labels = hydrology::watershed(*fdir, pour);
    if (!labels) return frame::raise(labels.error());
    return frame::raster_i32_to_numpy_f64(*labels);
}

constexpr frame::FunctionSpec kWatershed{"watershed_compute", kWatershedParams,
                                         "Delineate watershed from D8 flow direction with pour point.",
                                         watershed_impl};

// cell_size comes third here, after both grids, so the handler reads it at index 2, not 1.
constexpr ParamSpec kStrahlerParams[] = {
    {"fdir", ArgKind::GridU8, required()},
    {"stream_mask", ArgKind::GridU8, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
};

PyObject* strahler_impl(BoundArgs& a)
{
    // Both grids are converted with the same cell size; if the first conversion fails, the second
    // is never tried.
    auto fdir = frame::numpy_u8_to_raster(a.grid(0), a.f64(2));
    if (!fdir) return nullptr;
    auto streams = frame::numpy_u8_to_raster(a.grid(1), a.f64(2));
    if (!streams) return nullptr;
    return frame::grid_result(hydrology::strahler_order(*fdir, *streams));
}

constexpr frame::FunctionSpec kStrahler{"strahler_order_compute", kStrahlerParams,
                                        "Compute Strahler stream order from flow direction and stream mask.",
                                        strahler_impl};

}  // namespace

// These define the objects declared in functions.hpp; each is made by frame::function from one
// spec above.
const frame::Function flow_direction_d8 = frame::function<kFlowDirection>();
const frame::Function flow_accumulation_d8 = frame::function<kFlowAccumulation>();
const frame::Function twi_compute = frame::function<kTwi>();
const frame::Function hand_compute = frame::function<kHand>();
const frame::Function stream_network_compute = frame::function<kStreamNetwork>();
const frame::Function watershed_compute = frame::function<kWatershed>();
const frame::Function strahler_order_compute = frame::function<kStrahler>();
const frame::Function flow_path_length_compute = frame::function<kFlowPathLength>();
const frame::Function fill_depressions = frame::function<kFillDepressions>();
const frame::Function priority_flood_fill = frame::function<kPriorityFloodFill>();
const frame::Function priority_flood_flat_compute = frame::function<kPriorityFloodFlat>();
const frame::Function breach_fill = frame::function<kBreachFill>();

}  // namespace halvorn::api
