// Raster<T>: a row-major grid with affine georeferencing, an optional CRS and
// an optional nodata value. Row 0 is the north (top) row, column 0 the west
// (left) column.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/core/crs.hpp"
#include "halvorn/core/error.hpp"

namespace halvorn {

// Memory of large cell buffers: aligned to and advised for transparent huge
// pages, so that first touching a new 128 MiB output takes 64 page faults
// rather than 32768 (the kernel grants huge pages only to memory advised so
// on most distributions, and NumPy advises its own large arrays likewise).
void* allocate_cells(std::size_t bytes);
void free_cells(void* p) noexcept;
// Buffers of at least this many bytes take the huge-page path.
inline constexpr std::size_t kHugeBufferBytes = std::size_t{4} << 20;

// Cell storage. The allocator default-initialises, so a buffer that is about
// to be overwritten in full (every algorithm output) is not zeroed first; on
// a 4096 x 4096 grid that saves one pass over 128 MiB.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    T* allocate(std::size_t n)
    {
        if (n >= kHugeBufferBytes / sizeof(T)) {
            if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
            return static_cast<T*>(allocate_cells(n * sizeof(T)));
        }
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n >= kHugeBufferBytes / sizeof(T)) free_cells(p);
        else std::allocator<T>::deallocate(p, n);
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using Buffer = std::vector<T, DefaultInitAllocator<T>>;

// Affine map from cell indices to map coordinates: the outer corner of cell
// (row, col) lies at x = origin_x + col*pixel_width + row*row_rotation,
// y = origin_y + col*col_rotation + row*pixel_height.
struct GeoTransform {
    double origin_x = 0.0;
    double origin_y = 0.0;
    double pixel_width = 1.0;
    double pixel_height = -1.0;
    double row_rotation = 0.0;
    double col_rotation = 0.0;

    friend bool operator==(const GeoTransform&, const GeoTransform&) = default;
};

// The machine epsilon of f64, used as an absolute tolerance around a nodata
// value.
inline constexpr double kNodataTolerance = 2.220446049250313e-16;

// The nodata rule every algorithm shares: NaN is always no data; with a
// nodata value nd, so is any v with |v - nd| < 2.22e-16 (absolute, so large
// sentinels such as -9999 match only themselves). The equality test admits an
// infinite nodata value, for which v - nd would be NaN.
inline bool matches_nodata(double v, double nodata) noexcept
{
    return (v == nodata) | (std::fabs(v - nodata) < kNodataTolerance);
}

inline bool is_nodata(double v, std::optional<double> nodata) noexcept
{
    return std::isnan(v) || (nodata && matches_nodata(v, *nodata));
}

// rows * cols as a size, or nullopt when it would not fit a signed size.
std::optional<std::size_t> checked_cell_count(std::uint64_t rows, std::uint64_t cols) noexcept;
std::string cell_count_overflow_text(std::uint64_t rows, std::uint64_t cols);

template <class T>
class Raster {
public:
    using value_type = T;

    // Takes a flat row-major buffer of exactly rows * cols values; the result
    // has the default transform, no CRS and no nodata.
    static Result<Raster> from_vec(Buffer<T> values, std::uint64_t rows, std::uint64_t cols)
    {
        const auto n = checked_cell_count(rows, cols);
        if (!n) return std::unexpected(Error::other(cell_count_overflow_text(rows, cols)));
        if (values.size() != *n) return std::unexpected(Error::invalid_dimensions(cols, rows));
        return Raster(std::move(values), rows, cols, GeoTransform{}, std::nullopt);
    }

    // A raster that reads `cells` in place instead of owning a copy: the
    // caller keeps them alive and unchanged for the raster's whole life. The
    // module borrows its callers' arrays this way, so a call needs memory for
    // its output and working state only. Copies of a borrowed raster own
    // their cells; release_data copies them out.
    static Result<Raster> borrow(std::span<const T> cells, std::uint64_t rows, std::uint64_t cols)
    {
        const auto n = checked_cell_count(rows, cols);
        if (!n) return std::unexpected(Error::other(cell_count_overflow_text(rows, cols)));
        if (cells.size() != *n) return std::unexpected(Error::invalid_dimensions(cols, rows));
        Raster r(Buffer<T>{}, rows, cols, GeoTransform{}, std::nullopt);
        r.cells_ = cells;
        r.borrowed_ = true;
        return r;
    }

