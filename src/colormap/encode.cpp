#include "halvorn/colormap/encode.hpp"

#include <array>

#include "halvorn/core/text.hpp"

namespace halvorn::colormap {
namespace {

constexpr std::array<ErrorText<EncodeErrorKind>, 3> kEncodeTexts{{
    {EncodeErrorKind::Png, "png encode: {}"},
    // got, expected, width, height
    {EncodeErrorKind::Shape, "shape mismatch: pixels.len()={}, expected={} ({}x{}x4)"},
    {EncodeErrorKind::Io, "io: {}"},
}};

}  // namespace

std::string_view encode_error_template(EncodeErrorKind kind) noexcept { return find_template(kEncodeTexts, kind); }

EncodeError EncodeError::png(std::string_view what)
{
    return {EncodeErrorKind::Png, fill_placeholders(encode_error_template(EncodeErrorKind::Png), {what})};
}

EncodeError EncodeError::shape(std::uint64_t width, std::uint64_t height, std::uint64_t got, std::uint64_t expected)
{
    return {EncodeErrorKind::Shape,
            fill_placeholders(encode_error_template(EncodeErrorKind::Shape),
                              {std::to_string(got), std::to_string(expected), std::to_string(width),
                               std::to_string(height)})};
}

EncodeError EncodeError::io(std::string_view what)
{
    return {EncodeErrorKind::Io, fill_placeholders(encode_error_template(EncodeErrorKind::Io), {what})};
}

}  // namespace halvorn::colormap
