// The branch-free atan and atan2 behind slope, aspect and hillshade must stay
// within a few ulp of libm everywhere a gradient can fall, including the
// range reduction branches and their boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "halvorn/algorithms/shared/simd_math.hpp"

namespace halvorn {
namespace {

constexpr double kMaxRelativeError = 4e-16;

struct Worst {
    double error = 0.0;
    double at = 0.0;

    void check(double x)
    {
        const double expected = std::atan(x);
        const double got = simd::atan_nonneg(x);
        const double e = expected == 0.0 ? std::fabs(got) : std::fabs(got - expected) / expected;
        // A NaN error must count as the worst possible.
        if (!(e <= error)) {
            error = e;
            at = x;
        }
    }
};

TEST(SimdAtanTest, DenseSweepOfZeroToTen)
{
    Worst worst;
    constexpr int steps = 2'000'000;
    for (int i = 0; i <= steps; ++i) worst.check(10.0 * static_cast<double>(i) / steps);
    EXPECT_LT(worst.error, kMaxRelativeError) << "worst at x = " << worst.at;
}

TEST(SimdAtanTest, LogSpacedUpTo1e300)
{
    Worst worst;
    // 2000 points per decade from the subnormal range up to 1e300.
    for (int i = -310 * 2000; i <= 300 * 2000; ++i) worst.check(std::pow(10.0, i / 2000.0));
    EXPECT_LT(worst.error, kMaxRelativeError) << "worst at x = " << worst.at;
}

TEST(SimdAtanTest, RangeReductionBoundaries)
{
    // The branches switch at 0.66 and at tan(3 pi / 8); the neighbouring
    // doubles on both sides must be as accurate as anywhere else.
    Worst worst;
    for (const double edge : {0.66, 2.41421356237309504880, 1.0}) {
        double lo = edge;
        double hi = edge;
        for (int k = 0; k < 1000; ++k) {
            worst.check(lo);
            worst.check(hi);
            lo = std::nextafter(lo, 0.0);
            hi = std::nextafter(hi, 10.0);
        }
    }
    EXPECT_LT(worst.error, kMaxRelativeError) << "worst at x = " << worst.at;
}

TEST(SimdAtanTest, SpecialValues)
{
    const double zero = simd::atan_nonneg(0.0);
    EXPECT_EQ(zero, 0.0);
    EXPECT_FALSE(std::signbit(zero));
    EXPECT_EQ(simd::atan_nonneg(std::numeric_limits<double>::infinity()), 1.5707963267948966);
    EXPECT_EQ(simd::atan_nonneg(std::numeric_limits<double>::max()), 1.5707963267948966);
    EXPECT_TRUE(std::isnan(simd::atan_nonneg(std::numeric_limits<double>::quiet_NaN())));
    // Tiny arguments return themselves, as atan(x) = x - x^3/3 rounds to x.
    const double tiny = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(simd::atan_nonneg(tiny), tiny);
    EXPECT_EQ(simd::atan_nonneg(1e-200), 1e-200);
    // atan(1) = pi / 4 correctly rounded.
    EXPECT_EQ(simd::atan_nonneg(1.0), 0.7853981633974483);
}

TEST(SimdAtanTest, SignedArgumentsMirrorTheNonNegativeOnes)
{
    // Odd symmetry, with the sign of zero kept, and within the same bound
    // as atan_nonneg on both sides.
    double worst = 0.0;
    for (int i = -200'000; i <= 200'000; ++i) {
        const double x = std::sinh(i / 10'000.0) * 3.0;
        const double expected = std::atan(x);
        const double e = expected == 0.0 ? std::fabs(simd::atan(x)) : std::fabs(simd::atan(x) - expected) / std::fabs(expected);
        worst = e > worst ? e : worst;
        ASSERT_EQ(simd::atan(-x), -simd::atan(x)) << "x = " << x;
    }
    EXPECT_LT(worst, kMaxRelativeError);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(simd::atan(-inf), -1.5707963267948966);
    EXPECT_TRUE(std::signbit(simd::atan(-0.0)));
    EXPECT_FALSE(std::signbit(simd::atan(0.0)));
    EXPECT_TRUE(std::isnan(simd::atan(-std::numeric_limits<double>::quiet_NaN())));
}

TEST(SimdAtan2Test, AllQuadrantsWithinFewUlpOfLibm)
{
    // Directions around the whole circle at many magnitudes, plus the axes.
    double worst = 0.0;
    double worst_y = 0.0, worst_x = 0.0;
    auto check = [&](double y, double x) {
        const double expected = std::atan2(y, x);
        const double got = simd::atan2(y, x);
        const double e = expected == 0.0 ? std::fabs(got) : std::fabs(got - expected) / std::fabs(expected);
        if (!(e <= worst)) {
            worst = e;
            worst_y = y;
            worst_x = x;
        }
    };
    for (int i = 0; i < 100'000; ++i) {
        const double a = -3.2 + 6.4 * i / 100'000.0;
        for (const double r : {1e-12, 0.37, 1.0, 250.0, 1e9}) check(r * std::sin(a), r * std::cos(a));
    }
    for (const double v : {1e-300, 1.0, 1e300}) {
        check(v, 0.0);
        check(-v, 0.0);
        check(0.0, v);
        check(0.0, -v);
        check(v, 1e-300 * v);
        check(1e-300 * v, -v);
    }
    EXPECT_LT(worst, 6.7e-16) << "worst at (" << worst_y << ", " << worst_x << ")";
}

TEST(SimdAtan2Test, SignedZerosAndInfinities)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Signed zeros pick the half-plane exactly as the C library does.
    struct Case {
        double y, x;
    };
    const Case cases[] = {{0.0, 1.0}, {-0.0, 1.0}, {0.0, -1.0}, {-0.0, -1.0}, {1.0, 0.0},
                          {1.0, -0.0}, {-1.0, -0.0}, {2.0, inf}, {2.0, -inf}, {-2.0, -inf},
                          {inf, 3.0}, {-inf, -3.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "atan2(" << c.y << ", " << c.x << ")");
        const double expected = std::atan2(c.y, c.x);
        const double got = simd::atan2(c.y, c.x);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(std::signbit(got), std::signbit(expected));
    }
    // The two cases left to the caller: no direction can be read from them.
    EXPECT_TRUE(std::isnan(simd::atan2(0.0, 0.0)));
    EXPECT_TRUE(std::isnan(simd::atan2(inf, -inf)));
    EXPECT_TRUE(std::isnan(simd::atan2(std::nan(""), 1.0)));
}

TEST(SimdMaxAbsTest, PoisonsWithNaN)
{
    EXPECT_EQ(simd::max_abs(-3.0, 2.0), 3.0);
    EXPECT_EQ(simd::max_abs(1e-11, -2e-11), 2e-11);
    EXPECT_EQ(simd::max_abs(-std::numeric_limits<double>::infinity(), 1.0), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(simd::max_abs(std::nan(""), 1e-20)));
    EXPECT_TRUE(std::isnan(simd::max_abs(1e-20, std::nan(""))));
}

// sin and cos against the C library, in units of the C library's last place.
struct SinCosWorst {
    double sin_ulps = 0.0, cos_ulps = 0.0;
    double sin_at = 0.0, cos_at = 0.0;

