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

// Curvatures, relief indices and landform classifiers (terrain_form.cpp).
extern const frame::Function curvature_compute;
extern const frame::Function advanced_curvature;
extern const frame::Function shape_index_compute;
extern const frame::Function curvedness_compute;
extern const frame::Function uncertainty_slope;
extern const frame::Function tpi_compute;
extern const frame::Function tri_compute;
extern const frame::Function dev_compute;
extern const frame::Function vrm_compute;
extern const frame::Function convergence_index_compute;
extern const frame::Function surface_area_ratio_compute;
extern const frame::Function accumulation_zones_compute;
extern const frame::Function landform_classification_compute;
extern const frame::Function geomorphons_compute;

// Depression removal and D8 routing (hydrology.cpp).
extern const frame::Function fill_depressions;
extern const frame::Function priority_flood_fill;
extern const frame::Function flow_direction_d8;
extern const frame::Function flow_accumulation_d8;
extern const frame::Function twi_compute;
extern const frame::Function hand_compute;
extern const frame::Function breach_fill;
extern const frame::Function stream_network_compute;
extern const frame::Function watershed_compute;
extern const frame::Function priority_flood_flat_compute;
extern const frame::Function strahler_order_compute;
extern const frame::Function flow_path_length_compute;

// Horizon scanning, viewsheds and solar radiation (visibility.cpp).
extern const frame::Function openness_positive;
extern const frame::Function openness_negative;
extern const frame::Function sky_view_factor_compute;
extern const frame::Function horizon_angle_map_compute;
extern const frame::Function wind_exposure_compute;
extern const frame::Function viewshed_compute;
extern const frame::Function viewshed_xdraw_compute;
extern const frame::Function solar_radiation_compute;

// Shaded relief (relief.cpp).
extern const frame::Function relief_compute;

// Remote Cloud-Optimized GeoTIFFs and STAC catalogues (cloud.cpp).
extern const frame::Function cog_fetch;
extern const frame::Function cog_fetch_full;
extern const frame::Function cog_info;
extern const frame::Function stac_search;
extern const frame::Function stac_sign_href;

}  // namespace halvorn::api
