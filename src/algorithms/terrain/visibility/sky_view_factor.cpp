// Sky view factor: the share of the sky hemisphere visible from a cell, one
// minus the mean over directions of sin² of the horizon angle.
//
// Zakšek, K., Oštir, K. and Kokalj, Ž. (2011). Sky-view factor as a relief
// visualization technique. Remote Sensing 3(2), 398-415.
//
// The exact variant marches the shared rays of ray_march.hpp. The fast one
// (the ambient-occlusion layer of relief rendering) steps by integer offsets
// rounded once per call, with distances j × cell size from a table: no
// trigonometry or rounding per cell.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/algorithms/terrain/horizon.hpp"
#include "halvorn/core/parallel.hpp"
#include "shared/errors.hpp"
#include "shared/simd_clones.hpp"
#include "terrain/visibility/ray_march.hpp"

namespace halvorn::terrain {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// sin² of the horizon angle atan t is t² / (t² + 1), with no arc tangent or
// sine. From t = 1e100 on it rounds to 1; clamping there keeps t² finite, so
// that a vertical horizon (t = +inf) gives 1 and not inf / inf.
[[gnu::always_inline]] inline double sin_squared_of_atan(double t) noexcept
{
    const double c = t < 1e100 ? t : 1e100;
    const double t2 = c * c;
    return t2 / (t2 + 1.0);
}

struct SkyView {
    static constexpr bool kDescending = false;
    double directions;

    // The horizon angle is never below the horizontal.
    [[gnu::always_inline]] void add(const double* steepest, double* sum, std::size_t n) const
    {
        for (std::size_t i = 0; i < n; ++i) {
            const double s = steepest[i];
            sum[i] += sin_squared_of_atan(s > 0.0 ? s : 0.0);
        }
    }

    [[gnu::always_inline]] void finish(double* sum, std::size_t n) const
    {
        for (std::size_t i = 0; i < n; ++i) sum[i] = 1.0 - sum[i] / directions;
    }
};

// round(x) as a 32-bit offset, saturating, with NaN as 0.
std::int32_t round_to_offset(double x) noexcept
{
    if (x != x) return 0;
    const double r = std::round(x);
    if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

struct FastTables {
    std::size_t directions;
    std::size_t reach;
    // (row, column) offset of step j of direction d at 2 × (d × reach + j − 1):
    // round(j sin θ) rows and round(j cos θ) columns.
    std::vector<std::int32_t> offsets;
    std::vector<double> inverse_distance;  // entry j − 1 is 1 / (j × cell size)
    double inverse_count;                  // 1 / directions
    std::size_t span;                      // the largest offset magnitude
};

// One step of the rays of n consecutive columns. Only a rise counts, as the
// tangent diff × 1 / d; a NaN product (a NaN cell size) is ignored by the
// maximum. With kMayEnd a ray ends at its first cell without data (`alive`
// as in march_step); without it the caller knows that none lies within
// reach, and the flags are neither read nor kept.
template <bool kMayEnd>
[[gnu::always_inline]] inline void fast_step(const double* __restrict z, const double* __restrict z0,
                                             double inverse_distance, double nodata, std::size_t n,
                                             double* __restrict alive, double* __restrict tangent)
{
    for (std::size_t i = 0; i < n; ++i) {
        const double v = z[i];
        bool ok = true;
        if constexpr (kMayEnd) {
            ok = (alive[i] != 0.0) & !((v != v) | matches_nodata(v, nodata));
            alive[i] = ok ? 1.0 : 0.0;
        }
        const double diff = v - z0[i];
        const double x = diff * inverse_distance;
        const double t = tangent[i];
        tangent[i] = (ok & (diff > 0.0) & (x > t)) ? x : t;
    }
}

// Where the cells without data are, by blocks of kMarchBlock columns: entry
// (r, b) counts the rows above r whose block b holds one, so that a
// rectangle of rows and blocks is checked with one subtraction per block.
class NodataBlocks {
public:
    explicit NodataBlocks(const detail::MarchGrid& g)
        : rows_(g.rows), blocks_((g.cols + detail::kMarchBlock - 1) / detail::kMarchBlock),
          below_((g.rows + 1) * blocks_, 0)
    {
        std::uint32_t* flags = below_.data() + blocks_;  // row r's flags go to entry r + 1
        parallel_grid_rows(g.rows, g.cols, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t r = lo; r < hi; ++r) {
                const double* z = g.z + r * g.cols;
                for (std::size_t b = 0; b < blocks_; ++b) {
                    const std::size_t last = std::min(g.cols, (b + 1) * detail::kMarchBlock);
                    bool any = false;
                    for (std::size_t c = b * detail::kMarchBlock; c < last; ++c)
                        any |= (z[c] != z[c]) | matches_nodata(z[c], g.nodata);
                    flags[r * blocks_ + b] = any ? 1 : 0;
                }
            }
        });
        for (std::size_t r = 1; r <= rows_; ++r)
            for (std::size_t b = 0; b < blocks_; ++b) below_[r * blocks_ + b] += below_[(r - 1) * blocks_ + b];
    }

