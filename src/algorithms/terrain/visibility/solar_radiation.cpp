// Clear-sky daily insolation on tilted cells, integrated over the daylight
// hours in fixed time steps.
//
// Declination: Spencer, J. W. (1971), Fourier series representation of the
// position of the sun, Search 2(5), 172. Air mass: Kasten, F. & Young, A. T.
// (1989), Revised optical air mass tables and approximation formula, Applied
// Optics 28(22). Linke-turbidity beam attenuation with the Rayleigh optical
// thickness of Kasten, F. (1996), The Linke turbidity factor based on
// improved values of the integral Rayleigh optical thickness, Solar Energy
// 56(3). Sky-diffuse models: isotropic; Klucher, T. M. (1979), Evaluation of
// models to predict insolation on tilted surfaces, Solar Energy 23(2); Perez,
// R. et al. (1990), Modeling daylight availability and irradiance components
// from direct and global irradiance, Solar Energy 44(5).
//
// Everything that depends on the sun alone (altitude, azimuth, air mass,
// irradiances, the Perez coefficients) is computed once per time step on the
// calling thread. A cell then costs a few products per up sample. Instead of
// one cos(A - alpha) per sample, a cell keeps cos alpha and sin alpha and
// each sample carries cos A and sin A: cos(A - alpha) = cos A cos alpha +
// sin A sin alpha differs from the direct cosine by a few ulp of cos theta,
// far below anything the model resolves. The per-sample sums keep their
// order (beam += B_n cos theta dt, sample after sample).
#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/algorithms/terrain/solar_radiation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "halvorn/algorithms/shared/simd_math.hpp"
#include "halvorn/core/parallel.hpp"
#include "shared/simd_clones.hpp"

