// Openness: the mean over directions of the zenith angle (positive
// openness) or nadir angle (negative openness) of the horizon within a
// radius, in degrees.
//
// Yokoyama, R., Shirasawa, M. and Pike, R. J. (2002). Visualizing topography
// by openness: a new application of image processing to digital elevation
// models. Photogrammetric Engineering & Remote Sensing 68(3), 257-265.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/algorithms/shared/simd_math.hpp"
#include "halvorn/algorithms/terrain/horizon.hpp"
#include "shared/errors.hpp"
#include "terrain/visibility/ray_march.hpp"

namespace halvorn::terrain {
namespace {

// Negative openness is positive openness of the terrain turned upside down:
// its rays record the depression tangent (z0 − z) / d.
template <bool kNegative>
struct Openness {
    static constexpr bool kDescending = kNegative;
    double directions;

    // A direction adds 90° minus its steepest angle, where the steepest angle
    // is never below the horizontal (a ray that records nothing adds 90°).
    [[gnu::always_inline]] void add(const double* steepest, double* sum, std::size_t n) const
    {
        for (std::size_t i = 0; i < n; ++i) {
            const double s = steepest[i];
            const double t = s > 0.0 ? s : 0.0;
            sum[i] += (shared::kHalfPi - simd::atan_nonneg(t)) * shared::kDegreesPerRadian;
        }
    }

    [[gnu::always_inline]] void finish(double* sum, std::size_t n) const
    {
        for (std::size_t i = 0; i < n; ++i) sum[i] = sum[i] / directions;
    }
};

}  // namespace

Result<Raster<double>> compute_openness(const Raster<double>& dem, std::uint64_t radius, std::uint64_t directions,
                                        bool positive)
{
    if (auto refused = shared::refused_rays(radius, directions)) return std::unexpected(std::move(*refused));
    auto step = [directions](std::uint64_t d) { return detail::table_direction(d, directions); };
    const double n = static_cast<double>(directions);
    if (positive) return detail::march_rays(dem, directions, step, radius, Openness<false>{n});
    return detail::march_rays(dem, directions, step, radius, Openness<true>{n});
}

}  // namespace halvorn::terrain
