// Least-cost depression breaching after Lindsay (2016), Efficient hybrid
// breaching-filling sink removal methods for flow path enforcement in digital
// elevation models, Hydrological Processes 30, 846-857.
//
// Each pit searches outwards (Dijkstra over the cost of lowering cells to the
// pit's elevation) for the nearest cell that is an outlet (on the border or
// next to an invalid cell, detail::classify_cells) or lies below the pit, and
// the path found is carved onto the straight line from the pit down to that
// outlet. Outlets are never pits. Pits are taken in raster order and each sees
// the surface as carved by the ones before it.
//
// The search state (cost, parent, visited flag, path length) lives in arrays
// reused across pits; only the cells a search touched are reset afterwards,
// so a pit costs the area it explores rather than the whole grid. The heap's
// tie order is fixed (min_heap.hpp): with many zero-cost steps it decides
// which outlet is reached first.
#include <cmath>
#include <limits>
#include <vector>

#include "halvorn/algorithms/hydrology/depressions.hpp"
#include "halvorn/algorithms/shared/neighbors.hpp"
#include "halvorn/core/parallel.hpp"
#include "hydrology/conditioning/flood.hpp"
#include "shared/min_heap.hpp"

namespace halvorn::hydrology {
namespace {

constexpr std::uint64_t kNoParent = std::numeric_limits<std::uint64_t>::max();
constexpr double kMaxCost = std::numeric_limits<double>::max();
constexpr double kFillIncrement = 1e-5;

class BreachSearch {
public:
    BreachSearch(double* out, const std::uint8_t* kind, std::size_t rows, std::size_t cols,
                 const BreachOptions& options)
        : out_(out), kind_(kind), rows_(rows), cols_(cols), options_(options), cost_(rows * cols, kMaxCost),
          parent_(rows * cols, kNoParent), visited_(rows * cols, 0), length_(rows * cols, 0)
    {
    }

    void breach(std::uint64_t pit)
    {
        const double h = out_[pit];
        if (std::isnan(h)) return;
        const std::uint64_t outlet = search(pit, h);
        if (outlet != kNoParent) carve(pit, outlet, h);
        reset();
    }

private:
    void touch(std::uint64_t i)
    {
        if (!is_touched(i)) touched_.push_back(i);
    }

    // Cells get onto the touched list the first time their cost or visited
    // flag changes; a cost below the initial value marks that.
    bool is_touched(std::uint64_t i) const noexcept { return cost_[i] != kMaxCost || visited_[i]; }

    std::uint64_t search(std::uint64_t pit, double h)
    {
        heap_.clear();
        touch(pit);
        cost_[pit] = 0.0;
        heap_.push(0.0, pit);
        while (!heap_.empty() && !poll_.stop()) {
            const shared::HeapEntry e = heap_.pop();
            const std::uint64_t c = e.cell;
            if (visited_[c]) continue;
            visited_[c] = 1;
            if (c != pit && (kind_[c] == detail::kOutlet || out_[c] < h)) return c;
            if (length_[c] >= options_.max_length) continue;
            shared::for_each_neighbor(shared::kRasterOrder, c, rows_, cols_, [&](std::size_t n, const shared::Step& s) {
                if (visited_[n] || kind_[n] == detail::kInvalid) return;
                const double rise = out_[n] - h;
                const double candidate = cost_[c] + (rise > 0.0 ? rise : 0.0) * s.length;
                if (cost_[n] > candidate) {
                    touch(n);
                    cost_[n] = candidate;
                    parent_[n] = c;
                    length_[n] = length_[c] + 1;
                    heap_.push(candidate, n);
                }
            });
        }
        return kNoParent;
    }

    void carve(std::uint64_t pit, std::uint64_t outlet, double h)
    {
        path_.clear();
        for (std::uint64_t c = outlet; c != pit && c != kNoParent; c = parent_[c]) path_.push_back(c);
        // path_ runs from the outlet back to the cell next to the pit; cell j
        // (1 next to the pit, count at the outlet) is path_[count - j].
        const std::size_t count = path_.size();
        const double o = out_[outlet];
        for (std::size_t j = 1; j <= count; ++j) {
            const std::uint64_t cell = path_[count - j];
            const double target = static_cast<double>(j) / static_cast<double>(count + 1) * (o - h) + h;
            if (out_[cell] > target && out_[cell] - target <= options_.max_depth) out_[cell] = target;
        }
    }

    void reset()
    {
        for (const std::uint64_t i : touched_) {
            cost_[i] = kMaxCost;
            parent_[i] = kNoParent;
            visited_[i] = 0;
            length_[i] = 0;
        }
        touched_.clear();
    }

    double* out_;
    const std::uint8_t* kind_;
    std::size_t rows_, cols_;
    BreachOptions options_;
    std::vector<double> cost_;
    std::vector<std::uint64_t> parent_;
    std::vector<std::uint8_t> visited_;
    std::vector<std::uint64_t> length_;
    std::vector<std::uint64_t> touched_;
    std::vector<std::uint64_t> path_;
    shared::MinHeap heap_;
    CancelPoll poll_;  // every search of the call polls the same one
};

// Cells that are neither outlets nor invalid and not above any neighbour, in
// raster order. Every cell of a flat is a pit.
std::vector<std::uint64_t> find_pits(const double* z, const std::uint8_t* kind, std::size_t rows, std::size_t cols)
{
    std::vector<std::uint64_t> pits;
    if (rows < 3 || cols < 3) return pits;
    for (std::size_t r = 1; r + 1 < rows; ++r) {
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            const std::size_t i = r * cols + c;
            if (kind[i] != detail::kInterior) continue;
            bool pit = true;
            for (const shared::Step& s : shared::kRasterOrder) {
                const std::size_t j = (r + s.dr) * cols + (c + s.dc);
                if (z[i] > z[j]) {
                    pit = false;
                    break;
                }
            }
            if (pit) pits.push_back(i);
        }
    }
    return pits;
}

}  // namespace

Result<Raster<double>> breach_depressions(const Raster<double>& dem, const BreachOptions& options)
{
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    Buffer<double> out(dem.data().begin(), dem.data().end());
    // Validity is read from the input: carving changes valid cells only, so
    // the kinds hold for the searches and the final fill.
    auto kind = detail::classify_cells(out.data(), rows, cols, dem.nodata());
    const auto pits = find_pits(out.data(), kind.data(), rows, cols);
    if (!pits.empty()) {
        BreachSearch search(out.data(), kind.data(), rows, cols, options);
        for (const std::uint64_t pit : pits) search.breach(pit);
    }
    if (options.fill_remaining) detail::flood_in_place(out.data(), kind, rows, cols, kFillIncrement);
    auto result = Raster<double>::adopt_with_meta(dem, rows, cols, std::move(out));
    if (result) result->set_nodata(dem.nodata());
    return result;
}

}  // namespace halvorn::hydrology
