/*
 * Pairs each EncodeErrorKind with its display template in one table, builds EncodeError values
 * through three factories, and looks templates up by kind with find_template.
 */
#include "halvorn/colormap/encode.hpp"

#include <array>

namespace halvorn::colormap {
namespace {

constexpr std::array<ErrorText<EncodeErrorKind>, 3> kEncodeTexts{{
    {EncodeErrorKind::Png, "png encode: {}"},
    // got, expected, width, height
    {EncodeErrorKind::Shape, "shape mismatch: pixels.len()={}, expected={} ({}x{}x4)"},
    {EncodeErrorKind::Io, "io: {}"},
}};

}  // namespace

std::string_view error_template(EncodeErrorKind kind) noexcept { return find_template(kEncodeTexts, kind); }

EncodeError EncodeError::png(std::string_view what) { return {EncodeErrorKind::Png, what}; }

EncodeError EncodeError::shape(std::uint64_t width, std::uint64_t height, std::uint64_t got, std::uint64_t expected)
{
    // The values are stored as got, expected, width, height to match the placeholder order of the
    // Shape template, not the factory's parameter order.
    return {EncodeErrorKind::Shape, got, expected, width, height};
}

EncodeError EncodeError::io(std::string_view what) { return {EncodeErrorKind::Io, what}; }

}  // namespace halvorn::colormap
