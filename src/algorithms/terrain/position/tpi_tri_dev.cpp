// Topographic position index (TPI), terrain ruggedness index (TRI) and
// deviation from mean elevation (DEV) over a square window of radius R.
//
// Weiss, A. (2001). Topographic position and landforms analysis. Poster,
// ESRI User Conference, San Diego.
// Guisan, A., Weiss, S. B. and Weiss, A. D. (1999). GLM versus CCA spatial
// modeling of plant species distribution. Plant Ecology 143, 107-122.
// Riley, S. J., DeGloria, S. D. and Elliot, R. (1999). A terrain ruggedness
// index that quantifies topographic heterogeneity. Intermountain Journal of
// Sciences 5, 23-27.
// Wilson, J. P. and Gallant, J. C. (eds.) (2000). Terrain Analysis:
// Principles and Applications. Wiley, New York.
//
// Per cell, over the valid neighbours (not NaN, not nodata; the centre
// excluded) of the (2R+1)^2 window, with count n:
//   TPI = z_C - mean(z)
//   TRI = sqrt(sum (z - z_C)^2 / n), the root mean square of the differences.
//         Riley et al. take the root of the plain sum over eight neighbours;
//         dividing by n keeps windows with missing neighbours, and windows
//         of any size, on one scale.
//   DEV = (z_C - mean(z)) / sd(z), sd the population standard deviation, 0
//         when the variance is below 1e-20.
// The centre must be valid and the whole window inside the grid.
//
// How the sums are formed. Gathering the window cell by cell costs (2R+1)^2
// reads per cell: 7 G reads at R = 10 on a 4096^2 grid. Running sums (or
// summed-area tables) cost O(1) per cell but need one reference elevation
// for a whole run, and then sum (z - z_C)^2 = sum z^2 - 2 z_C sum z + n z_C^2
// subtracts numbers of the size of (height range across the run)^2: on a
// valley floor beside a 1000 m slope that leaves no correct digit of a TRI of
// a few centimetres, and an exactly flat window no longer gives exactly 0.
//
// Instead the window is split by columns, and every sum is taken relative to
// an elevation inside the window. For an output row, each column j of the
// window contributes, over its 2R+1 cells, the count n_j and
//   s1_j = sum (z - a_j),   s2_j = sum (z - a_j)^2,
// where a_j is the column's own cell in the centre row (or, when that cell is
// invalid, the first valid cell of the column segment). A cell then moves
// each column's sums to its own elevation, with e_j = a_j - z_C:
//   sum (z - z_C)   = sum_j  s1_j + n_j e_j
//   sum (z - z_C)^2 = sum_j  s2_j + e_j (2 s1_j + n_j e_j)
// Each column term of the second line is the (non-negative) sum of squared
// deviations of that column's cells from z_C, and, because a_j is one of
// those cells, its rounding error is bounded by a small multiple of
// (2R+1)^2 ulps of the term itself (typically far less): the total has a
// relative error of that order whatever the height range around the window,
// and is exactly 0 when every valid cell equals z_C. The cost is O(R) per cell,
// 2(2R+1) vectorised steps instead of (2R+1)^2 scalar ones, and every row is
// computed on its own, so the result does not depend on how rows are shared
// among threads. For R = 1 the nine cells are cheaper to gather directly
// (still vectorised along the row), as deviations from z_C.
//
// DEV's variance, v = sum (z - z_C)^2 / n - mean(z - z_C)^2, still cancels
// when the mean is far from the centre compared with the spread, i.e. when
// |DEV| is large. Cells where v is below (2R+1) 1e-4 of the mean square
// (|DEV| above 58 at R = 1, 22 at R = 10), and cells whose sums are not
// finite (infinite elevations), are recomputed from the window directly.
// That direct form takes the variance in two passes around the mean, and
// calls it 0 when all valid neighbours are equal. (The one-pass
// sum z^2 / n - mean^2 on raw elevations of thousands of metres carries
// errors of some 1e-9 m^2: 24 neighbours at 2345.678 m around a centre at
// 2345.6 m, variance 0, come out as 3.7e-9 and a DEV of -1278.)
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "halvorn/algorithms/terrain/position.hpp"
#include "halvorn/core/parallel.hpp"
#include "shared/simd_clones.hpp"
#include "shared/window3x3.hpp"

