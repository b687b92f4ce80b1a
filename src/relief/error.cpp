/*
 * Pairs each ReliefErrorKind with its display template in one table, and builds ReliefError values
 * of each kind. The factories that wrap another error keep only that cause's message text.
 */
#include "halvorn/relief/error.hpp"

#include <array>

namespace halvorn::relief {
namespace {

// One row for each of the four kinds; each template holds a single {} placeholder for the message.
constexpr std::array<ErrorText<ReliefErrorKind>, 4> kReliefTexts{{
    {ReliefErrorKind::Algorithm, "algorithm: {}"},
    {ReliefErrorKind::Encode, "encode: {}"},
    {ReliefErrorKind::Shape, "shape mismatch: {}"},
    {ReliefErrorKind::InvalidParameter, "invalid parameter: {}"},
}};

}  // namespace

std::string_view error_template(ReliefErrorKind kind) noexcept { return find_template(kReliefTexts, kind); }

ReliefError ReliefError::algorithm(const Error& cause) { return {ReliefErrorKind::Algorithm, cause.message()}; }

ReliefError ReliefError::encode(const colormap::EncodeError& cause) { return {ReliefErrorKind::Encode, cause.message()}; }

ReliefError ReliefError::shape(std::string_view what) { return {ReliefErrorKind::Shape, what}; }

ReliefError ReliefError::invalid_parameter(std::string_view what) { return {ReliefErrorKind::InvalidParameter, what}; }

}  // namespace halvorn::relief
