// Landform classification from topographic position at two scales and slope
// (Weiss 2001): the TPI of a small and of a large window, each standardised
// over the raster, place a cell high, low or in the middle at either scale,
// and slope splits the middle ground into plains and open slopes.
//
// Weiss, A. D. (2001). Topographic position and landforms analysis. Poster,
// ESRI User Conference, San Diego.
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "halvorn/algorithms/terrain/landform.hpp"
#include "halvorn/algorithms/terrain/position.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"
#include "halvorn/core/parallel.hpp"
#include "terrain/landform/landform_rules.hpp"

namespace halvorn::terrain {
namespace {

// Below this standard deviation a TPI layer is taken as constant and every
// cell as average (s = 0), rather than dividing rounding noise by ~0.
constexpr double kMinSpread = 1e-10;

struct Standardiser {
    double mean = 0.0;
    double sd = 0.0;

    // Population mean and standard deviation over the non-NaN cells, from one
    // pass of sums in row-major order (the order fixes the rounding, so the
    // result does not depend on the thread count). A variance that rounds to
    // zero or below is a constant layer.
    explicit Standardiser(const Raster<double>& layer)
    {
        double sum = 0.0;
        double sum_sq = 0.0;
        std::size_t n = 0;
        for (const double x : layer.data()) {
            if (std::isnan(x)) continue;
            sum += x;
            sum_sq += x * x;
            ++n;
        }
        if (n == 0) return;
        const double count = static_cast<double>(n);
        mean = sum / count;
        const double variance = sum_sq / count - mean * mean;
        if (variance > 0.0) sd = std::sqrt(variance);
    }

    double operator()(double x) const noexcept { return sd > kMinSpread ? (x - mean) / sd : 0.0; }
};

}  // namespace

Result<Raster<double>> landform_classification(const Raster<double>& dem, const LandformParams& params)
{
    auto small = tpi(dem, params.small_radius);
    if (!small) return std::unexpected(small.error());
    auto large = tpi(dem, params.large_radius);
    if (!large) return std::unexpected(large.error());
    auto degrees = slope(dem, SlopeParams{SlopeUnits::Degrees, 1.0});
    if (!degrees) return std::unexpected(degrees.error());
    // The components are the input's shape by contract; checked because the
    // pass below indexes them by the input's shape.
    for (const Raster<double>* part : {&*small, &*large, &*degrees})
        if (part->shape() != dem.shape())
            return std::unexpected(Error::size_mismatch(dem.rows(), dem.cols(), part->rows(), part->cols()));

    const Standardiser standard_small(*small);
    const Standardiser standard_large(*large);
    const std::size_t cols = dem.cols();
    const double* sp = small->data().data();
    const double* lp = large->data().data();
    const double* gp = degrees->data().data();
    return assemble_rows(dem, std::numeric_limits<double>::quiet_NaN(), [&](std::size_t r, std::span<double> out) {
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            // The large TPI is NaN within its radius of every edge, so that
            // band stays unclassified.
            if (std::isnan(sp[i]) || std::isnan(lp[i]) || std::isnan(gp[i])) continue;
            const int code = detail::landform_class(standard_small(sp[i]), standard_large(lp[i]), gp[i],
                                                    params.position_threshold, params.slope_threshold);
            if (code != 0) out[c] = code;
        }
    });
}

}  // namespace halvorn::terrain
