// Horizon angle map: the elevation angle of the horizon towards one azimuth,
// in radians, from a straight ray marched out of every cell.
#include <cstddef>
#include <cstdint>

#include "halvorn/algorithms/shared/simd_math.hpp"
#include "halvorn/algorithms/terrain/horizon.hpp"
#include "shared/errors.hpp"
#include "terrain/visibility/ray_march.hpp"

namespace halvorn::terrain {
namespace {

struct HorizonAngle {
    static constexpr bool kDescending = false;

    // Never below the horizontal: 0 when nothing rises above the cell (and
    // +0, also when the only tangents recorded are zeros of either sign).
    [[gnu::always_inline]] void add(const double* steepest, double* sum, std::size_t n) const
    {
        for (std::size_t i = 0; i < n; ++i) {
            const double s = steepest[i];
            sum[i] += simd::atan_nonneg(s > 0.0 ? s : 0.0);
        }
    }

    [[gnu::always_inline]] void finish(double*, std::size_t) const {}
};

}  // namespace

Result<Raster<double>> horizon_angle_map(const Raster<double>& dem, std::uint64_t max_distance,
                                         double azimuth_radians)
{
    if (max_distance == 0) return std::unexpected(shared::radius_not_positive());
    const detail::RayStep step = detail::azimuth_direction(azimuth_radians);
    return detail::march_rays(dem, 1, [step](std::uint64_t) { return step; }, max_distance, HorizonAngle{});
}

}  // namespace halvorn::terrain
