// Cast-shadow rays: the horizon tangent towards one azimuth and the lit mask
// of one sun position (the ray-traced shadows of shaded-relief rendering).
//
// The literal scan costs one step per cell and per unit of max_distance, and
// relief rendering asks for rays as long as the grid is wide. The horizon
// scan here gives the same bits at a fraction of that:
//
// * Positions. A ray's position is a running sum started at its own cell, so
//   two cells of one row share every sampled row, and two cells of one column
//   every sampled column. The column walk of every start column is built
//   once per call and the row walk of a row once per row, with the steps at
//   which each walk enters a new block; no position is ever computed any
//   other way than by the literal repeated addition.
// * Pruning. Once a ray holds the tangent h, a sample z at step j can raise
//   it only if (z − z0) × inv_j > h. Floating-point subtraction and
//   multiplication are monotone and inv_j = 1 / (j × cell size) never grows
//   with j, so (M − z0) × inv_k ≤ h, for M the largest elevation of a region
//   and k the first step of the ray inside it, proves that no sample of the
//   region can raise h: the ray skips it. The test is made on the same
//   products as the scan, so it is exact, not approximate. Regions are runs
//   of steps inside one block of a two-level max pyramid (8 × 8 and 64 × 64
//   cells), and the whole grid, whose maximum ends a ray early. The proof
//   holds for any run of steps inside one block, so a region may end before
//   the walks leave the block; where a region ends changes the work, never
//   the result.
//
// What the walks cost stays linear in the cells for every shape and azimuth:
//
// * Length. A ray ends when either coordinate leaves the grid, so no walk is
//   built longer than the smaller of the two axes' bounds (n / |d| steps plus
//   the rounding drift, none for a step of 0), below max_distance. One step
//   component is at least 1 / √2, so that bound is at most about 1.42 times
//   the side the step crosses fastest.
// * Which walks are kept. The walks of every start column are kept, cols × cap
//   entries. Where that exceeds rows × cap by more than the cells (a grid much
//   wider than high, under most suns), the transposed grid is scanned
//   instead: cell (c, r) of the transpose, stepping by (dcol, drow), runs
//   exactly the additions of cell (r, c) of the grid, so it meets the same
//   samples at the same steps and its tangent has the same bits; the
//   pyramid's square blocks are the transposed blocks. Either way what is
//   kept is linear in the cells, cap being about 1.42 times the side the
//   step crosses fastest: with the rows crossed fastest cols × cap is about
//   1.42 cells and bounds what is kept (rows × cap < cols × cap when
//   transposing); with the columns crossed fastest rows × cap is, and what
//   is kept is at most rows × cap + cells. A square grid is never
//   transposed. The rows of the grid scanned are the parallel axis, so a
//   long single row runs in parallel too.
// * Row walks are built lazily, in doubling stretches, only as far as a ray
//   of the row has reached; a step whose next block change lay past the
//   built part when it was built ends its region there. Without that a
//   column of 64000 cells under a sun from the north would walk every row to
//   row 0 (rows × rows additions) for rays that the pruning stops after a
//   few hundred steps. A row walk then costs at most twice the farthest step
//   any ray of the row reaches, besides a first stretch of 64 steps.
#include "halvorn/relief/shadow_ray.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "halvorn/core/parallel.hpp"

