// Downstream flow-path length along D8 codes, in cell steps: 1 for each
// orthogonal step and sqrt 2 for each diagonal one, summed from the cell
// downstream until the path stops.
//
// The length of a cell is defined as that running sum, rounded after each
// step in walking order. Reusing the length of the next cell (length(c) =
// step + length(next)) would add the same terms in the opposite order and
// round differently, so walks cannot share their sums. Walking every path to
// its end costs O(cells x path length), minutes on a large DEM; the walk
// below gives the same rounded sums in a few binary searches per cell.
//
// Why that is possible: while the running sum v lies in a binade
// [2^e, 2^(e+1)) with 2 <= e <= 51, every value there is a multiple of
// u = 2^(e-52), so v + 1 is exact and v + sqrt 2 rounds to v + c_e, where
// c_e is sqrt 2 rounded to a multiple of u (the last bit of sqrt 2 is set,
// so this rounding is never a tie and does not depend on v). Within a binade
// the walk is therefore exact integer arithmetic in units of u, and only the
// step that leaves it has to be taken in floating point.
//
// The cells are visited depth first from the ends of the paths, upstream
// (Tarjan 1972), so that the path from the visited cell to its end is the
// traversal stack. With the number of diagonal steps to the end kept per
// stack level, the step that leaves a binade is found by binary search on
// the stack. A cycle is entered at one of its cells, which stands in for
// the end of the path; the full turns around it that stay within a binade
// are added in one multiplication. The traversal runs on one thread; its
// sums are those of the literal walk, so no thread count can change them.
//
// Tarjan, R. E. (1972). Depth-first search and linear graph algorithms.
// SIAM Journal on Computing 1(2), 146-160.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "halvorn/algorithms/hydrology/d8.hpp"
#include "halvorn/algorithms/shared/neighbors.hpp"
#include "halvorn/core/parallel.hpp"
#include "shared/d8_codes.hpp"

namespace halvorn::hydrology {
namespace {

// The binades whose sums run in integer units: below 4 the rounding of
// sqrt 2 can tie, and from 2^52 on 1 is no longer a multiple of the unit.
constexpr int kFirstExactBinade = 2;
constexpr int kLastExactBinade = 51;
constexpr std::int64_t kBinadeEnd = std::int64_t{1} << 53;  // 2^(e+1) in units of 2^(e-52)

// sqrt 2 rounded to a multiple of 2^(e-52), in those units, for each binade e.
struct DiagonalUnits {
    std::int64_t units[kLastExactBinade + 1] = {};
    constexpr DiagonalUnits()
    {
        for (int e = kFirstExactBinade; e <= kLastExactBinade; ++e) {
            // kSqrt2 * 2^(52-e) is exact; its fraction is never one half.
            const double scaled = shared::kSqrt2 * static_cast<double>(std::int64_t{1} << (52 - e));
            const auto whole = static_cast<std::int64_t>(scaled);
            units[e] = whole + (scaled - static_cast<double>(whole) > 0.5 ? 1 : 0);
        }
    }
};
constexpr DiagonalUnits kDiagonalUnits{};

bool is_diagonal(std::uint8_t code) noexcept { return code % 2 == 0; }

template <class Index>
class PathLengths {
public:
    PathLengths(const std::uint8_t* next, std::size_t rows, std::size_t cols, double* out)
        : next_(next), n_(rows * cols), out_(out), budget_(std::uint64_t{rows * cols} + 1)
    {
        for (std::size_t k = 0; k < 8; ++k) {
            offset_[k] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(shared::kD8Steps[k].dr) *
                                                      static_cast<std::ptrdiff_t>(cols) +
                                                  shared::kD8Steps[k].dc);
            upstream_code_[k] = shared::d8_opposite(static_cast<std::uint8_t>(k + 1));
        }
    }

    void run()
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill(out_, out_ + n_, nan);
        // Paths that stop: each tree of cells draining to a stop.
        for (std::size_t i = 0; i < n_; ++i)
            if (next_[i] == 0) visit_tree(i, false);
        // What is left drains into cycles.
        for (std::size_t i = 0; i < n_; ++i) {
            if (!std::isnan(out_[i])) continue;
            const std::size_t root = cycle_cell(i);
            load_cycle(root);
            visit_tree(root, true);
        }
    }

private:
    std::size_t downstream(std::size_t i) const noexcept { return i + offset_[next_[i] - 1]; }

    // A cell on the cycle that the path from i runs into (Brent 1980): the
    // path is followed with a tortoise teleported to the hare at powers of
    // two, so it never needs more than a few turns.
    std::size_t cycle_cell(std::size_t i) const noexcept
    {
        std::size_t power = 1, length = 1;
        std::size_t tortoise = i, hare = downstream(i);
        while (tortoise != hare) {
            if (power == length) {
                tortoise = hare;
                power *= 2;
                length = 0;
            }
            hare = downstream(hare);
            ++length;
        }
        return hare;
    }

