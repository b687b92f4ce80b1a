// Single-direction and multidirectional hillshade: Lambertian reflectance of
// Horn's (1981) gradient under a sun at a given azimuth and altitude. The
// multidirectional form blends six suns with weights 1 + sin^2 of the angle
// between sun and facing direction, after Mark, R. (1992), Multidirectional,
// oblique-weighted, shaded-relief image of the Island of Hawaii, USGS
// Open-File Report 92-422.
//
// With slope angle theta = atan(m), m = sqrt(p^2 + q^2), and facing direction
// psi (a mathematical angle, 90 degrees minus the compass aspect), the
// reflectance is cos Z cos theta + sin Z sin theta cos(phi - psi). The fast
// kernels evaluate it without trigonometry per cell: cos theta =
// 1/sqrt(1 + m^2), sin theta = m/sqrt(1 + m^2), cos psi = -p/m and
// sin psi = q/m. That agrees with the trigonometric form to a few ulp; the
// trigonometric form is kept as the fallback for infinite gradients.
#include <array>
#include <cmath>

#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/algorithms/shared/simd_math.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"
#include "shared/simd_clones.hpp"
#include "shared/window3x3.hpp"

namespace halvorn::terrain {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Below this both gradients count as zero and the facing direction is 0.
constexpr double kFlat = 1e-10;

struct Sun {
    double cos_z, sin_z;  // of the zenith angle
};

Sun sun_at(double altitude) noexcept
{
    const double zenith = (90.0 - altitude) * shared::kRadiansPerDegree;
    return {std::cos(zenith), std::sin(zenith)};
}

struct Gradient {
    double p, q;
};

inline Gradient gradient(const shared::Window3x3& w, double z_factor, double denominator) noexcept
{
    return {(w.dx() * z_factor) / denominator, (w.dy() * z_factor) / denominator};
}

// tan theta = m and cos theta = 1 / sqrt(1 + m^2) of one cell, for the fast
// kernels; an infinite m is left to their exact fallback.
struct Tilt {
    double m2, m, cos_t;

