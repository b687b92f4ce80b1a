// Failures that several algorithms report in the same words. Their texts are
// what a Python caller reads, so each exists once, here.
#pragma once

#include "halvorn/core/error.hpp"

namespace halvorn::shared {

// A search radius or ray length of 0 (convergence index, geomorphons, horizon
// angle, wind exposure).
inline Error radius_not_positive() { return Error::algorithm("Radius must be > 0"); }

// A zero radius or direction count of the horizon measures that average over
// directions (openness, sky view factor).
inline Error radius_or_directions_not_positive() { return Error::algorithm("Radius and directions must be > 0"); }

// A vertical error of 0 or less for the propagation of DEM error.
inline Error rmse_not_positive() { return Error::algorithm("DEM RMSE must be > 0"); }

}  // namespace halvorn::shared
