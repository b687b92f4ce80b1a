// EncodeError: the failures of building and blending RGBA images. Every
// variant is paired with its display text in one table (encode.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "halvorn/core/kinded_error.hpp"

namespace halvorn::colormap {

enum class EncodeErrorKind {
    Png,    // an image-encoding failure, carrying the encoder's text
    Shape,  // a pixel buffer or a layer whose size does not match
    Io,     // an I/O failure, carrying its text
};

// Display template of each variant.
std::string_view error_template(EncodeErrorKind kind) noexcept;

class EncodeError : public KindedError<EncodeErrorKind> {
public:
    static EncodeError png(std::string_view what);
    // width and height are the offending image's; got is its byte length and
    // expected the byte length width × height × 4 that was required.
    static EncodeError shape(std::uint64_t width, std::uint64_t height, std::uint64_t got, std::uint64_t expected);
    static EncodeError io(std::string_view what);

    friend bool operator==(const EncodeError&, const EncodeError&) = default;

private:
    using KindedError::KindedError;
};

}  // namespace halvorn::colormap
