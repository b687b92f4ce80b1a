// Florinsky's system of fourteen curvatures from the Evans-Young derivatives
// of a 3 x 3 window (Evans 1979; Young 1978).
//
// Florinsky, I. V. (2017). An illustrated introduction to general
// geomorphometry. Progress in Physical Geography 41(6), 723-752.
#include <array>
#include <cmath>
#include <limits>

#include "halvorn/algorithms/terrain/curvature.hpp"
#include "shared/window3x3.hpp"
#include "terrain/curvature/evans_young.hpp"

namespace halvorn::terrain {
namespace {

using detail::Derivatives;
using shared::Window3x3;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

Result<Raster<double>> advanced_curvatures(const Raster<double>& dem, AdvancedCurvatureType type)
{
    const detail::EvansYoung stencil(dem.cell_size());
    return shared::map_window3x3(dem, kNaN,
                                 [stencil, type](const Window3x3& w) { return florinsky(stencil(w), type); });
}

}  // namespace halvorn::terrain
