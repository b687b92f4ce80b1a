// Viewsheds from one observer cell: straight lines of sight to a square ring
// of targets, and XDraw, which propagates an interpolated horizon outward.
//
// Franklin, W. R. and Ray, C. K. (1994). Higher isn't necessarily better:
// visibility algorithms and experiments. Advances in GIS Research: Sixth
// International Symposium on Spatial Data Handling, 751-770.
//
// Both outputs are sets of visible cells. Many rays (or two quadrants, on the
// axes they share) may mark the same cell, always with the same value 1, so
// every mark is a relaxed atomic byte store straight into the output: the
// result is the union of the marks whatever the thread count or order, and no
// per-ray lists are kept.
#include "halvorn/algorithms/terrain/viewshed.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "halvorn/core/parallel.hpp"

namespace halvorn::terrain {
namespace {

using i128 = __int128;

constexpr double kMinDistance = 2.220446049250313e-16;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kPosInf = std::numeric_limits<double>::infinity();

// Everything both algorithms read, fixed by the common start.
struct Scene {
    const double* z = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t r0 = 0;
    std::int64_t c0 = 0;
    double z_obs = 0.0;
    double target_height = 0.0;
    double cell_size = 1.0;
    std::uint64_t radius = 0;
    std::optional<double> nodata;

    double at(std::int64_t r, std::int64_t c) const noexcept
    {
        return z[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)];
    }
    // NaN, or the raster's nodata value when it has one: a sentinel such as
    // -9999 is no terrain, and reading it as an elevation would open or block
    // sight lines that do not exist.
    bool no_data(double v) const noexcept { return is_nodata(v, nodata); }
};

// `reach` is the least radius at which the algorithm's ring or disc already
// covers every cell: a larger one is no limit, and is clamped to it before any
// arithmetic, so that R never enters a product beyond 2^53 and the work stays
// that of the grid however large the request.
Result<Scene> common_start(const Raster<double>& dem, const ViewshedParams& params, std::uint64_t reach)
{
    if (params.observer_row >= dem.rows() || params.observer_col >= dem.cols())
        return std::unexpected(
            Error::index_out_of_bounds(params.observer_row, params.observer_col, dem.rows(), dem.cols()));
    Scene s;
    s.z = dem.data().data();
    s.rows = static_cast<std::int64_t>(dem.rows());
    s.cols = static_cast<std::int64_t>(dem.cols());
    s.r0 = static_cast<std::int64_t>(params.observer_row);
    s.c0 = static_cast<std::int64_t>(params.observer_col);
    s.nodata = dem.nodata();
    const double ground = dem.at(params.observer_row, params.observer_col);
    s.z_obs = ground + params.observer_height;
    if (std::isnan(s.z_obs) || s.no_data(ground)) return std::unexpected(Error::algorithm("Observer is on NaN cell"));
    s.target_height = params.target_height;
    s.cell_size = dem.cell_size();
    s.radius = params.max_radius != 0 ? std::min<std::uint64_t>(params.max_radius, reach) : reach;
    return s;
}

inline void mark(std::uint8_t* out, std::int64_t cols, std::int64_t r, std::int64_t c) noexcept
{
    std::atomic_ref<std::uint8_t>(out[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) +
                                      static_cast<std::size_t>(c)])
        .store(1, std::memory_order_relaxed);
}

// Rounds halves away from zero, like std::round, for |x| < 2^62 (every ray
// position stays within a grid's extent of the grid). x - trunc(x) is exact,
// so the comparison with 0.5 is too; the libm call costs more than the
// rest of a ray step.
inline std::int64_t round_half_away(double x) noexcept
{
    const auto t = static_cast<std::int64_t>(x);
    const double f = x - static_cast<double>(t);
    return t + static_cast<std::int64_t>(f >= 0.5) - static_cast<std::int64_t>(f <= -0.5);
}

// ---------------------------------------------------------------------------
// Lines of sight.
//
// Every target lies on the ring at Chebyshev distance R, so each ray has
// D = R steps, and step k sits at round(r0 + k dr / R), round(c0 + k dc / R).

// One step of a ray at an in-grid, rounded cell. Returns false when the ray
// stops there (no data); otherwise updates the running maximum m and marks
// the cell when its slope reaches m.
inline bool visit(const Scene& s, std::uint8_t* out, std::int64_t row, std::int64_t col, double& m) noexcept
{
    const double z = s.at(row, col);
    if (s.no_data(z)) return false;
    const double y = static_cast<double>(row - s.r0) * s.cell_size;
    const double x = static_cast<double>(col - s.c0) * s.cell_size;
    const double d = std::sqrt(y * y + x * x);
    if (d < kMinDistance) return true;
    const double slope = (z + s.target_height - s.z_obs) / d;
    if (slope >= m) {
        mark(out, s.cols, row, col);
        m = slope;
    }
    return true;
}