namespace halvorn::terrain {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// DEV's variance below this counts as zero.
constexpr double kZeroVariance = 1e-20;
// Per unit of window width, the smallest variance, as a fraction of the mean
// square deviation from the centre, that DEV takes from the window sums;
// below it (where the subtraction has cancelled more than 1e4 / (2R+1) of
// the mean square) DEV is recomputed directly.
constexpr double kDevResolvedPerWidth = 1e-4;
// Output cells finished together: the three accumulators of a strip stay in
// L1 while the window's columns are added in.
constexpr std::size_t kStrip = 256;
constexpr std::size_t kColumnBlock = 128;
// Up to this radius the window is gathered cell by cell (still vectorised
// along the row); beyond it the column sums are cheaper.
constexpr std::size_t kGatherRadius = 1;

enum class Index { Tpi, Tri, Dev };

// nodata is NaN when the raster has none, and then never matches. The
// kernels are also compiled for rasters without one (every raster from
// Python), where the test is a single comparison.
template <bool kNodata>
[[gnu::always_inline]] inline bool valid(double v, double nodata) noexcept
{
    if constexpr (kNodata)
        return (v == v) & !matches_nodata(v, nodata);
    else
        return v == v;
}

// 0 for a finite x, NaN for an infinite or NaN one; written so that it
// vectorises.
[[gnu::always_inline]] inline double finite_zero(double x) noexcept { return x - x; }

// The window's column sums for one output row, indexed by grid column.
struct ColumnSums {
    std::vector<double> ref, count, s1, s2;
    explicit ColumnSums(std::size_t cols) : ref(cols), count(cols), s1(cols), s2(cols) {}
};

// One cell's share of a sum about `ref`: an invalid cell adds 0 everywhere.
struct Share {
    double n, d;
};

template <bool kNodata>
[[gnu::always_inline]] inline Share share(double v, double ref, double nodata) noexcept
{
    const bool ok = valid<kNodata>(v, nodata);
    return {ok ? 1.0 : 0.0, ok ? v - ref : 0.0};
}

// The kernels below take up to four window rows or columns per pass over
// their accumulators: with one per pass they are bound by the loads and
// stores of the accumulators rather than by arithmetic. All are branch-free
// so that they vectorise; `kSquares` is off for TPI, which needs no squares.
template <int kN>
struct Rows {
    const double* p[kN];
};

// Adds kN window rows into the column sums (element j: grid column j0 + j).
template <bool kSquares, bool kNodata, int kN>
HALVORN_SIMD_CLONES void add_window_rows(std::size_t len, Rows<kN> z, double nodata, const double* __restrict ref,
                                         double* __restrict count, double* __restrict s1, double* __restrict s2)
{
    for (std::size_t j = 0; j < len; ++j) {
        const double a = ref[j];
        double n = 0.0, d1 = 0.0, d2 = 0.0;
        for (int m = 0; m < kN; ++m) {
            const Share p = share<kNodata>(z.p[m][j], a, nodata);
            n += p.n;
            d1 += p.d;
            if constexpr (kSquares) d2 += p.d * p.d;
        }
        count[j] += n;
        s1[j] += d1;
        if constexpr (kSquares) s2[j] += d2;
    }
}

// Strip accumulators: for output cell i, the count and the sums of (z - z_C)
// and (z - z_C)^2 over the part of its window added so far (the centre
// included: it adds 1 to the count and 0 to the sums).
struct StripSums {
    double* n;
    double* s1;
    double* s2;
};

// Adds window columns k .. k + kN - 1 to a strip: element i + m of the column
// arrays (which start at grid column c0 - R + k) is window column k + m of
// output cell i. Each column's sums move from its reference to the cell's
// elevation zc[i] through e = ref - zc.
template <bool kSquares, int kN>
HALVORN_SIMD_CLONES void add_window_columns(std::size_t len, const double* __restrict zc,
                                            const double* __restrict ref, const double* __restrict count,
                                            const double* __restrict s1, const double* __restrict s2,
                                            StripSums acc)
{
    double* __restrict an = acc.n;
    double* __restrict a1 = acc.s1;
    double* __restrict a2 = acc.s2;
    for (std::size_t i = 0; i < len; ++i) {
        const double z = zc[i];
        double n = 0.0, d1 = 0.0, d2 = 0.0;
        for (int m = 0; m < kN; ++m) {
            const double e = ref[i + m] - z;
            const double cn = count[i + m];
            const double c1 = s1[i + m];
            n += cn;
            d1 += c1 + cn * e;
            if constexpr (kSquares) d2 += s2[i + m] + e * (2.0 * c1 + cn * e);
        }
        an[i] += n;
        a1[i] += d1;
        if constexpr (kSquares) a2[i] += d2;
    }
}

// Small windows: adds cells k .. k + kN - 1 of one window row straight to a
// strip (element i + m of z, which starts at grid column c0 - R + k of that
// row, belongs to output cell i), as deviations from the cell's elevation.
template <bool kSquares, bool kNodata, int kN>
HALVORN_SIMD_CLONES void add_window_cells(std::size_t len, const double* __restrict zc, const double* __restrict z,
                                          double nodata, StripSums acc)
{
    double* __restrict an = acc.n;
    double* __restrict a1 = acc.s1;
    double* __restrict a2 = acc.s2;
    for (std::size_t i = 0; i < len; ++i) {
        const double c = zc[i];
        double n = 0.0, d1 = 0.0, d2 = 0.0;
        for (int m = 0; m < kN; ++m) {
            const Share p = share<kNodata>(z[i + m], c, nodata);
            n += p.n;
            d1 += p.d;
            if constexpr (kSquares) d2 += p.d * p.d;
        }
        an[i] += n;
        a1[i] += d1;
        if constexpr (kSquares) a2[i] += d2;
    }
}

// Calls f.template operator()<kN>(k) for consecutive groups k of at most
// four out of `count` items.
template <class F>
void in_groups_of_four(std::size_t count, F&& f)
{
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) f.template operator()<4>(k);
    switch (count - k) {
    case 3: f.template operator()<3>(k); break;
    case 2: f.template operator()<2>(k); break;
    case 1: f.template operator()<1>(k); break;
    default: break;
    }
}