    bool finite() const noexcept { return m2 <= std::numeric_limits<double>::max(); }
};

inline Tilt tilt(const Gradient& g) noexcept
{
    const double m2 = g.p * g.p + g.q * g.q;
    return {m2, std::sqrt(m2), 1.0 / std::sqrt(1.0 + m2)};
}

inline bool is_flat(const Gradient& g) noexcept { return simd::max_abs(g.p, g.q) < kFlat; }

// Slope angle and facing direction in the trigonometric form.
struct Facet {
    double theta, psi;
};

inline Facet facet(const Gradient& g) noexcept
{
    const double theta = std::atan(std::sqrt(g.p * g.p + g.q * g.q));
    double psi = 0.0;
    if (!is_flat(g)) {
        psi = std::atan2(g.q, -g.p);
        if (psi < 0.0) psi += shared::kTwoPi;
    }
    return {theta, psi};
}

inline double clamp_unit(double v) noexcept { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// The kernels produce the reflectance v in [0, 1]; unless the caller asked
// for it normalized, a second pass over the row (still in cache) makes it
// round(255 v) with halves away from zero. Kept out of the kernel so that
// the choice is not a per-cell select. Markers (0) stay 0.
inline void scale_row(double* out, std::size_t cols, bool normalized) noexcept
{
    if (normalized) return;
    for (std::size_t c = 0; c < cols; ++c) out[c] = std::round(out[c] * 255.0);
}

struct HillshadeKernel {
    Sun sun;
    double sun_angle;  // phi, radians counter-clockwise from east
    double cos_phi, sin_phi;
    double z_factor, denominator;
    bool normalized;

    double operator()(const shared::Window3x3& w) const noexcept
    {
        const Gradient g = gradient(w, z_factor, denominator);
        const Tilt t = tilt(g);
        // sin theta cos(phi - psi); on a flat cell psi is 0 by definition.
        const double along = is_flat(g) ? t.m * cos_phi : g.q * sin_phi - g.p * cos_phi;
        const double v = sun.cos_z * t.cos_t + sun.sin_z * (along * t.cos_t);
        return t.finite() ? clamp_unit(v) : kNaN;
    }

    double exact(const shared::Window3x3& w) const noexcept
    {
        const Facet f = facet(gradient(w, z_factor, denominator));
        const double v =
            sun.cos_z * std::cos(f.theta) + sun.sin_z * std::sin(f.theta) * std::cos(sun_angle - f.psi);
        return clamp_unit(v);
    }
};

HALVORN_SIMD_CLONES void hillshade_row(shared::RowTriple rows, double* out, std::size_t cols, double nodata,
                                       const HillshadeKernel& k)
{
    shared::window3x3_row(rows, out, cols, nodata, kHillshadeMarker, k);
    scale_row(out, cols, k.normalized);
}

// Suns at azimuths 0, 60, ..., 300 degrees as mathematical angles
// (360 - azimuth + 90 degrees).
constexpr std::array<double, 6> kSuns{7.853981633974483,  6.806784082777885,  5.759586531581287,
                                      4.71238898038469,   3.6651914291880923, 2.6179938779914944};

struct MultiKernel {
    Sun sun;
    std::array<double, 6> cos_phi, sin_phi;
    double z_factor, denominator;
    bool normalized;

    double operator()(const shared::Window3x3& w) const noexcept
    {
        const Gradient g = gradient(w, z_factor, denominator);
        const Tilt t = tilt(g);
        const double cos_t = t.cos_t;
        const double sin_t = t.m * t.cos_t;
        const bool flat = is_flat(g);
        const double cos_psi = flat ? 1.0 : -g.p / t.m;
        const double sin_psi = flat ? 0.0 : g.q / t.m;
        double lit = 0.0;
        double weights = 0.0;
        for (std::size_t k = 0; k < kSuns.size(); ++k) {
            const double c = cos_phi[k] * cos_psi + sin_phi[k] * sin_psi;  // cos(phi - psi)
            const double s = sin_phi[k] * cos_psi - cos_phi[k] * sin_psi;  // sin(phi - psi)
            const double h = sun.cos_z * cos_t + sun.sin_z * sin_t * c;
            const double wk = 1.0 + s * s;
            lit += (h > 0.0 ? h : 0.0) * wk;
            weights += wk;
        }
        const double v = lit / weights;
        return t.finite() ? (v < 1.0 ? v : 1.0) : kNaN;
    }

    double exact(const shared::Window3x3& w) const noexcept
    {
        const Facet f = facet(gradient(w, z_factor, denominator));
        const double cos_t = std::cos(f.theta);
        const double sin_t = std::sin(f.theta);
        double lit = 0.0;
        double weights = 0.0;
        for (const double phi : kSuns) {
            const double h = std::fmax(0.0, sun.cos_z * cos_t + sun.sin_z * sin_t * std::cos(phi - f.psi));
            const double s = std::cos(phi - f.psi + shared::kHalfPi);
            const double wk = 1.0 + s * s;
            lit += h * wk;
            weights += wk;
        }
        // Not fmin: a sum that is not a number must stay one, so that the
        // window keeps the marker instead of turning fully lit.
        const double v = lit / weights;
        return weights == 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
    }
};

HALVORN_SIMD_CLONES void multi_row(shared::RowTriple rows, double* out, std::size_t cols, double nodata,
                                   const MultiKernel& k)
{
    shared::window3x3_row(rows, out, cols, nodata, kHillshadeMarker, k);
    scale_row(out, cols, k.normalized);
}

}  // namespace

Result<Raster<double>> hillshade(const Raster<double>& dem, const HillshadeParams& params)
{
    const double phi = (360.0 - params.azimuth + 90.0) * shared::kRadiansPerDegree;
    const HillshadeKernel k{sun_at(params.altitude), phi,          std::cos(phi), std::sin(phi),
                            params.z_factor,         8.0 * dem.cell_size(), params.normalized};
    const double nodata = shared::nodata_or_nan(dem);
    return shared::map_window3x3_rows(dem, kHillshadeMarker,
                                      [&](shared::RowTriple t, double* out, std::size_t cols) {
                                          hillshade_row(t, out, cols, nodata, k);
                                      });
}

Result<Raster<double>> multidirectional_hillshade(const Raster<double>& dem, const MultiHillshadeParams& params)
{
    MultiKernel k{sun_at(params.altitude), {}, {}, params.z_factor, 8.0 * dem.cell_size(), params.normalized};
    for (std::size_t i = 0; i < kSuns.size(); ++i) {
        k.cos_phi[i] = std::cos(kSuns[i]);
        k.sin_phi[i] = std::sin(kSuns[i]);
    }
    const double nodata = shared::nodata_or_nan(dem);
    return shared::map_window3x3_rows(dem, kHillshadeMarker,
                                      [&](shared::RowTriple t, double* out, std::size_t cols) {
                                          multi_row(t, out, cols, nodata, k);
                                      });
}

}  // namespace halvorn::terrain