    // The cycle through `root` as a leg: level T-1 is the cell the root
    // drains into, level 0 the root, so that a turn is the root's own step
    // followed by the leg from its top.
    void load_cycle(std::size_t root)
    {
        cycle_cells_.clear();
        for (std::size_t c = downstream(root); c != root; c = downstream(c)) cycle_cells_.push_back(c);
        cycle_cells_.push_back(root);
        const std::size_t t = cycle_cells_.size();
        cycle_diag_.resize(t);
        cycle_diag_[0] = 0;
        // cycle_cells_ runs from the top (the root's successor) down to the root.
        for (std::size_t l = 1; l < t; ++l)
            cycle_diag_[l] = cycle_diag_[l - 1] + (is_diagonal(next_[cycle_cells_[t - 1 - l]]) ? 1 : 0);
    }

    // Depth-first over the cells draining into `root`; each cell's walk is
    // the stack from its level down to 0, continued around the cycle when
    // `cyclic`.
    void visit_tree(std::size_t root, bool cyclic)
    {
        root_ = root;
        cyclic_ = cyclic;
        stack_cell_.clear();
        stack_diag_.clear();
        stack_dir_.clear();
        push(root, 0);
        while (!stack_cell_.empty()) {
            const std::size_t top = stack_cell_.size() - 1;
            const std::size_t x = stack_cell_[top];
            std::uint8_t d = stack_dir_[top];
            std::size_t child = n_;
            for (; d < 8; ++d) {
                // Index arithmetic may wrap around a row end; such a cell
                // never holds the code back to x, since `next` only keeps
                // codes whose step stays in the grid.
                const std::size_t j = x + offset_[d];
                if (j < n_ && next_[j] == upstream_code_[d] && j != root) {
                    child = j;
                    ++d;
                    break;
                }
            }
            stack_dir_[top] = d;
            if (child == n_) {
                stack_cell_.pop_back();
                stack_diag_.pop_back();
                stack_dir_.pop_back();
                continue;
            }
            push(child, stack_diag_[top] + (is_diagonal(next_[child]) ? 1 : 0));
        }
    }

    void push(std::size_t cell, Index diag)
    {
        stack_cell_.push_back(static_cast<Index>(cell));
        stack_diag_.push_back(diag);
        stack_dir_.push_back(0);
        out_[cell] = walk(stack_cell_.size() - 1);
    }

