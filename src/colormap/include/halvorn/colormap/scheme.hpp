// Colour schemes: piecewise-linear ramps, a computed grey ramp and a ten-class
// palette, evaluated at a position t in 0 … 1.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace halvorn::colormap {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    // Red in the low byte: r | g << 8 | b << 16.
    constexpr std::uint32_t packed() const noexcept
    {
        return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 |
               static_cast<std::uint32_t>(b) << 16;
    }
    static constexpr Rgb from_packed(std::uint32_t v) noexcept
    {
        return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>((v >> 8) & 0xFF),
                static_cast<std::uint8_t>((v >> 16) & 0xFF)};
    }

    friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};

struct ColorStop {
    double position;  // 0 … 1, increasing along a ramp
    Rgb color;
};

// The member numbers are part of the interface.
enum class Scheme : std::uint8_t {
    Terrain = 0,
    Divergent = 1,
    Grayscale = 2,
    Ndvi = 3,
    Bwr = 4,
    Geomorphons = 5,
    Water = 6,
    Accumulation = 7,
};

inline constexpr std::array kAllSchemes{Scheme::Terrain, Scheme::Divergent,   Scheme::Grayscale,
                                        Scheme::Ndvi,    Scheme::Bwr,         Scheme::Geomorphons,
                                        Scheme::Water,   Scheme::Accumulation};

// The canonical name ("terrain", "divergent", "grayscale", ...).
std::string_view scheme_name(Scheme scheme) noexcept;

// The stops of a ramp scheme; empty for the grey ramp and the palette.
std::span<const ColorStop> scheme_stops(Scheme scheme) noexcept;

// Colour of a ramp at t. t ≤ 0 gives the first stop, t ≥ 1 the last;
// between stops each channel is (c_i − c_{i−1}) × f + c_{i−1} rounded half
// away from zero and clamped to 0 … 255. A position past every stop (NaN,
// or a ramp ending below 1) gives the last stop; an empty ramp is black.
Rgb multi_stop(std::span<const ColorStop> stops, double t) noexcept;

// Colour of a scheme at t. Out-of-range positions clamp to the end colours;
// NaN gives the colour at t = 1 for every scheme, as a ramp does.
Rgb evaluate(Scheme scheme, double t) noexcept;

}  // namespace halvorn::colormap