inline bool inside(const Scene& s, std::int64_t row, std::int64_t col) noexcept
{
    return row >= 0 && row < s.rows && col >= 0 && col < s.cols;
}

// Position of a ray along one axis, round(o + k delta / R), stepped in exact
// integer arithmetic like Bresenham's line: with M = 2 (o R + k delta) + R,
// q = floor(M / 2R) rounds halves up, and rem = M - 2R q. The f64 formula
// gives the same cells while R <= 2^25 and o <= 2^25: k delta is then an
// exact integer, a quotient that is not a half-integer lies at least 1/(2R)
// from one, and the two roundings of the formula stay below 2^-27 (one that
// is a half-integer is computed exactly). Halves up and halves away from zero
// differ only at negative halves, where -0.5 alone decides between the grid
// (0) and outside (-1); -1.5 and below are outside either way.
struct RayAxis {
    std::int64_t q = 0;
    std::int64_t rem = 0;
    std::int64_t step = 0;
    std::int64_t period = 1;

    void start(std::int64_t origin, std::int64_t delta, std::int64_t radius) noexcept
    {
        q = origin;
        rem = radius;
        step = 2 * delta;
        period = 2 * radius;
    }
    // |delta| <= R, so one step moves q by at most one.
    void advance() noexcept
    {
        rem += step;
        if (rem >= period) {
            rem -= period;
            ++q;
        } else if (rem < 0) {
            rem += period;
            --q;
        }
    }
    std::int64_t position() const noexcept { return (q == 0 && rem == 0) ? -1 : q; }
};

constexpr std::int64_t kExactStepLimit = std::int64_t{1} << 25;

// The literal sweep, all 8R rays, for radii of the order of the grid.
void trace_all_rays(const Scene& s, std::uint8_t* out)
{
    const auto R = static_cast<std::int64_t>(s.radius);
    const std::int64_t top_bottom = 2 * (2 * R + 1);
    const auto targets = static_cast<std::size_t>(8 * R);
    // A ray leaves the grid after at most max(rows, cols) steps.
    const auto ray_cells = static_cast<std::size_t>(std::min<std::int64_t>(R, std::max(s.rows, s.cols)));
    parallel_rows(targets, ray_cells, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            // Target i of the ring: the top and bottom rows pairwise from the
            // west, then the west and east columns pairwise from the north.
            const auto j = static_cast<std::int64_t>(i);
            std::int64_t dr;
            std::int64_t dc;
            if (j < top_bottom) {
                dr = (j % 2 == 0) ? -R : R;
                dc = -R + j / 2;
            } else {
                const std::int64_t jj = j - top_bottom;
                dr = -R + 1 + jj / 2;
                dc = (jj % 2 == 0) ? -R : R;
            }
            RayAxis row_axis;
            RayAxis col_axis;
            row_axis.start(s.r0, dr, R);
            col_axis.start(s.c0, dc, R);
            double m = kNegInf;
            for (std::int64_t k = 1; k <= R; ++k) {
                row_axis.advance();
                col_axis.advance();
                const std::int64_t row = row_axis.position();
                const std::int64_t col = col_axis.position();
                if (!inside(s, row, col) || !visit(s, out, row, col, m)) break;
            }
        }
    });
}

// For grids wider than exact integer stepping allows. Where R is large
// against the grid, most of the 8R rays repeat one another inside the grid: a
// ray's outcome depends only on the cells it steps on up to where it stops,
// and rays to neighbouring targets of one side of the ring step on the
// same cells. Along a side, with the major offset fixed at +-R and the minor
// offset p varying, the minor position of step k, round(n0 + k p / R)
// evaluated in f64, never decreases as p grows (each rounded operation is
// monotone). So the targets whose rays step on one same sequence of cells form
// an interval of p, and a side is swept by jumping from one interval to the
// next: the next interval starts at the least p at which some step k up to
// the stop moves to a new cell. That p is searched on the f64 formula itself
// (an exact rational estimate, then galloping and bisection), so the rays
// traced are exactly rays of the literal sweep and the union is unchanged.
// Consecutive rays share every step before the first one that moves, so a
// ray is re-traced only from there, resuming the running maximum stored for
// that step. The work depends on the grid (at most one ray per distinct cell
// sequence) and not on R.
struct SideSweep {
    const Scene& s;
    std::uint8_t* out;
    bool rows_major;  // top and bottom sides: the row is the major axis
    double major0;
    double minor0;
    std::int64_t minor_origin;
    double major_offset;  // -R or +R, as f64
    double Rd;
    std::int64_t max_steps;
    std::vector<std::int64_t> major;  // the major position of each step: the same for every p
    std::vector<std::int64_t> minor;  // minor position of each step for the current ray
    std::vector<double> running;      // running maximum after each step
    std::vector<i128> moves_at;       // least p beyond the current one at which the step moves
    std::vector<i128> first_move;     // prefix minimum of moves_at