    // Whether rows [r - reach, r + reach] of the blocks holding columns
    // [first - reach, last + reach) are free of cells without data.
    bool clear(std::size_t r, std::size_t first, std::size_t last, std::size_t reach) const noexcept
    {
        const std::size_t r0 = r > reach ? r - reach : 0;
        const std::size_t r1 = std::min(rows_, r + reach + 1);
        const std::size_t b0 = (first > reach ? first - reach : 0) / detail::kMarchBlock;
        const std::size_t b1 = std::min(blocks_ - 1, (last - 1 + reach) / detail::kMarchBlock);
        for (std::size_t b = b0; b <= b1; ++b)
            if (below_[r1 * blocks_ + b] != below_[r0 * blocks_ + b]) return false;
        return true;
    }

private:
    std::size_t rows_;
    std::size_t blocks_;
    std::vector<std::uint32_t> below_;
};

HALVORN_SIMD_CLONES void fast_block(const detail::MarchGrid& g, const FastTables& tables,
                                    const NodataBlocks& nodata, std::size_t r, std::size_t b0, double* out)
{
    constexpr std::size_t kBlock = detail::kMarchBlock;
    const std::size_t b1 = std::min(g.cols, b0 + kBlock);
    const std::size_t n = b1 - b0;
    const double* z0 = g.z + r * g.cols + b0;
    std::array<double, kBlock> sum;
    std::array<double, kBlock> alive;
    std::array<double, kBlock> tangent;
    std::fill_n(sum.begin(), n, 0.0);
    const auto rows = static_cast<std::int64_t>(g.rows);
    const auto cols = static_cast<std::int64_t>(g.cols);
    const bool clear = nodata.clear(r, b0, b1, tables.span);
    for (std::size_t d = 0; d < tables.directions; ++d) {
        std::fill_n(alive.begin(), n, 1.0);
        std::fill_n(tangent.begin(), n, 0.0);
        const std::int32_t* offset = tables.offsets.data() + 2 * d * tables.reach;
        for (std::size_t j = 0; j < tables.reach; ++j, offset += 2) {
            const std::int64_t row = static_cast<std::int64_t>(r) + offset[0];
            // The offsets are monotone in j, so once a row or column has left
            // the grid it stays out, and a ray that ended at the edge is never
            // sampled again.
            if (row < 0 || row >= rows) break;
            const std::int64_t dc = offset[1];
            const std::int64_t lo = std::max(static_cast<std::int64_t>(b0), -dc);
            const std::int64_t hi = std::min(static_cast<std::int64_t>(b1), cols - dc);
            if (lo >= hi) continue;
            const auto i = static_cast<std::size_t>(lo) - b0;
            const double* sampled = g.z + static_cast<std::size_t>(row) * g.cols + static_cast<std::size_t>(lo + dc);
            const auto m = static_cast<std::size_t>(hi - lo);
            if (clear)
                fast_step<false>(sampled, z0 + i, tables.inverse_distance[j], g.nodata, m, alive.data() + i,
                                 tangent.data() + i);
            else
                fast_step<true>(sampled, z0 + i, tables.inverse_distance[j], g.nodata, m, alive.data() + i,
                                tangent.data() + i);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double t = tangent[i];
            const double t2 = t * t;
            sum[i] += t2 / (t2 + 1.0);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double v = z0[i];
        out[b0 + i] = ((v != v) | matches_nodata(v, g.nodata)) ? kNaN : 1.0 - sum[i] * tables.inverse_count;
    }
}

FastTables fast_tables(std::uint64_t radius, std::uint64_t directions, std::uint64_t rows, std::uint64_t cols,
                       double cell_size)
{
    // The offsets of steps beyond step_limit lie outside the grid, so the
    // tables stop there; this holds while the grid is narrower than the
    // 32-bit offsets can saturate at.
    const std::uint64_t side = std::max(rows, cols);
    const std::uint64_t reach =
        side < std::numeric_limits<std::int32_t>::max() - 1 ? detail::step_limit(radius, rows, cols) : radius;
    std::size_t pairs = 0;
    if (__builtin_mul_overflow(directions, reach, &pairs) || pairs > std::vector<std::int32_t>().max_size() / 2)
        throw std::bad_alloc();
    FastTables t{static_cast<std::size_t>(directions), static_cast<std::size_t>(reach), {}, {},
                 1.0 / static_cast<double>(directions), 0};
    t.offsets.resize(2 * pairs);
    t.inverse_distance.resize(t.reach);
    for (std::size_t j = 1; j <= t.reach; ++j)
        t.inverse_distance[j - 1] = 1.0 / (static_cast<double>(j) * cell_size);
    for (std::size_t d = 0; d < t.directions; ++d) {
        const double theta = static_cast<double>(d) * shared::kTwoPi / static_cast<double>(directions);
        const double s = std::sin(theta);
        const double c = std::cos(theta);
        for (std::size_t j = 1; j <= t.reach; ++j) {
            std::int32_t* pair = t.offsets.data() + 2 * (d * t.reach + j - 1);
            pair[0] = round_to_offset(static_cast<double>(j) * s);
            pair[1] = round_to_offset(static_cast<double>(j) * c);
            for (const std::int32_t o : {pair[0], pair[1]})
                t.span = std::max<std::size_t>(t.span, static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(o))));
        }
    }
    return t;
}

}  // namespace

