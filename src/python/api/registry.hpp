// The module's functions: each family file's table, and the one order in
// which the module registers them (the order users see in dir() and in the
// stubs). The module checks at import that every function of every table
// stands exactly once in the order and every name of the order in a table.
#pragma once

#include <span>
#include <string_view>

#include "../frame/function.hpp"

namespace halvorn::api {

std::span<const frame::Function> surface_functions();        // terrain/surface.cpp
std::span<const frame::Function> curvature_functions();      // terrain/curvature.cpp
std::span<const frame::Function> position_functions();       // terrain/position.cpp
std::span<const frame::Function> landform_functions();       // terrain/landform.cpp
std::span<const frame::Function> visibility_functions();     // terrain/visibility.cpp
std::span<const frame::Function> conditioning_functions();   // hydrology/conditioning.cpp
std::span<const frame::Function> routing_functions();        // hydrology/routing.cpp
std::span<const frame::Function> products_functions();       // hydrology/products.cpp
std::span<const frame::Function> relief_functions();         // relief/relief.cpp
std::span<const frame::Function> cloud_functions();          // cloud/cloud.cpp

inline std::span<const frame::Function> (*const kFamilies[])() = {
    surface_functions,      curvature_functions, position_functions, landform_functions,
    visibility_functions,   conditioning_functions, routing_functions, products_functions,
    relief_functions,       cloud_functions,
};

inline constexpr std::string_view kRegistrationOrder[] = {
    "slope",
    "aspect_degrees",
    "hillshade_compute",
    "multidirectional_hillshade",
    "curvature_compute",
    "tpi_compute",
    "tri_compute",
    "geomorphons_compute",
    "northness_compute",
    "eastness_compute",
    "dev_compute",
    "shape_index_compute",
    "curvedness_compute",
    "sky_view_factor_compute",
    "uncertainty_slope",
    "viewshed_compute",
    "openness_positive",
    "openness_negative",
    "vrm_compute",
    "advanced_curvature",
    "fill_depressions",
    "priority_flood_fill",
    "flow_direction_d8",
    "flow_accumulation_d8",
    "twi_compute",
    "hand_compute",
    "breach_fill",
    "stream_network_compute",
    "solar_radiation_compute",
    "surface_area_ratio_compute",
    "convergence_index_compute",
    "landform_classification_compute",
    "wind_exposure_compute",
    "accumulation_zones_compute",
    "viewshed_xdraw_compute",
    "horizon_angle_map_compute",
    "watershed_compute",
    "priority_flood_flat_compute",
    "strahler_order_compute",
    "flow_path_length_compute",
    "relief_compute",
    "cog_fetch",
    "cog_fetch_full",
    "cog_info",
    "stac_search",
    "stac_sign_href",
};

}  // namespace halvorn::api