    SideSweep(const Scene& scene, std::uint8_t* o, bool rows_major_side, int sign)
        : s(scene), out(o), rows_major(rows_major_side)
    {
        Rd = static_cast<double>(s.radius);
        major0 = static_cast<double>(rows_major ? s.r0 : s.c0);
        minor_origin = rows_major ? s.c0 : s.r0;
        minor0 = static_cast<double>(minor_origin);
        major_offset = sign < 0 ? -Rd : Rd;
        // The major position moves one cell per step, so the ray is out of
        // the grid by step max(rows, cols) + 1.
        const std::uint64_t reach = static_cast<std::uint64_t>(std::max(s.rows, s.cols)) + 1;
        max_steps = static_cast<std::int64_t>(std::min(s.radius, reach));
        const auto n = static_cast<std::size_t>(max_steps) + 1;
        major.resize(n);
        minor.resize(n);
        running.resize(n);
        moves_at.resize(n);
        first_move.resize(n);
        for (std::int64_t k = 1; k <= max_steps; ++k)
            major[static_cast<std::size_t>(k)] =
                round_half_away(major0 + static_cast<double>(k) * major_offset / Rd);
    }

    std::int64_t minor_at(std::int64_t k, i128 p) const noexcept
    {
        return round_half_away(minor0 + static_cast<double>(k) * static_cast<double>(p) / Rd);
    }

    static i128 floor_div(i128 a, i128 b) noexcept  // b > 0
    {
        const i128 q = a / b;
        return (a % b != 0 && a < 0) ? q - 1 : q;
    }

    // The least p in (lo, hi] at which step k leaves minor position v, or
    // hi + 1 when it stays there up to hi.
    i128 next_move(std::int64_t k, std::int64_t v, i128 lo, i128 hi) const noexcept
    {
        if (lo >= hi) return hi + 1;
        // In exact arithmetic round(n0 + k p / R) exceeds v once
        // n0 + k p / R reaches v + 1/2 (passes it, for v < 0, where the half
        // rounds away from zero to v): p = (2 (v - n0) + 1) R / (2 k).
        const i128 num = (2 * static_cast<i128>(v - minor_origin) + 1) * static_cast<i128>(s.radius);
        const i128 den = 2 * static_cast<i128>(k);
        i128 guess = v >= 0 ? -floor_div(-num, den) : floor_div(num, den) + 1;
        guess = std::clamp(guess, lo + 1, hi);
        auto moved = [&](i128 p) { return minor_at(k, p) > v; };
        // f64 rounding can shift the true threshold a little either way:
        // gallop to bracket it, then bisect. moved(lo) is false.
        i128 below = lo;
        i128 above;
        if (moved(guess)) {
            above = guess;
            for (i128 step = 1;; step *= 2) {
                const i128 probe = std::max(lo, above - step);
                if (probe == lo || !moved(probe)) {
                    below = probe;
                    break;
                }
                above = probe;
            }
        } else {
            below = guess;
            for (i128 step = 1;; step *= 2) {
                const i128 probe = below + step >= hi ? hi : below + step;
                if (moved(probe)) {
                    above = probe;
                    break;
                }
                if (probe == hi) return hi + 1;
                below = probe;
            }
        }
        while (above - below > 1) {
            const i128 mid = below + (above - below) / 2;
            if (moved(mid))
                above = mid;
            else
                below = mid;
        }
        return above;
    }