namespace halvorn::terrain {
namespace {

constexpr double kRadiansPerHour = 0.2617993877991494;  // pi / 12
constexpr double kCos85Degrees = 0.08715574274765814;   // Perez's floor on cos Z
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Perez et al. (1990), table 6: the lower clearness bound of bins 2 to 8 and
// f11, f12, f13, f21, f22, f23 of bins 1 to 8.
constexpr double kPerezBounds[7] = {1.065, 1.23, 1.5, 1.95, 2.8, 4.5, 6.2};
constexpr double kPerezCoefficients[8][6] = {
    {-0.008, 0.588, -0.062, -0.06, 0.072, -0.022}, {0.13, 0.683, -0.151, -0.019, 0.066, -0.029},
    {0.33, 0.487, -0.221, 0.055, -0.064, -0.026},  {0.568, 0.187, -0.295, 0.109, -0.152, -0.014},
    {0.873, -0.392, -0.362, 0.226, -0.462, 0.001}, {1.133, -1.237, -0.412, 0.288, -0.823, 0.056},
    {1.06, -1.6, -0.359, 0.264, -1.127, 0.131},    {0.678, -0.327, -0.25, 0.156, -1.377, 0.251},
};

// The highest bin whose lower bound does not exceed epsilon; a NaN epsilon
// falls in bin 0, as no bound is <= NaN.
std::size_t perez_bin(double epsilon) noexcept
{
    std::size_t bin = 0;
    for (std::size_t k = 0; k < std::size(kPerezBounds); ++k)
        if (kPerezBounds[k] <= epsilon) bin = k + 1;
    return bin;
}

// What a cell needs of one time step with the sun up.
struct Sample {
    double sin_h, cos_h;  // altitude
    double cos_a, sin_a;  // azimuth, clockwise from north
    double beam_normal;   // B_n
    double diffuse_h;     // D_h
    // Klucher: D = D_h (1 + cos beta)/2 (1 + F c^2 sin^3 Z)(1 + F sin^3(beta/2)).
    double klucher_f, sin3_zenith;
    // Perez: D = D_h ((1 - F1)(1 + cos beta)/2 + F1 c / max(cos Z, cos 85 deg) + F2 sin beta),
    // with D_h = 0 standing for "no diffuse" when D_h < 1e-6.
    double perez_dh, perez_one_minus_f1, perez_f1_over_cos_z, perez_f2;
};

struct Sky {
    std::vector<Sample> samples;  // the up samples, in time order
    double daily_global = 0.0;    // G_day, horizontal beam + diffuse, Wh/m²
};

// n = ceil(span / step) as a count; NaN and anything below 1 give 0, and
// counts beyond the range of size_t saturate.
std::size_t step_count(double span, double step) noexcept
{
    const double n = std::ceil(span / step);
    if (!(n > 0.0)) return 0;
    if (n >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(n);
}

// The sun over the day, sampled every time step from sunrise to sunset
// (solar time). Throws std::bad_alloc when the sample count cannot be held.
Sky sample_day(const SolarParams& p)
{
    const double gamma = static_cast<double>(p.day - 1) * shared::kTwoPi / 365.0;
    const double delta = 0.006918 - 0.399912 * std::cos(gamma) + 0.070257 * std::sin(gamma) -
                         0.006758 * std::cos(2.0 * gamma) + 0.000907 * std::sin(2.0 * gamma) -
                         0.002697 * std::cos(3.0 * gamma) + 0.00148 * std::sin(3.0 * gamma);
    const double phi = p.latitude * shared::kRadiansPerDegree;
    const double sin_phi = std::sin(phi), cos_phi = std::cos(phi);
    const double sin_delta = std::sin(delta), cos_delta = std::cos(delta);

    // Sunset hour angle in degrees; beyond +-1 the sun never sets (polar
    // day) or never rises (polar night).
    const double x = -std::tan(phi) * std::tan(delta);
    const double omega_s = x < -1.0 ? 180.0 : (x > 1.0 ? 0.0 : std::acos(x) * shared::kDegreesPerRadian);
    const double half_day = omega_s / 15.0;
    const double sunrise = 12.0 - half_day;
    const double sunset = 12.0 + half_day;
    const double dt = p.time_step_hours;
    const std::size_t n = step_count(sunset - sunrise, dt);

    Sky sky;
    // Samples 0 ... n. Reserving them all up front turns an absurd count (a
    // tiny step) into an allocation failure instead of an endless loop.
    const std::size_t count = n == std::numeric_limits<std::size_t>::max() ? n : n + 1;
    if (count > sky.samples.max_size()) throw std::bad_alloc();
    sky.samples.reserve(count);

    const bool linke = std::holds_alternative<LinkeAtmosphere>(p.atmosphere);
    const double turbidity = linke ? std::get<LinkeAtmosphere>(p.atmosphere).linke_turbidity : 0.0;
    const double s0 = p.solar_constant;
    const double kd = p.diffuse_fraction;

    for (std::size_t i = 0; i <= n; ++i) {
        const double t = sunrise + static_cast<double>(i) * dt;
        if (t > sunset) break;
        const double omega = (t - 12.0) * kRadiansPerHour;
        const double sin_h = std::cos(omega) * cos_phi * cos_delta + sin_phi * sin_delta;
        if (sin_h <= 0.0) continue;

        const double h = std::asin(sin_h);
        const double cos_h = std::cos(h);
        const double cos_az = std::clamp((sin_delta - sin_phi * sin_h) / (cos_phi * cos_h), -1.0, 1.0);
        const double az = omega <= 0.0 ? std::acos(cos_az) : shared::kTwoPi - std::acos(cos_az);

        // Kasten & Young (1989).
        const double m = 1.0 / (sin_h + 0.50572 * std::pow(h * shared::kDegreesPerRadian + 6.07995, -1.6364));
        double transmitted;
        if (linke) {
            // Kasten (1996).
            const double rayleigh =
                1.0 / (6.6296 + 1.7513 * m - 0.1202 * (m * m) + 0.0065 * (m * m * m) - 0.00013 * (m * m * m * m));
            transmitted = std::exp(-0.8662 * turbidity * m * rayleigh);
        } else {
            transmitted = std::pow(p.transmittance, m);
        }
        const double bn = s0 * transmitted;
        const double g0 = s0 * sin_h;
        const double dh = kd * g0;
        const double ratio = dh / g0;
        const double f = g0 > 1e-6 ? 1.0 - ratio * ratio : 0.0;
        const double normal = sin_h > 0.01 ? (g0 - dh) / sin_h : 0.0;  // I
        const double zenith = shared::kHalfPi - h;
        const double sin_z = std::sin(zenith);

        Sample s{sin_h, cos_h, std::cos(az), std::sin(az), bn, dh, f, sin_z * sin_z * sin_z, 0.0, 0.0, 0.0, 0.0};
        if (!(dh < 1e-6)) {
            const double z_deg = zenith * shared::kDegreesPerRadian;
            const double kz3 = 5.535e-6 * (z_deg * z_deg * z_deg);
            const double epsilon = ((dh + normal) / dh + kz3) / (1.0 + kz3);
            const double brightness = m * dh / s0;
            const double* fc = kPerezCoefficients[perez_bin(epsilon)];
            const double f1 = std::max(0.0, fc[0] + fc[1] * brightness + fc[2] * zenith);
            const double f2 = fc[3] + fc[4] * brightness + fc[5] * zenith;
            s.perez_dh = dh;
            s.perez_one_minus_f1 = 1.0 - f1;
            s.perez_f1_over_cos_z = f1 / std::max(std::cos(zenith), kCos85Degrees);
            s.perez_f2 = f2;
        }
        sky.samples.push_back(s);
        // S0 sin h k_d + T S0 sin h: D_h and B_n sin h, with the same roundings.
        sky.daily_global += (dh + bn * sin_h) * dt;
    }
    return sky;
}

struct CellInputs {
    const double* slope;
    const double* aspect;
    double* beam;
    double* diffuse;
    double* reflected;
    double* total;
};

struct RowContext {
    const Sample* samples;
    std::size_t count;
    double dt;
    double albedo_global;  // rho G_day
};

// Columns are taken in blocks whose per-cell terms and sums stay in L1 while
// every sample passes over them.
constexpr std::size_t kBlock = 256;

template <DiffuseModel Model>
[[gnu::always_inline]] inline void solar_row(CellInputs io, std::size_t cols, const RowContext& ctx)
{
    // Per cell: cos and sin of slope and aspect, (1 + cos beta)/2,
    // sin^3(beta/2) (Klucher only), the NaN marker, and the two sums.
    alignas(64) double cos_b[kBlock], sin_b[kBlock], cos_a[kBlock], sin_a[kBlock];
    alignas(64) double iso[kBlock], half3[kBlock], poison[kBlock];
    alignas(64) double beam[kBlock], diffuse[kBlock];
    const double dt = ctx.dt;

    for (std::size_t c0 = 0; c0 < cols; c0 += kBlock) {
        const std::size_t width = std::min(kBlock, cols - c0);
        const double* beta = io.slope + c0;
        const double* alpha = io.aspect + c0;

        for (std::size_t c = 0; c < width; ++c) {
            const simd::SinCos b = simd::sincos(beta[c]);
            const simd::SinCos a = simd::sincos(alpha[c]);
            cos_b[c] = b.cos;
            sin_b[c] = b.sin;
            cos_a[c] = a.cos;
            sin_a[c] = a.sin;
            iso[c] = (1.0 + b.cos) / 2.0;
            if constexpr (Model == DiffuseModel::Klucher) {
                const double s = simd::sincos(beta[c] / 2.0).sin;
                half3[c] = s * s * s;
            }
            beam[c] = 0.0;
            diffuse[c] = 0.0;
            // Adding NaN marks a cell whose slope or aspect is NaN; adding 0
            // changes no value (a -0 would become +0, which no sum here
            // produces). Kept in the block so that the output loop reads no
            // input: the vectoriser checks only a few pointer pairs for
            // overlap at run time, and four outputs and two inputs are too
            // many.
            const double either = simd::max_abs(beta[c], alpha[c]);
            poison[c] = either == either ? 0.0 : kNaN;
        }
        // Angles beyond the fast reduction's range go to the C library.
        for (std::size_t c = 0; c < width; ++c) {
            if (std::fabs(beta[c]) > simd::kSinCosLimit || std::fabs(alpha[c]) > simd::kSinCosLimit) {
                cos_b[c] = std::cos(beta[c]);
                sin_b[c] = std::sin(beta[c]);
                cos_a[c] = std::cos(alpha[c]);
                sin_a[c] = std::sin(alpha[c]);
                iso[c] = (1.0 + cos_b[c]) / 2.0;
                const double s = std::sin(beta[c] / 2.0);
                half3[c] = s * s * s;
            }
        }

        for (std::size_t k = 0; k < ctx.count; ++k) {
            const Sample s = ctx.samples[k];
            for (std::size_t c = 0; c < width; ++c) {
                const double cos_rel = s.cos_a * cos_a[c] + s.sin_a * sin_a[c];  // cos(A - alpha)
                const double cos_t = s.sin_h * cos_b[c] + s.cos_h * sin_b[c] * cos_rel;
                beam[c] += cos_t > 0.0 ? s.beam_normal * cos_t * dt : 0.0;
                double d;
                if constexpr (Model == DiffuseModel::Isotropic) {
                    d = s.diffuse_h * iso[c];
                } else if constexpr (Model == DiffuseModel::Klucher) {
                    const double lit = cos_t > 0.0 ? cos_t : 0.0;
                    d = s.diffuse_h * iso[c] * (1.0 + s.klucher_f * (lit * lit) * s.sin3_zenith) *
                        (1.0 + s.klucher_f * half3[c]);
                } else {
                    const double lit = cos_t > 0.0 ? cos_t : 0.0;
                    d = s.perez_dh * (s.perez_one_minus_f1 * iso[c] + lit * s.perez_f1_over_cos_z +
                                      s.perez_f2 * sin_b[c]);
                }
                diffuse[c] += d * dt;
            }
        }

        double* out_beam = io.beam + c0;
        double* out_diffuse = io.diffuse + c0;
        double* out_reflected = io.reflected + c0;
        double* out_total = io.total + c0;
        for (std::size_t c = 0; c < width; ++c) {
            const double reflected = ctx.albedo_global * (1.0 - cos_b[c]) / 2.0;
            const double total = beam[c] + diffuse[c] + reflected;
            out_beam[c] = beam[c] + poison[c];
            out_diffuse[c] = diffuse[c] + poison[c];
            out_reflected[c] = reflected + poison[c];
            out_total[c] = total + poison[c];
        }
    }
}

HALVORN_SIMD_CLONES void isotropic_row(CellInputs io, std::size_t cols, const RowContext& ctx)
{
    solar_row<DiffuseModel::Isotropic>(io, cols, ctx);
}

HALVORN_SIMD_CLONES void klucher_row(CellInputs io, std::size_t cols, const RowContext& ctx)
{
    solar_row<DiffuseModel::Klucher>(io, cols, ctx);
}

HALVORN_SIMD_CLONES void perez_row(CellInputs io, std::size_t cols, const RowContext& ctx)
{
    solar_row<DiffuseModel::Perez>(io, cols, ctx);
}

}  // namespace

Result<SolarRadiationResult> solar_radiation(const Raster<double>& slope, const Raster<double>& aspect,
                                             const SolarParams& params)
{
    if (slope.shape() != aspect.shape())
        return std::unexpected(Error::size_mismatch(slope.rows(), slope.cols(), aspect.rows(), aspect.cols()));
    if (params.day < 1 || params.day > 365) return std::unexpected(Error::algorithm("Day must be 1-365"));
    // A zero, negative or NaN step has no sample count; an infinite one would
    // place its single sample at sunrise + 0 × inf = NaN.
    if (!(params.time_step_hours > 0.0 && std::isfinite(params.time_step_hours)))
        return std::unexpected(Error::algorithm("Time step must be a positive number of hours"));

    const Sky sky = sample_day(params);
    const RowContext ctx{sky.samples.data(), sky.samples.size(), params.time_step_hours,
                         params.albedo * sky.daily_global};
    auto* row_fn = params.diffuse_model == DiffuseModel::Klucher ? klucher_row
                   : params.diffuse_model == DiffuseModel::Perez ? perez_row
                                                                  : isotropic_row;

    const std::size_t rows = slope.rows();
    const std::size_t cols = slope.cols();
    Buffer<double> beam(rows * cols), diffuse(rows * cols), reflected(rows * cols), total(rows * cols);
    const double* beta = slope.data().data();
    const double* alpha = aspect.data().data();
    parallel_grid_rows(rows, cols, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            const std::size_t at = r * cols;
            row_fn(CellInputs{beta + at, alpha + at, beam.data() + at, diffuse.data() + at, reflected.data() + at,
                              total.data() + at},
                   cols, ctx);
        }
    });

    auto wrap = [&](Buffer<double>& cells) {
        auto grid = Raster<double>::adopt_with_meta(slope, rows, cols, std::move(cells));
        if (grid) grid->set_nodata(kNaN);
        return grid;
    };
    auto beam_grid = wrap(beam);
    if (!beam_grid) return std::unexpected(std::move(beam_grid.error()));
    auto diffuse_grid = wrap(diffuse);
    if (!diffuse_grid) return std::unexpected(std::move(diffuse_grid.error()));
    auto reflected_grid = wrap(reflected);
    if (!reflected_grid) return std::unexpected(std::move(reflected_grid.error()));
    auto total_grid = wrap(total);
    if (!total_grid) return std::unexpected(std::move(total_grid.error()));
    return SolarRadiationResult{std::move(*beam_grid), std::move(*diffuse_grid), std::move(*reflected_grid),
                                std::move(*total_grid)};
}

}  // namespace halvorn::terrain