    static double ulps(double got, double want)
    {
        if (got == want) return 0.0;
        const double ulp = std::nextafter(std::fabs(want), 2.0) - std::fabs(want);
        const double e = std::fabs(got - want) / ulp;
        return e == e ? e : std::numeric_limits<double>::infinity();
    }

    void check(double x)
    {
        const simd::SinCos r = simd::sincos(x);
        const double es = ulps(r.sin, std::sin(x));
        const double ec = ulps(r.cos, std::cos(x));
        if (es > sin_ulps) sin_ulps = es, sin_at = x;
        if (ec > cos_ulps) cos_ulps = ec, cos_at = x;
    }

    void expect_within(double limit) const
    {
        EXPECT_LE(sin_ulps, limit) << "sin worst at x = " << sin_at;
        EXPECT_LE(cos_ulps, limit) << "cos worst at x = " << cos_at;
    }
};

TEST(SimdSinCosTest, WithinOneUlpOfTheCLibrary)
{
    SinCosWorst worst;
    // Densely over a few turns, where slopes and aspects fall.
    constexpr int steps = 2'000'000;
    for (int i = -steps; i <= steps; ++i) worst.check(20.0 * static_cast<double>(i) / steps);
    // Spread over the whole fast range.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> anywhere(-simd::kSinCosLimit, simd::kSinCosLimit);
    for (int i = 0; i < 1'000'000; ++i) worst.check(anywhere(rng));
    // Tiny arguments.
    for (int e = -1074; e < 0; ++e) {
        worst.check(std::ldexp(1.0, e));
        worst.check(-std::ldexp(1.3, e));
    }
    worst.expect_within(1.0);
}

TEST(SimdSinCosTest, NearMultiplesOfHalfPi)
{
    // Where the reduction cancels most: the doubles around k pi/2, and the
    // quadrant switches at odd multiples of pi/4.
    SinCosWorst worst;
    for (int k = -63'000; k <= 63'000; ++k) {
        for (const double c : {k * 1.5707963267948966, (k + 0.5) * 1.5707963267948966}) {
            double lo = c, hi = c;
            for (int j = 0; j < 8; ++j) {
                worst.check(lo);
                worst.check(hi);
                lo = std::nextafter(lo, -1e6);
                hi = std::nextafter(hi, 1e6);
            }
        }
    }
    worst.expect_within(1.0);
}

TEST(SimdSinCosTest, SpecialValuesAndTheLimit)
{
    const simd::SinCos zero = simd::sincos(0.0);
    const simd::SinCos minus_zero = simd::sincos(-0.0);
    EXPECT_EQ(zero.sin, 0.0);
    EXPECT_FALSE(std::signbit(zero.sin));
    EXPECT_EQ(zero.cos, 1.0);
    EXPECT_EQ(minus_zero.sin, 0.0);
    EXPECT_TRUE(std::signbit(minus_zero.sin));
    EXPECT_EQ(minus_zero.cos, 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    // Outside the range the result is NaN, for the caller to recompute.
    for (const double x : {std::nan(""), inf, -inf, std::nextafter(simd::kSinCosLimit, inf), -2e5, 1e300}) {
        SCOPED_TRACE(x);
        EXPECT_TRUE(std::isnan(simd::sincos(x).sin));
        EXPECT_TRUE(std::isnan(simd::sincos(x).cos));
    }
    for (const double x : {simd::kSinCosLimit, -simd::kSinCosLimit}) {
        EXPECT_LE(SinCosWorst::ulps(simd::sincos(x).sin, std::sin(x)), 1.0);
        EXPECT_LE(SinCosWorst::ulps(simd::sincos(x).cos, std::cos(x)), 1.0);
    }
}

}  // namespace
}  // namespace halvorn
