// Every module function, declared by the family file that defines it; the
// module registers them in its documented order.
#pragma once

#include "../frame/args.hpp"

namespace halvorn::api {

// Surface parameters (terrain.cpp).
extern const frame::Function slope;
extern const frame::Function aspect_degrees;
extern const frame::Function hillshade_compute;
extern const frame::Function multidirectional_hillshade;
extern const frame::Function northness_compute;
extern const frame::Function eastness_compute;

}  // namespace halvorn::api
