// The ray march shared by openness, the exact sky view factor, the horizon
// angle map and wind exposure.
//
// For a cell (r, c) and a unit step (drow, dcol), sample k = 1 … K lies at
// row_f = r + k·drow, col_f = c + k·dcol, recomputed from k and rounded with
// halves away from zero. A ray ends at the grid edge or at the first cell
// without data (NaN, or the raster's nodata value); the sample's distance is
// the unrounded |(row_f − r, col_f − c)| × cell size, and a sample closer than
// machine epsilon is not recorded. Each measure needs only the steepest
// tangent (z − z0) / d of every ray: atan is monotone, so the steepest angle
// is atan of the steepest tangent, and one arc tangent per ray and cell
// replaces one per sample.
//
// Schedule. Rows run on the pool and each row is marched in blocks of
// columns, all rays of a block advancing together, so that the inner loop is
// one contiguous, branch-free pass over the block's columns. For a fixed row,
// direction and step k, row_f and row_f − r are common to every column (but
// depend on r: r + k·drow − r is not k·drow in floating point). The column
// side, round(c + k·dcol) − c and (c + k·dcol) − c, depends only on c and
// changes only where c + k·dcol enters a new binade or crosses an exact half,
// so a plan computed once per call cuts every (direction, k) into segments of
// columns sharing both: within a segment the sampled cells are contiguous and
// the distance is one number. The tangent is still the division (z − z0) / d,
// never a product with 1 / d, so it is the same double a cell-by-cell march
// computes, and the march selects exactly its samples.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/core/error.hpp"
#include "halvorn/core/parallel.hpp"
#include "halvorn/core/raster/grid.hpp"
#include "shared/simd_clones.hpp"
#include "shared/window3x3.hpp"