    // Sweeps the targets with minor offset p in [first, last].
    void run(i128 first, i128 last)
    {
        i128 p = first;
        std::int64_t from = 1;  // first step that differs from the previous ray
        for (;;) {
            const double pd = static_cast<double>(p);
            double m = from == 1 ? kNegInf : running[static_cast<std::size_t>(from - 1)];
            std::int64_t k = from;
            for (;; ++k) {
                const auto ku = static_cast<std::size_t>(k);
                const std::int64_t mj = major[ku];
                const std::int64_t mn = round_half_away(minor0 + static_cast<double>(k) * pd / Rd);
                const std::int64_t row = rows_major ? mj : mn;
                const std::int64_t col = rows_major ? mn : mj;
                const bool stops = !inside(s, row, col) || !visit(s, out, row, col, m);
                minor[ku] = mn;
                running[ku] = m;
                moves_at[ku] = next_move(k, mn, p, last);
                first_move[ku] = k == 1 ? moves_at[ku] : std::min(first_move[ku - 1], moves_at[ku]);
                if (stops || k == max_steps) break;
            }
            const i128 next = first_move[static_cast<std::size_t>(k)];
            if (next > last) return;
            // first_move never increases with k: find the first step that
            // moves at `next`; the steps before it keep their cells.
            const auto begin = first_move.begin() + 1;
            const auto end = first_move.begin() + k + 1;
            from = 1 + (std::partition_point(begin, end, [next](i128 v) { return v > next; }) - begin);
            p = next;
        }
    }
};

void sweep_distinct_rays(const Scene& s, std::uint8_t* out)
{
    const auto R = static_cast<i128>(s.radius);
    // Sides as (rows_major, sign, first p, last p); the corners belong to the
    // top and bottom rows, as in the ring's listing.
    struct Side {
        bool rows_major;
        int sign;
        i128 first;
        i128 last;
    };
    const Side sides[4] = {{true, -1, -R, R}, {true, 1, -R, R}, {false, -1, -R + 1, R - 1}, {false, 1, -R + 1, R - 1}};
    // Equal slices of each side, enough of them to balance the pool; each
    // slice starts afresh, so the split does not change the union.
    constexpr std::size_t kSlices = 32;
    parallel_rows(4 * kSlices, std::size_t{1} << 20, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            const Side& side = sides[i / kSlices];
            const auto slice = static_cast<i128>(i % kSlices);
            const i128 span = side.last - side.first + 1;
            const i128 a = side.first + span * slice / static_cast<i128>(kSlices);
            const i128 b = side.first + span * (slice + 1) / static_cast<i128>(kSlices) - 1;
            if (a > b) continue;
            SideSweep sweep(s, out, side.rows_major, side.sign);
            sweep.run(a, b);
        }
    });
}

// ---------------------------------------------------------------------------
// XDraw.
//
// A cell's horizon reads only the cells one step nearer the observer: (a, b-1),
// (a-1, b-1) and (a-1, b) in absolute offsets. Walking each quadrant row by
// row outward from the observer, each row from the axis outward, therefore
// meets every dependency before the cell that needs it, as the walk in order
// of distance does, and gives the same horizons without sorting; only the
// previous row's horizons are needed. The quadrants share only their half-
// axes, which depend only on themselves and come out the same in both.
//
// No data is opaque, as it ends a line of sight: a cell without data is not
// visible and its horizon is +inf, so every cell whose horizon draws on it
// with a positive weight is hidden too, and the shadow widens outward like a
// tower's. Where +inf meets the observer's -inf in one interpolation (only
// with cells nearer than kMinDistance, or elevations of -inf) the NaN that
// results counts as +inf: nothing is seen through the hole.

bool in_disc(std::int64_t a, std::int64_t b, double radius) noexcept
{
    const double ad = static_cast<double>(a);
    const double bd = static_cast<double>(b);
    return std::sqrt(ad * ad + bd * bd) <= radius;
}

