// Failures that several algorithms report in the same words. Their texts are
// what a Python caller reads, so each exists once, here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "halvorn/core/error.hpp"

namespace halvorn::shared {

// A search radius or ray length of 0 (convergence index, geomorphons, horizon
// angle, wind exposure).
inline Error radius_not_positive() { return Error::algorithm("Radius must be > 0"); }

// A zero radius or direction count of the horizon measures that average over
// directions (openness, sky view factor).
inline Error radius_or_directions_not_positive() { return Error::algorithm("Radius and directions must be > 0"); }

// The most azimuths a horizon measure takes. Neighbouring rays of 65536
// directions are 0.0055 degrees apart and drift one cell apart only after
// about 10,400 cells, so more directions repeat rays already cast; a count
// of 2^31 would keep a 16 x 16 grid busy for hours.
inline constexpr std::uint64_t kMaxDirections = 65536;
inline Error too_many_directions()
{
    return Error::algorithm("Directions must be at most " + std::to_string(kMaxDirections));
}

// What the measures that average over directions (openness, sky view factor)
// refuse before any work: a zero radius or count, or too many directions.
inline std::optional<Error> refused_rays(std::uint64_t radius, std::uint64_t directions)
{
    if (radius == 0 || directions == 0) return radius_or_directions_not_positive();
    if (directions > kMaxDirections) return too_many_directions();
    return std::nullopt;
}

// A vertical error of 0 or less for the propagation of DEM error.
inline Error rmse_not_positive() { return Error::algorithm("DEM RMSE must be > 0"); }

}  // namespace halvorn::shared
