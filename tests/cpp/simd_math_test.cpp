// The branch-free atan behind slope in degrees must stay within about 2 ulp of
// libm everywhere a gradient magnitude can fall, including its three range
// reduction branches and their boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "halvorn/algorithms/simd_math.hpp"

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

}  // namespace
}  // namespace halvorn
