// Python faces of depression removal.
#include <cstddef>
#include <limits>

#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/algorithms/hydrology/depressions.hpp"
#include "halvorn/algorithms/hydrology/products.hpp"

namespace halvorn::api {
namespace {

// fill_depressions fills with the gradient the DEM pipelines use.
Result<Raster<double>> fill(const Raster<double>& dem)
{
    return hydrology::fill_sinks(dem, hydrology::kPipelineFillEpsilon);
}
// The two flood variants differ only in priority_flood's second argument, 1e-5 against 0.0.
Result<Raster<double>> flood_eps(const Raster<double>& dem) { return hydrology::priority_flood(dem, 1e-5); }
Result<Raster<double>> flood_flat(const Raster<double>& dem) { return hydrology::priority_flood(dem, 0.0); }

Result<Raster<double>> breach(const Raster<double>& dem)
{
    return hydrology::breach_depressions(dem, {std::numeric_limits<double>::max(),
                                               std::numeric_limits<std::size_t>::max(), true});
}

// Each dem_function row binds one DEM-only operation to its Python name and docstring;
// frame::functions then turns the table into the span this family hands out.
constexpr FunctionSpec kRows[] = {
    dem_function<fill>("fill_depressions", "Fill sinks (depressions) in a DEM."),
    dem_function<flood_eps>("priority_flood_fill", "Priority-flood depression filling (Barnes 2014)."),
    dem_function<flood_flat>("priority_flood_flat_compute", "Priority-flood with flat resolution."),
    dem_function<breach>("breach_fill", "Breach depressions (Lindsay 2016) - preferred over filling."),
};

constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

// registry.hpp lists this in kFamilies, and the import check requires every name here to appear
// exactly once in kRegistrationOrder.
std::span<const frame::Function> conditioning_functions() { return kFunctions; }

}  // namespace halvorn::api
