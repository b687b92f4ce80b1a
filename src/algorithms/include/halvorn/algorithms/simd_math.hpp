// Branch-free elementary functions that the compiler can vectorise.
//
// libm's atan is a scalar call per cell, which caps a slope grid at about
// 75 M cells/s per core. The rational approximation below is written with
// selects instead of branches, so a loop calling it compiles to SIMD code.
#pragma once

namespace halvorn::simd {

// atan(x) for x >= 0 (and +inf, NaN), within 2 ulp of the correctly rounded
// value. Range reduction and the P/Q rational approximation with its
// compensation term follow Moshier, "Methods and Programs for Mathematical
// Functions" (1989): x > tan(3pi/8) uses pi/2 - atan(1/x), x > 0.66 uses
// pi/4 + atan((x-1)/(x+1)), and the reduced argument is evaluated as
// x + x^3 P(x^2)/Q(x^2).
[[gnu::always_inline]] inline double atan_nonneg(double x) noexcept
{
    constexpr double tan_3pi_8 = 2.41421356237309504880;
    constexpr double pi_2 = 1.57079632679489661923;
    constexpr double pi_4 = 0.78539816339744830962;
    constexpr double morebits = 6.123233995736765886130e-17;
    constexpr double p0 = -8.750608600031904122785e-1, p1 = -1.615753718733365076637e1,
                     p2 = -7.500855792314704667340e1, p3 = -1.228866684490136173410e2,
                     p4 = -6.485021904942025371773e1;
    constexpr double q0 = 2.485846490142306297962e1, q1 = 1.650270098316988542046e2,
                     q2 = 4.328810604912902668951e2, q3 = 4.853903996359136964868e2,
                     q4 = 1.945506571482613964425e2;

    // Every select below tests `big` first, so `mid` need not exclude it (and
    // a mask built from two comparisons would keep the loop scalar).
    const bool big = x > tan_3pi_8;
    const bool mid = x > 0.66;
    // One division serves all three branches: -1/x, (x-1)/(x+1) or x/1.
    // Both shifted values are computed unconditionally: the compiler will not
    // speculate floating-point arithmetic out of a select, and a select it
    // cannot flatten keeps the loop scalar.
    const double x_minus = x - 1.0;
    const double x_plus = x + 1.0;
    const double num = big ? -1.0 : (mid ? x_minus : x);
    const double den = big ? x : (mid ? x_plus : 1.0);
    const double r = num / den;
    const double base = big ? pi_2 : (mid ? pi_4 : 0.0);
    const double extra = big ? morebits : (mid ? 0.5 * morebits : 0.0);

    const double z = r * r;
    const double p = (((p0 * z + p1) * z + p2) * z + p3) * z + p4;
    const double q = ((((z + q0) * z + q1) * z + q2) * z + q3) * z + q4;
    double t = z * p / q;
    t = r * t + r;
    t += extra;
    return base + t;
}

// max(|a|, |b|), or NaN when either is NaN. "Both magnitudes below t" then
// reads max_abs(a, b) < t, one comparison: gcc 12 does not vectorise a
// select whose condition combines two comparison masks.
[[gnu::always_inline]] inline double max_abs(double a, double b) noexcept
{
    const double x = __builtin_fabs(a);
    const double y = __builtin_fabs(b);
    const double m = x > y ? x : y;
    const double sum = x + y;  // NaN exactly when a or b is (both are >= 0)
    return sum == sum ? m : sum;
}

// atan2(y, x) with the C library's quadrant and signed-zero rules, within
// 3 ulp of the correctly rounded value, except that 0/0 and inf/inf give NaN
// (the C library gives a multiple of pi/4): callers treat those through
// their own flat-cell test or an exact fallback. The smaller of |x|, |y| over
// the larger keeps the reduced argument in [0, 1].
[[gnu::always_inline]] inline double atan2(double y, double x) noexcept
{
    constexpr double pi = 3.14159265358979323846;
    constexpr double pi_2 = 1.57079632679489661923;
    const double ax = __builtin_fabs(x);
    const double ay = __builtin_fabs(y);
    const bool swap = ay > ax;
    const double num = swap ? ax : ay;
    const double den = swap ? ay : ax;
    double r = atan_nonneg(num / den);
    r = swap ? pi_2 - r : r;
    // copysign rather than signbit, which gcc 12 does not vectorise; -0.0
    // counts as negative, as in the C library.
    r = __builtin_copysign(1.0, x) < 0.0 ? pi - r : r;
    return __builtin_copysign(r, y);
}

}  // namespace halvorn::simd
