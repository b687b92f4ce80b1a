// The core error type returned by every algorithm entry point.
//
// Errors are values: an entry point returns Result<T> (std::expected) and
// never throws across its boundary for a data or parameter problem. Each
// variant has one display text, and that text is exactly what a Python
// caller reads in the ValueError the module raises.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "halvorn/core/kinded_error.hpp"

namespace halvorn {

enum class ErrorKind {
    Io,
    InvalidDimensions,
    IndexOutOfBounds,
    SizeMismatch,
    CrsMismatch,
    UnsupportedDataType,
    NoDataNotSet,
    InvalidParameter,
    Algorithm,
    Other,
};

// Display template of each variant, in declaration order.
std::string_view error_template(ErrorKind kind);

class Error : public KindedError<ErrorKind> {
public:
    static Error io(std::string_view what);
    // width is the column count, height the row count.
    static Error invalid_dimensions(std::uint64_t width, std::uint64_t height);
    static Error index_out_of_bounds(std::uint64_t row, std::uint64_t col, std::uint64_t rows,
                                     std::uint64_t cols);
    // "expected" is the first raster of an operation, "got" the one that differs.
    static Error size_mismatch(std::uint64_t expected_rows, std::uint64_t expected_cols,
                               std::uint64_t actual_rows, std::uint64_t actual_cols);
    static Error crs_mismatch(std::string_view a, std::string_view b);
    static Error unsupported_data_type(std::string_view what);
    static Error no_data_not_set();
    static Error invalid_parameter(std::string_view name, std::string_view value,
                                   std::string_view reason);
    static Error algorithm(std::string_view message);
    static Error other(std::string_view message);

    friend bool operator==(const Error&, const Error&) = default;

private:
    using KindedError::KindedError;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace halvorn
