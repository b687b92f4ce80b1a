// The shared driver of every 3 x 3 terrain kernel.
//
// The driver owns the edge and nodata policy and the row loop; a kernel is a
// small function of the named window. Border rows and columns are never
// computed and keep the marker; a cell is skipped when its centre is no data
// (NaN, or within 2.22e-16 of the raster's nodata value) or when any of the
// eight neighbours is NaN. Neighbours are not compared with the nodata value.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "halvorn/core/parallel.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::terrain::detail {

//  nw n ne      row r-1 is north, column c-1 is west
//  w  c  e
//  sw s se
struct Window3x3 {
    double nw, n, ne, w, c, e, sw, s, se;

    // Horn's 1-2-1 sums: east minus west, south minus north.
    double dx() const noexcept { return (ne + 2.0 * e + se) - (nw + 2.0 * w + sw); }
    double dy() const noexcept { return (sw + 2.0 * s + se) - (nw + 2.0 * n + ne); }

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

// The interior cells of one row. Kept always-inline so that a kernel's
// multiversioned row function compiles this loop for its own target.
template <class Kernel>
[[gnu::always_inline]] inline void window3x3_row(RowTriple rows, double* out, std::size_t cols, double nodata,
                                                 double marker, const Kernel& kernel)
{
    for (std::size_t c = 1; c + 1 < cols; ++c) {
        const Window3x3 w{rows.north[c - 1],  rows.north[c],  rows.north[c + 1],
                          rows.centre[c - 1], rows.centre[c], rows.centre[c + 1],
                          rows.south[c - 1],  rows.south[c],  rows.south[c + 1]};
        // nodata is NaN when the raster has none, and then never matches.
        const bool skip = w.any_nan() | matches_nodata(w.c, nodata);
        // The kernel runs on skipped cells too (NaN passes through harmlessly)
        // so that the loop stays branch-free.
        const double v = kernel(w);
        out[c] = skip ? marker : v;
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

}  // namespace halvorn::terrain::detail
