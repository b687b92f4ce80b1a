// The angle constants of the library: pi and its multiples, and the factors
// between degrees and radians.
//
// Every conversion multiplies by one of these doubles (never divides by the
// other), so a value converted anywhere in the library carries the same bits.
// Each is the double nearest to the exact value.
#pragma once

namespace halvorn::shared {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kHalfPi = 1.5707963267948966;
inline constexpr double kTwoPi = 6.283185307179586;

// pi / 180 and 180 / pi.
inline constexpr double kRadiansPerDegree = 0.017453292519943295;
inline constexpr double kDegreesPerRadian = 57.29577951308232;

}  // namespace halvorn::shared