    Raster(const Raster& other)
        : data_(other.cells_.begin(), other.cells_.end()), cells_(data_), rows_(other.rows_), cols_(other.cols_),
          transform_(other.transform_), crs_(other.crs_), nodata_(other.nodata_)
    {
    }
    Raster(Raster&& other) noexcept
        : data_(std::move(other.data_)), cells_(other.borrowed_ ? other.cells_ : std::span<const T>(data_)),
          borrowed_(other.borrowed_), rows_(other.rows_), cols_(other.cols_), transform_(other.transform_),
          crs_(std::move(other.crs_)), nodata_(other.nodata_)
    {
        other.cells_ = {};
        other.borrowed_ = false;
    }
    Raster& operator=(const Raster& other)
    {
        if (this != &other) *this = Raster(other);
        return *this;
    }
    Raster& operator=(Raster&& other) noexcept
    {
        if (this != &other) {
            data_ = std::move(other.data_);
            cells_ = other.borrowed_ ? other.cells_ : std::span<const T>(data_);
            borrowed_ = other.borrowed_;
            rows_ = other.rows_;
            cols_ = other.cols_;
            transform_ = other.transform_;
            crs_ = std::move(other.crs_);
            nodata_ = other.nodata_;
            other.cells_ = {};
            other.borrowed_ = false;
        }
        return *this;
    }
    ~Raster() = default;

    // True when the cells are read in place from memory the raster does not own.
    bool borrowed() const noexcept { return borrowed_; }

    // A zero-filled raster of the given size carrying `source`'s transform and
    // CRS (never its nodata, whose type may differ).
    template <class U>
    static Raster with_same_meta(const Raster<U>& source, std::uint64_t rows, std::uint64_t cols)
    {
        // A size whose cell count overflows cannot be allocated: report it as
        // the allocation failure it is rather than wrap around.
        const auto n = checked_cell_count(rows, cols);
        if (!n) throw std::bad_array_new_length();
        Buffer<T> data(*n, T{});
        return Raster(std::move(data), rows, cols, source.transform(), source.crs());
    }

    // Like with_same_meta, but adopts a filled buffer instead of zeroing a new
    // one. Fails with Other when the buffer does not hold rows * cols values.
    template <class U>
    static Result<Raster> adopt_with_meta(const Raster<U>& source, std::uint64_t rows, std::uint64_t cols,
                                          Buffer<T> data)
    {
        const auto n = checked_cell_count(rows, cols);
        if (!n) return std::unexpected(Error::other(cell_count_overflow_text(rows, cols)));
        if (data.size() != *n)
            return std::unexpected(Error::other("row assembly produced " + std::to_string(data.size()) +
                                                " cells for a " + std::to_string(rows) + " x " +
                                                std::to_string(cols) + " raster"));
        return Raster(std::move(data), rows, cols, source.transform(), source.crs());
    }

    std::uint64_t rows() const noexcept { return rows_; }
    std::uint64_t cols() const noexcept { return cols_; }
    std::pair<std::uint64_t, std::uint64_t> shape() const noexcept { return {rows_, cols_}; }
    std::size_t size() const noexcept { return cells_.size(); }
    double cell_size() const noexcept { return std::fabs(transform_.pixel_width); }

    const T& at(std::uint64_t row, std::uint64_t col) const noexcept { return cells_[row * cols_ + col]; }
    std::span<const T> data() const noexcept { return cells_; }
    std::span<const T> row(std::uint64_t r) const noexcept { return cells_.subspan(r * cols_, cols_); }
    // Gives up the cells, leaving an empty raster; used to hand an output
    // buffer to its caller without copying it. A borrowed raster's cells are
    // copied out, since they are not its to give.
    Buffer<T> release_data() &&
    {
        Buffer<T> out = borrowed_ ? Buffer<T>(cells_.begin(), cells_.end()) : std::move(data_);
        data_ = {};
        cells_ = {};
        borrowed_ = false;
        return out;
    }

    // Replaces the cells; the buffer must hold exactly rows * cols values.
    Result<void> set_data(Buffer<T> values)
    {
        if (values.size() != rows_ * cols_) return std::unexpected(Error::invalid_dimensions(cols_, rows_));
        data_ = std::move(values);
        cells_ = data_;
        borrowed_ = false;
        return {};
    }

    const GeoTransform& transform() const noexcept { return transform_; }
    void set_transform(const GeoTransform& t) noexcept { transform_ = t; }
    const std::optional<CRS>& crs() const noexcept { return crs_; }
    void set_crs(std::optional<CRS> crs) { crs_ = std::move(crs); }
    const std::optional<T>& nodata() const noexcept { return nodata_; }
    void set_nodata(std::optional<T> nodata) noexcept { nodata_ = nodata; }

private:
    Raster(Buffer<T> data, std::uint64_t rows, std::uint64_t cols, const GeoTransform& transform,
           std::optional<CRS> crs)
        : data_(std::move(data)), cells_(data_), rows_(rows), cols_(cols), transform_(transform), crs_(std::move(crs))
    {
    }

    Buffer<T> data_;
    std::span<const T> cells_;  // data_, or the borrowed cells
    bool borrowed_ = false;
    std::uint64_t rows_ = 0;
    std::uint64_t cols_ = 0;
    GeoTransform transform_;
    std::optional<CRS> crs_;
    std::optional<T> nodata_;
};

}  // namespace halvorn
