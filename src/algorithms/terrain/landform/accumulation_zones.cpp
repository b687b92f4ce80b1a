// Accumulation and dispersion zones: the four combinations of the signs of
// plan and profile curvature. Where both are negative, flow converges and
// slows down, so matter accumulates; where both are non-negative it diverges
// and speeds up; the mixed cases are transit zones.
//
// Shary, P. A., Sharaya, L. S. and Mitusov, A. V. (2002). Fundamental
// quantitative methods of land surface analysis. Geoderma 107(1-2), 1-32.
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "halvorn/algorithms/terrain/curvature.hpp"
#include "halvorn/algorithms/terrain/landform.hpp"
#include "halvorn/core/parallel.hpp"
#include "terrain/landform/landform_rules.hpp"

namespace halvorn::terrain {

Result<Raster<double>> accumulation_zones(const Raster<double>& dem)
{
    auto plan = curvature(dem, CurvatureParams{1.0, CurvatureType::Plan});
    if (!plan) return std::unexpected(plan.error());
    auto profile = curvature(dem, CurvatureParams{1.0, CurvatureType::Profile});
    if (!profile) return std::unexpected(profile.error());
    // The curvatures are the input's shape by contract; checked because the
    // pass below indexes them by the input's shape.
    for (const Raster<double>* part : {&*plan, &*profile})
        if (part->shape() != dem.shape())
            return std::unexpected(Error::size_mismatch(dem.rows(), dem.cols(), part->rows(), part->cols()));

    const std::size_t cols = dem.cols();
    const double* p = plan->data().data();
    const double* f = profile->data().data();
    // Curvature is NaN on the border and around no-data, and such cells
    // stay unclassified.
    return assemble_rows(dem, std::numeric_limits<double>::quiet_NaN(), [&](std::size_t r, std::span<double> out) {
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            if (std::isnan(p[i]) || std::isnan(f[i])) continue;
            out[c] = detail::accumulation_zone(p[i], f[i]);
        }
    });
}

}  // namespace halvorn::terrain