// The index of a strip of cells from its accumulators, branch-free. A cell
// whose sums cannot be trusted gets redo[i] = 1 and is recomputed directly
// by the caller; invalid centres get NaN. A valid centre added 1 to the
// count and nothing to the sums (it is its own column's reference).
template <Index kIndex, bool kNodata>
HALVORN_SIMD_CLONES void finish_strip(std::size_t len, const double* __restrict zc, double nodata,
                                      double dev_resolved, StripSums acc, double* __restrict out,
                                      double* __restrict redo)
{
    for (std::size_t i = 0; i < len; ++i) {
        const bool centre = valid<kNodata>(zc[i], nodata);
        const double n = acc.n[i] - 1.0;
        const double s1 = acc.s1[i];
        const double s2 = acc.s2[i];
        double v = kNaN;
        bool again = false;
        if constexpr (kIndex == Index::Tpi) {
            v = n > 0.0 ? -s1 / n : kNaN;
            again = !(finite_zero(s1) == 0.0);
        } else if constexpr (kIndex == Index::Tri) {
            v = n > 0.0 ? std::sqrt(std::max(s2, 0.0) / n) : kNaN;
            again = !(finite_zero(s1) + finite_zero(s2) == 0.0);
        } else {
            const double mean = s1 / n;  // mean(z) - z_C
            const double mean_square = s2 / n;
            const double var = mean_square - mean * mean;
            const double d = var < kZeroVariance ? 0.0 : -mean / std::sqrt(var);
            v = n > 1.0 ? d : kNaN;
            again = (n > 1.0) & !((finite_zero(s1) + finite_zero(s2) == 0.0) & (var >= dev_resolved * mean_square));
        }
        out[i] = centre ? v : kNaN;
        redo[i] = (centre & again) ? 1.0 : 0.0;
    }
}