namespace halvorn::relief {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// log2 of the block sides of the max pyramid; a coarse block holds whole
// fine blocks.
constexpr unsigned kFineShift = 3;
constexpr unsigned kCoarseShift = 6;

struct Step {
    double drow;
    double dcol;
};

// A due-east sun gives cos(pi/2) = 6.1e-17, not 0: added up and truncated,
// that leftover moves every ray one row north (and a ray from row 0 ends at
// once), so shadows would fall on the wrong row. Leftovers of this size are
// rounding noise of a cardinal direction and count as 0.
constexpr double kCardinalNoise = 1e-12;

double snap(double v) noexcept { return std::fabs(v) < kCardinalNoise ? 0.0 : v; }

Step unit_step(double azimuth_radians) noexcept
{
    return {snap(-std::cos(azimuth_radians)), snap(std::sin(azimuth_radians))};
}

// Walks one coordinate from `start` by repeated addition of d, for at most
// `limit` steps and while it stays in [0, n), calling emit(k, trunc) for step
// k + 1. A NaN position (a non-finite step) counts as outside. Returns the
// number of steps taken.
template <class Emit>
std::size_t walk_axis(double start, double d, double n, std::size_t limit, Emit&& emit)
{
    double p = start;
    std::size_t k = 0;
    while (k < limit) {
        p += d;
        if (!(p >= 0.0) || !(p < n)) break;
        emit(k, p);
        ++k;
    }
    return k;
}

// An upper bound on the steps a walk of step d stays in [0, n): n / |d|
// steps, plus the drift the rounding of the running sum could add, plus a
// margin; infinite for a step of 0.
double axis_bound(double d, std::size_t n) noexcept
{
    if (d == 0.0) return std::numeric_limits<double>::infinity();
    const double a = std::fabs(d);
    const double m = static_cast<double>(n);
    const double steps = std::floor(m / a) + 3.0;
    const double ulp = std::nextafter(m, std::numeric_limits<double>::infinity()) - m;
    return steps + std::ceil(steps * ulp / a) + 1.0;
}

// An upper bound on the steps of any ray, at most max_distance: a ray ends as
// soon as either coordinate leaves the grid.
std::size_t longest_ray(Step s, std::size_t rows, std::size_t cols, std::uint64_t max_distance) noexcept
{
    if (!std::isfinite(s.drow) || !std::isfinite(s.dcol) || rows == 0 || cols == 0) return 0;
    const double bound = std::min(axis_bound(s.drow, rows), axis_bound(s.dcol, cols));
    if (bound >= static_cast<double>(max_distance)) return static_cast<std::size_t>(max_distance);
    return static_cast<std::size_t>(bound);
}

// Whether the walks kept for every start column would outnumber those of
// every start row by more than the grid's cells; the transposed grid is then
// scanned (see the file comment).
bool scan_transposed(std::size_t rows, std::size_t cols, std::size_t cap) noexcept
{
    return cols > rows && static_cast<double>(cols - rows) * static_cast<double>(cap) >
                              static_cast<double>(rows) * static_cast<double>(cols);
}

// Whether two positions of a walk lie in different blocks of side 2^shift.
template <class Index>
bool new_block(Index a, Index b, unsigned shift) noexcept
{
    return (a >> shift) != (b >> shift);
}

// The block maxima of the grid, ignoring NaN; a block of NaN only is -inf.
struct MaxPyramid {
    std::size_t fine_cols = 0;
    std::size_t coarse_cols = 0;
    std::vector<double> fine;
    std::vector<double> coarse;
    double top = kNegInf;

    MaxPyramid(const double* z, std::size_t rows, std::size_t cols)
    {
        constexpr std::size_t kFine = std::size_t{1} << kFineShift;
        constexpr std::size_t kRatio = std::size_t{1} << (kCoarseShift - kFineShift);
        fine_cols = (cols + kFine - 1) >> kFineShift;
        const std::size_t fine_rows = (rows + kFine - 1) >> kFineShift;
        coarse_cols = (fine_cols + kRatio - 1) / kRatio;
        const std::size_t coarse_rows = (fine_rows + kRatio - 1) / kRatio;
        fine.assign(fine_rows * fine_cols, kNegInf);
        coarse.assign(coarse_rows * coarse_cols, kNegInf);
        parallel_rows(fine_rows, cols * kFine, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t br = lo; br < hi; ++br) {
                double* m = fine.data() + br * fine_cols;
                const std::size_t r1 = std::min(rows, (br + 1) << kFineShift);
                for (std::size_t r = br << kFineShift; r < r1; ++r) {
                    const double* row = z + r * cols;
                    for (std::size_t c = 0; c < cols; ++c) {
                        const double v = row[c];
                        double& b = m[c >> kFineShift];
                        b = v > b ? v : b;
                    }
                }
            }
        });
        for (std::size_t br = 0; br < fine_rows; ++br)
            for (std::size_t bc = 0; bc < fine_cols; ++bc) {
                const double v = fine[br * fine_cols + bc];
                double& b = coarse[(br / kRatio) * coarse_cols + bc / kRatio];
                b = v > b ? v : b;
            }
        for (const double v : coarse) top = v > top ? v : top;
    }

    double fine_max(std::size_t row, std::size_t col) const noexcept
    {
        return fine[(row >> kFineShift) * fine_cols + (col >> kFineShift)];
    }
    double coarse_max(std::size_t row, std::size_t col) const noexcept
    {
        return coarse[(row >> kCoarseShift) * coarse_cols + (col >> kCoarseShift)];
    }
};

