// The per-cell decision rules of the three landform classifiers, kept apart
// from the raster passes so that each rule table can be checked case by case.
//
// Jasiewicz, J. and Stepinski, T. F. (2013). Geomorphons - a pattern
// recognition approach to classification and mapping of landforms.
// Geomorphology 182, 147-156.
// Weiss, A. D. (2001). Topographic position and landforms analysis. Poster,
// ESRI User Conference, San Diego.
// Shary, P. A., Sharaya, L. S. and Mitusov, A. V. (2002). Fundamental
// quantitative methods of land surface analysis. Geoderma 107(1-2), 1-32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvorn::terrain::detail {

// --- Accumulation zones ---

// From the signs of plan (P) and profile (F) curvature, with this library's
// sign convention (both negative in a bowl): 1 where the surface is concave
// both across and along the slope (flow converges and slows: accumulation),
// 4 where it is convex in both (dispersion), 2 and 3 the two mixed transit
// zones. Zero counts as non-negative, so a plane is a dispersion zone.
// Precondition: neither value is NaN.
constexpr int accumulation_zone(double plan, double profile) noexcept
{
    if (plan < 0.0) return profile < 0.0 ? 1 : 2;
    return profile < 0.0 ? 3 : 4;
}

// --- TPI landforms ---

// Weiss's eleven classes from the standardised small- and large-scale
// positions s and l and the slope in degrees, with position threshold t (in
// standard deviations) and slope threshold g (degrees). The rows are tried in
// table order and the first that holds wins; for t >= 0 and non-NaN inputs
// exactly one holds. Comparisons with t are strict, so s == t is middle
// ground. Returns 0 when no row holds (a NaN threshold), which the caller
// leaves unclassified.
constexpr int landform_class(double s, double l, double slope, double t, double g) noexcept
{
    const bool s_high = s > t;
    const bool s_mid = -t <= s && s <= t;
    const bool s_low = s < -t;
    const bool l_high = l > t;
    const bool l_mid = -t <= l && l <= t;
    const bool l_low = l < -t;
    if (s_high && l_high) return 1;   // high on both scales: summits, high ridges
    if (s_high && l_mid) return 2;    // local high ground on mid-scale terrain
    if (s_high && l_low) return 3;    // local ridges in wide valleys
    if (s_mid && l_high && slope >= g) return 4;  // steep ground high up: upper slopes
    if (s_mid && l_high && slope < g) return 5;   // level ground high up: mesas
    if (s_mid && l_mid && slope < g) return 6;    // plains
    if (s_mid && l_mid && slope >= g) return 7;   // open slopes
    if (s_mid && l_low) return 8;     // middle ground low down: lower slopes
    if (s_low && l_high) return 9;    // local valleys in uplands
    if (s_low && l_mid) return 10;    // local valleys on mid-scale terrain
    if (s_low && l_low) return 11;    // low on both scales: canyons, incised streams
    return 0;
}

// --- Geomorphons ---

// The ternary value of one direction of a geomorphon pattern.
inline constexpr std::uint8_t kHigher = 1;
inline constexpr std::uint8_t kLower = 255;
inline constexpr std::uint8_t kLevel = 0;

using Pattern = std::array<std::uint8_t, 8>;

// Maximal runs of `value` around the circle of directions: an entry starts a
// run when the entry before it (circularly) differs. A circle made entirely
// of `value` has no such start but is one run.
constexpr int segments(const Pattern& pattern, std::uint8_t value) noexcept
{
    int runs = 0;
    int count = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        if (pattern[k] != value) continue;
        ++count;
        if (pattern[(k + 7) % 8] != value) ++runs;
    }
    return count == 8 ? 1 : runs;
}

// The landform of a pattern: 1 flat, 2 peak, 3 ridge, 4 shoulder, 5 spur,
// 6 slope, 7 hollow, 8 footslope, 9 valley, 10 pit. Counts of higher (np) and
// lower (nn) directions decide the unmixed patterns; mixed ones are decided
// by the first rule that holds, where the run counts tell a single
// contiguous sector (a spur or hollow shape) from scattered directions.
constexpr std::uint8_t geomorphon_code(const Pattern& pattern) noexcept
{
    int np = 0;
    int nn = 0;
    for (const std::uint8_t v : pattern) {
        np += v == kHigher;
        nn += v == kLower;
    }
    if (np == 0) {
        if (nn == 0) return 1;
        if (nn == 8) return 2;
        if (nn >= 6) return 3;
        if (nn >= 4) return 4;
        if (nn == 3) return 5;
        return 6;
    }
    if (np == 8) return 10;
    if (nn == 0) {
        if (np >= 6) return 9;
        if (np >= 4) return 8;
        if (np == 3) return 7;
        return 6;
    }
    const int g_plus = segments(pattern, kHigher);
    const int g_minus = segments(pattern, kLower);
    if (np < nn && g_plus < 2 && nn > 4) return 5;
    if (nn < np && g_minus < 2 && np >= 5) return 7;
    if (g_minus == 1 && nn > 4) return 3;
    if (g_plus == 1 && np >= 5) return 9;
    if (nn < 3 || np >= nn) return nn < np && np >= 3 ? 7 : 6;
    return 5;
}

// Patterns indexed in base 3, the first direction (north) most significant,
// with digit 0 level, 1 higher and 2 lower.
inline constexpr std::size_t kPatternCount = 6561;  // 3^8

constexpr Pattern pattern_of_index(std::size_t index) noexcept
{
    Pattern p{};
    for (std::size_t k = 8; k-- > 0;) {
        const std::size_t digit = index % 3;
        p[k] = digit == 0 ? kLevel : digit == 1 ? kHigher : kLower;
        index /= 3;
    }
    return p;
}

// Every pattern's code, so that the raster pass classifies a cell by one
// lookup instead of counting runs.
inline constexpr std::array<std::uint8_t, kPatternCount> kGeomorphonCodes = [] {
    std::array<std::uint8_t, kPatternCount> codes{};
    for (std::size_t i = 0; i < kPatternCount; ++i) codes[i] = geomorphon_code(pattern_of_index(i));
    return codes;
}();

}  // namespace halvorn::terrain::detail
