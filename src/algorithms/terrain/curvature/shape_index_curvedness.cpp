// Koenderink and van Doorn's shape index and curvedness, from the principal
// curvatures of the plain second differences of a 3 x 3 window.
//
// Koenderink, J. J. and van Doorn, A. J. (1992). Surface shape and curvature
// scales. Image and Vision Computing 10(8), 557-564.
#include <cmath>
#include <cstddef>
#include <limits>

#include "halvorn/algorithms/terrain/curvature.hpp"
#include "shared/simd_clones.hpp"
#include "shared/window3x3.hpp"

namespace halvorn::terrain {
namespace {

using shared::Window3x3;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Principal curvatures k1 >= k2 of the plain second differences: the mean
// (r + t)/2 plus and minus the radius of the Hessian's eigenvalues.
struct Principal {
    double k1, k2;
};

struct SimpleStencil {
    double s2, four_s2;  // s^2 and 4 s^2

    Principal operator()(const Window3x3& w) const noexcept
    {
        const double r = (w.w - 2.0 * w.c + w.e) / s2;
        const double t = (w.n - 2.0 * w.c + w.s) / s2;
        const double u = (w.ne + w.sw - w.nw - w.se) / four_s2;
        const double m = (r + t) * 0.5;
        const double half_diff = (r - t) * 0.5;
        const double d = std::sqrt(half_diff * half_diff + u * u);
        return {m + d, m - d};
    }
};

SimpleStencil simple_stencil(double cell_size) noexcept
{
    const double s2 = cell_size * cell_size;
    return {s2, 4.0 * s2};
}

// Below this the principal curvatures count as equal (an umbilic point,
// where the shape index is +1 or -1) or as zero (a plane, which has no
// shape).
constexpr double kUmbilic = 1e-20;
constexpr double kTwoOverPi = 0.6366197723675814;

double shape_index_of(Principal k) noexcept
{
    const double spread = k.k1 - k.k2;
    // Written as !(< ) so that a NaN curvature (an infinite elevation in the
    // window) takes this branch and stays NaN rather than reading as -1.
    if (!(std::fabs(spread) < kUmbilic)) return kTwoOverPi * std::atan((k.k1 + k.k2) / spread);
    if (std::fabs(k.k1) < kUmbilic) return kNaN;
    return k.k1 > 0.0 ? 1.0 : -1.0;
}

// Curvedness has no calls but sqrt, so its rows vectorise.
HALVORN_SIMD_CLONES void curvedness_row(shared::RowTriple rows, double* out, std::size_t cols, double nodata,
                                        SimpleStencil stencil)
{
    shared::window3x3_row(rows, out, cols, nodata, kNaN, [stencil](const Window3x3& w) {
        const Principal k = stencil(w);
        return std::sqrt((k.k1 * k.k1 + k.k2 * k.k2) * 0.5);
    });
}

}  // namespace

Result<Raster<double>> shape_index(const Raster<double>& dem)
{
    const SimpleStencil stencil = simple_stencil(dem.cell_size());
    return shared::map_window3x3(dem, kNaN,
                                 [stencil](const Window3x3& w) { return shape_index_of(stencil(w)); });
}

Result<Raster<double>> curvedness(const Raster<double>& dem)
{
    const SimpleStencil stencil = simple_stencil(dem.cell_size());
    const double nodata = shared::nodata_or_nan(dem);
    return shared::map_window3x3_rows(dem, kNaN, [&](shared::RowTriple t, double* out, std::size_t cols) {
        curvedness_row(t, out, cols, nodata, stencil);
    });
}

}  // namespace halvorn::terrain
