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

// atan(x) for any x, within 2 ulp: atan is odd, so the magnitude goes
// through atan_nonneg and the sign (of zeros too) is put back.
[[gnu::always_inline]] inline double atan(double x) noexcept
{
    return __builtin_copysign(atan_nonneg(__builtin_fabs(x)), x);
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

// sin x and cos x for |x| <= kSinCosLimit, within 1 ulp of the C library;
// NaN for NaN, infinite or larger arguments, which a caller hands to the C
// library instead (for infinities it also gives NaN).
inline constexpr double kSinCosLimit = 1e5;

struct SinCos {
    double sin, cos;
};

// Cody & Waite (1980) reduction x = n pi/2 + (y0 + y1), |y0| <= pi/4, with
// pi/2 split as in fdlibm's medium-size path: pio2_1 holds its first 33 bits,
// so n pio2_1 is exact for |n| < 2^20, and the second round (pio2_2, 33 more
// bits, and the tail pio2_2t) leaves about 118 bits of pi/2, more than the
// closest approach of a double below the limit to a multiple of pi/2 needs.
// The polynomials on [-pi/4, pi/4] are fdlibm's __kernel_sin and
// __kernel_cos (Sun Microsystems, 1993, as revised in FreeBSD), which take
// the reduction's tail y1 into account. Quadrant and signs are selects on
// doubles: gcc 12 cannot vectorise a double-to-int64 conversion for plain
// AVX-512F, and each select tests one comparison only.
[[gnu::always_inline]] inline SinCos sincos(double x) noexcept
{
    constexpr double two_over_pi = 6.36619772367581382433e-01;
    constexpr double pio2_1 = 1.57079632673412561417e+00;
    constexpr double pio2_2 = 6.07710050630396597660e-11;
    constexpr double pio2_2t = 2.02226624879595063154e-21;
    // Adding and subtracting 1.5 * 2^52 rounds a double below 2^51 in
    // magnitude to the nearest integer.
    constexpr double shifter = 6755399441055744.0;
    constexpr double s1 = -1.66666666666666324348e-01, s2 = 8.33333333332248946124e-03,
                     s3 = -1.98412698298579493134e-04, s4 = 2.75573137070700676789e-06,
                     s5 = -2.50507602534068634195e-08, s6 = 1.58969099521155010221e-10;
    constexpr double c1 = 4.16666666666666019037e-02, c2 = -1.38888888888741095749e-03,
                     c3 = 2.48015872894767294178e-05, c4 = -2.75573143513906633035e-07,
                     c5 = 2.08757232129817482790e-09, c6 = -1.13596475577881948265e-11;

    const double v = __builtin_fabs(x) <= kSinCosLimit ? x : __builtin_nan("");
    const double n = (v * two_over_pi + shifter) - shifter;
    const double t = v - n * pio2_1;  // exact
    const double w1 = n * pio2_2;     // exact
    const double r = t - w1;
    const double w = n * pio2_2t - ((t - r) - w1);
    const double y0 = r - w;
    const double y1 = (r - y0) - w;

    const double z = y0 * y0;
    const double z2 = z * z;
    const double rs = s2 + z * (s3 + z * s4) + z * z2 * (s5 + z * s6);
    const double zy = z * y0;
    const double sin_r = y0 - ((z * (0.5 * y1 - zy * rs) - y1) - zy * s1);
    const double rc = z * (c1 + z * (c2 + z * c3)) + z2 * z2 * (c4 + z * (c5 + z * c6));
    const double hz = 0.5 * z;
    const double one_minus_hz = 1.0 - hz;
    const double cos_r = one_minus_hz + (((1.0 - one_minus_hz) - hz) + (z * rc - y0 * y1));

    // q = n mod 4 in {-2, -1, 0, 1, 2} (-1 stands for 3, and both +-2 for 2).
    const double q = n - 4.0 * ((n * 0.25 + shifter) - shifter);
    const bool odd = __builtin_fabs(q) == 1.0;
    const double sin_m = odd ? cos_r : sin_r;
    const double cos_m = odd ? sin_r : cos_r;
    const bool sin_positive = __builtin_fabs(q - 0.5) < 1.0;  // q in {0, 1}
    const bool cos_positive = __builtin_fabs(q + 0.5) < 1.0;  // q in {-1, 0}
    return {sin_positive ? sin_m : -sin_m, cos_positive ? cos_m : -cos_m};
}

}  // namespace halvorn::simd
