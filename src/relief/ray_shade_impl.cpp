// Ray-traced cast shadows from a band of sun samples. With one azimuth (the
// case of relief rendering) a single horizon scan serves every sample: a
// sample lights a cell exactly when the horizon tangent does not exceed the
// tangent of its altitude, so eleven ray casts become one scan and eleven
// comparisons a cell.
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/relief/ray_shade.hpp"
#include "halvorn/relief/shadow_ray.hpp"

namespace halvorn::relief {
namespace {

constexpr double kHalfDegree = 0.008726646259971648;  // radians

}  // namespace

std::expected<Raster<double>, ReliefError> ray_shade(const Raster<double>& dem, const RayShadeParams& params)
{
    const auto& suns = params.suns;
    if (suns.empty()) return std::unexpected(ReliefError::invalid_parameter("params.suns must contain at least one sample"));
    const double share = 1.0 / static_cast<double>(suns.size());
    const double first = suns.front().azimuth * shared::kRadiansPerDegree;
    bool one_azimuth = true;
    for (const SunSample& s : suns) one_azimuth &= std::fabs(s.azimuth * shared::kRadiansPerDegree - first) <= kHalfDegree;

    if (one_azimuth) {
        std::vector<double> tangents;
        tangents.reserve(suns.size());
        for (const SunSample& s : suns) tangents.push_back(std::tan(s.altitude * shared::kRadiansPerDegree));
        auto lit = horizon_lit_fraction(dem, params.max_distance, first, tangents);
        if (!lit) return std::unexpected(ReliefError::algorithm(lit.error()));
        return std::move(*lit);
    }

    Buffer<double> sum(dem.size(), 0.0);
    for (const SunSample& s : suns) {
        auto mask = cast_shadow_ray_mask(dem, params.max_distance, s.azimuth * shared::kRadiansPerDegree,
                                         s.altitude * shared::kRadiansPerDegree);
        if (!mask) return std::unexpected(ReliefError::algorithm(mask.error()));
        const auto m = mask->data();
        for (std::size_t i = 0; i < sum.size(); ++i) {
            if (m[i] != m[i])
                sum[i] = std::numeric_limits<double>::quiet_NaN();
            else if (sum[i] == sum[i])
                sum[i] += m[i] * share;
        }
    }
    auto out = Raster<double>::adopt_with_meta(dem, dem.rows(), dem.cols(), std::move(sum));
    if (!out) return std::unexpected(ReliefError::algorithm(out.error()));
    out->set_nodata(std::numeric_limits<double>::quiet_NaN());
    return std::move(*out);
}

}  // namespace halvorn::relief
