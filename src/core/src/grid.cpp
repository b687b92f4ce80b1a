#include "halvorn/core/raster/grid.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace halvorn {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

void* allocate_cells(std::size_t bytes)
{
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (rounded < bytes) throw std::bad_alloc();
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, rounded) != 0) throw std::bad_alloc();
    // Advice only: where huge pages are off or exhausted, small pages serve.
    madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void free_cells(void* p) noexcept { std::free(p); }

std::optional<std::size_t> checked_cell_count(std::uint64_t rows, std::uint64_t cols) noexcept
{
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(rows, cols, &n)) return std::nullopt;
    // Cell counts must also survive the byte count of the largest cell type
    // (8 bytes) within a signed size, the limit every array library keeps.
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 8;
    if (n > limit) return std::nullopt;
    return static_cast<std::size_t>(n);
}

std::string cell_count_overflow_text(std::uint64_t rows, std::uint64_t cols)
{
    return "Shape overflow: " + std::to_string(rows) + " x " + std::to_string(cols) +
           " cells exceed the largest addressable array";
}

}  // namespace halvorn