// The column walks of every start column, with, for each, the steps at which
// it enters a new fine and a new coarse block (ascending, closed by the
// largest Index, which no step reaches). Index holds a column, a step and
// that sentinel.
template <class Index>
struct ColumnWalks {
    static constexpr Index kNever = std::numeric_limits<Index>::max();

    std::vector<Index> index;  // column sampled at step k of start c: index[begin[c] + k − 1]
    std::vector<std::size_t> begin;
    std::vector<std::size_t> length;
    std::vector<Index> fine_change;
    std::vector<std::size_t> fine_begin;
    std::vector<Index> coarse_change;
    std::vector<std::size_t> coarse_begin;

    ColumnWalks(double dcol, std::size_t cols, std::size_t cap)
        : begin(cols + 1, 0), length(cols, 0), fine_begin(cols + 1, 0), coarse_begin(cols + 1, 0)
    {
        const double n = static_cast<double>(cols);
        std::vector<std::size_t> fine_count(cols, 0);
        std::vector<std::size_t> coarse_count(cols, 0);
        parallel_rows(cols, cap, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t c = lo; c < hi; ++c)
                length[c] = walk_axis(static_cast<double>(c), dcol, n, cap, [](std::size_t, double) {});
        });
        for (std::size_t c = 0; c < cols; ++c) begin[c + 1] = begin[c] + length[c];
        index.resize(begin[cols]);
        parallel_rows(cols, cap, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t c = lo; c < hi; ++c) {
                Index* out = index.data() + begin[c];
                walk_axis(static_cast<double>(c), dcol, n, length[c],
                          [out](std::size_t k, double p) { out[k] = static_cast<Index>(p); });
                for (std::size_t k = 1; k < length[c]; ++k) {
                    fine_count[c] += new_block(out[k], out[k - 1], kFineShift);
                    coarse_count[c] += new_block(out[k], out[k - 1], kCoarseShift);
                }
            }
        });
        for (std::size_t c = 0; c < cols; ++c) {
            fine_begin[c + 1] = fine_begin[c] + fine_count[c] + 1;
            coarse_begin[c + 1] = coarse_begin[c] + coarse_count[c] + 1;
        }
        fine_change.resize(fine_begin[cols]);
        coarse_change.resize(coarse_begin[cols]);
        parallel_rows(cols, cap, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t c = lo; c < hi; ++c) {
                const Index* w = index.data() + begin[c];
                Index* fine = fine_change.data() + fine_begin[c];
                Index* coarse = coarse_change.data() + coarse_begin[c];
                for (std::size_t k = 1; k < length[c]; ++k) {
                    // Step k + 1 (1-based) is the first in its new block.
                    if (new_block(w[k], w[k - 1], kFineShift)) *fine++ = static_cast<Index>(k + 1);
                    if (new_block(w[k], w[k - 1], kCoarseShift)) *coarse++ = static_cast<Index>(k + 1);
                }
                *fine = kNever;
                *coarse = kNever;
            }
        });
    }
};

// The row walk of one start row, shared by all its cells and built lazily
// (see the file comment): the row sampled at each step and, for each step, a
// later step that lies in another fine or coarse block, or the step after
// the part built with it. The arrays hold cap steps but are written only as
// far as the walk is built.
template <class Index>
class RowWalk {
public:
    RowWalk(double drow, std::size_t rows, std::size_t cap)
        : index_(std::make_unique_for_overwrite<Index[]>(cap)),
          next_fine_(std::make_unique_for_overwrite<Index[]>(cap)),
          next_coarse_(std::make_unique_for_overwrite<Index[]>(cap)),
          drow_(drow),
          rows_(static_cast<double>(rows)),
          cap_(cap)
    {
    }

    void start(std::size_t r) noexcept
    {
        position_ = static_cast<double>(r);
        built_ = 0;
        ended_ = false;
    }

    std::size_t built() const noexcept { return built_; }
    const Index* index() const noexcept { return index_.get(); }
    const Index* next_fine() const noexcept { return next_fine_.get(); }
    const Index* next_coarse() const noexcept { return next_coarse_.get(); }

