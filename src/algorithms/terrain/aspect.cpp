// Aspect, northness and eastness from Horn's (1981) 3 x 3 gradient.
#include <cmath>

#include "halvorn/algorithms/simd_math.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"
#include "window3x3.hpp"

namespace halvorn::terrain {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegreesPerRadian = 57.29577951308232;
// Below this both sums count as zero: the cell is flat and has no aspect.
constexpr double kFlat = 1e-10;

// The direction the surface faces, clockwise from north, in [0, 2 pi) times
// `scale` (1 for radians), or the marker on a flat cell. The sums are
// unscaled: the direction does not depend on the cell size.
struct AspectKernel {
    double scale;

    static double finish(double a, bool flat, double scale) noexcept
    {
        a = a < 0.0 ? a + kTwoPi : a;
        return flat ? kAspectMarker : a * scale;
    }

    double operator()(const detail::Window3x3& w) const noexcept
    {
        const double dx = w.dx();
        const double dy = w.dy();
        return finish(simd::atan2(-dx, dy), simd::max_abs(dx, dy) < kFlat, scale);
    }

    // Sums that are both infinite (infinite elevations) take the C library's
    // atan2.
    double exact(const detail::Window3x3& w) const noexcept
    {
        const double dx = w.dx();
        const double dy = w.dy();
        return finish(std::atan2(-dx, dy), std::fabs(dx) < kFlat && std::fabs(dy) < kFlat, scale);
    }
};

__attribute__((target_clones("avx512f", "avx2", "default"))) void aspect_row(detail::RowTriple rows, double* out,
                                                                 std::size_t cols, double nodata, double scale)
{
    detail::window3x3_row(rows, out, cols, nodata, kAspectMarker, AspectKernel{scale});
}

// cos or sin of the aspect where it exists, NaN on flat, border and no-data
// cells (whose aspect is the negative marker). The aspect raster is an
// intermediate of this call, so it is transformed in place: no third grid.
template <class F>
Result<Raster<double>> transform_aspect(const Raster<double>& dem, F f)
{
    auto a = aspect(dem, AspectFormat::Radians);
    if (!a) return a;
    const std::size_t rows = a->rows();
    const std::size_t cols = a->cols();
    Buffer<double> cells = std::move(*a).release_data();
    double* base = cells.data();
    parallel_rows(rows, cols, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first * cols; i < last * cols; ++i)
            base[i] = base[i] >= 0.0 ? f(base[i]) : std::numeric_limits<double>::quiet_NaN();
    });
    auto out = Raster<double>::adopt_with_meta(dem, rows, cols, std::move(cells));
    if (out) out->set_nodata(std::numeric_limits<double>::quiet_NaN());
    return out;
}

}  // namespace

Result<Raster<double>> aspect(const Raster<double>& dem, AspectFormat format)
{
    const double scale = format == AspectFormat::Degrees ? kDegreesPerRadian : 1.0;
    const double nodata = detail::nodata_or_nan(dem);
    return detail::map_window3x3_rows(dem, kAspectMarker, [&](detail::RowTriple t, double* out, std::size_t cols) {
        aspect_row(t, out, cols, nodata, scale);
    });
}

Result<Raster<double>> northness(const Raster<double>& dem)
{
    return transform_aspect(dem, [](double a) { return std::cos(a); });
}

Result<Raster<double>> eastness(const Raster<double>& dem)
{
    return transform_aspect(dem, [](double a) { return std::sin(a); });
}

}  // namespace halvorn::terrain
