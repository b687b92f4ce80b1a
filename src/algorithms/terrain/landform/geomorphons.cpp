// Geomorphons: each cell's landform read from the pattern of its horizons.
// Along eight directions the steepest elevation and depression angles within
// the search radius decide whether that direction is higher, lower or level
// than the cell; the resulting ternary pattern maps to one of ten landforms.
// A walk ends at the grid's edge or at the first cell without data (NaN, or
// the raster's nodata value), and a cell without data gets code 0.
//
// Jasiewicz, J. and Stepinski, T. F. (2013). Geomorphons - a pattern
// recognition approach to classification and mapping of landforms.
// Geomorphology 182, 147-156.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/algorithms/terrain/landform.hpp"
#include "halvorn/core/parallel.hpp"
#include "shared/errors.hpp"
#include "shared/simd_clones.hpp"
#include "shared/window3x3.hpp"
#include "terrain/landform/landform_rules.hpp"

namespace halvorn::terrain {
namespace {

constexpr double kDiagonal = 1.4142135623730951;

struct Direction {
    int dr;
    int dc;
    bool diagonal;
};

// North first, then clockwise; the pattern index keeps this order.
constexpr std::array<Direction, 8> kDirections{{
    {-1, 0, false},
    {-1, 1, true},
    {0, 1, false},
    {1, 1, true},
    {1, 0, false},
    {1, -1, true},
    {0, -1, false},
    {-1, -1, true},
}};

// A step's angle is atan of its tangent t = (z - z0) / d, and atan is
// monotone non-decreasing, so a walk can track tangents and never take an
// arc tangent per step: its steepest angle is atan of its steepest tangent,
// and that angle exceeds phi exactly when the tangent reaches a threshold.
// The threshold is not tan(phi), which is rounded (tan of 45 degrees comes
// out below 1 although atan(1) is exactly the 45 degree threshold), but the
// least tangent magnitude whose own atan clears phi, found with atan itself.
// `upward` picks the elevation side, where the angle is atan(t), over the
// depression side, where it is -atan(-t). NaN when no tangent, not even an
// infinite one, clears phi (phi NaN or at least a right angle); NaN then
// fails every comparison.
double least_tangent_clearing(double phi, bool upward) noexcept
{
    auto clears = [phi, upward](std::uint64_t bits) {
        const double m = std::bit_cast<double>(bits);
        return (upward ? std::atan(m) : -std::atan(-m)) > phi;
    };
    // Positive doubles are ordered like their bit patterns, from the least
    // subnormal (1) to infinity, so bisection over the patterns finds the
    // first one that clears.
    std::uint64_t lo = 1;
    std::uint64_t hi = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity());
    if (!clears(hi)) return std::numeric_limits<double>::quiet_NaN();
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (clears(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return std::bit_cast<double>(lo);
}

struct Walks {
    const double* z;
    std::size_t rows;
    std::size_t cols;
    double nodata;                 // NaN when the raster has none
    std::uint64_t reach;           // the radius, capped at the grid's extent
    std::vector<double> straight;  // distance of step j along an axis, j * s * 1
    std::vector<double> diagonal;  // and along a diagonal, j * s * sqrt(2)
    double up_clear;               // least tangent whose elevation angle exceeds phi
    double down_clear;             // least |tangent| whose depression angle exceeds phi
};

// Step j of the walks of n consecutive cells: z holds the elevations reached,
// z0 the cells' own. A walk stops for good at the first no-data cell; `open`
// is 1.0 while it goes on and 0.0 after (a double, not a bool, so that the
// loop vectorises with the tangents). The steepest rising tangent is kept in
// `up` (0 until one rises) and the steepest falling one in `down` (0 until
// one falls); a NaN tangent (from infinities, or a zero cell size) is
// neither.
HALVORN_SIMD_CLONES void walk_step(const double* __restrict z, const double* __restrict z0, double distance,
                                   double nodata, std::size_t n, double* __restrict open,
                                   double* __restrict up, double* __restrict down)
{
    for (std::size_t i = 0; i < n; ++i) {
        const double v = z[i];
        const bool stop = (v != v) | matches_nodata(v, nodata);
        const bool ok = (open[i] != 0.0) & !stop;
        open[i] = ok ? 1.0 : 0.0;
        const double t = (v - z0[i]) / distance;
        const double u = up[i];
        const double d = down[i];
        up[i] = (ok & (t > u)) ? t : u;
        down[i] = (ok & (t < d)) ? t : d;
    }
}

// Appends one direction's digit (0 level, 1 higher, 2 lower) to the base-3
// pattern index of n cells, from their steepest tangents. With U the
// elevation angle and D the depression angle (minus infinity when the walk
// never rose or fell) the direction is higher when U > phi and U >= D, else
// lower when D > U and D > phi, else level. When only U clears phi,
// D <= phi < U and the direction is higher; when only D clears it, lower;
// when neither, level.
//
// When both clear, U and D are compared as the rounded angles they are, but
// the arc tangents are needed only near a tie. With a the rising tangent and
// m the magnitude of the falling one, the true angles differ by at least
// |a - m| / (1 + max(a, m)^2) (the least slope of atan between them), and
// the C library's atan is within an ulp or two, so a gap of 1e-9 there, a
// million times any rounding of the angles, fixes the order of the rounded
// angles as well. Closer pairs, and infinite tangents (whose gap the bound
// cannot measure), get digit 0 here and are flagged in `tied` for
// settle_ties. The index and flags are doubles (the index is exact up to
// 3^8) so that the loop vectorises with the tangents.
HALVORN_SIMD_CLONES void append_digits(const double* __restrict up, const double* __restrict down,
                                       double up_clear, double down_clear, std::size_t n,
                                       double* __restrict index, double* __restrict tied)
{
    constexpr double kMaxFinite = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < n; ++i) {
        const double a = up[i];
        const double m = -down[i];
        // Without a rise or fall, up or down is still 0, which clears no
        // threshold: a threshold is a positive double or NaN.
        const bool up_clears = a >= up_clear;
        const bool down_clears = m >= down_clear;
        const double big = a > m ? a : m;
        const bool apart = (big <= kMaxFinite) & (std::fabs(a - m) >= 1e-9 * (1.0 + big * big));
        const double both = apart ? (a > m ? 1.0 : 2.0) : 0.0;
        const double digit = up_clears ? (down_clears ? both : 1.0) : (down_clears ? 2.0 : 0.0);
        index[i] = 3.0 * index[i] + digit;
        tied[i] = (up_clears & down_clears & !apart) ? 1.0 : 0.0;
    }
}

// The flagged near-ties: higher when atan(a) >= -atan(-m), else lower.
void settle_ties(const double* up, const double* down, const double* tied, std::size_t n, double* index) noexcept
{
    for (std::size_t i = 0; i < n; ++i) {
        if (tied[i] == 0.0) continue;
        index[i] += std::atan(up[i]) >= -std::atan(down[i]) ? 1.0 : 2.0;
    }
}

// Columns per block: the walk state of a block stays in the L1 cache across
// the steps and directions.
constexpr std::size_t kBlock = 256;

void geomorphon_block(const Walks& w, std::size_t r, std::size_t first, std::size_t last, std::uint8_t* out)
{
    const std::size_t cols = w.cols;
    const std::size_t n = last - first;
    const double* z0 = w.z + r * cols;
    std::array<double, kBlock> open;
    std::array<double, kBlock> up;
    std::array<double, kBlock> down;
    std::array<double, kBlock> index;  // base-3 pattern, north most significant
    std::array<double, kBlock> tied;
    std::fill_n(index.begin(), n, 0.0);
    for (const Direction& dir : kDirections) {
        std::fill_n(open.begin(), n, 1.0);
        std::fill_n(up.begin(), n, 0.0);
        std::fill_n(down.begin(), n, 0.0);
        // Every walk of the row takes its j-th step in the same grid row, and
        // the cells whose step stays inside the grid form one column range
        // that shrinks as j grows, so a cell left out once never returns.
        std::uint64_t steps = w.reach;
        if (dir.dr < 0) steps = std::min<std::uint64_t>(steps, r);
        if (dir.dr > 0) steps = std::min<std::uint64_t>(steps, w.rows - 1 - r);
        if (dir.dc != 0) steps = std::min<std::uint64_t>(steps, cols - 1);
        const std::vector<double>& distance = dir.diagonal ? w.diagonal : w.straight;
        for (std::size_t j = 1; j <= steps; ++j) {
            const std::size_t rr = dir.dr < 0 ? r - j : dir.dr > 0 ? r + j : r;
            std::size_t lo = first;
            std::size_t hi = last;
            if (dir.dc > 0) hi = std::min(hi, cols - j);
            if (dir.dc < 0) lo = std::max(lo, j);
            if (lo >= hi) continue;
            // The cell reached from column lo is lo + j * dc.
            const double* reached = w.z + rr * cols + (dir.dc > 0 ? lo + j : dir.dc < 0 ? lo - j : lo);
            const std::size_t k = lo - first;
            walk_step(reached, z0 + lo, distance[j], w.nodata, hi - lo, open.data() + k, up.data() + k,
                      down.data() + k);
        }
        append_digits(up.data(), down.data(), w.up_clear, w.down_clear, n, index.data(), tied.data());
        settle_ties(up.data(), down.data(), tied.data(), n, index.data());
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double z = z0[first + i];
        const bool no_data = (z != z) | matches_nodata(z, w.nodata);
        out[first + i] = no_data ? 0 : detail::kGeomorphonCodes[static_cast<std::size_t>(index[i])];
    }
}

void geomorphon_row(const Walks& w, std::size_t r, std::span<std::uint8_t> out)
{
    for (std::size_t first = 0; first < w.cols; first += kBlock)
        geomorphon_block(w, r, first, std::min(first + kBlock, w.cols), out.data());
}

}  // namespace

int count_segments(const std::array<std::uint8_t, 8>& pattern, std::uint8_t value)
{
    return detail::segments(pattern, value);
}

Result<Raster<std::uint8_t>> geomorphons(const Raster<double>& dem, std::uint64_t radius, double flatness_degrees)
{
    if (radius == 0) return std::unexpected(shared::radius_not_positive());

    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    const double s = dem.cell_size();
    const double phi = flatness_degrees * shared::kRadiansPerDegree;
    Walks w{
        .z = dem.data().data(),
        .rows = rows,
        .cols = cols,
        .nodata = shared::nodata_or_nan(dem),
        // No walk takes more steps than the grid is long, so a huge radius
        // costs no more than this and sizes no table beyond it.
        .reach = std::min<std::uint64_t>(radius, std::max(rows, cols)),
        .straight = {},
        .diagonal = {},
        .up_clear = least_tangent_clearing(phi, true),
        .down_clear = least_tangent_clearing(phi, false),
    };
    // Formed as j * s * f, the distance of the definition, so that every
    // tangent is the same double the angle is defined from.
    w.straight.resize(w.reach + 1);
    w.diagonal.resize(w.reach + 1);
    for (std::size_t j = 1; j <= w.reach; ++j) {
        w.straight[j] = static_cast<double>(j) * s * 1.0;
        w.diagonal[j] = static_cast<double>(j) * s * kDiagonal;
    }
    return assemble_rows(dem, std::uint8_t{0},
                         [&w](std::size_t r, std::span<std::uint8_t> out) { geomorphon_row(w, r, out); });
}

}  // namespace halvorn::terrain
