// Propagation of a DEM's elevation error into slope, aspect and curvature
// error maps: first-order (linearised) propagation of independent errors of
// standard deviation sigma through the Evans-Young derivatives (Evans 1979;
// Young 1978), as in Florinsky (1998). The error of a parameter f of the nine
// window elevations is sigma * sqrt(sum_i (df/dz_i)^2).
//
// Florinsky, I. V. (1998). Accuracy of local topographic variables derived
// from digital elevation models. International Journal of Geographical
// Information Science 12(1), 47-61.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "halvorn/algorithms/terrain/curvature.hpp"
#include "halvorn/core/parallel.hpp"
#include "shared/errors.hpp"
#include "shared/window3x3.hpp"
#include "terrain/curvature/evans_young.hpp"

namespace halvorn::terrain {
namespace {

using detail::Derivatives;
using shared::Window3x3;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Below this squared gradient the slope and aspect sensitivities, which
// divide by it, are not used (the slope error falls back to a closed form of
// sigma and the aspect has none), and a perturbed profile or plan curvature
// counts as 0.
constexpr double kVanishingGradientSq = 1e-30;
// Step of the central differences of profile and plan curvature in p and q.
constexpr double kStep = 1e-8;

// d(derivative)/d(z_i) for the nine cells in row-major order (NW, N, NE, W,
// C, E, SW, S, SE): the Evans-Young stencil weights.
struct StencilWeights {
    std::array<double, 9> p, q, r, t, u;
};

StencilWeights stencil_weights(double s) noexcept
{
    const double a = 1.0 / (6.0 * s);
    const double b = 1.0 / (3.0 * (s * s));
    const double b2 = -2.0 / (3.0 * (s * s));
    const double c = 1.0 / (4.0 * (s * s));
    return {
        {-a, 0.0, a, -a, 0.0, a, -a, 0.0, a},
        {a, a, a, 0.0, 0.0, 0.0, -a, -a, -a},
        {b, b2, b, b, b2, b, b, b2, b},
        {b, b, b, b2, b2, b2, b, b, b},
        {-c, 0.0, c, 0.0, 0.0, 0.0, c, 0.0, -c},
    };
}

// d(kappa)/d(p), ..., d(kappa)/d(u) of one curvature at one cell.
struct Sensitivities {
    double p, q, r, t, u;
};

// sigma * sqrt(sum of squared sensitivities), the chain rule through the
// stencil weights, written as sqrt(sigma^2 * sum).
double propagate(const Sensitivities& k, const StencilWeights& w, double variance) noexcept
{
    double sum = 0.0;
    for (std::size_t i = 0; i < 9; ++i) {
        const double dk = k.p * w.p[i] + k.q * w.q[i] + k.r * w.r[i] + k.t * w.t[i] + k.u * w.u[i];
        sum += dk * dk;
    }
    return std::sqrt(variance * sum);
}

Sensitivities general_sensitivities(const Derivatives& d) noexcept
{
    const double g = d.gradient_sq();
    const double n = (1.0 + d.q * d.q) * d.r - 2.0 * d.p * d.q * d.u + (1.0 + d.p * d.p) * d.t;
    const double a32 = detail::pow_three_halves(1.0 + g);
    const double a52 = (1.0 + g) * a32;
    return {3.0 * d.p * n / (2.0 * a52) - (2.0 * d.p * d.t - 2.0 * d.q * d.u) / (2.0 * a32),
            3.0 * d.q * n / (2.0 * a52) - (2.0 * d.q * d.r - 2.0 * d.p * d.u) / (2.0 * a32),
            -(1.0 + d.q * d.q) / (2.0 * a32),
            -(1.0 + d.p * d.p) / (2.0 * a32),
            d.p * d.q / a32};
}

// The sensitivities to p and q of profile and plan curvature are taken
// numerically from the formula itself (their closed forms are long, and a
// difference quotient of the formula cannot drift from it): central
// differences with r, t and u held, each evaluation being 0 where its own
// gradient vanishes.
template <class Formula>
double guarded(Formula formula, const Derivatives& d) noexcept
{
    return d.gradient_sq() < kVanishingGradientSq ? 0.0 : formula(d);
}

template <class Formula>
std::pair<double, double> numeric_pq(Formula formula, const Derivatives& d) noexcept
{
    Derivatives lo = d, hi = d;
    hi.p = d.p + kStep;
    lo.p = d.p - kStep;
    const double kp = (guarded(formula, hi) - guarded(formula, lo)) / (2.0 * kStep);
    hi = d;
    lo = d;
    hi.q = d.q + kStep;
    lo.q = d.q - kStep;
    const double kq = (guarded(formula, hi) - guarded(formula, lo)) / (2.0 * kStep);
    return {kp, kq};
}

double profile_error(const Derivatives& d, const StencilWeights& w, double variance) noexcept
{
    const double g = d.gradient_sq();
    if (g < detail::kFlatGradientSq) return 0.0;
    const auto [kp, kq] = numeric_pq(detail::profile_formula, d);
    const double den = g * detail::pow_three_halves(1.0 + g);
    return propagate({kp, kq, -(d.p * d.p) / den, -(d.q * d.q) / den, -2.0 * d.p * d.q / den}, w, variance);
}

double plan_error(const Derivatives& d, const StencilWeights& w, double variance) noexcept
{
    const double g = d.gradient_sq();
    if (g < detail::kFlatGradientSq) return 0.0;
    const auto [kp, kq] = numeric_pq(detail::plan_formula, d);
    const double den = g * std::sqrt(1.0 + g);
    return propagate({kp, kq, -(d.q * d.q) / den, -(d.p * d.p) / den, 2.0 * d.p * d.q / den}, w, variance);
}

// One output row of each of the five maps.
struct ErrorRows {
    double* slope;
    double* aspect;
    double* general;
    double* profile;
    double* plan;
};

struct Propagation {
    detail::EvansYoung stencil;
    StencilWeights weights;
    double sigma, variance, cell_size;
    double flat_slope_error;  // atan(sqrt(2 sigma^2 / (9 s^2)))

