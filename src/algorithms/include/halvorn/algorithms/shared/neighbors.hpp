// The two fixed orders of the eight neighbours of a cell.
//
// Depression removal visits neighbours in raster order (north-west to
// south-east, row by row); D8 routing and every walk over a D8 code grid
// visit them in code order (east, then counter-clockwise). The order decides
// ties, so it is part of each result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvorn::shared {

inline constexpr double kSqrt2 = 1.4142135623730951;

struct Step {
    int dr;
    int dc;
    double length;  // 1 orthogonal, sqrt(2) diagonal
};

// Raster order: NW, N, NE, W, E, SW, S, SE.
inline constexpr std::array<Step, 8> kRasterOrder{{
    {-1, -1, kSqrt2}, {-1, 0, 1.0}, {-1, 1, kSqrt2}, {0, -1, 1.0},
    {0, 1, 1.0},      {1, -1, kSqrt2}, {1, 0, 1.0},  {1, 1, kSqrt2},
}};

// D8 codes 1..8 (index code - 1): E, NE, N, NW, W, SW, S, SE, counter-clockwise
// from east. Code 0 and every code above 8 mean "drains nowhere".
inline constexpr std::array<Step, 8> kD8Steps{{
    {0, 1, 1.0},  {-1, 1, kSqrt2}, {-1, 0, 1.0}, {-1, -1, kSqrt2},
    {0, -1, 1.0}, {1, -1, kSqrt2}, {1, 0, 1.0},  {1, 1, kSqrt2},
}};

// Calls f(neighbour index, step) for each neighbour of cell i (row-major in
// a rows x cols grid) that lies inside the grid, in the order of `steps`.
template <class F>
inline void for_each_neighbor(const std::array<Step, 8>& steps, std::size_t i, std::size_t rows, std::size_t cols,
                              F&& f)
{
    const std::size_t r = i / cols;
    const std::size_t c = i % cols;
    for (const Step& s : steps) {
        // Unsigned wrap-around turns row or column -1 into a huge value.
        const std::size_t nr = r + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dr));
        const std::size_t nc = c + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dc));
        if (nr < rows && nc < cols) f(nr * cols + nc, s);
    }
}

inline constexpr bool is_d8_flow(std::uint8_t code) noexcept { return code >= 1 && code <= 8; }

// The code of the neighbour at kD8Steps[k] that drains back into the centre:
// the opposite direction (east 1 <-> west 5, ...).
inline constexpr std::uint8_t d8_opposite(std::uint8_t code) noexcept
{
    return static_cast<std::uint8_t>((code + 3) % 8 + 1);
}

}  // namespace halvorn::shared