void xdraw_quadrant(const Scene& s, int row_sign, int col_sign, std::uint8_t* out)
{
    const double radius = static_cast<double>(s.radius);
    const std::int64_t a_end = row_sign < 0 ? s.r0 : s.rows - 1 - s.r0;
    const std::int64_t b_end = col_sign < 0 ? s.c0 : s.cols - 1 - s.c0;
    std::vector<double> prev(static_cast<std::size_t>(b_end) + 1, kNegInf);
    std::vector<double> cur(static_cast<std::size_t>(b_end) + 1, kNegInf);
    for (std::int64_t a = 0; a <= a_end; ++a) {
        if (!in_disc(a, 0, radius)) break;  // the disc's rows end here
        const std::int64_t r = s.r0 + row_sign * a;
        const double* zrow = s.z + static_cast<std::size_t>(r) * static_cast<std::size_t>(s.cols);
        const double ad = static_cast<double>(a);
        // Rows narrow outward, so this row reads only horizons the previous
        // row wrote.
        for (std::int64_t b = 0; b <= b_end && in_disc(a, b, radius); ++b) {
            const auto bu = static_cast<std::size_t>(b);
            cur[bu] = kNegInf;
            if (a == 0 && b == 0) continue;  // the observer: not a candidate
            const std::int64_t c = s.c0 + col_sign * b;
            const double z = zrow[c];
            const double bd = static_cast<double>(b);
            const double d = std::sqrt(ad * ad + bd * bd) * s.cell_size;
            if (s.no_data(z)) {
                cur[bu] = kPosInf;
                continue;
            }
            if (d < kMinDistance) continue;
            double h1;
            double h2;
            double t;
            if (a < b) {
                h1 = cur[bu - 1];
                h2 = a == 0 ? h1 : prev[bu - 1];
                t = ad / bd;
            } else {
                h1 = prev[bu];
                h2 = b == 0 ? h1 : prev[bu - 1];
                t = bd / ad;
            }
            const double H = t <= 0.0 ? h1 : (t >= 1.0 ? h2 : h2 * t + (1.0 - t) * h1);
            const double slope = (z + s.target_height - s.z_obs) / d;
            if (H <= slope) mark(out, s.cols, r, c);
            cur[bu] = std::isnan(H) ? kPosInf : std::fmax(slope, H);
        }
        std::swap(prev, cur);
    }
}

Result<Raster<std::uint8_t>> finish(const Raster<double>& dem, const Scene& s, Buffer<std::uint8_t> cells)
{
    cells[static_cast<std::size_t>(s.r0) * static_cast<std::size_t>(s.cols) + static_cast<std::size_t>(s.c0)] = 1;
    auto out = Raster<std::uint8_t>::adopt_with_meta(dem, dem.rows(), dem.cols(), std::move(cells));
    if (out) out->set_nodata(std::uint8_t{0});
    return out;
}

Buffer<std::uint8_t> zeroed_cells(const Raster<double>& dem)
{
    return Buffer<std::uint8_t>(dem.size(), std::uint8_t{0});
}

}  // namespace

namespace {

enum class Schedule { Fastest, DistinctRays };

Result<Raster<std::uint8_t>> lines_of_sight(const Raster<double>& dem, const ViewshedParams& params,
                                            Schedule schedule)
{
    // The ring of radius max(rows, cols) lies wholly outside the grid.
    auto scene = common_start(dem, params, std::max(dem.rows(), dem.cols()));
    if (!scene) return std::unexpected(std::move(scene.error()));
    Buffer<std::uint8_t> cells = zeroed_cells(dem);
    // Every ray while integer stepping reproduces the f64 positions; on grids
    // wider than that, one ray per distinct path through the grid.
    const auto exact_limit = static_cast<std::uint64_t>(kExactStepLimit);
    const bool exact_steps =
        scene->radius <= exact_limit && static_cast<std::uint64_t>(std::max(scene->r0, scene->c0)) <= exact_limit;
    if (exact_steps && schedule == Schedule::Fastest)
        trace_all_rays(*scene, cells.data());
    else
        sweep_distinct_rays(*scene, cells.data());
    return finish(dem, *scene, std::move(cells));
}

}  // namespace

Result<Raster<std::uint8_t>> viewshed(const Raster<double>& dem, const ViewshedParams& params)
{
    return lines_of_sight(dem, params, Schedule::Fastest);
}

namespace detail {

Result<Raster<std::uint8_t>> viewshed_by_distinct_rays(const Raster<double>& dem, const ViewshedParams& params)
{
    return lines_of_sight(dem, params, Schedule::DistinctRays);
}

}  // namespace detail

Result<Raster<std::uint8_t>> viewshed_xdraw(const Raster<double>& dem, const ViewshedParams& params)
{
    // Without a radius the disc must hold the whole grid: one of radius
    // max(rows, cols) would leave the far corner hidden from an observer in
    // the opposite corner, even on a plain. rows + cols exceeds the distance
    // to any cell.
    auto scene = common_start(dem, params, dem.rows() + dem.cols());
    if (!scene) return std::unexpected(std::move(scene.error()));
    Buffer<std::uint8_t> cells = zeroed_cells(dem);
    constexpr int kSigns[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    // Four independent tasks: as many "rows" of a size that gives each its own.
    parallel_rows(4, std::size_t{1} << 20, [&](std::size_t first, std::size_t last) {
        for (std::size_t q = first; q < last; ++q) xdraw_quadrant(*scene, kSigns[q][0], kSigns[q][1], cells.data());
    });
    return finish(dem, *scene, std::move(cells));
}

}  // namespace halvorn::terrain