namespace halvorn::terrain::detail {

// Samples closer than this are not recorded (only possible for tiny cell
// sizes; a zero cell size records nothing).
inline constexpr double kSampleEpsilon = 2.220446049250313e-16;

// round() with halves away from zero, as a signed 64-bit index: values beyond
// the range saturate and NaN gives 0.
inline std::int64_t round_to_index(double x) noexcept
{
    if (x != x) return 0;
    const double r = std::round(x);
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// One ray direction as a unit step in rows and columns.
struct RayStep {
    double drow;
    double dcol;
};

// Direction d of n for openness and the sky view factor: θ = d × 2π / n,
// cos θ rows and sin θ columns.
inline RayStep table_direction(std::uint64_t d, std::uint64_t n) noexcept
{
    const double theta = static_cast<double>(d) * shared::kTwoPi / static_cast<double>(n);
    return {std::cos(theta), std::sin(theta)};
}

// An azimuth in radians, clockwise from north (row 0): −cos rows, +sin
// columns.
inline RayStep azimuth_direction(double azimuth_radians) noexcept
{
    return {-std::cos(azimuth_radians), std::sin(azimuth_radians)};
}

// The number of steps worth marching. A unit step moves at least
// sin 45° ≈ 0.7071 cells along its dominant axis, so from step
// 1.5 × (max(rows, cols) + 1) on every sample of every direction lies more
// than a grid length away, outside the grid: a longer ray has already ended.
// Capping there keeps an absurd radius from costing time or memory in
// proportion to it.
inline std::uint64_t step_limit(std::uint64_t steps, std::uint64_t rows, std::uint64_t cols) noexcept
{
    const std::uint64_t side = std::max(rows, cols) + 1;
    return std::min(steps, side + side / 2 + 1);
}

// Columns per block: a block's ray state (three doubles per column) stays in
// the L1 cache while all its rays advance.
inline constexpr std::size_t kMarchBlock = 256;

// Columns [first, last) of one block whose step-k samples share the column
// offset (sample column minus centre column) and col_f − c.
struct RaySegment {
    std::size_t first;
    std::size_t last;
    std::ptrdiff_t offset;
    double delta;
};

// The segments of every (direction, step, block) for a run of directions.
class MarchPlan {
public:
    // Segments of directions [first, ...) until about `budget` entries are
    // used, at least one direction; `step_of(d)` gives direction d.
    template <class StepOf>
    MarchPlan(StepOf&& step_of, std::uint64_t first, std::uint64_t count, std::uint64_t limit, std::size_t cols,
              std::size_t budget)
        : first_(first), limit_(limit), cols_(cols), blocks_((cols + kMarchBlock - 1) / kMarchBlock)
    {
        index_.push_back(0);
        std::uint64_t d = first;
        do {
            add_direction(step_of(d));
            ++d;
        } while (d < count && segments_.size() + index_.size() < budget);
        end_ = d;
    }

    std::uint64_t end() const noexcept { return end_; }
    std::size_t blocks() const noexcept { return blocks_; }
    std::uint64_t directions() const noexcept { return end_ - first_; }
    const RayStep& step(std::size_t i) const noexcept { return steps_[i]; }
    std::uint64_t reach(std::size_t i) const noexcept { return reach_[i]; }
    std::size_t work_per_row() const noexcept
    {
        std::size_t w = 0;
        for (const std::uint64_t k : reach_) w += static_cast<std::size_t>(k);
        return std::max<std::size_t>(w, 1);
    }

    // The segments of the i-th direction of the plan at step k in `block`.
    std::span<const RaySegment> segments(std::size_t i, std::uint64_t k, std::size_t block) const noexcept
    {
        const std::size_t at = base_[i] + static_cast<std::size_t>(k - 1) * blocks_ + block;
        return {segments_.data() + index_[at], segments_.data() + index_[at + 1]};
    }

private:
    void add_direction(RayStep s)
    {
        steps_.push_back(s);
        base_.push_back(index_.size() - 1);
        // A step with a NaN component samples one fixed cell at NaN distance
        // and so records nothing: such a ray sees nothing and needs no plan.
        const bool finite = std::isfinite(s.drow) && std::isfinite(s.dcol);
        const std::uint64_t reach = finite ? limit_ : 0;
        reach_.push_back(reach);
        for (std::uint64_t k = 1; k <= reach; ++k) {
            const double kd = static_cast<double>(k) * s.dcol;
            for (std::size_t b = 0; b < blocks_; ++b) {
                const std::size_t stop = std::min(cols_, (b + 1) * kMarchBlock);
                bool open = false;
                for (std::size_t c = b * kMarchBlock; c < stop; ++c) {
                    const double cf = static_cast<double>(c);
                    const double col_f = cf + kd;
                    const std::int64_t col = round_to_index(col_f);
                    if (col < 0 || static_cast<std::uint64_t>(col) >= cols_) {
                        open = false;
                        continue;
                    }
                    const auto offset = static_cast<std::ptrdiff_t>(col - static_cast<std::int64_t>(c));
                    const double delta = col_f - cf;
                    RaySegment* last = open ? &segments_.back() : nullptr;
                    // Compared by value: the two zeros give the same distance.
                    if (last && last->offset == offset && last->delta == delta) {
                        last->last = c + 1;
                    } else {
                        segments_.push_back({c, c + 1, offset, delta});
                        open = true;
                    }
                }
                index_.push_back(segments_.size());
            }
        }
    }

    std::uint64_t first_;
    std::uint64_t end_ = 0;
    std::uint64_t limit_;
    std::size_t cols_;
    std::size_t blocks_;
    std::vector<RayStep> steps_;
    std::vector<std::uint64_t> reach_;
    std::vector<std::size_t> base_;   // per direction, its first index_ entry
    std::vector<std::size_t> index_;  // segment ranges, (direction, k, block) major to minor
    std::vector<RaySegment> segments_;
};

// One step of the rays of n consecutive columns: z holds the cells sampled,
// z0 the centres. A ray ends for good at its first cell without data;
// `alive` is 1.0 until then and 0.0 after (a double, so that the loop
// vectorises with the tangents). `steepest` keeps the largest tangent
// recorded, NaN while there is none; a NaN tangent (from infinite
// elevations, a NaN or infinite cell size, or a skipped sample, whose
// distance is passed as NaN) never replaces it, as the maximum ignores NaN.
// Descending rays record (z0 − z) / d, which is −((z − z0) / d) exactly.
template <bool kDescending>
[[gnu::always_inline]] inline void march_step(const double* __restrict z, const double* __restrict z0, double distance,
                                              double nodata, std::size_t n, double* __restrict alive,
                                              double* __restrict steepest)
{
    for (std::size_t i = 0; i < n; ++i) {
        const double v = z[i];
        const bool ends = (v != v) | matches_nodata(v, nodata);
        const bool ok = (alive[i] != 0.0) & !ends;
        alive[i] = ok ? 1.0 : 0.0;
        const double t = kDescending ? (z0[i] - v) / distance : (v - z0[i]) / distance;
        const double s = steepest[i];
        const bool raises = (t > s) | (s != s);
        steepest[i] = (ok & (t == t) & raises) ? t : s;
    }
}

struct MarchGrid {
    const double* z;
    std::size_t rows;
    std::size_t cols;
    double cell_size;
    double nodata;  // NaN when the raster has none
};

// A measure turns the steepest tangent of each ray into the cell's value:
//   static constexpr bool kDescending;   rays record (z0 − z) / d
//   void add(const double* steepest, double* sum, std::size_t n) const;
//       adds one direction's contribution (steepest is NaN for a ray that
//       recorded nothing), called in direction order
//   void finish(double* sum, std::size_t n) const;   sum → result
// Both are always-inline so that they are compiled, and vectorised, inside
// each clone of march_block.

// The rays of row r, columns of `block`, for the directions of `plan`.
// `carried` holds the sums of earlier plans (nullptr for the first). With
// `finish` the block's results are written to out, else its sums.
template <class Measure>
HALVORN_SIMD_CLONES void march_block(const MarchGrid& g, const MarchPlan& plan, std::size_t r, std::size_t block,
                                     const double* carried, bool finish, const Measure& measure, double* out)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t b0 = block * kMarchBlock;
    const std::size_t n = std::min(g.cols, b0 + kMarchBlock) - b0;
    const double* z0 = g.z + r * g.cols + b0;
    std::array<double, kMarchBlock> sum;
    std::array<double, kMarchBlock> alive;
    std::array<double, kMarchBlock> steepest;
    for (std::size_t i = 0; i < n; ++i) sum[i] = carried ? carried[b0 + i] : 0.0;

    const double rf = static_cast<double>(r);
    for (std::size_t d = 0; d < plan.directions(); ++d) {
        std::fill_n(alive.begin(), n, 1.0);
        std::fill_n(steepest.begin(), n, nan);
        const RayStep s = plan.step(d);
        for (std::uint64_t k = 1; k <= plan.reach(d); ++k) {
            const double row_f = rf + static_cast<double>(k) * s.drow;
            const std::int64_t row = round_to_index(row_f);
            // The row leaves the grid for every ray of the row at once.
            if (row < 0 || static_cast<std::uint64_t>(row) >= g.rows) break;
            const double a = row_f - rf;
            const double* sampled = g.z + static_cast<std::size_t>(row) * g.cols;
            // Columns outside every segment have left the grid. They never
            // come back: round(c + k·dcol) is monotone in k, so a ray that
            // ended at the edge is not sampled again without a flag.
            for (const RaySegment& seg : plan.segments(d, k, block)) {
                double distance = std::sqrt(a * a + seg.delta * seg.delta) * g.cell_size;
                // Not recorded, but a cell without data there still ends the ray.
                if (distance < kSampleEpsilon) distance = nan;
                const std::size_t i = seg.first - b0;
                march_step<Measure::kDescending>(sampled + (static_cast<std::ptrdiff_t>(seg.first) + seg.offset),
                                                 z0 + i, distance, g.nodata, seg.last - seg.first,
                                                 alive.data() + i, steepest.data() + i);
            }
        }
        measure.add(steepest.data(), sum.data(), n);
    }
    if (!finish) {
        std::copy_n(sum.begin(), n, out + b0);
        return;
    }
    measure.finish(sum.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = z0[i];
        out[b0 + i] = ((v != v) | matches_nodata(v, g.nodata)) ? nan : sum[i];
    }
}

// Plans are built for runs of directions whose tables stay below this many
// entries (8 MiB of segments at most), so that many directions with a long
// radius do not hold every table at once.
inline constexpr std::size_t kPlanBudget = std::size_t{1} << 18;

// Marches `count` directions (direction d is step_of(d)) up to `steps` steps
// from every cell and returns measure's result; cells without data are NaN.
// Each row is written only by its own task and the directions are summed in
// order whatever the number of plans, so the result never depends on the
// thread count.
template <class Measure, class StepOf>
Result<Raster<double>> march_rays(const Raster<double>& dem, std::uint64_t count, StepOf&& step_of,
                                  std::uint64_t steps, const Measure& measure)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const MarchGrid g{dem.data().data(), dem.rows(), dem.cols(), dem.cell_size(), shared::nodata_or_nan(dem)};
    const std::uint64_t limit = step_limit(steps, g.rows, g.cols);
    Buffer<double> cells(g.rows * g.cols, nan);
    // Without rows there is nothing to march (the plans would still be built
    // over every column).
    if (g.rows != 0 && g.cols != 0 && count != 0 && limit != 0) {
        // Later plans continue the sums that earlier ones left in `cells`.
        for (std::uint64_t first = 0; first < count;) {
            const MarchPlan plan(step_of, first, count, limit, g.cols, kPlanBudget);
            const bool carried = first != 0;
            const bool finish = plan.end() == count;
            // The pool's chunking is tuned in cells; a row costs one pass over
            // its columns per step of every direction.
            const std::size_t work = plan.work_per_row();
            const std::size_t cost = work > std::numeric_limits<std::size_t>::max() / g.cols
                                         ? std::numeric_limits<std::size_t>::max()
                                         : work * g.cols;
            double* base = cells.data();
            parallel_rows(g.rows, cost, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t r = lo; r < hi; ++r) {
                    double* row = base + r * g.cols;
                    for (std::size_t b = 0; b < plan.blocks(); ++b)
                        march_block(g, plan, r, b, carried ? row : nullptr, finish, measure, row);
                }
            });
            first = plan.end();
        }
    }
    auto out = Raster<double>::adopt_with_meta(dem, g.rows, g.cols, std::move(cells));
    if (out) out->set_nodata(nan);
    return out;
}

}  // namespace halvorn::terrain::detail
