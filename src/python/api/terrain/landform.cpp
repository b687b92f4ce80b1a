// Python faces of the landform classifiers.
#include "../binding.hpp"
#include "../registry.hpp"
#include "halvorn/algorithms/terrain/landform.hpp"

namespace halvorn::api {
namespace {

// Fixes all four LandformParams fields in aggregate order, so the Python call takes only dem and
// cell_size, and changing a value here changes every landform_classification_compute result.
Result<Raster<double>> landforms(const Raster<double>& dem)
{
    return terrain::landform_classification(dem, terrain::LandformParams{3, 10, 1.0, 6.0});
}

// Bound::Finite refuses NaN and both infinities for flatness, while radius is a Count, so a
// negative int or a float is refused when the call is bound.
constexpr ParamSpec kGeomorphonsParams[] = {
    kDem,
    kCellSize,
    frame::bounded("flatness", 1.0, frame::Bound::Finite),
    {"radius", ArgKind::Count, default_count(10)},
};

constexpr FunctionSpec kRows[] = {
    dem_function<terrain::accumulation_zones>("accumulation_zones_compute",
                                              "Classify terrain into accumulation/dispersion zones."),
    dem_function<landforms>("landform_classification_compute",
                            "Compute landform classification (Weiss 2001, 11 classes)."),
    define<kGeomorphonsParams>(
        "geomorphons_compute", "Compute geomorphons landform classification. Returns u8 landform codes.",
        [](const Args<kGeomorphonsParams>& a) {
            // The algorithm takes radius before flatness, the reverse of the Python order; the
            // values are read by name, so the two orders need not match.
            return terrain::geomorphons(a.get<"dem">(), a.get<"radius">(), a.get<"flatness">());
        }),
};

constexpr auto kFunctions = frame::functions<kRows>();

}  // namespace

std::span<const frame::Function> landform_functions() { return kFunctions; }

}  // namespace halvorn::api