    // Builds the steps after built(), as many again as are built (at least
    // kFirstStretch); false when the walk has no further step.
    bool extend() noexcept
    {
        if (ended_) return false;
        const std::size_t from = built_;
        const std::size_t want = std::min(cap_, std::max(2 * from, from + kFirstStretch));
        Index* out = index_.get() + from;
        const std::size_t taken = walk_axis(position_, drow_, rows_, want - from, [&](std::size_t k, double p) {
            out[k] = static_cast<Index>(p);
            position_ = p;
        });
        built_ = from + taken;
        ended_ = built_ < want || built_ == cap_;
        if (taken == 0) return false;
        const Index* w = index_.get();
        next_fine_[built_ - 1] = static_cast<Index>(built_ + 1);
        next_coarse_[built_ - 1] = static_cast<Index>(built_ + 1);
        for (std::size_t k = built_ - 1; k-- > from;) {
            next_fine_[k] = new_block(w[k + 1], w[k], kFineShift) ? static_cast<Index>(k + 2) : next_fine_[k + 1];
            next_coarse_[k] = new_block(w[k + 1], w[k], kCoarseShift) ? static_cast<Index>(k + 2) : next_coarse_[k + 1];
        }
        return true;
    }

private:
    static constexpr std::size_t kFirstStretch = 64;

    std::unique_ptr<Index[]> index_;
    std::unique_ptr<Index[]> next_fine_;
    std::unique_ptr<Index[]> next_coarse_;
    double drow_;
    double rows_;
    std::size_t cap_;
    double position_ = 0.0;
    std::size_t built_ = 0;
    bool ended_ = true;
};

struct GridView {
    const double* z;
    std::size_t rows;
    std::size_t cols;
};

// The steepest tangent h of the ray of one cell (see the file comment).
//
// With `levels` (ascending, not negative, not NaN) the caller only asks which
// levels h exceeds, so a region is skipped as soon as it cannot raise h past
// the lowest level at or above h, and a ray that has passed every level
// stops. The h returned then is the steepest tangent of the samples read: it
// exceeds a level exactly when the full scan's tangent does. Without levels
// the scan is exact.
template <class Index>
double horizon_tangent(const GridView& g, const MaxPyramid& pyramid, const double* inverse_distance,
                       std::span<const double> levels, RowWalk<Index>& rw, const ColumnWalks<Index>& cw,
                       std::size_t c, double z0) noexcept
{
    const Index* col = cw.index.data() + cw.begin[c];
    const Index* fine_change = cw.fine_change.data() + cw.fine_begin[c];
    const Index* coarse_change = cw.coarse_change.data() + cw.coarse_begin[c];
    const Index* row = rw.index();
    const Index* next_fine = rw.next_fine();
    const Index* next_coarse = rw.next_coarse();
    const std::size_t last = cw.length[c];
    const double top = pyramid.top - z0;
    double h = 0.0;
    // What a region must exceed to matter: h itself, or the lowest level at
    // or above it.
    std::size_t level = 0;
    double bar = 0.0;
    if (!levels.empty()) {
        if (levels.front() < h) return h;  // not reached: levels are not negative
        bar = levels.front();
    }
    std::size_t k = 1;
    while (k <= last) {
        const double inv = inverse_distance[k - 1];
        if (!(top * inv > bar)) break;
        // Regions end at most one step past the built part of the row walk.
        if (k > rw.built() && !rw.extend()) break;
        while (*coarse_change <= k) ++coarse_change;
        const std::size_t coarse_end = std::min(
            {static_cast<std::size_t>(next_coarse[k - 1]), static_cast<std::size_t>(*coarse_change), last + 1});
        if (!((pyramid.coarse_max(row[k - 1], col[k - 1]) - z0) * inv > bar)) {
            k = coarse_end;
            continue;
        }
        do {
            while (*fine_change <= k) ++fine_change;
            const std::size_t fine_end = std::min(
                {static_cast<std::size_t>(next_fine[k - 1]), static_cast<std::size_t>(*fine_change), coarse_end});
            if ((pyramid.fine_max(row[k - 1], col[k - 1]) - z0) * inverse_distance[k - 1] > bar) {
                for (std::size_t j = k; j < fine_end; ++j) {
                    // A NaN sample fails diff > 0, so it is skipped; a NaN
                    // product (NaN cell size) fails x > h.
                    const double diff = g.z[static_cast<std::size_t>(row[j - 1]) * g.cols + col[j - 1]] - z0;
                    const double x = diff * inverse_distance[j - 1];
                    h = (diff > 0.0) & (x > h) ? x : h;
                }
                if (levels.empty()) {
                    bar = h;
                } else if (h > bar) {
                    while (level < levels.size() && levels[level] < h) ++level;
                    if (level == levels.size()) return h;
                    bar = levels[level];
                }
            }
            k = fine_end;
        } while (k < coarse_end);
    }
    return h;
}

