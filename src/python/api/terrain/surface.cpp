// Python faces of the surface parameters.
#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"

namespace halvorn::api {
namespace {

using terrain::SlopeUnits;

// "percent" and its alias "pct" map to the same value; the default name "degrees" must stay in
// this table, because a name that matches no row can fall back to matching the default, and a
// missing default is a SystemError.
constexpr ChoiceRow kSlopeUnitNames[] = {
    frame::choice_row("degrees", SlopeUnits::Degrees),
    frame::choice_row("percent", SlopeUnits::Percent),
    frame::choice_row("pct", SlopeUnits::Percent),
};
constexpr ChoiceTable kSlopeUnits{kSlopeUnitNames};

constexpr ParamSpec kSlopeParams[] = {kDem, kCellSize, frame::choice("units", "degrees", kSlopeUnits)};

// Both angles must be finite: Bound::Finite refuses NaN and either infinity, so
// azimuth=float('inf') is an error, not an input to hillshade.
constexpr ParamSpec kHillshadeParams[] = {
    kDem,
    kCellSize,
    frame::bounded("azimuth", 315.0, frame::Bound::Finite),
    frame::bounded("altitude", 45.0, frame::Bound::Finite),
};

// Aspect is fixed to degrees; no other AspectFormat is reachable from Python.
Result<Raster<double>> aspect_deg(const Raster<double>& dem)
{
    return terrain::aspect(dem, terrain::AspectFormat::Degrees);
}

// Value-initialized MultiHillshadeParams: the Python face exposes no setting, so the struct's own
// defaults apply.
Result<Raster<double>> multi_hillshade(const Raster<double>& dem)
{
    return terrain::multidirectional_hillshade(dem, terrain::MultiHillshadeParams{});
}

constexpr FunctionSpec kRows[] = {
    define<kSlopeParams>("slope",
                         "Compute slope from a DEM.\n"
                         "\n"
                         "Args:\n"
                         "    dem: 2D numpy array (f64) of elevation values\n"
                         "    cell_size: Cell size in map units (meters)\n"
                         "    units: \"degrees\" (default) or \"percent\"\n"
                         "\n"
                         "Returns:\n"
                         "    2D numpy array of slope values",
                         [](const Args<kSlopeParams>& a) {
                             // SlopeParams starts from its defaults and only units is overridden,
                             // taken from the choice table.
                             terrain::SlopeParams p;
                             p.units = a.choice<"units", SlopeUnits>();
                             return terrain::slope(a.get<"dem">(), p);
                         }),
    dem_function<aspect_deg>("aspect_degrees", "Compute aspect in degrees (0-360, 0=North, clockwise)."),
    define<kHillshadeParams>("hillshade_compute", "Compute hillshade from a DEM.",
                             [](const Args<kHillshadeParams>& a) {
                                 // Azimuth and altitude are copied unchanged; unlike the horizon
                                 // function, no degree-to-radian conversion happens here.
                                 terrain::HillshadeParams p;
                                 p.azimuth = a.get<"azimuth">();
                                 p.altitude = a.get<"altitude">();
                                 return terrain::hillshade(a.get<"dem">(), p);
                             }),
    dem_function<multi_hillshade>("multidirectional_hillshade", "Compute multidirectional hillshade."),
    dem_function<terrain::northness>("northness_compute", "Compute northness (cos of aspect)."),
    dem_function<terrain::eastness>("eastness_compute", "Compute eastness (sin of aspect)."),
};

constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

// The span views the static kFunctions array, so it stays valid for the life of the program.
std::span<const frame::Function> surface_functions() { return kFunctions; }

}  // namespace halvorn::api
