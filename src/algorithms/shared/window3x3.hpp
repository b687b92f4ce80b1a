// The shared driver of every 3 x 3 kernel.
//
// The driver owns the edge and nodata policy and the row loop; a kernel is a
// small function of the named window. Border rows and columns are never
// computed and keep the marker; a cell is skipped when its centre is no data
// (NaN, or within 2.22e-16 of the raster's nodata value) or when any of the
// eight neighbours is NaN. Neighbours are not compared with the nodata value.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <span>

#include "halvorn/core/parallel.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::shared {

//  nw n ne      row r-1 is north, column c-1 is west
//  w  c  e
//  sw s se
struct Window3x3 {
    double nw, n, ne, w, c, e, sw, s, se;

    // Horn's 1-2-1 sums: east minus west, south minus north.
    double dx() const noexcept { return (ne + 2.0 * e + se) - (nw + 2.0 * w + sw); }
    double dy() const noexcept { return (sw + 2.0 * s + se) - (nw + 2.0 * n + ne); }

    // The eight neighbours only, for the operations that do not read the
    // centre.
    bool any_neighbor_nan() const noexcept
    {
        return (nw != nw) | (n != n) | (ne != ne) | (w != w) | (e != e) | (sw != sw) | (s != s) | (se != se);
    }

    bool any_nan() const noexcept
    {
        // Written as x != x so that the test vectorises.
        return (nw != nw) | (n != n) | (ne != ne) | (w != w) | (c != c) | (e != e) | (sw != sw) |
               (s != s) | (se != se);
    }
};

struct RowTriple {
    const double* north;
    const double* centre;
    const double* south;
};

// Calls f(c, window) for the interior columns of interior row r of a
// rows x cols grid stored row-major at `base`.
template <class F>
inline void for_each_window(const double* base, std::size_t cols, std::size_t r, F&& f)
{
    const double* n = base + (r - 1) * cols;
    const double* m = base + r * cols;
    const double* s = base + (r + 1) * cols;
    for (std::size_t c = 1; c + 1 < cols; ++c)
        f(c, Window3x3{n[c - 1], n[c], n[c + 1], m[c - 1], m[c], m[c + 1], s[c - 1], s[c], s[c + 1]});
}

// A kernel may also provide exact(w): the literal formula, for the rare
// windows its fast branch-free form cannot take (it signals them by
// returning NaN, e.g. for infinite elevations). A window the literal
// formula gives no number for either keeps the marker.
template <class Kernel>
concept HasExactFallback = requires(const Kernel& k, const Window3x3& w) {
    { k.exact(w) } -> std::convertible_to<double>;
};

// The interior cells of one row. Kept always-inline so that a kernel's
// multiversioned row function compiles this loop for its own target.
template <class Kernel>
[[gnu::always_inline]] inline void window3x3_row(RowTriple rows, double* out, std::size_t cols, double nodata,
                                                 double marker, const Kernel& kernel)
{
    // Plain local pointers and by-value captures: the vectoriser gives up on
    // loads it cannot prove loop-invariant.
    const double* const n = rows.north;
    const double* const m = rows.centre;
    const double* const s = rows.south;
    auto window = [n, m, s](std::size_t c) {
        return Window3x3{n[c - 1], n[c], n[c + 1], m[c - 1], m[c], m[c + 1], s[c - 1], s[c], s[c + 1]};
    };
    // nodata is NaN when the raster has none, and then never matches.
    auto skipped = [nodata](const Window3x3& w) { return w.any_nan() | matches_nodata(w.c, nodata); };
    for (std::size_t c = 1; c + 1 < cols; ++c) {
        const Window3x3 w = window(c);
        // The kernel runs on skipped cells too (NaN passes through harmlessly)
        // so that the loop stays branch-free.
        const double v = kernel(w);
        out[c] = skipped(w) ? marker : v;
    }
    if constexpr (HasExactFallback<Kernel>) {
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            if (!(out[c] != out[c])) continue;
            const Window3x3 w = window(c);
            if (skipped(w)) continue;
            // Sums that are not numbers (infinite elevations of both signs in
            // one window) have no gradient: the cell keeps the marker.
            const double v = kernel.exact(w);
            out[c] = v != v ? marker : v;
        }
    }
}

// Runs row_fn(rows, out, cols) for each interior row on the pool; border rows
// and grids narrower than 3 cells stay all-marker.
template <class RowFn>
Result<Raster<double>> map_window3x3_rows(const Raster<double>& dem, double marker, RowFn&& row_fn)
{
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    const double* base = dem.data().data();
    const bool computable = rows >= 3 && cols >= 3;
    return assemble_rows(dem, marker, [&](std::size_t r, std::span<double> out) {
        if (!computable || r == 0 || r + 1 == rows) return;
        row_fn(RowTriple{base + (r - 1) * cols, base + r * cols, base + (r + 1) * cols}, out.data(), cols);
    });
}

inline double nodata_or_nan(const Raster<double>& dem) noexcept
{
    return dem.nodata().value_or(std::numeric_limits<double>::quiet_NaN());
}

template <class Kernel>
Result<Raster<double>> map_window3x3(const Raster<double>& dem, double marker, const Kernel& kernel)
{
    const double nodata = nodata_or_nan(dem);
    return map_window3x3_rows(dem, marker, [&](RowTriple t, double* out, std::size_t cols) {
        window3x3_row(t, out, cols, nodata, marker, kernel);
    });
}

}  // namespace halvorn::shared
