/*
 * Builds the library's Error values: each factory pairs one ErrorKind with its payload, and
 * error_template finds a kind's display text in the single kErrorTexts table through
 * find_template. Every factory takes its arguments in the order of the "{}" holes of its kind's
 * template, so a table row and its factory must change together.
 */
#include "halvorn/core/error.hpp"

#include <array>

namespace halvorn {
namespace {

// One table pairs every variant with its display text.
constexpr std::array<ErrorText<ErrorKind>, 10> kErrorTexts{{
    {ErrorKind::Io, "I/O error: {}"},
    {ErrorKind::InvalidDimensions, "Invalid raster dimensions: {}x{}"},
    {ErrorKind::IndexOutOfBounds, "Index out of bounds: ({}, {}) in raster of size ({}, {})"},
    {ErrorKind::SizeMismatch, "Raster size mismatch: expected ({}, {}), got ({}, {})"},
    {ErrorKind::CrsMismatch, "CRS mismatch: {} vs {}"},
    {ErrorKind::UnsupportedDataType, "Unsupported data type: {}"},
    {ErrorKind::NoDataNotSet, "No data value not set"},
    {ErrorKind::InvalidParameter, "Invalid parameter: {} = {} ({})"},
    {ErrorKind::Algorithm, "Algorithm error: {}"},
    {ErrorKind::Other, "{}"},
}};

}  // namespace

// Looks the kind up among the ten rows of kErrorTexts; a new kind needs its own row there, and the
// array's count of 10 changes with it.
std::string_view error_template(ErrorKind kind) { return find_template(kErrorTexts, kind); }

Error Error::io(std::string_view what) { return {ErrorKind::Io, what}; }

Error Error::invalid_dimensions(std::uint64_t width, std::uint64_t height)
{
    return {ErrorKind::InvalidDimensions, width, height};
}

// The payload order row, col, rows, cols fills "({}, {}) in raster of size ({}, {})", for example
// (5, 9) in a raster of size (4, 8).
Error Error::index_out_of_bounds(std::uint64_t row, std::uint64_t col, std::uint64_t rows, std::uint64_t cols)
{
    return {ErrorKind::IndexOutOfBounds, row, col, rows, cols};
}

Error Error::size_mismatch(std::uint64_t expected_rows, std::uint64_t expected_cols, std::uint64_t actual_rows,
                           std::uint64_t actual_cols)
{
    return {ErrorKind::SizeMismatch, expected_rows, expected_cols, actual_rows, actual_cols};
}

Error Error::crs_mismatch(std::string_view a, std::string_view b) { return {ErrorKind::CrsMismatch, a, b}; }

Error Error::unsupported_data_type(std::string_view what) { return {ErrorKind::UnsupportedDataType, what}; }

// This is the only kind without a payload, and its template has no hole.
Error Error::no_data_not_set() { return {ErrorKind::NoDataNotSet}; }

Error Error::invalid_parameter(std::string_view name, std::string_view value, std::string_view reason)
{
    return {ErrorKind::InvalidParameter, name, value, reason};
}

Error Error::algorithm(std::string_view message) { return {ErrorKind::Algorithm, message}; }

// The template of Other is "{}": the text stands alone.
Error Error::other(std::string_view message) { return {ErrorKind::Other, message}; }

}  // namespace halvorn
