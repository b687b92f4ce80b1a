// Curvatures of an elevation surface from a 3 x 3 window: the classic
// general, profile and plan curvatures and Florinsky's system of fourteen
// curvatures from the Evans-Young derivatives (Evans 1979; Young 1978), and
// Koenderink and van Doorn's shape index and curvedness from the plain
// second differences.
//
// Florinsky, I. V. (2017). An illustrated introduction to general
// geomorphometry. Progress in Physical Geography 41(6), 723-752.
// Koenderink, J. J. and van Doorn, A. J. (1992). Surface shape and curvature
// scales. Image and Vision Computing 10(8), 557-564.
#include "halvorn/algorithms/terrain/curvature.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "evans_young.hpp"
#include "window3x3.hpp"

namespace halvorn::terrain {
namespace {

using detail::Derivatives;
using detail::Window3x3;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- Florinsky's system ------------------------------------------------------

double gaussian(const Derivatives& d) noexcept
{
    const double g1 = 1.0 + d.gradient_sq();
    return (d.r * d.t - d.u * d.u) / (g1 * g1);
}

// M = sqrt(H^2 - K), the half-difference of the principal curvatures. In
// exact arithmetic H^2 >= K; rounding can push it slightly below, which is
// taken as the umbilic value 0 rather than a NaN. A NaN (a window with an
// infinite elevation) stays NaN instead of passing for an umbilic.
double unsphericity(double h, double k) noexcept
{
    const double m2 = h * h - k;
    return m2 < 0.0 ? 0.0 : std::sqrt(m2);
}

// E = (kv - kh) / 2, the difference curvature.
double difference(const Derivatives& d) noexcept
{
    return (detail::profile_curvature(d) - detail::plan_curvature(d)) * 0.5;
}

// Rotor: the curvature of the flow lines, undefined on flat ground.
double rotor(const Derivatives& d) noexcept
{
    const double g = d.gradient_sq();
    if (g < detail::kFlatGradientSq) return 0.0;
    return ((d.p * d.p - d.q * d.q) * d.u - d.p * d.q * (d.r - d.t)) / std::pow(g, 1.5);
}

// Only the quantities a type needs are computed, so that the cheap ones do
// not pay for the powers and roots of the others.
double florinsky(const Derivatives& d, AdvancedCurvatureType type) noexcept
{
    using T = AdvancedCurvatureType;
    switch (type) {
        case T::mean_h:
            return detail::general_curvature(d);
        case T::gaussian_k:
            return gaussian(d);
        case T::unsphericity_m:
            return unsphericity(detail::general_curvature(d), gaussian(d));
        case T::difference_e:
            return difference(d);
        case T::minimal_kmin: {
            const double h = detail::general_curvature(d);
            return h - unsphericity(h, gaussian(d));
        }
        case T::maximal_kmax: {
            const double h = detail::general_curvature(d);
            return h + unsphericity(h, gaussian(d));
        }
        case T::horizontal_kh:
            return detail::plan_curvature(d);
        case T::vertical_kv:
            return detail::profile_curvature(d);
        case T::horizontal_excess_khe:
            return unsphericity(detail::general_curvature(d), gaussian(d)) - difference(d);
        case T::vertical_excess_kve:
            return difference(d) + unsphericity(detail::general_curvature(d), gaussian(d));
        case T::accumulation_ka:
            return detail::plan_curvature(d) * detail::profile_curvature(d);
        case T::ring_kr: {
            const double m = unsphericity(detail::general_curvature(d), gaussian(d));
            const double e = difference(d);
            return m * m - e * e;
        }
        case T::rotor:
            return rotor(d);
        case T::laplacian:
            return d.r + d.t;
    }
    return kNaN;
}

// --- Shape index and curvedness ----------------------------------------------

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
HALVORN_SIMD_CLONES void curvedness_row(detail::RowTriple rows, double* out, std::size_t cols, double nodata,
                                        SimpleStencil stencil)
{
    detail::window3x3_row(rows, out, cols, nodata, kNaN, [stencil](const Window3x3& w) {
        const Principal k = stencil(w);
        return std::sqrt((k.k1 * k.k1 + k.k2 * k.k2) * 0.5);
    });
}

struct CurvatureName {
    std::string_view name;
    AdvancedCurvatureType type;
};

constexpr std::array kCurvatureNames{
    CurvatureName{"mean_h", AdvancedCurvatureType::mean_h},
    CurvatureName{"mean", AdvancedCurvatureType::mean_h},
    CurvatureName{"gaussian_k", AdvancedCurvatureType::gaussian_k},
    CurvatureName{"gaussian", AdvancedCurvatureType::gaussian_k},
    CurvatureName{"unsphericity_m", AdvancedCurvatureType::unsphericity_m},
    CurvatureName{"unsphericity", AdvancedCurvatureType::unsphericity_m},
    CurvatureName{"difference_e", AdvancedCurvatureType::difference_e},
    CurvatureName{"difference", AdvancedCurvatureType::difference_e},
    CurvatureName{"minimal_kmin", AdvancedCurvatureType::minimal_kmin},
    CurvatureName{"kmin", AdvancedCurvatureType::minimal_kmin},
    CurvatureName{"maximal_kmax", AdvancedCurvatureType::maximal_kmax},
    CurvatureName{"kmax", AdvancedCurvatureType::maximal_kmax},
    CurvatureName{"horizontal_kh", AdvancedCurvatureType::horizontal_kh},
    CurvatureName{"kh", AdvancedCurvatureType::horizontal_kh},
    CurvatureName{"vertical_kv", AdvancedCurvatureType::vertical_kv},
    CurvatureName{"kv", AdvancedCurvatureType::vertical_kv},
    CurvatureName{"horizontal_excess_khe", AdvancedCurvatureType::horizontal_excess_khe},
    CurvatureName{"khe", AdvancedCurvatureType::horizontal_excess_khe},
    CurvatureName{"vertical_excess_kve", AdvancedCurvatureType::vertical_excess_kve},
    CurvatureName{"kve", AdvancedCurvatureType::vertical_excess_kve},
    CurvatureName{"accumulation_ka", AdvancedCurvatureType::accumulation_ka},
    CurvatureName{"ka", AdvancedCurvatureType::accumulation_ka},
    CurvatureName{"ring_kr", AdvancedCurvatureType::ring_kr},
    CurvatureName{"kr", AdvancedCurvatureType::ring_kr},
    CurvatureName{"rotor", AdvancedCurvatureType::rotor},
    CurvatureName{"laplacian", AdvancedCurvatureType::laplacian},
};

}  // namespace

std::optional<AdvancedCurvatureType> parse_advanced_curvature(std::string_view name)
{
    for (const auto& entry : kCurvatureNames)
        if (entry.name == name) return entry.type;
    return std::nullopt;
}

namespace {

// The Evans-Young derivatives scaled by z_factor, which exaggerates relief;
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
HALVORN_SIMD_CLONES void general_row(detail::RowTriple rows, double* out, std::size_t cols, double nodata,
                                     ScaledStencil s)
{
    detail::window3x3_row(rows, out, cols, nodata, kNaN,
                          [s](const Window3x3& w) { return detail::general_curvature(s(w)); });
}

HALVORN_SIMD_CLONES void profile_row(detail::RowTriple rows, double* out, std::size_t cols, double nodata,
                                     ScaledStencil s)
{
    detail::window3x3_row(rows, out, cols, nodata, kNaN,
                          [s](const Window3x3& w) { return detail::profile_curvature(s(w)); });
}

HALVORN_SIMD_CLONES void plan_row(detail::RowTriple rows, double* out, std::size_t cols, double nodata,
                                  ScaledStencil s)
{
    detail::window3x3_row(rows, out, cols, nodata, kNaN,
                          [s](const Window3x3& w) { return detail::plan_curvature(s(w)); });
}

}  // namespace

Result<Raster<double>> curvature(const Raster<double>& dem, const CurvatureParams& params)
{
    const ScaledStencil stencil{detail::EvansYoung(dem.cell_size()), params.z_factor};
    const double nodata = detail::nodata_or_nan(dem);
    auto row_fn = params.curvature_type == CurvatureType::Profile ? profile_row
                  : params.curvature_type == CurvatureType::Plan  ? plan_row
                                                                  : general_row;
    return detail::map_window3x3_rows(dem, kNaN, [&](detail::RowTriple t, double* out, std::size_t cols) {
        row_fn(t, out, cols, nodata, stencil);
    });
}

Result<Raster<double>> advanced_curvatures(const Raster<double>& dem, AdvancedCurvatureType type)
{
    const detail::EvansYoung stencil(dem.cell_size());
    return detail::map_window3x3(dem, kNaN,
                                 [stencil, type](const Window3x3& w) { return florinsky(stencil(w), type); });
}

Result<Raster<double>> shape_index(const Raster<double>& dem)
{
    const SimpleStencil stencil = simple_stencil(dem.cell_size());
    return detail::map_window3x3(dem, kNaN,
                                 [stencil](const Window3x3& w) { return shape_index_of(stencil(w)); });
}

Result<Raster<double>> curvedness(const Raster<double>& dem)
{
    const SimpleStencil stencil = simple_stencil(dem.cell_size());
    const double nodata = detail::nodata_or_nan(dem);
    return detail::map_window3x3_rows(dem, kNaN, [&](detail::RowTriple t, double* out, std::size_t cols) {
        curvedness_row(t, out, cols, nodata, stencil);
    });
}

}  // namespace halvorn::terrain
