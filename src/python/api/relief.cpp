// Python face of the shaded-relief renderer.
#include <utility>

#include "../frame/convert.hpp"
#include "../frame/errors.hpp"
#include "functions.hpp"
#include "halvorn/relief/compose.hpp"

namespace halvorn::api {
namespace {

using frame::ArgKind;
using frame::BoundArgs;
using frame::default_flag;
using frame::default_float;
using frame::default_str;
using frame::ParamSpec;
using frame::required;

// Indices used by relief_impl: 0 dem, 1 cell_size, 2 colormap, 3 and 4 sun angles, 5 shadows
// (default on), 6 ambient (default off).
constexpr ParamSpec kReliefParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"colormap", ArgKind::Option, default_str("terrain")},
    {"sun_azimuth", ArgKind::Float, default_float(315.0)},
    {"sun_altitude", ArgKind::Float, default_float(45.0)},
    {"shadows", ArgKind::Flag, default_flag(true)},
    {"ambient", ArgKind::Flag, default_flag(false)},
};

// Each argument is read by index into a ReliefOptions; the DEM conversion must succeed first,
// because rows and cols are taken from it again when building the output.
PyObject* relief_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    relief::ReliefOptions options;
    // The colormap string is passed through without checks; which names are recognised is decided
    // by parse_colormap_name.
    options.scheme = relief::parse_colormap_name(a.option(2));
    options.sun_azimuth = a.f64(3);
    options.sun_altitude = a.f64(4);
    options.shadows = a.flag(5);
    options.ambient = a.flag(6);
    auto picture = relief::render_relief(*dem, options);
    // A render failure is raised as ValueError carrying the error's message, rather than through
    // the generic error mapping.
    if (!picture) return frame::raise(PyExc_ValueError, picture.error().message());
    // The pixel buffer is moved, not copied, into the numpy array, which is shaped from the DEM's
    // rows and cols.
    return frame::rgba_to_numpy(std::move(picture->data), dem->rows(), dem->cols());
}

// The first ten lines are a usage example of the whole module; they belong to
// this function's docstring (the module's own docstring is empty).
constexpr frame::FunctionSpec kRelief{
    "relief_compute", kReliefParams,
    "Halvorn: High-performance geospatial analysis from Python.\n"
    "\n"
    "Usage:\n"
    "    import numpy as np\n"
    "    import halvorn\n"
    "\n"
    "    dem = np.random.rand(100, 100) * 1000  # elevation in meters\n"
    "    slp = halvorn.slope(dem, cell_size=30.0)\n"
    "    asp = halvorn.aspect_degrees(dem, cell_size=30.0)\n"
    "    hs  = halvorn.hillshade_compute(dem, cell_size=30.0)\n"
    "Full shaded-relief composite (terrain colormap + sphere shade + optional\n"
    "ray-traced shadows + optional ambient occlusion). Returns an\n"
    "`(H, W, 4) uint8` numpy array in row-major RGBA order.\n"
    "\n"
    "`colormap` is one of `terrain`, `divergent`, `grayscale`, `ndvi`, `bwr`,\n"
    "`geomorphons`, `water`, `accumulation`. Unknown names fall back to\n"
    "`terrain`.",
    relief_impl};

}  // namespace

// Defines the object declared in functions.hpp from kRelief.
const frame::Function relief_compute = frame::function<kRelief>();

}  // namespace halvorn::api
