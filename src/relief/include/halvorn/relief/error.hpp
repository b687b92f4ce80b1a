// ReliefError: the failures of relief rendering. Every variant is paired with
// its display text in one table (error.cpp).
#pragma once

#include <string>
#include <string_view>

#include "halvorn/core/kinded_error.hpp"

#include "halvorn/colormap/encode.hpp"
#include "halvorn/core/error.hpp"

namespace halvorn::relief {

enum class ReliefErrorKind {
    Algorithm,         // a failure of an algorithm entry point (hillshade, sky view factor)
    Encode,            // a failure of building or blending an image
    Shape,             // a picture of the wrong size
    InvalidParameter,  // a parameter record that cannot be used
};

// Display template of each variant.
std::string_view error_template(ReliefErrorKind kind) noexcept;

class ReliefError : public KindedError<ReliefErrorKind> {
public:
    static ReliefError algorithm(const Error& cause);
    static ReliefError encode(const colormap::EncodeError& cause);
    static ReliefError shape(std::string_view what);
    static ReliefError invalid_parameter(std::string_view what);

    friend bool operator==(const ReliefError&, const ReliefError&) = default;

private:
    using KindedError::KindedError;
};

}  // namespace halvorn::relief