struct Grid {
    const double* base;
    std::size_t cols;
    double nodata;
    std::size_t radius;

    const double* row(std::size_t r) const noexcept { return base + r * cols; }
};

// The index at (r, c) gathered cell by cell from the window: the fallback for
// the cells whose column sums cannot be trusted. The centre is valid and the
// window inside the grid.
double direct_cell(Index index, const Grid& g, std::size_t r, std::size_t c)
{
    const double zc = g.row(r)[c];
    double n = 0.0, sum_z = 0.0, sum_d = 0.0, sum_d2 = 0.0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = r - g.radius; i <= r + g.radius; ++i) {
        const double* z = g.row(i);
        for (std::size_t j = c - g.radius; j <= c + g.radius; ++j) {
            if ((i == r && j == c) || !valid<true>(z[j], g.nodata)) continue;
            const double d = z[j] - zc;
            n += 1.0;
            sum_z += z[j];
            sum_d += d;
            sum_d2 += d * d;
            lo = std::min(lo, z[j]);
            hi = std::max(hi, z[j]);
        }
    }
    switch (index) {
    case Index::Tpi: return n > 0.0 ? zc - sum_z / n : kNaN;
    case Index::Tri: return n > 0.0 ? std::sqrt(sum_d2 / n) : kNaN;
    case Index::Dev: break;
    }
    if (n <= 1.0) return kNaN;
    if (lo == hi && std::isfinite(lo)) return 0.0;
    const double mean = sum_d / n;  // mean(z) - z_C
    double ss = 0.0;
    for (std::size_t i = r - g.radius; i <= r + g.radius; ++i) {
        const double* z = g.row(i);
        for (std::size_t j = c - g.radius; j <= c + g.radius; ++j) {
            if ((i == r && j == c) || !valid<true>(z[j], g.nodata)) continue;
            const double d = (z[j] - zc) - mean;
            ss += d * d;
        }
    }
    const double v = ss / n;
    return v < kZeroVariance ? 0.0 : -mean / std::sqrt(v);
}

