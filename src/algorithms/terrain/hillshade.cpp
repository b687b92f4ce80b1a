// Single-direction and multidirectional hillshade: Lambertian reflectance of
// Horn's (1981) gradient under a sun at a given azimuth and altitude. The
// multidirectional form blends six suns with weights 1 + sin^2 of the angle
// between sun and facing direction, after Mark, R. (1992), Multidirectional,
// oblique-weighted, shaded-relief image of the Island of Hawaii, USGS
// Open-File Report 92-422.
#include <array>
#include <cmath>

#include "halvorn/algorithms/terrain/surface.hpp"
#include "window3x3.hpp"

namespace halvorn::terrain {
namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;

// Slope angle and facing direction of one cell. Psi is a mathematical angle
// (counter-clockwise from east): 90 degrees minus the compass aspect.
struct Facet {
    double theta;
    double psi;
};

inline Facet facet(const detail::Window3x3& w, double z_factor, double denominator) noexcept
{
    const double p = (w.dx() * z_factor) / denominator;
    const double q = (w.dy() * z_factor) / denominator;
    const double theta = std::atan(std::sqrt(p * p + q * q));
    double psi = 0.0;
    if (!(std::fabs(p) < 1e-10 && std::fabs(q) < 1e-10)) {
        psi = std::atan2(q, -p);
        if (psi < 0.0) psi += kTwoPi;
    }
    return {theta, psi};
}

inline double clamp_unit(double v) noexcept { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// 0 ... 255 with halves away from zero (std::round), or the raw reflectance.
inline double scale(double v, bool normalized) noexcept { return normalized ? v : std::round(v * 255.0); }

}  // namespace

Result<Raster<double>> hillshade(const Raster<double>& dem, const HillshadeParams& params)
{
    const double zenith = (90.0 - params.altitude) * kRadiansPerDegree;
    const double cos_z = std::cos(zenith);
    const double sin_z = std::sin(zenith);
    const double sun = (360.0 - params.azimuth + 90.0) * kRadiansPerDegree;
    const double den = 8.0 * dem.cell_size();
    return detail::map_window3x3(dem, kHillshadeMarker, [&](const detail::Window3x3& w) {
        const Facet f = facet(w, params.z_factor, den);
        const double v = cos_z * std::cos(f.theta) + sin_z * std::sin(f.theta) * std::cos(sun - f.psi);
        return scale(clamp_unit(v), params.normalized);
    });
}

Result<Raster<double>> multidirectional_hillshade(const Raster<double>& dem, const MultiHillshadeParams& params)
{
    // Suns at azimuths 0, 60, ..., 300 degrees as mathematical angles
    // (360 - azimuth + 90 degrees).
    static constexpr std::array<double, 6> suns{7.853981633974483,  6.806784082777885,  5.759586531581287,
                                                4.71238898038469,   3.6651914291880923, 2.6179938779914944};
    const double zenith = (90.0 - params.altitude) * kRadiansPerDegree;
    const double cos_z = std::cos(zenith);
    const double sin_z = std::sin(zenith);
    const double den = 8.0 * dem.cell_size();
    return detail::map_window3x3(dem, kHillshadeMarker, [&](const detail::Window3x3& w) {
        const Facet f = facet(w, params.z_factor, den);
        const double cos_t = std::cos(f.theta);
        const double sin_t = std::sin(f.theta);
        double lit = 0.0;
        double weights = 0.0;
        for (const double phi : suns) {
            const double h = std::fmax(0.0, cos_z * cos_t + sin_z * sin_t * std::cos(phi - f.psi));
            const double s = std::cos(phi - f.psi + kHalfPi);
            const double wk = 1.0 + s * s;
            lit += h * wk;
            weights += wk;
        }
        const double v = weights == 0.0 ? 0.0 : std::fmin(1.0, lit / weights);
        return scale(v, params.normalized);
    });
}

}  // namespace halvorn::terrain
