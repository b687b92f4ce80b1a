// Aspect, northness and eastness from Horn's (1981) 3 x 3 gradient.
#include <cmath>

#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/algorithms/shared/simd_math.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"
#include "shared/simd_clones.hpp"
#include "shared/window3x3.hpp"

namespace halvorn::terrain {
namespace {

// Below this both sums count as zero: the cell is flat and has no aspect.
constexpr double kFlat = 1e-10;

// The direction the surface faces, clockwise from north, in [0, 2 pi) times
// `scale` (1 for radians), or the marker on a flat cell. The sums are
// unscaled: the direction does not depend on the cell size.
struct AspectKernel {
    double scale;

    static double finish(double a, bool flat, double scale) noexcept
    {
        a = a < 0.0 ? a + shared::kTwoPi : a;
        return flat ? kAspectMarker : a * scale;
    }

    double operator()(const shared::Window3x3& w) const noexcept
    {
        const double dx = w.dx();
        const double dy = w.dy();
        return finish(simd::atan2(-dx, dy), simd::max_abs(dx, dy) < kFlat, scale);
    }

    // Sums that are both infinite (infinite elevations) take the C library's
    // atan2.
    double exact(const shared::Window3x3& w) const noexcept
    {
        const double dx = w.dx();
        const double dy = w.dy();
        return finish(std::atan2(-dx, dy), std::fabs(dx) < kFlat && std::fabs(dy) < kFlat, scale);
    }
};

HALVORN_SIMD_CLONES void aspect_row(shared::RowTriple rows, double* out, std::size_t cols, double nodata,
                                    double scale)
{
    shared::window3x3_row(rows, out, cols, nodata, kAspectMarker, AspectKernel{scale});
}

// cos A (northness) or sin A (eastness) of the aspect A = atan2(-Dx, Dy),
// NaN on flat cells. Read straight from the sums, cos A = Dy / r and
// sin A = -Dx / r with r = sqrt(Dx^2 + Dy^2): one pass and no intermediate
// aspect grid, agreeing with cos and sin of the computed aspect to about
// 1e-16 (absolute; near the zeros of cos and sin the aspect's own last-bit
// rounding dominates either way).
struct FacingKernel {
    double north_weight;  // 1 for northness, 0 for eastness
    double east_weight;   // the other one

    double operator()(const shared::Window3x3& w) const noexcept
    {
        const double dx = w.dx();
        const double dy = w.dy();
        const double r = std::sqrt(dx * dx + dy * dy);
        const double v = (north_weight * dy - east_weight * dx) / r;
        // NaN on flat cells, and on infinite sums, which the fallback takes.
        return simd::max_abs(dx, dy) < kFlat ? std::numeric_limits<double>::quiet_NaN() : v;
    }

    // Flat cells come here too (their NaN looks like a fallback request), so
    // they are settled before any trigonometry.
    double exact(const shared::Window3x3& w) const noexcept
    {
        const double dx = w.dx();
        const double dy = w.dy();
        if (std::fabs(dx) < kFlat && std::fabs(dy) < kFlat) return std::numeric_limits<double>::quiet_NaN();
        double a = std::atan2(-dx, dy);
        if (a < 0.0) a += shared::kTwoPi;
        return north_weight * std::cos(a) + east_weight * std::sin(a);
    }
};

HALVORN_SIMD_CLONES void facing_row(shared::RowTriple rows, double* out, std::size_t cols, double nodata,
                                    FacingKernel k)
{
    shared::window3x3_row(rows, out, cols, nodata, std::numeric_limits<double>::quiet_NaN(), k);
}

Result<Raster<double>> facing(const Raster<double>& dem, FacingKernel k)
{
    const double nodata = shared::nodata_or_nan(dem);
    return shared::map_window3x3_rows(dem, std::numeric_limits<double>::quiet_NaN(),
                                      [&](shared::RowTriple t, double* out, std::size_t cols) {
                                          facing_row(t, out, cols, nodata, k);
                                      });
}

}  // namespace

Result<Raster<double>> aspect(const Raster<double>& dem, AspectFormat format)
{
    const double scale = format == AspectFormat::Degrees ? shared::kDegreesPerRadian : 1.0;
    const double nodata = shared::nodata_or_nan(dem);
    return shared::map_window3x3_rows(dem, kAspectMarker, [&](shared::RowTriple t, double* out, std::size_t cols) {
        aspect_row(t, out, cols, nodata, scale);
    });
}

Result<Raster<double>> northness(const Raster<double>& dem) { return facing(dem, FacingKernel{1.0, 0.0}); }

Result<Raster<double>> eastness(const Raster<double>& dem) { return facing(dem, FacingKernel{0.0, 1.0}); }

}  // namespace halvorn::terrain
