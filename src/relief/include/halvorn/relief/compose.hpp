// Shaded-relief composition: a colour ramp stretched over the elevations,
// multiplied by a hillshade and, optionally, by ray-traced cast shadows and
// by the fast sky view factor as ambient occlusion.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "halvorn/colormap/render.hpp"
#include "halvorn/colormap/scheme.hpp"
#include "halvorn/core/raster/grid.hpp"
#include "halvorn/relief/error.hpp"
#include "halvorn/relief/ray_shade.hpp"

namespace halvorn::relief {

enum class BlendMode { Multiply, Over };

struct Layer {
    colormap::RgbaImage image;
    double opacity;  // NaN blends at 0.5
    BlendMode mode;
};

// Holds the base colour image and an ordered list of layers over one
// elevation raster, which it borrows: the raster must outlive the builder.
class ReliefBuilder {
public:
    explicit ReliefBuilder(const Raster<double>& dem) : dem_(&dem) {}

    // The base becomes the elevations mapped through `scheme`.
    ReliefBuilder& base_colormap(colormap::Scheme scheme);
    // Appends the grey image of `intensity` (nominally 0 … 1) as a multiply
    // layer.
    ReliefBuilder& add_intensity(Raster<double> intensity, double opacity);
    ReliefBuilder& add_layer(colormap::RgbaImage image, double opacity, BlendMode mode);

    // Flattens the layers in insertion order onto the base, or onto an opaque
    // white canvas when no base was set. Encode when a layer does not match
    // the canvas; Shape when the picture is not cols wide and rows high.
    [[nodiscard]] std::expected<colormap::RgbaImage, ReliefError> render() &&;

private:
    const Raster<double>* dem_;
    std::optional<colormap::RgbaImage> base_;
    std::vector<Layer> layers_;
};

// The scheme a colour-map name selects: ASCII letters are lower-cased and the
// whole text compared; "greyscale" and "blue-white-red" are aliases, and any
// other text, the empty one included, selects terrain.
colormap::Scheme parse_colormap_name(std::string_view name) noexcept;

// The eleven sun samples of the shadow layer: azimuth fixed, altitudes
// lo + k × (hi − lo) / 10 for k = 0 … 10 with lo = max(altitude − 5, 0.5)
// and hi = min(altitude + 5, 89). Above 84° the band descends (lo > hi). The
// bounds are IEEE max and min, so a NaN altitude gives the band 0.5 … 89.
std::vector<SunSample> sun_band(double azimuth, double altitude);

struct ReliefOptions {
    colormap::Scheme scheme = colormap::Scheme::Terrain;
    double sun_azimuth = 315.0;  // degrees clockwise from north
    double sun_altitude = 45.0;  // degrees
    bool shadows = true;
    bool ambient = false;
};

// The full picture: base colours, the normalized hillshade at opacity 0.6,
// with `shadows` the ray-shade factor of sun_band over max(rows, cols) cells
// at 0.7, with `ambient` sky_view_factor_fast(radius 30, 16 directions) at
// 0.3. Failures of the hillshade and the sky view factor come back as
// Algorithm.
[[nodiscard]] std::expected<colormap::RgbaImage, ReliefError> render_relief(const Raster<double>& dem,
                                                                            const ReliefOptions& options);

}  // namespace halvorn::relief