    // The rounded running sum of the walk from stack level `level`, taking
    // at most `budget_` steps (the cycle guard), exactly as a step-by-step
    // walk adds it.
    double walk(std::size_t level)
    {
        // Where the parent's walk left each binade, and where this one does.
        // Only a guide for the search: a stale entry costs time, not
        // correctness. Kept for the first kHintLevels levels only, so that a
        // pathological path through every cell cannot make them large.
        const Index* parent_hints = nullptr;
        Index* own_hints = nullptr;
        if (level < kHintLevels) {
            if (hints_.size() < (level + 1) * kHintSlots) hints_.resize((level + 1) * kHintSlots, 0);
            own_hints = hints_.data() + level * kHintSlots;
            if (level > 0) parent_hints = own_hints - kHintSlots;
        }
        const Index* diag = stack_diag_.data();
        std::size_t l = level;
        double v = 0.0;
        std::uint64_t rem = budget_;
        const std::uint8_t root_code = cyclic_ ? next_[root_] : 0;
        auto diagonal_step = [&](std::size_t at) { return diag[at] != diag[at - 1]; };
        // The step from level 0: the root's own step onto the top of the
        // cycle, or the end of the walk.
        auto wrap = [&]() {
            diag = cycle_diag_.data();
            l = cycle_diag_.size() - 1;
        };
        // One step taken in floating point; false when the walk has ended.
        auto float_step = [&]() {
            if (l == 0) {
                if (!cyclic_) return false;
                v += shared::kD8Steps[root_code - 1].length;
                wrap();
            } else {
                v += diagonal_step(l) ? shared::kSqrt2 : 1.0;
                --l;
            }
            --rem;
            return true;
        };

        for (;;) {
            const int e = static_cast<int>((std::bit_cast<std::uint64_t>(v) >> 52) & 0x7FF) - 1023;
            if (v == 0.0 || e < kFirstExactBinade || e > kLastExactBinade) {
                // Outside the exact binades: one step in floating point.
                if (rem == 0 || !float_step()) return v;
                continue;
            }

            // In units of u = 2^(e-52): orthogonal steps add P, diagonal ones
            // C, and the binade ends at 2^53.
            const int shift = 52 - e;
            const std::int64_t P = std::int64_t{1} << shift;
            const std::int64_t C = kDiagonalUnits.units[e];
            // 2^(52-e) and its inverse as doubles, built from their exponents.
            const double to_units = std::bit_cast<double>(static_cast<std::uint64_t>(1023 + shift) << 52);
            const double to_value = std::bit_cast<double>(static_cast<std::uint64_t>(1023 - shift) << 52);
            auto V = static_cast<std::int64_t>(v * to_units);
            const std::int64_t room = kBinadeEnd - V;
            auto units = [&](std::size_t from, std::size_t to) {
                const auto steps = static_cast<std::int64_t>(from - to);
                const auto d = static_cast<std::int64_t>(diag[from] - diag[to]);
                return (steps - d) * P + d * C;
            };
            // The lowest level the walk reaches without a step leaving the
            // binade: every step adds P or C, and P < C < 1.5 P, which
            // brackets it without a division.
            const std::uint64_t can = std::min<std::uint64_t>(rem, l);
            const auto all_orthogonal = static_cast<std::uint64_t>(room - 1) >> shift;
            std::size_t lo = l - static_cast<std::size_t>(std::min<std::uint64_t>(can, all_orthogonal));
            std::size_t hi = l - static_cast<std::size_t>(std::min<std::uint64_t>(can, all_orthogonal * 2 / 3));
            auto reachable = [&](std::size_t to) { return units(l, to) < room; };
            const bool on_stack = diag == stack_diag_.data();
            if (on_stack && parent_hints != nullptr && lo < hi) {
                // The parent's walk is this one without its first step, so
                // it left the binade at nearly the same level: gallop out
                // from there before bisecting.
                const std::size_t guess = std::clamp<std::size_t>(parent_hints[e], lo, hi);
                if (reachable(guess)) {
                    hi = guess;
                    for (std::size_t step = 1; lo < hi; step *= 2) {
                        const std::size_t probe = hi - std::min(step, hi - lo);
                        if (!reachable(probe)) {
                            lo = probe + 1;
                            break;
                        }
                        hi = probe;
                    }
                } else {
                    lo = guess + 1;
                    for (std::size_t step = 1; lo < hi; step *= 2) {
                        const std::size_t probe = lo + std::min(step, hi - lo) - 1;
                        if (reachable(probe)) {
                            hi = probe;
                            break;
                        }
                        lo = probe + 1;
                    }
                }
            }
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (reachable(mid))
                    hi = mid;
                else
                    lo = mid + 1;
            }
            if (on_stack && own_hints != nullptr) own_hints[e] = static_cast<Index>(lo);
            V += units(l, lo);
            rem -= l - lo;
            l = lo;
            if (l == 0 && cyclic_ && rem > 0) {
                // Full turns around the cycle that stay in the binade.
                const std::size_t top = cycle_diag_.size() - 1;
                const std::uint64_t turn_steps = top + 1;
                if (turn_steps <= (std::uint64_t{1} << (e + 1))) {
                    const std::uint64_t turn_diag = cycle_diag_[top] + (is_diagonal(root_code) ? 1 : 0);
                    const auto turn = static_cast<std::int64_t>(turn_steps - turn_diag) * P +
                                      static_cast<std::int64_t>(turn_diag) * C;
                    const std::uint64_t turns = std::min<std::uint64_t>(
                        static_cast<std::uint64_t>((kBinadeEnd - 1 - V) / turn), rem / turn_steps);
                    V += static_cast<std::int64_t>(turns) * turn;
                    rem -= turns * turn_steps;
                }
            }
            // Exact: V < 2^53 and 1/P a power of two.
            v = static_cast<double>(V) * to_value;
            if (rem == 0) return v;
            // The next step leaves the binade (or closes a turn that does
            // not fit): taken in floating point.
            if (!float_step()) return v;
        }
    }

    const std::uint8_t* next_;
    std::size_t n_;
    double* out_;
    std::uint64_t budget_;
    std::size_t offset_[8] = {};
    std::uint8_t upstream_code_[8] = {};

    std::size_t root_ = 0;
    bool cyclic_ = false;
    std::vector<Index> stack_cell_;
    std::vector<Index> stack_diag_;
    std::vector<std::uint8_t> stack_dir_;  // the next direction to search for a child
    std::vector<std::size_t> cycle_cells_;
    std::vector<Index> cycle_diag_;

    static constexpr std::size_t kHintSlots = kLastExactBinade + 1;  // one per binade
    static constexpr std::size_t kHintLevels = std::size_t{1} << 16;
    std::vector<Index> hints_;  // level * kHintSlots + binade
};

}  // namespace

Result<Raster<double>> flow_path_length(const Raster<std::uint8_t>& fdir)
{
    const std::size_t rows = fdir.rows();
    const std::size_t cols = fdir.cols();

    // Codes with the walk's stops folded in: 0 for a cell that drains nowhere
    // or whose step would leave the grid.
    Buffer<std::uint8_t> next = shared::next_codes(fdir);

    Buffer<double> lengths(fdir.size());
    // 32-bit stack entries halve the stack on grids that fit them.
    if (fdir.size() <= std::numeric_limits<std::uint32_t>::max())
        PathLengths<std::uint32_t>(next.data(), rows, cols, lengths.data()).run();
    else
        PathLengths<std::uint64_t>(next.data(), rows, cols, lengths.data()).run();
    return Raster<double>::adopt_with_meta(fdir, rows, cols, std::move(lengths));
}

}  // namespace halvorn::hydrology