Result<Raster<double>> sky_view_factor(const Raster<double>& dem, std::uint64_t radius, std::uint64_t directions)
{
    if (auto refused = shared::refused_rays(radius, directions)) return std::unexpected(std::move(*refused));
    auto step = [directions](std::uint64_t d) { return detail::table_direction(d, directions); };
    return detail::march_rays(dem, directions, step, radius, SkyView{static_cast<double>(directions)});
}

Result<Raster<double>> sky_view_factor_fast(const Raster<double>& dem, std::uint64_t radius,
                                            std::uint64_t directions)
{
    if (auto refused = shared::refused_rays(radius, directions)) return std::unexpected(std::move(*refused));
    const detail::MarchGrid g{dem.data().data(), dem.rows(), dem.cols(), dem.cell_size(),
                              shared::nodata_or_nan(dem)};
    Buffer<double> cells(g.rows * g.cols, kNaN);
    if (g.rows != 0 && g.cols != 0) {
        const FastTables tables = fast_tables(radius, directions, g.rows, g.cols, g.cell_size);
        std::size_t work = 0;
        const std::size_t cost =
            __builtin_mul_overflow(tables.directions * std::max<std::size_t>(tables.reach, 1), g.cols, &work)
                ? std::numeric_limits<std::size_t>::max()
                : work;
        const NodataBlocks nodata(g);
        double* base = cells.data();
        parallel_rows(g.rows, cost, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t r = lo; r < hi; ++r)
                for (std::size_t b0 = 0; b0 < g.cols; b0 += detail::kMarchBlock)
                    fast_block(g, tables, nodata, r, b0, base + r * g.cols);
        });
    }
    auto out = Raster<double>::adopt_with_meta(dem, g.rows, g.cols, std::move(cells));
    if (out) out->set_nodata(kNaN);
    return out;
}

}  // namespace halvorn::terrain
