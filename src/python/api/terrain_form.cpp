// Python faces of the terrain-form functions: curvatures, neighbourhood
// relief indices and landform classifiers.
#include <cstdint>
#include <string>
#include <string_view>

#include "../frame/convert.hpp"
#include "../frame/errors.hpp"
#include "common.hpp"
#include "functions.hpp"
#include "halvorn/algorithms/terrain/curvature.hpp"
#include "halvorn/algorithms/terrain/landform.hpp"
#include "halvorn/algorithms/terrain/position.hpp"

namespace halvorn::api {
namespace {

using frame::ArgKind;
using frame::BoundArgs;
using frame::default_count;
using frame::default_float;
using frame::default_str;
using frame::ParamSpec;
using frame::required;

// --- curvatures -------------------------------------------------------------

constexpr ParamSpec kCurvatureParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"ctype", ArgKind::Option, default_str("general")},
};

// Reads the grid from argument 0 with the cell size from argument 1 (1.0 when not given); a failed
// grid_arg returns nullptr, which CPython takes as a raised exception. The ctype name is then
// mapped by hand, not through a choice table.
PyObject* curvature_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    // option(2) yields the text given or, when ctype is omitted, the default "general".
    const std::string_view ctype = a.option(2);
    terrain::CurvatureParams p;
    // Matching is exact and case-sensitive: "profile" gives Profile, "plan" or its alias
    // "tangential" gives Plan, and anything else, such as "Profile" or a typo, silently gives
    // General.
    p.curvature_type = ctype == "profile"                        ? terrain::CurvatureType::Profile
                       : (ctype == "plan" || ctype == "tangential") ? terrain::CurvatureType::Plan
                                                                    : terrain::CurvatureType::General;
    return frame::grid_result(terrain::curvature(*dem, p));
}

// The docstring names three values; "tangential" is accepted as well, through the mapping in
// curvature_impl.
constexpr frame::FunctionSpec kCurvature{
    "curvature_compute", kCurvatureParams,
    "Compute curvature. `ctype`: \"general\", \"profile\", or \"plan\".", curvature_impl};

constexpr ParamSpec kAdvancedCurvatureParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"ctype", ArgKind::Option, default_str("mean_h")},
};

// The default "mean_h" must be a name parse_advanced_curvature accepts, or every call without
// ctype raises ValueError.
PyObject* advanced_curvature_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    // Unlike every other option of the module, an unknown curvature name is an
    // error: fourteen similar names make a silent default too easy to miss.
    const std::string_view ctype = a.option(2);
    // An unknown name gives an empty result, which is checked before it is dereferenced.
    const auto type = terrain::parse_advanced_curvature(ctype);
    // The message carries the text exactly as passed, so the caller sees what they wrote.
    if (!type) return frame::raise(PyExc_ValueError, "Unknown curvature type: " + std::string(ctype));
    return frame::grid_result(terrain::advanced_curvatures(*dem, *type));
}

constexpr frame::FunctionSpec kAdvancedCurvature{
    "advanced_curvature", kAdvancedCurvatureParams,
    "Compute advanced curvature (Florinsky system).\n"
    "ctype options: \"mean_h\", \"gaussian_k\", \"unsphericity_m\", \"difference_e\",\n"
    "\"minimal_kmin\", \"maximal_kmax\", \"horizontal_kh\", \"vertical_kv\",\n"
    "\"horizontal_excess_khe\", \"vertical_excess_kve\", \"accumulation_ka\",\n"
    "\"ring_kr\", \"rotor\", \"laplacian\"",
    advanced_curvature_impl};

// kDemCellSize specs take only dem and cell_size; dem_only is paired with functions of the grid
// alone.
constexpr frame::FunctionSpec kShapeIndex{"shape_index_compute", kDemCellSize, "Compute shape index.",
                                          dem_only<terrain::shape_index>};
constexpr frame::FunctionSpec kCurvedness{"curvedness_compute", kDemCellSize, "Compute curvedness.",
                                          dem_only<terrain::curvedness>};

// dem_rmse defaults to 1.0 and carries no bound in this spec, so any float is passed to
// slope_uncertainty.
constexpr ParamSpec kUncertaintyParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"dem_rmse", ArgKind::Float, default_float(1.0)},
};

PyObject* uncertainty_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    // Only the slope error reaches Python; the other four maps are not made.
    return frame::grid_result(terrain::slope_uncertainty(*dem, a.f64(2)));
}

constexpr frame::FunctionSpec kUncertainty{"uncertainty_slope", kUncertaintyParams,
                                           "Compute uncertainty maps (slope RMSE) from DEM error.",
                                           uncertainty_impl};

// --- relief indices ---------------------------------------------------------