    double slope_error(double g) const noexcept
    {
        return g < kVanishingGradientSq ? flat_slope_error : sigma / (std::sqrt(6.0) * cell_size * (1.0 + g));
    }

    void cell(const Window3x3& win, ErrorRows out, std::size_t c) const noexcept
    {
        const Derivatives d = stencil(win);
        const double g = d.gradient_sq();
        out.slope[c] = slope_error(g);
        // p and q each carry sigma^2 / (6 s^2) of variance and are
        // uncorrelated, which gives closed forms for the slope angle
        // atan(sqrt(G)) and the aspect. On flat ground both derivatives
        // diverge; the slope error is then a fixed multiple of sigma / s and
        // the aspect, undefined, has no error.
        out.aspect[c] = g < kVanishingGradientSq ? kNaN : sigma / (cell_size * std::sqrt(6.0 * g));
        out.general[c] = propagate(general_sensitivities(d), weights, variance);
        out.profile[c] = profile_error(d, weights, variance);
        out.plan[c] = plan_error(d, weights, variance);
    }
};


Propagation propagation(const Raster<double>& dem, double dem_rmse)
{
    const double s = dem.cell_size();
    return Propagation{detail::EvansYoung(s), stencil_weights(s), dem_rmse, dem_rmse * dem_rmse, s,
                       std::atan(std::sqrt(2.0 * (dem_rmse * dem_rmse) / (9.0 * (s * s))))};
}

// Fills `maps` (each rows x cols) row by row, as the row-buffer assembly does
// for one grid: each row of each map is set to NaN and then written only by
// the task that owns the row, so the result does not depend on the thread
// count. compute(window, row pointers, column) fills one cell of every map.
// NaN alone decides computability: the error of a cell is defined by its
// elevations whatever sentinel the raster declares.
template <std::size_t N, class Compute>
void fill_error_maps(const Raster<double>& dem, std::array<Buffer<double>, N>& maps, Compute compute)
{
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    for (auto& m : maps) m = Buffer<double>(rows * cols);
    const double* z = dem.data().data();
    const bool computable = rows >= 3 && cols >= 3;
    parallel_grid_rows(rows, cols, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            std::array<double*, N> row;
            for (std::size_t k = 0; k < N; ++k) {
                row[k] = maps[k].data() + r * cols;
                std::fill_n(row[k], cols, kNaN);
            }
            if (!computable || r == 0 || r + 1 == rows) continue;
            shared::for_each_window(z, cols, r, [&](std::size_t c, const Window3x3& w) {
                if (!w.any_nan()) compute(w, row, c);
            });
        }
    });
}

}  // namespace

Result<Raster<double>> slope_uncertainty(const Raster<double>& dem, double dem_rmse)
{
    if (dem_rmse <= 0.0) return std::unexpected(shared::rmse_not_positive());
    const Propagation prop = propagation(dem, dem_rmse);
    std::array<Buffer<double>, 1> maps;
    fill_error_maps(dem, maps, [&](const Window3x3& w, const std::array<double*, 1>& row, std::size_t c) {
        row[0][c] = prop.slope_error(prop.stencil(w).gradient_sq());
    });
    auto grid = Raster<double>::adopt_with_meta(dem, dem.rows(), dem.cols(), std::move(maps[0]));
    if (grid) grid->set_nodata(kNaN);
    return grid;
}

Result<UncertaintyResult> uncertainty(const Raster<double>& dem, double dem_rmse)
{
    // A NaN error passes and gives NaN maps, as any arithmetic with it would.
    if (dem_rmse <= 0.0) return std::unexpected(shared::rmse_not_positive());
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    const Propagation prop = propagation(dem, dem_rmse);
    std::array<Buffer<double>, 5> maps;
    fill_error_maps(dem, maps, [&](const Window3x3& w, const std::array<double*, 5>& row, std::size_t c) {
        prop.cell(w, ErrorRows{row[0], row[1], row[2], row[3], row[4]}, c);
    });

    std::vector<Raster<double>> out;
    out.reserve(maps.size());
    for (auto& cells : maps) {
        auto grid = Raster<double>::adopt_with_meta(dem, rows, cols, std::move(cells));
        if (!grid) return std::unexpected(grid.error());
        grid->set_nodata(kNaN);
        out.push_back(std::move(*grid));
    }
    return UncertaintyResult{std::move(out[0]), std::move(out[1]), std::move(out[2]), std::move(out[3]),
                             std::move(out[4])};
}

}  // namespace halvorn::terrain