// Whether the ray of one cell stays lit; the ray height is a running sum
// like the position. With a rise that is not negative the height never
// drops, so once it reaches the grid's maximum nothing further can shade.
template <class Index>
double lit(const GridView& g, double top, double rise, RowWalk<Index>& rw, const ColumnWalks<Index>& cw,
           std::size_t c, double z0) noexcept
{
    const Index* col = cw.index.data() + cw.begin[c];
    const Index* row = rw.index();
    const std::size_t last = cw.length[c];
    const bool rising = !(rise < 0.0);
    double height = z0;
    for (std::size_t k = 0; k < last; ++k) {
        height += rise;
        if (rising && !(top > height)) break;
        if (k == rw.built() && !rw.extend()) break;
        if (g.z[static_cast<std::size_t>(row[k]) * g.cols + col[k]] > height) return 0.0;
    }
    return 1.0;
}

// Calls f.template operator()<Index>() with the narrowest unsigned type that
// holds every column, every step up to cap + 1 and a sentinel above them.
template <class F>
auto with_index_type(std::size_t rows, std::size_t cols, std::size_t cap, F&& f)
{
    const std::size_t need = std::max({rows, cols, cap + 2});
    if (need < std::numeric_limits<std::uint16_t>::max()) return f.template operator()<std::uint16_t>();
    if (need < std::numeric_limits<std::uint32_t>::max()) return f.template operator()<std::uint32_t>();
    return f.template operator()<std::uint64_t>();
}

// The rows × cols grid z transposed, copied in square tiles so that reads and
// writes both stay within a few cache lines.
Buffer<double> transposed(const GridView& g)
{
    constexpr std::size_t kTile = 32;
    Buffer<double> t(g.rows * g.cols);
    double* out = t.data();
    parallel_rows((g.rows + kTile - 1) / kTile, g.cols * kTile, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r0 = lo * kTile; r0 < std::min(g.rows, hi * kTile); r0 += kTile)
            for (std::size_t c0 = 0; c0 < g.cols; c0 += kTile)
                for (std::size_t r = r0; r < std::min(g.rows, r0 + kTile); ++r)
                    for (std::size_t c = c0; c < std::min(g.cols, c0 + kTile); ++c)
                        out[c * g.rows + r] = g.z[r * g.cols + c];
    });
    return t;
}

// Runs the ray of every cell with data, NaN elsewhere. make_cell(grid, cap)
// is called once with the grid as scanned (the transpose where the file
// comment says so) and the longest ray, and returns
// cell(grid, row_walk, column_walks, c, z0), which runs for every cell of the
// scanned grid, its rows in parallel; the results land in the cells they
// belong to.
template <class MakeCell>
Result<Raster<double>> for_each_ray(const Raster<double>& dem, std::uint64_t max_distance, double azimuth_radians,
                                    MakeCell&& make_cell)
{
    GridView g{dem.data().data(), dem.rows(), dem.cols()};
    Step s = unit_step(azimuth_radians);
    const std::size_t cap = longest_ray(s, g.rows, g.cols, max_distance);
    const bool transpose = scan_transposed(g.rows, g.cols, cap);
    Buffer<double> flipped;
    if (transpose) {
        flipped = transposed(g);
        g = {flipped.data(), g.cols, g.rows};
        s = {s.dcol, s.drow};
    }
    // Cell (r, c) of the grid scanned is cell r * line_stride + c * cell_stride of the result.
    const std::size_t line_stride = transpose ? 1 : g.cols;
    const std::size_t cell_stride = transpose ? g.rows : 1;
    Buffer<double> cells(g.rows * g.cols);
    double* out = cells.data();
    if (!cells.empty()) {
        const auto cell = make_cell(std::as_const(g), cap);
        with_index_type(g.rows, g.cols, cap, [&]<class Index>() {
            const ColumnWalks<Index> cw(s.dcol, g.cols, cap);
            parallel_rows(g.rows, g.cols * 64, [&](std::size_t lo, std::size_t hi) {
                RowWalk<Index> rw(s.drow, g.rows, cap);
                for (std::size_t r = lo; r < hi; ++r) {
                    rw.start(r);
                    const double* zr = g.z + r * g.cols;
                    double* o = out + r * line_stride;
                    for (std::size_t c = 0; c < g.cols; ++c) {
                        const double z0 = zr[c];
                        o[c * cell_stride] = z0 != z0 ? kNaN : cell(g, rw, cw, c, z0);
                    }
                }
            });
            return 0;
        });
    }
    auto result = Raster<double>::adopt_with_meta(dem, dem.rows(), dem.cols(), std::move(cells));
    if (result) result->set_nodata(kNaN);
    return result;
}

}  // namespace

