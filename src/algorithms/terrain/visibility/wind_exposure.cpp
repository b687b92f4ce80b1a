// Wind exposure as the Topex score: the sum over compass directions of the
// elevation angle of the horizon, in degrees. Sheltered cells score positive,
// exposed ones (whose horizons all lie below them) negative.
//
// Wilson, J. D. (1984). Determining a TOPEX score. Scottish Forestry 38(4),
// 251-256.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/algorithms/shared/simd_math.hpp"
#include "halvorn/algorithms/terrain/horizon.hpp"
#include "shared/errors.hpp"
#include "terrain/visibility/ray_march.hpp"

namespace halvorn::terrain {
namespace {

struct Topex {
    static constexpr bool kDescending = false;

    // The steepest angle may be negative (every sample below the cell); a ray
    // that records nothing adds nothing, so a cell that sees no sample in any
    // direction scores 0.
    [[gnu::always_inline]] void add(const double* steepest, double* sum, std::size_t n) const
    {
        for (std::size_t i = 0; i < n; ++i) {
            const double s = steepest[i];
            sum[i] += s == s ? simd::atan(s) * shared::kDegreesPerRadian : 0.0;
        }
    }

    [[gnu::always_inline]] void finish(double*, std::size_t) const {}
};

}  // namespace

Result<Raster<double>> wind_exposure(const Raster<double>& dem, const WindExposureParams& params)
{
    if (params.max_distance == 0) return std::unexpected(shared::radius_not_positive());
    if (params.directions > shared::kMaxDirections) return std::unexpected(shared::too_many_directions());
    // Azimuths i × 360 / directions in ascending order; with a wind
    // direction, only those within the sector around it (the angular
    // difference taken the short way round the circle).
    std::vector<detail::RayStep> steps;
    for (std::uint64_t i = 0; i < params.directions; ++i) {
        const double azimuth = static_cast<double>(i) * 360.0 / static_cast<double>(params.directions);
        if (params.wind_direction) {
            double delta = std::fabs(azimuth - *params.wind_direction);
            if (delta > 180.0) delta = 360.0 - delta;
            if (!(delta <= params.sector_half_width)) continue;
        }
        steps.push_back(detail::azimuth_direction(azimuth * shared::kRadiansPerDegree));
    }
    if (steps.empty()) return std::unexpected(Error::algorithm("No directions selected for wind exposure"));
    return detail::march_rays(dem, steps.size(), [&steps](std::uint64_t d) { return steps[d]; },
                              params.max_distance, Topex{});
}

}  // namespace halvorn::terrain
