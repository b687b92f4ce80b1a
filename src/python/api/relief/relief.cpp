// Python face of the shaded-relief renderer.
#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/relief/compose.hpp"

namespace halvorn::api {
namespace {

constexpr ParamSpec kReliefParams[] = {
    kDem,
    kCellSize,
    {"colormap", ArgKind::Option, default_str("terrain")},
    {"sun_azimuth", ArgKind::Float, default_float(315.0)},
    {"sun_altitude", ArgKind::Float, default_float(45.0)},
    {"shadows", ArgKind::Flag, default_flag(true)},
    {"ambient", ArgKind::Flag, default_flag(false)},
};

// The first ten lines are a usage example of the whole module; they belong to
// this function's docstring (the module's own docstring is empty).
constexpr FunctionSpec kRows[] = {define<kReliefParams>(
    "relief_compute",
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
    [](const Args<kReliefParams>& a) {
        relief::ReliefOptions options;
        // Names are the renderer's own table (matched ignoring case).
        options.scheme = relief::parse_colormap_name(a.get<"colormap">());
        options.sun_azimuth = a.get<"sun_azimuth">();
        options.sun_altitude = a.get<"sun_altitude">();
        options.shadows = a.get<"shadows">();
        options.ambient = a.get<"ambient">();
        return relief::render_relief(a.get<"dem">(), options);
    })};

constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

std::span<const frame::Function> relief_functions() { return kFunctions; }

}  // namespace halvorn::api
