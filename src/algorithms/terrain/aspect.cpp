// Aspect, northness and eastness from Horn's (1981) 3 x 3 gradient.
#include <cmath>

#include "halvorn/algorithms/terrain/surface.hpp"
#include "window3x3.hpp"

namespace halvorn::terrain {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegreesPerRadian = 57.29577951308232;
// Below this both sums count as zero: the cell is flat and has no aspect.
constexpr double kFlat = 1e-10;

// The facing direction clockwise from north, in radians in [0, 2 pi), or the
// marker for a flat cell. Unscaled sums: the direction does not depend on the
// cell size.
inline double aspect_radians(const detail::Window3x3& w) noexcept
{
    const double dx = w.dx();
    const double dy = w.dy();
    if (std::fabs(dx) < kFlat && std::fabs(dy) < kFlat) return kAspectMarker;
    double a = std::atan2(-dx, dy);
    if (a < 0.0) a += kTwoPi;
    return a;
}

// cos or sin of the aspect where it exists, NaN on flat, border and no-data
// cells (whose aspect is the negative marker).
template <class F>
Result<Raster<double>> transform_aspect(const Raster<double>& dem, F f)
{
    auto a = aspect(dem, AspectFormat::Radians);
    if (!a) return a;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double* src = a->data().data();
    const std::size_t cols = a->cols();
    return assemble_rows(*a, nan, [&](std::size_t r, std::span<double> out) {
        const double* in = src + r * cols;
        for (std::size_t c = 0; c < cols; ++c)
            if (in[c] >= 0.0) out[c] = f(in[c]);
    });
}

}  // namespace

Result<Raster<double>> aspect(const Raster<double>& dem, AspectFormat format)
{
    if (format == AspectFormat::Radians) return detail::map_window3x3(dem, kAspectMarker, aspect_radians);
    return detail::map_window3x3(dem, kAspectMarker, [](const detail::Window3x3& w) {
        const double a = aspect_radians(w);
        return a == kAspectMarker ? a : a * kDegreesPerRadian;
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
