// Python faces of the surface parameters: parse, convert, call the entry
// point, return the grid.
#include "common.hpp"
#include "functions.hpp"

#include <string_view>

#include "../frame/convert.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"

namespace halvorn::api {
namespace {

using frame::ArgKind;
using frame::BoundArgs;
using frame::default_float;
using frame::default_str;
using frame::ParamSpec;
using frame::required;

// units is a free string option defaulting to "degrees"; slope_impl decides what the text means.
constexpr ParamSpec kSlopeParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"units", ArgKind::Option, default_str("degrees")},
};

// Reads the DEM and the units text, then builds SlopeParams with only the units set.
PyObject* slope_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    const std::string_view units = a.option(2);
    terrain::SlopeParams p;
    // The comparison is exact and case-sensitive: "percent" and "pct" select Percent, while
    // anything else, "Percent" or a typo included, quietly gives degrees.
    p.units = (units == "percent" || units == "pct") ? terrain::SlopeUnits::Percent : terrain::SlopeUnits::Degrees;
    return frame::grid_result(terrain::slope(*dem, p));
}

// The docstring names only "percent", though "pct" is also accepted.
constexpr frame::FunctionSpec kSlope{"slope", kSlopeParams,
                                     "Compute slope from a DEM.\n"
                                     "\n"
                                     "Args:\n"
                                     "    dem: 2D numpy array (f64) of elevation values\n"
                                     "    cell_size: Cell size in map units (meters)\n"
                                     "    units: \"degrees\" (default) or \"percent\"\n"
                                     "\n"
                                     "Returns:\n"
                                     "    2D numpy array of slope values",
                                     slope_impl};

// Fixes aspect's format to degrees so the call fits the one-argument shape dem_only expects.
Result<Raster<double>> aspect_deg(const Raster<double>& dem)
{
    return terrain::aspect(dem, terrain::AspectFormat::Degrees);
}

constexpr frame::FunctionSpec kAspectDegrees{"aspect_degrees", kDemCellSize,
                                             "Compute aspect in degrees (0-360, 0=North, clockwise).",
                                             dem_only<aspect_deg>};

// azimuth and altitude default to 315.0 and 45.0 and are read at indices 2 and 3.
constexpr ParamSpec kHillshadeParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"azimuth", ArgKind::Float, default_float(315.0)},
    {"altitude", ArgKind::Float, default_float(45.0)},
};

// Only azimuth and altitude are set on a default HillshadeParams; its other fields keep their
// defaults.
PyObject* hillshade_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    terrain::HillshadeParams p;
    p.azimuth = a.f64(2);
    p.altitude = a.f64(3);
    return frame::grid_result(terrain::hillshade(*dem, p));
}

constexpr frame::FunctionSpec kHillshade{"hillshade_compute", kHillshadeParams, "Compute hillshade from a DEM.",
                                         hillshade_impl};

// A default-constructed MultiHillshadeParams is used, so no Python argument can change its
// settings.
Result<Raster<double>> multi_hillshade(const Raster<double>& dem)
{
    return terrain::multidirectional_hillshade(dem, terrain::MultiHillshadeParams{});
}

constexpr frame::FunctionSpec kMultiHillshade{"multidirectional_hillshade", kDemCellSize,
                                              "Compute multidirectional hillshade.", dem_only<multi_hillshade>};

// northness and eastness already take one raster, so they are passed straight to dem_only without
// an adapter.
constexpr frame::FunctionSpec kNorthness{"northness_compute", kDemCellSize, "Compute northness (cos of aspect).",
                                         dem_only<terrain::northness>};

constexpr frame::FunctionSpec kEastness{"eastness_compute", kDemCellSize, "Compute eastness (sin of aspect).",
                                        dem_only<terrain::eastness>};

}  // namespace

// These define the objects declared in functions.hpp, one per spec above.
const frame::Function slope = frame::function<kSlope>();
const frame::Function aspect_degrees = frame::function<kAspectDegrees>();
const frame::Function hillshade_compute = frame::function<kHillshade>();
const frame::Function multidirectional_hillshade = frame::function<kMultiHillshade>();
const frame::Function northness_compute = frame::function<kNorthness>();
const frame::Function eastness_compute = frame::function<kEastness>();

}  // namespace halvorn::api
