// Python faces of the neighbourhood position and ruggedness indices.
#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/algorithms/terrain/position.hpp"

namespace halvorn::api {
namespace {

// Functions whose Python face fixes the radius at 1.
template <auto Op>
Result<Raster<double>> radius_one(const Raster<double>& dem)
{
    return Op(dem, 1);
}

// dem, cell_size and a radius with the given default in, Op(dem, radius) out.
template <auto Op, std::uint64_t DefaultRadius, const auto& P = kDemCountParams<"radius", DefaultRadius>>
consteval FunctionSpec radius_function(const char* name, const char* text)
{
    return define<P>(name, text, [](const Args<P>& a) { return Op(a.template get<"dem">(), a.template get<"radius">()); });
}

constexpr FunctionSpec kRows[] = {
    radius_function<terrain::tpi, 3>("tpi_compute", "Compute TPI (Topographic Position Index)."),
    dem_function<radius_one<terrain::tri>>("tri_compute", "Compute TRI (Terrain Ruggedness Index)."),
    radius_function<terrain::dev, 10>("dev_compute", "Compute DEV (Deviation from Mean Elevation)."),
    radius_function<terrain::vrm, 1>("vrm_compute", "Compute VRM (Vector Ruggedness Measure)."),
    radius_function<terrain::convergence_index, 1>("convergence_index_compute", "Compute convergence index."),
    dem_function<radius_one<terrain::surface_area_ratio>>("surface_area_ratio_compute",
                                                          "Compute surface area ratio (Jenness 2004)."),
};

constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

std::span<const frame::Function> position_functions() { return kFunctions; }

}  // namespace halvorn::api
