// Depression filling with a minimal gradient after Planchon and Darboux
// (2001), A fast, simple and versatile algorithm to fill the depressions of
// digital elevation models, Catena 46, 159-176.
//
// The surface W starts at +inf everywhere except at the outlets (valid
// border cells and valid cells next to an invalid one, detail::classify_cells),
// which keep their elevation. A huge finite stand-in for infinity, as the
// paper has, would lie below cells higher than itself and lower them; +inf
// lies above every elevation, so W never drops below the DEM (W only ever
// falls to some e > z, or settles at z). W is then lowered by forward and
// backward raster scans until a pass changes nothing; at each valid cell c
// that is not an outlet, with elevation z < W[c], the neighbours n are examined in raster order with
// e = W[n] + g * step length (g = epsilon * cell size): z >= e settles the
// cell at z, otherwise W[c] drops to e when e is lower.
//
// The number of passes grows with the length of the drainage paths (about a
// dozen on 4096 x 4096 real terrain), but after the first few, changes are
// confined to narrow bands. A row is therefore rescanned only when it or a
// neighbouring row changed since it was last scanned: a cell's update reads
// nothing but its neighbours, so a row whose neighbourhood is unchanged
// cannot change. The update is monotone, so every fair schedule started from
// "infinity" ends at the same greatest fixed point, bit for bit, floating-
// point rounding included; skipping provably idle rows is such a schedule.
#include <cmath>
#include <limits>
#include <vector>

#include "halvorn/algorithms/hydrology/depressions.hpp"
#include "halvorn/algorithms/shared/neighbors.hpp"
#include "halvorn/core/parallel.hpp"
#include "hydrology/conditioning/flood.hpp"

namespace halvorn::hydrology {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

class SweepFill {
public:
    SweepFill(const double* z, double* w, const std::uint8_t* fixed, std::size_t rows, std::size_t cols, double g)
        : z_(z), w_(w), fixed_(fixed), rows_(rows), cols_(cols), g_(g)
    {
        for (std::size_t k = 0; k < shared::kRasterOrder.size(); ++k)
            offset_[k] = shared::kRasterOrder[k].dr * static_cast<std::ptrdiff_t>(cols) + shared::kRasterOrder[k].dc;
    }

    void run()
    {
        // changed_[r]: row r changed during the previous scan; now_[r]: during
        // the current one. Every interior row starts dirty.
        std::vector<std::uint8_t> changed(rows_, 1), now(rows_, 0);
        bool any = true;
        // A sweep is one pass over the grid: cancellation is looked up per sweep.
        while (any && !cancellation_requested()) {
            any = false;
            // Forward: rows top to bottom, columns left to right.
            for (std::size_t r = 1; r + 1 < rows_; ++r) {
                if (!(changed[r - 1] | changed[r] | changed[r + 1] | now[r - 1])) continue;
                bool row_changed = false;
                for (std::size_t c = 1; c + 1 < cols_; ++c) row_changed |= visit(r * cols_ + c);
                now[r] = row_changed;
                any |= row_changed;
            }
            changed.swap(now);
            std::fill(now.begin(), now.end(), 0);
            // Backward: rows bottom to top, columns right to left.
            for (std::size_t r = rows_ - 2; r >= 1; --r) {
                if (!(changed[r - 1] | changed[r] | changed[r + 1] | now[r + 1])) continue;
                bool row_changed = false;
                for (std::size_t c = cols_ - 2; c >= 1; --c) row_changed |= visit(r * cols_ + c);
                now[r] = row_changed;
                any |= row_changed;
            }
            changed.swap(now);
            std::fill(now.begin(), now.end(), 0);
        }
    }

private:
    bool visit(std::size_t i)
    {
        if (fixed_[i]) return false;
        const double z = z_[i];
        double w = w_[i];
        if (!(z < w)) return false;
        bool changed = false;
        for (std::size_t k = 0; k < shared::kRasterOrder.size(); ++k) {
            const double wn = w_[i + offset_[k]];
            // NaN: an invalid cell; +inf: a cell no outlet has reached yet.
            if (!(wn < kInfinity)) continue;
            const double e = wn + g_ * shared::kRasterOrder[k].length;
            if (z >= e) {
                w_[i] = z;
                return true;
            }
            if (w > e) {
                w_[i] = w = e;
                changed = true;
            }
        }
        return changed;
    }

    const double* z_;
    double* w_;
    const std::uint8_t* fixed_;
    std::size_t rows_, cols_;
    double g_;
    std::ptrdiff_t offset_[8];
};

}  // namespace

Result<Raster<double>> fill_sinks(const Raster<double>& dem, double epsilon)
{
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    const auto z = dem.data();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Buffer<double> w(rows * cols);
    // Outlets and invalid cells (nonzero kinds) are never revisited.
    const auto kind = detail::classify_cells(z.data(), rows, cols, dem.nodata());
    for (std::size_t i = 0; i < rows * cols; ++i)
        w[i] = kind[i] == detail::kInvalid ? nan : kind[i] == detail::kOutlet ? z[i] : kInfinity;
    if (rows >= 3 && cols >= 3) SweepFill(z.data(), w.data(), kind.data(), rows, cols, epsilon * dem.cell_size()).run();
    auto out = Raster<double>::adopt_with_meta(dem, rows, cols, std::move(w));
    if (out) out->set_nodata(nan);
    return out;
}

}  // namespace halvorn::hydrology
