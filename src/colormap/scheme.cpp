// Colour schemes. The ramps are linear in sRGB between their stops; the grey
// ramp is computed directly and the landform palette is indexed by tenths.
#include "halvorn/colormap/scheme.hpp"

#include <cmath>
#include <cstddef>

namespace halvorn::colormap {
namespace {

constexpr std::array<ColorStop, 5> kTerrain{{{0.0, {34, 139, 34}},
                                             {0.25, {144, 190, 60}},
                                             {0.5, {220, 200, 80}},
                                             {0.75, {180, 120, 60}},
                                             {1.0, {255, 255, 255}}}};
constexpr std::array<ColorStop, 5> kDivergent{{{0.0, {44, 62, 180}},
                                               {0.25, {120, 160, 220}},
                                               {0.5, {240, 240, 240}},
                                               {0.75, {220, 120, 80}},
                                               {1.0, {180, 30, 30}}}};
constexpr std::array<ColorStop, 5> kNdvi{{{0.0, {120, 70, 20}},
                                          {0.3, {200, 170, 60}},
                                          {0.5, {240, 230, 100}},
                                          {0.7, {100, 180, 50}},
                                          {1.0, {10, 100, 20}}}};
constexpr std::array<ColorStop, 5> kBwr{{{0.0, {33, 102, 172}},
                                         {0.25, {103, 169, 207}},
                                         {0.5, {247, 247, 247}},
                                         {0.75, {239, 138, 98}},
                                         {1.0, {178, 24, 43}}}};
constexpr std::array<ColorStop, 5> kWater{{{0.0, {240, 249, 255}},
                                           {0.25, {186, 228, 250}},
                                           {0.5, {80, 180, 230}},
                                           {0.75, {30, 120, 200}},
                                           {1.0, {8, 48, 107}}}};
constexpr std::array<ColorStop, 5> kAccumulation{{{0.0, {255, 255, 212}},
                                                  {0.25, {254, 217, 142}},
                                                  {0.5, {254, 153, 41}},
                                                  {0.75, {204, 76, 2}},
                                                  {1.0, {102, 37, 6}}}};

// Geomorphon landform classes, flat first.
constexpr std::array<Rgb, 10> kGeomorphons{{{255, 255, 255},
                                            {56, 168, 0},
                                            {198, 219, 124},
                                            {255, 255, 115},
                                            {255, 200, 65},
                                            {233, 150, 0},
                                            {255, 85, 0},
                                            {196, 0, 0},
                                            {132, 0, 168},
                                            {0, 92, 230}}};

// round half away from zero, clamped to a byte; NaN (only from a malformed
// custom ramp) becomes 0 rather than an undefined conversion.
std::uint8_t to_channel(double v) noexcept
{
    // std::round rounds halves away from zero, so 254.5 becomes 255 and -0.4 becomes -0, which
    // returns 0. NaN fails both comparisons and falls through to 0.
    const double r = std::round(v);
    if (r >= 255.0) return 255;
    if (r > 0.0) return static_cast<std::uint8_t>(r);
    return 0;
}

// Blends two channel bytes at fraction f in double arithmetic. With lo 200, hi 100 and f 0.5, (100
// - 200) * 0.5 + 200 gives 150.
std::uint8_t lerp_channel(std::uint8_t lo, std::uint8_t hi, double f) noexcept
{
    const double a = lo;
    const double b = hi;
    return to_channel((b - a) * f + a);
}

}  // namespace

// A value outside the listed enumerators falls through the switch and reads as "terrain".
std::string_view scheme_name(Scheme scheme) noexcept
{
    switch (scheme) {
    case Scheme::Terrain: return "terrain";
    case Scheme::Divergent: return "divergent";
    case Scheme::Grayscale: return "grayscale";
    case Scheme::Ndvi: return "ndvi";
    case Scheme::Bwr: return "bwr";
    case Scheme::Geomorphons: return "geomorphons";
    case Scheme::Water: return "water";
    case Scheme::Accumulation: return "accumulation";
    }
    return "terrain";
}

// Grayscale and Geomorphons return an empty span because evaluate computes their colours directly.
std::span<const ColorStop> scheme_stops(Scheme scheme) noexcept
{
    switch (scheme) {
    case Scheme::Terrain: return kTerrain;
    case Scheme::Divergent: return kDivergent;
    case Scheme::Ndvi: return kNdvi;
    case Scheme::Bwr: return kBwr;
    case Scheme::Water: return kWater;
    case Scheme::Accumulation: return kAccumulation;
    case Scheme::Grayscale:
    case Scheme::Geomorphons: break;
    }
    return {};
}

// Expects stops in ascending position order, starting at 0 and ending at 1. The loop finds the
// first stop at or beyond t.
Rgb multi_stop(std::span<const ColorStop> stops, double t) noexcept
{
    // An empty ramp gives a default-constructed Rgb rather than reading out of range.
    if (stops.empty()) return {};
    if (t <= 0.0) return stops.front().color;
    if (t >= 1.0) return stops.back().color;
    // With kTerrain and t = 0.6, the loop stops at i = 3 (position 0.75). Then f = (0.6 - 0.5) /
    // 0.25 = 0.4, and red = 220 + (180 - 220) * 0.4 = 204.
    for (std::size_t i = 1; i < stops.size(); ++i) {
        if (t <= stops[i].position) {
            const ColorStop& a = stops[i - 1];
            const ColorStop& b = stops[i];
            const double f = (t - a.position) / (b.position - a.position);
            return {lerp_channel(a.color.r, b.color.r, f), lerp_channel(a.color.g, b.color.g, f),
                    lerp_channel(a.color.b, b.color.b, f)};
        }
    }
    // NaN fails every comparison above, so it gets the last colour, as do ramps whose last stop
    // lies below 1.
    return stops.back().color;
}

Rgb evaluate(Scheme scheme, double t) noexcept
{
    switch (scheme) {
    case Scheme::Grayscale: {
        // Clamps t to [0, 1]. NaN fails both sign tests and is treated as 1, which gives white.
        // For example, t = 0.5 gives 127.5, which rounds to 128.
        const double c = t >= 0.0 ? (t <= 1.0 ? t : 1.0) : (t < 0.0 ? 0.0 : 1.0);
        const std::uint8_t g = to_channel(c * 255.0);
        return {g, g, g};
    }
    case Scheme::Geomorphons: {
        // t = 1.0 lands in the last class, t just below 0.1 in the first.
        const double f = t == t ? std::floor(t * 10.0) : 9.0;
        // floor(t * 10) picks the class. t = 0.37 gives class 3, any t below 0.1 (negative or
        // -inf) gives class 0, and t of 0.9 or more (or +inf) gives class 9.
        const std::size_t cls = f >= 9.0 ? 9 : (f > 0.0 ? static_cast<std::size_t>(f) : 0);
        return kGeomorphons[cls];
    }
    // Every scheme that reaches this line has a five-stop ramp.
    default: return multi_stop(scheme_stops(scheme), t);
    }
}

}  // namespace halvorn::colormap
