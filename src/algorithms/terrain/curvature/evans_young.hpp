// The Evans-Young second-order finite differences of a 3 x 3 window and the
// three classic curvatures built on them, shared by the curvature operations
// and by the error propagation, which differentiates the same formulas.
//
// Evans, I. S. (1979). An integrated system of terrain analysis and slope
// mapping. Final report on grant DA-ERO-591-73-G0040, University of Durham.
// Young, M. (1978). Terrain analysis: program documentation. Report 5 on
// grant DA-ERO-591-73-G0040, University of Durham.
#pragma once

#include <cmath>

#include "shared/window3x3.hpp"

namespace halvorn::terrain::detail {

// Partial derivatives of the quadratic fitted to a window by least squares,
// x pointing east and y north: p = dz/dx, q = dz/dy, r = d2z/dx2,
// t = d2z/dy2 and the mixed u = d2z/dxdy (written s in the literature, a
// name taken here by the cell size).
struct Derivatives {
    double p, q, r, t, u;

    double gradient_sq() const noexcept { return p * p + q * q; }
};

// The stencil for one cell size. Each derivative is a sum of cells divided
// by its denominator, in the order the method is written, so that results
// agree to the last bit with the formulas as published.
class EvansYoung {
public:
    explicit EvansYoung(double cell_size) noexcept
        : six_s_(6.0 * cell_size), three_s2_(3.0 * (cell_size * cell_size)), four_s2_(4.0 * (cell_size * cell_size))
    {
    }

    Derivatives operator()(const shared::Window3x3& w) const noexcept
    {
        return {((w.ne + w.e + w.se) - (w.nw + w.w + w.sw)) / six_s_,
                ((w.nw + w.n + w.ne) - (w.sw + w.s + w.se)) / six_s_,
                (w.nw + w.ne + w.w + w.e + w.sw + w.se - 2.0 * (w.n + w.c + w.s)) / three_s2_,
                (w.nw + w.n + w.ne + w.sw + w.s + w.se - 2.0 * (w.w + w.c + w.e)) / three_s2_,
                (w.ne + w.sw - w.nw - w.se) / four_s2_};
    }

private:
    double six_s_, three_s2_, four_s2_;
};

// Below this squared gradient a cell counts as flat: profile and plan
// curvature are taken along and across a slope direction that no longer
// exists, and their formulas divide by p^2 + q^2.
inline constexpr double kFlatGradientSq = 1e-20;

// x^(3/2) as x sqrt(x): within an ulp or two of pow(x, 1.5), and unlike a
// call to pow it vectorises. The powers of 1 + G take it; rotor keeps pow.
inline double pow_three_halves(double x) noexcept { return x * std::sqrt(x); }

// General curvature: the mean curvature H, the average curvature of the
// normal sections over all directions; positive on a dome, negative in a
// bowl.
inline double general_curvature(const Derivatives& d) noexcept
{
    const double g = d.gradient_sq();
    return -((1.0 + d.q * d.q) * d.r - 2.0 * d.p * d.q * d.u + (1.0 + d.p * d.p) * d.t) /
           (2.0 * pow_three_halves(1.0 + g));
}

// Profile (vertical) curvature along the slope line, without the flat-cell
// rule: callers that perturb p and q apply their own.
inline double profile_formula(const Derivatives& d) noexcept
{
    const double g = d.gradient_sq();
    return -(d.p * d.p * d.r + 2.0 * d.p * d.q * d.u + d.q * d.q * d.t) / (g * pow_three_halves(1.0 + g));
}

// Plan (horizontal) curvature across the slope line, without the flat-cell
// rule.
inline double plan_formula(const Derivatives& d) noexcept
{
    const double g = d.gradient_sq();
    return -(d.q * d.q * d.r - 2.0 * d.p * d.q * d.u + d.p * d.p * d.t) / (g * std::sqrt(1.0 + g));
}

inline double profile_curvature(const Derivatives& d) noexcept
{
    return d.gradient_sq() < kFlatGradientSq ? 0.0 : profile_formula(d);
}

inline double plan_curvature(const Derivatives& d) noexcept
{
    return d.gradient_sq() < kFlatGradientSq ? 0.0 : plan_formula(d);
}

}  // namespace halvorn::terrain::detail
