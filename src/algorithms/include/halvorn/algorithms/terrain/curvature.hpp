// Second-order surface parameters from a 3 x 3 window: the classic general,
// profile and plan curvatures, Florinsky's system of fourteen curvatures,
// Koenderink's shape index and curvedness, and the propagation of a DEM's
// elevation error into slope, aspect and curvature errors.
#pragma once

#include <optional>
#include <string_view>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::terrain {

enum class CurvatureType { General, Profile, Plan };

struct CurvatureParams {
    double z_factor = 1.0;
    CurvatureType curvature_type = CurvatureType::General;
};

// In code order (the index is the code used by callers).
enum class AdvancedCurvatureType {
    mean_h,
    gaussian_k,
    unsphericity_m,
    difference_e,
    minimal_kmin,
    maximal_kmax,
    horizontal_kh,
    vertical_kv,
    horizontal_excess_khe,
    vertical_excess_kve,
    accumulation_ka,
    ring_kr,
    rotor,
    laplacian,
};

// The type named by one of its accepted strings ("mean_h" or "mean", ...,
// "kv", "rotor", "laplacian"), compared exactly; nullopt for any other text.
std::optional<AdvancedCurvatureType> parse_advanced_curvature(std::string_view name);

struct UncertaintyResult {
    Raster<double> slope_error;   // radians
    Raster<double> aspect_error;  // radians
    Raster<double> general_curvature_error;
    Raster<double> profile_curvature_error;
    Raster<double> plan_curvature_error;
};

[[nodiscard]] Result<Raster<double>> curvature(const Raster<double>& dem, const CurvatureParams& params);
[[nodiscard]] Result<Raster<double>> advanced_curvatures(const Raster<double>& dem, AdvancedCurvatureType type);
[[nodiscard]] Result<Raster<double>> shape_index(const Raster<double>& dem);
[[nodiscard]] Result<Raster<double>> curvedness(const Raster<double>& dem);
// Algorithm "DEM RMSE must be > 0" when dem_rmse <= 0 (NaN is not rejected).
[[nodiscard]] Result<UncertaintyResult> uncertainty(const Raster<double>& dem, double dem_rmse);
// The slope error of `uncertainty` alone, without the four other maps.
[[nodiscard]] Result<Raster<double>> slope_uncertainty(const Raster<double>& dem, double dem_rmse);

}  // namespace halvorn::terrain