namespace {

Result<Raster<double>> horizon_scan(const Raster<double>& dem, std::uint64_t max_distance, double azimuth_radians,
                                    std::span<const double> levels)
{
    const double cell_size = dem.cell_size();
    return for_each_ray(dem, max_distance, azimuth_radians, [&](const GridView& g, std::size_t cap) {
        std::vector<double> inverse_distance(cap);
        for (std::size_t k = 1; k <= cap; ++k) inverse_distance[k - 1] = 1.0 / (static_cast<double>(k) * cell_size);
        return [pyramid = MaxPyramid(g.z, g.rows, g.cols), inverse_distance = std::move(inverse_distance),
                levels](const GridView& gv, auto& rw, const auto& cw, std::size_t c, double z0) {
            return horizon_tangent(gv, pyramid, inverse_distance.data(), levels, rw, cw, c, z0);
        };
    });
}

}  // namespace

Result<Raster<double>> horizon_tan_map(const Raster<double>& dem, std::uint64_t max_distance, double azimuth_radians)
{
    return horizon_scan(dem, max_distance, azimuth_radians, {});
}

Result<Raster<double>> horizon_lit_fraction(const Raster<double>& dem, std::uint64_t max_distance,
                                            double azimuth_radians, std::span<const double> tangents)
{
    std::vector<double> levels;
    for (const double t : tangents)
        if (t >= 0.0) levels.push_back(t);
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    const double share = tangents.empty() ? 0.0 : 1.0 / static_cast<double>(tangents.size());
    if (levels.empty()) {
        // A horizon is never negative, so it exceeds every tangent left.
        Buffer<double> cells(dem.size());
        const auto z = dem.data();
        for (std::size_t i = 0; i < cells.size(); ++i)
            cells[i] = z[i] != z[i] ? std::numeric_limits<double>::quiet_NaN() : 0.0;
        auto out = Raster<double>::adopt_with_meta(dem, dem.rows(), dem.cols(), std::move(cells));
        if (out) out->set_nodata(std::numeric_limits<double>::quiet_NaN());
        return out;
    }
    auto scan = horizon_scan(dem, max_distance, azimuth_radians, levels);
    if (!scan) return scan;
    Buffer<double> cells = std::move(*scan).release_data();
    for (double& h : cells) {
        if (h != h) continue;
        std::size_t reached = 0;
        for (const double t : tangents) reached += h <= t;
        h = static_cast<double>(reached) * share;
    }
    auto out = Raster<double>::adopt_with_meta(dem, dem.rows(), dem.cols(), std::move(cells));
    if (out) out->set_nodata(std::numeric_limits<double>::quiet_NaN());
    return out;
}

Result<Raster<double>> cast_shadow_ray_mask(const Raster<double>& dem, std::uint64_t max_distance,
                                            double azimuth_radians, double altitude_radians)
{
    const double rise = std::tan(altitude_radians) * dem.cell_size();
    double top = kNegInf;
    for (const double v : dem.data()) top = v > top ? v : top;
    return for_each_ray(dem, max_distance, azimuth_radians, [&](const GridView&, std::size_t) {
        return [top, rise](const GridView& g, auto& rw, const auto& cw, std::size_t c, double z0) {
            return lit(g, top, rise, rw, cw, c, z0);
        };
    });
}

}  // namespace halvorn::relief
