// The extension module halvorn: its entry point and the registration table.
//
// Functions are added one by one in the documented order (the order users see
// in dir() and in the stubs); a failure stops initialisation and the import
// raises it.
#include <Python.h>

#include "api/functions.hpp"
#include "frame/errors.hpp"
#include "frame/numpy_api.hpp"

namespace {

using halvorn::frame::Function;

const Function* const kRegistry[] = {
    &halvorn::api::slope,
    &halvorn::api::aspect_degrees,
    &halvorn::api::hillshade_compute,
    &halvorn::api::multidirectional_hillshade,
    &halvorn::api::curvature_compute,
    &halvorn::api::tpi_compute,
    &halvorn::api::tri_compute,
    &halvorn::api::geomorphons_compute,
    &halvorn::api::northness_compute,
    &halvorn::api::eastness_compute,
    &halvorn::api::dev_compute,
    &halvorn::api::shape_index_compute,
    &halvorn::api::curvedness_compute,
    &halvorn::api::sky_view_factor_compute,
    &halvorn::api::uncertainty_slope,
    &halvorn::api::viewshed_compute,
    &halvorn::api::openness_positive,
    &halvorn::api::openness_negative,
    &halvorn::api::vrm_compute,
    &halvorn::api::advanced_curvature,
    &halvorn::api::fill_depressions,
    &halvorn::api::priority_flood_fill,
    &halvorn::api::flow_direction_d8,
    &halvorn::api::flow_accumulation_d8,
    &halvorn::api::twi_compute,
    &halvorn::api::hand_compute,
    &halvorn::api::breach_fill,
    &halvorn::api::stream_network_compute,
    &halvorn::api::solar_radiation_compute,
    &halvorn::api::surface_area_ratio_compute,
    &halvorn::api::convergence_index_compute,
    &halvorn::api::landform_classification_compute,
    &halvorn::api::wind_exposure_compute,
    &halvorn::api::accumulation_zones_compute,
    &halvorn::api::viewshed_xdraw_compute,
    &halvorn::api::horizon_angle_map_compute,
    &halvorn::api::watershed_compute,
    &halvorn::api::priority_flood_flat_compute,
    &halvorn::api::strahler_order_compute,
    &halvorn::api::flow_path_length_compute,
    &halvorn::api::relief_compute,
    &halvorn::api::cog_fetch,
    &halvorn::api::cog_fetch_full,
    &halvorn::api::cog_info,
    &halvorn::api::stac_search,
    &halvorn::api::stac_sign_href,
};

PyModuleDef g_module{
    PyModuleDef_HEAD_INIT, "halvorn", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_halvorn()
{
    if (!halvorn::frame::import_numpy()) return nullptr;
    if (!halvorn::frame::init_errors()) return nullptr;
    PyObject* module = PyModule_Create(&g_module);
    if (!module) return nullptr;
    for (const Function* fn : kRegistry) {
        if (halvorn::frame::add_function(module, *fn) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