// dem, cell_size and a radius with the given default.
template <std::uint64_t DefaultRadius>
constexpr ParamSpec kRadiusParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"radius", ArgKind::Count, default_count(DefaultRadius)},
};

// Reads the radius from argument index 2, so Op may only be paired with a spec whose third
// parameter is the radius, as kRadiusParams provides; with kRadiusParams<3>, a call without radius
// passes 3.
template <auto Op>
PyObject* with_radius(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    return frame::grid_result(Op(*dem, a.count(2)));
}

// The functions whose Python face fixes the radius at 1.
template <auto Op>
Result<Raster<double>> radius_one(const Raster<double>& dem)
{
    // tri and surface_area_ratio take a radius in the algorithm but none in their Python spec;
    // this adapter turns them into one-argument functions for dem_only.
    return Op(dem, 1);
}

// Default radii differ per index: 3 for TPI, 10 for DEV, 1 for VRM and the convergence index.
constexpr frame::FunctionSpec kTpi{"tpi_compute", kRadiusParams<3>, "Compute TPI (Topographic Position Index).",
                                   with_radius<terrain::tpi>};
constexpr frame::FunctionSpec kTri{"tri_compute", kDemCellSize, "Compute TRI (Terrain Ruggedness Index).",
                                   dem_only<radius_one<terrain::tri>>};
constexpr frame::FunctionSpec kDev{"dev_compute", kRadiusParams<10>,
                                   "Compute DEV (Deviation from Mean Elevation).", with_radius<terrain::dev>};
constexpr frame::FunctionSpec kVrm{"vrm_compute", kRadiusParams<1>, "Compute VRM (Vector Ruggedness Measure).",
                                   with_radius<terrain::vrm>};
constexpr frame::FunctionSpec kConvergence{"convergence_index_compute", kRadiusParams<1>,
                                           "Compute convergence index.", with_radius<terrain::convergence_index>};
constexpr frame::FunctionSpec kSurfaceAreaRatio{"surface_area_ratio_compute", kDemCellSize,
                                                "Compute surface area ratio (Jenness 2004).",
                                                dem_only<radius_one<terrain::surface_area_ratio>>};

// --- landform classifiers ---------------------------------------------------

constexpr frame::FunctionSpec kAccumulationZones{"accumulation_zones_compute", kDemCellSize,
                                                 "Classify terrain into accumulation/dispersion zones.",
                                                 dem_only<terrain::accumulation_zones>};

// All four LandformParams values are fixed in aggregate order; Python cannot change them.
Result<Raster<double>> landforms(const Raster<double>& dem)
{
    return terrain::landform_classification(dem, terrain::LandformParams{3, 10, 1.0, 6.0});
}

constexpr frame::FunctionSpec kLandformClassification{"landform_classification_compute", kDemCellSize,
                                                      "Compute landform classification (Weiss 2001, 11 classes).",
                                                      dem_only<landforms>};

// flatness comes before radius here, while geomorphons takes radius first; geomorphons_impl reads
// them by index to bridge the two orders.
constexpr ParamSpec kGeomorphonsParams[] = {
    {"dem", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
    {"flatness", ArgKind::Float, default_float(1.0)},
    {"radius", ArgKind::Count, default_count(10)},
};

PyObject* geomorphons_impl(BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    // Index 3 is radius and index 2 is flatness; the result goes through codes_result, in line
    // with the u8 codes the docstring names.
    return frame::codes_result(terrain::geomorphons(*dem, a.count(3), a.f64(2)));
}

constexpr frame::FunctionSpec kGeomorphons{"geomorphons_compute", kGeomorphonsParams,
                                           "Compute geomorphons landform classification. Returns u8 landform codes.",
                                           geomorphons_impl};

}  // namespace

// Each Function is built by frame::function from a spec kept in the anonymous namespace, and
// carries the same name as that spec's Python name.
const frame::Function curvature_compute = frame::function<kCurvature>();
const frame::Function advanced_curvature = frame::function<kAdvancedCurvature>();
const frame::Function shape_index_compute = frame::function<kShapeIndex>();
const frame::Function curvedness_compute = frame::function<kCurvedness>();
const frame::Function uncertainty_slope = frame::function<kUncertainty>();
const frame::Function tpi_compute = frame::function<kTpi>();
const frame::Function tri_compute = frame::function<kTri>();
const frame::Function dev_compute = frame::function<kDev>();
const frame::Function vrm_compute = frame::function<kVrm>();
const frame::Function convergence_index_compute = frame::function<kConvergence>();
const frame::Function surface_area_ratio_compute = frame::function<kSurfaceAreaRatio>();
const frame::Function accumulation_zones_compute = frame::function<kAccumulationZones>();
const frame::Function landform_classification_compute = frame::function<kLandformClassification>();
const frame::Function geomorphons_compute = frame::function<kGeomorphons>();

}  // namespace halvorn::api