// One output row r (R <= r < rows - R) into out.
template <Index kIndex, bool kNodata>
void window_row(const Grid& g, std::size_t r, std::span<double> out)
{
    constexpr bool kSquares = kIndex != Index::Tpi;
    const std::size_t cols = g.cols;
    const std::size_t R = g.radius;
    const std::size_t width = 2 * R + 1;
    const double* centre = g.row(r);

    double n_acc[kStrip], s1_acc[kStrip], s2_acc[kStrip], redo[kStrip];
    const StripSums acc{n_acc, s1_acc, s2_acc};
    auto clear = [&](std::size_t len) {
        std::fill_n(n_acc, len, 0.0);
        std::fill_n(s1_acc, len, 0.0);
        std::fill_n(s2_acc, len, 0.0);
    };
    const double dev_resolved = kDevResolvedPerWidth * static_cast<double>(width);
    auto finish = [&](std::size_t c0, std::size_t len) {
        finish_strip<kIndex, kNodata>(len, centre + c0, g.nodata, dev_resolved, acc, out.data() + c0, redo);
        for (std::size_t i = 0; i < len; ++i)
            if (redo[i] != 0.0) out[c0 + i] = direct_cell(kIndex, g, r, c0 + i);
    };

    if (R <= kGatherRadius) {
        // Small windows: each cell's window gathered directly, as deviations
        // from the cell itself, is cheaper than the column sums.
        for (std::size_t c0 = R; c0 < cols - R; c0 += kStrip) {
            const std::size_t len = std::min(kStrip, cols - R - c0);
            clear(len);
            for (std::size_t i = r - R; i <= r + R; ++i) {
                const double* z = g.row(i) + (c0 - R);
                in_groups_of_four(width, [&]<int kN>(std::size_t k) {
                    add_window_cells<kSquares, kNodata, kN>(len, centre + c0, z + k, g.nodata, acc);
                });
            }
            finish(c0, len);
        }
        return;
    }

    ColumnSums cs(cols);
    std::size_t invalid = 0;
    for (std::size_t j = 0; j < cols; ++j) {
        cs.ref[j] = centre[j];
        invalid += valid<kNodata>(centre[j], g.nodata) ? 0 : 1;
    }
    for (std::size_t j = 0; invalid > 0 && j < cols; ++j) {
        if (valid<kNodata>(cs.ref[j], g.nodata)) continue;
        // Any valid cell of the column keeps its deviations small; with none
        // the column adds nothing and its reference is never used.
        cs.ref[j] = 0.0;
        for (std::size_t i = r - R; i <= r + R; ++i) {
            if (valid<kNodata>(g.row(i)[j], g.nodata)) {
                cs.ref[j] = g.row(i)[j];
                break;
            }
        }
    }
    // Column blocks small enough that their sums stay in L1 while the
    // window's rows are added in.
    for (std::size_t j0 = 0; j0 < cols; j0 += kColumnBlock) {
        const std::size_t len = std::min(kColumnBlock, cols - j0);
        const double* ref = cs.ref.data() + j0;
        double* count = cs.count.data() + j0;
        double* s1 = cs.s1.data() + j0;
        double* s2 = cs.s2.data() + j0;
        in_groups_of_four(width, [&]<int kN>(std::size_t k) {
            Rows<kN> z;
            for (int m = 0; m < kN; ++m) z.p[m] = g.row(r - R + k + static_cast<std::size_t>(m)) + j0;
            add_window_rows<kSquares, kNodata, kN>(len, z, g.nodata, ref, count, s1, s2);
        });
    }

    for (std::size_t c0 = R; c0 < cols - R; c0 += kStrip) {
        const std::size_t len = std::min(kStrip, cols - R - c0);
        clear(len);
        // The strip's window columns start at grid column c0 - R.
        const std::size_t first = c0 - R;
        in_groups_of_four(width, [&]<int kN>(std::size_t k) {
            add_window_columns<kSquares, kN>(len, centre + c0, cs.ref.data() + first + k,
                                             cs.count.data() + first + k, cs.s1.data() + first + k,
                                             cs.s2.data() + first + k, acc);
        });
        finish(c0, len);
    }
}

Result<Raster<double>> window_index(const Raster<double>& dem, std::uint64_t radius, Index index)
{
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    // A window must fit the grid (2R + 1 <= rows and cols), written so that
    // no radius overflows; with R = 0 there are no neighbours at all.
    const bool computable =
        radius > 0 && rows > 0 && cols > 0 && radius <= (rows - 1) / 2 && radius <= (cols - 1) / 2;
    const Grid g{dem.data().data(), cols, shared::nodata_or_nan(dem), static_cast<std::size_t>(radius)};
    const bool has_nodata = dem.nodata().has_value();
    return assemble_rows(dem, kNaN, [&](std::size_t r, std::span<double> out) {
        if (!computable || r < g.radius || r >= rows - g.radius) return;
        switch (index) {
        case Index::Tpi:
            has_nodata ? window_row<Index::Tpi, true>(g, r, out) : window_row<Index::Tpi, false>(g, r, out);
            break;
        case Index::Tri:
            has_nodata ? window_row<Index::Tri, true>(g, r, out) : window_row<Index::Tri, false>(g, r, out);
            break;
        case Index::Dev:
            has_nodata ? window_row<Index::Dev, true>(g, r, out) : window_row<Index::Dev, false>(g, r, out);
            break;
        }
    });
}

}  // namespace

Result<Raster<double>> tpi(const Raster<double>& dem, std::uint64_t radius)
{
    return window_index(dem, radius, Index::Tpi);
}

Result<Raster<double>> tri(const Raster<double>& dem, std::uint64_t radius)
{
    return window_index(dem, radius, Index::Tri);
}

Result<Raster<double>> dev(const Raster<double>& dem, std::uint64_t radius)
{
    return window_index(dem, radius, Index::Dev);
}

}  // namespace halvorn::terrain
