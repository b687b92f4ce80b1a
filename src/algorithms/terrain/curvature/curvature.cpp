// The classic general, profile and plan curvatures from the Evans-Young
// derivatives of a 3 x 3 window (Evans 1979; Young 1978); the formulas are in
// evans_young.hpp.
#include "halvorn/algorithms/terrain/curvature.hpp"

#include <limits>

#include "shared/simd_clones.hpp"
#include "shared/window3x3.hpp"
#include "terrain/curvature/evans_young.hpp"

namespace halvorn::terrain {
namespace {

using detail::Derivatives;
using shared::Window3x3;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The Evans-Young derivatives scaled by z_factor, which exaggerates heights;
// every derivative is linear in the elevations, and at 1.0 the products are
// exact and change nothing.
struct ScaledStencil {
    detail::EvansYoung stencil;
    double z;

    Derivatives operator()(const Window3x3& w) const noexcept
    {
        const Derivatives d = stencil(w);
        return Derivatives{d.p * z, d.q * z, d.r * z, d.t * z, d.u * z};
    }
};

// One vectorised row function per classic curvature.
HALVORN_SIMD_CLONES void general_row(shared::RowTriple rows, double* out, std::size_t cols, double nodata,
                                     ScaledStencil s)
{
    shared::window3x3_row(rows, out, cols, nodata, kNaN,
                          [s](const Window3x3& w) { return detail::general_curvature(s(w)); });
}

HALVORN_SIMD_CLONES void profile_row(shared::RowTriple rows, double* out, std::size_t cols, double nodata,
                                     ScaledStencil s)
{
    shared::window3x3_row(rows, out, cols, nodata, kNaN,
                          [s](const Window3x3& w) { return detail::profile_curvature(s(w)); });
}

HALVORN_SIMD_CLONES void plan_row(shared::RowTriple rows, double* out, std::size_t cols, double nodata,
                                  ScaledStencil s)
{
    shared::window3x3_row(rows, out, cols, nodata, kNaN,
                          [s](const Window3x3& w) { return detail::plan_curvature(s(w)); });
}

}  // namespace

Result<Raster<double>> curvature(const Raster<double>& dem, const CurvatureParams& params)
{
    const ScaledStencil stencil{detail::EvansYoung(dem.cell_size()), params.z_factor};
    const double nodata = shared::nodata_or_nan(dem);
    auto row_fn = params.curvature_type == CurvatureType::Profile ? profile_row
                  : params.curvature_type == CurvatureType::Plan  ? plan_row
                                                                  : general_row;
    return shared::map_window3x3_rows(dem, kNaN, [&](shared::RowTriple t, double* out, std::size_t cols) {
        row_fn(t, out, cols, nodata, stencil);
    });
}

}  // namespace halvorn::terrain
