// Python faces of the curvatures.
#include <string>

#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/algorithms/terrain/curvature.hpp"

namespace halvorn::api {
namespace {

using terrain::CurvatureType;

constexpr ChoiceRow kCurvatureNames[] = {
    frame::choice_row("general", CurvatureType::General),
    frame::choice_row("profile", CurvatureType::Profile),
    frame::choice_row("plan", CurvatureType::Plan),
    frame::choice_row("tangential", CurvatureType::Plan),
};
constexpr ChoiceTable kCurvatureTypes{kCurvatureNames};

constexpr ParamSpec kCurvatureParams[] = {kDem, kCellSize, frame::choice("ctype", "general", kCurvatureTypes)};
constexpr ParamSpec kAdvancedParams[] = {kDem, kCellSize, {"ctype", ArgKind::Option, default_str("mean_h")}};
// A NaN error propagates to NaN; 0 and below are the algorithm's error.
constexpr ParamSpec kUncertaintyParams[] = {kDem, kCellSize,
                                            frame::bounded("dem_rmse", 1.0, frame::Bound::NotPlusInfinity)};

constexpr FunctionSpec kRows[] = {
    define<kCurvatureParams>("curvature_compute",
                             "Compute curvature. `ctype`: \"general\", \"profile\", or \"plan\".",
                             [](const Args<kCurvatureParams>& a) {
                                 terrain::CurvatureParams p;
                                 p.curvature_type = a.choice<"ctype", CurvatureType>();
                                 return terrain::curvature(a.get<"dem">(), p);
                             }),
    define<kAdvancedParams>(
        "advanced_curvature",
        "Compute advanced curvature (Florinsky system).\n"
        "ctype options: \"mean_h\", \"gaussian_k\", \"unsphericity_m\", \"difference_e\",\n"
        "\"minimal_kmin\", \"maximal_kmax\", \"horizontal_kh\", \"vertical_kv\",\n"
        "\"horizontal_excess_khe\", \"vertical_excess_kve\", \"accumulation_ka\",\n"
        "\"ring_kr\", \"rotor\", \"laplacian\"",
        [](const Args<kAdvancedParams>& a) -> Result<Raster<double>> {
            // Unlike every other option of the module, an unknown curvature
            // name is an error: fourteen similar names make a silent default
            // too easy to miss. The names (and their short aliases) are the
            // algorithm's own table.
            const auto type = terrain::parse_advanced_curvature(a.get<"ctype">());
            if (!type) return std::unexpected(Error::other("Unknown curvature type: " + std::string(a.get<"ctype">())));
            return terrain::advanced_curvatures(a.get<"dem">(), *type);
        }),
    dem_function<terrain::shape_index>("shape_index_compute", "Compute shape index."),
    dem_function<terrain::curvedness>("curvedness_compute", "Compute curvedness."),
    define<kUncertaintyParams>("uncertainty_slope", "Compute uncertainty maps (slope RMSE) from DEM error.",
                               [](const Args<kUncertaintyParams>& a) {
                                   // Only the slope error reaches Python; the other maps are not made.
                                   return terrain::slope_uncertainty(a.get<"dem">(), a.get<"dem_rmse">());
                               }),
};

constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

std::span<const frame::Function> curvature_functions() { return kFunctions; }

}  // namespace halvorn::api
