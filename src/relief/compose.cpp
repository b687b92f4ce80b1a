// Relief composition: the layer builder, the colour-map names and the full
// shaded-relief pipeline.
#include "halvorn/relief/compose.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "halvorn/algorithms/terrain/horizon.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"

namespace halvorn::relief {
namespace {

using colormap::RgbaImage;
using colormap::Scheme;

// A table row pairing a lower-case name with the scheme it selects; rows may share a scheme, which
// is how aliases are made.
struct SchemeName {
    std::string_view name;
    Scheme scheme;
};

// Every name here is lower case, so it can match parse_colormap_name, which lower-cases only its
// input; the first matching row wins.
constexpr std::array kSchemeNames{
    SchemeName{"terrain", Scheme::Terrain},
    SchemeName{"divergent", Scheme::Divergent},
    SchemeName{"grayscale", Scheme::Grayscale},
    SchemeName{"greyscale", Scheme::Grayscale},
    SchemeName{"ndvi", Scheme::Ndvi},
    SchemeName{"bwr", Scheme::Bwr},
    SchemeName{"blue-white-red", Scheme::Bwr},
    SchemeName{"geomorphons", Scheme::Geomorphons},
    SchemeName{"water", Scheme::Water},
    SchemeName{"accumulation", Scheme::Accumulation},
};

// Opacities of the three intensity layers of the picture.
constexpr double kHillshadeOpacity = 0.6;
constexpr double kShadowOpacity = 0.7;
constexpr double kAmbientOpacity = 0.3;
constexpr std::uint64_t kAmbientRadius = 30;
constexpr std::uint64_t kAmbientDirections = 16;

}  // namespace

// The colours are computed at once from the borrowed raster; a second call replaces the earlier
// base.
ReliefBuilder& ReliefBuilder::base_colormap(Scheme scheme)
{
    base_ = colormap::raster_to_rgba(*dem_, scheme);
    return *this;
}

// Intensity layers always use Multiply; the raster is turned into a grey image before it is
// stored.
ReliefBuilder& ReliefBuilder::add_intensity(Raster<double> intensity, double opacity)
{
    layers_.push_back(Layer{RgbaImage::from_intensity(intensity), opacity, BlendMode::Multiply});
    return *this;
}

ReliefBuilder& ReliefBuilder::add_layer(RgbaImage image, double opacity, BlendMode mode)
{
    layers_.push_back(Layer{std::move(image), opacity, mode});
    return *this;
}

// Callable only on an rvalue because it moves the base out of base_. Layers are blended in
// insertion order, and the first failing blend ends the render with Encode.
std::expected<RgbaImage, ReliefError> ReliefBuilder::render() &&
{
    const std::uint64_t rows = dem_->rows();
    const std::uint64_t cols = dem_->cols();
    RgbaImage canvas;
    if (base_) {
        canvas = std::move(*base_);
        base_.reset();
    } else {
        // The size is that of a raster that exists, so rows × cols × 4 fits.
        auto white = RgbaImage::from_pixels(std::vector<std::uint8_t>(dem_->size() * 4, 255), cols, rows);
        if (!white) throw std::logic_error("white base sized rows*cols*4 by construction");
        canvas = std::move(*white);
    }
    for (const Layer& layer : layers_) {
        // A NaN opacity becomes 0.5; any other value, including one outside 0 … 1, goes to the
        // blend unchanged.
        const double opacity = std::isnan(layer.opacity) ? 0.5 : layer.opacity;
        auto blended = layer.mode == BlendMode::Over ? canvas.over(layer.image, opacity)
                                                     : canvas.multiply(layer.image, opacity);
        if (!blended) return std::unexpected(ReliefError::encode(blended.error()));
    }
    // For a raster of 300 rows and 400 columns, the picture must be 400 wide and 300 high.
    if (canvas.width != cols || canvas.height != rows)
        return std::unexpected(ReliefError::shape("render produced " + std::to_string(canvas.width) + "x" +
                                                  std::to_string(canvas.height) + ", expected " +
                                                  std::to_string(cols) + "x" + std::to_string(rows)));
    return canvas;
}

// Example: "GreyScale" has nine characters, so only rows with nine-character names are compared;
// lowered, it equals "greyscale" and gives Grayscale. Bytes outside A … Z, such as '-', are
// compared as they are.
Scheme parse_colormap_name(std::string_view name) noexcept
{
    for (const SchemeName& entry : kSchemeNames) {
        if (entry.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            const char c = name[i];
            const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            same = lower == entry.name[i];
        }
        if (same) return entry.scheme;
    }
    return Scheme::Terrain;
}

// Example: altitude 45 gives lo 40, hi 50 and step 1, so eleven samples at 40, 41, … 50 degrees,
// all at the given azimuth.
std::vector<SunSample> sun_band(double azimuth, double altitude)
{
    const double lo = std::fmax(altitude - 5.0, 0.5);
    const double hi = std::fmin(altitude + 5.0, 89.0);
    const double step = (hi - lo) / 10.0;
    std::vector<SunSample> suns;
    suns.reserve(11);
    for (int k = 0; k <= 10; ++k) suns.push_back({azimuth, lo + static_cast<double>(k) * step});
    return suns;
}

std::expected<RgbaImage, ReliefError> render_relief(const Raster<double>& dem, const ReliefOptions& options)
{
    // A grid without cells is a picture without pixels, whatever the length of
    // its other side: the shadow scans would still walk that side.
    if (dem.size() == 0) {
        // For a 0 × 5 grid the image is 5 wide, 0 high and has no pixels; a failure to build it
        // comes back as Encode.
        auto empty = RgbaImage::from_pixels({}, dem.cols(), dem.rows());
        if (!empty) return std::unexpected(ReliefError::encode(empty.error()));
        return std::move(*empty);
    }
    // The steps run in a fixed order (hillshade, shadows, ambient), and the first failure is
    // returned before any later step runs.
    terrain::HillshadeParams shade;
    shade.azimuth = options.sun_azimuth;
    shade.altitude = options.sun_altitude;
    shade.z_factor = 1.0;
    shade.normalized = true;
    auto hillshade = terrain::hillshade(dem, shade);
    if (!hillshade) return std::unexpected(ReliefError::algorithm(hillshade.error()));

    ReliefBuilder builder(dem);
    builder.base_colormap(options.scheme).add_intensity(std::move(*hillshade), kHillshadeOpacity);
    if (options.shadows) {
        // Rays may run max(rows, cols) cells, enough to cross the grid. All eleven samples share
        // one azimuth, so for a finite azimuth ray_shade takes its single horizon scan.
        RayShadeParams params{sun_band(options.sun_azimuth, options.sun_altitude), std::max(dem.rows(), dem.cols())};
        auto shadows = ray_shade(dem, params);
        // ray_shade already reports a ReliefError, so its error is passed on unchanged.
        if (!shadows) return std::unexpected(std::move(shadows.error()));
        builder.add_intensity(std::move(*shadows), kShadowOpacity);
    }
    if (options.ambient) {
        auto sky = terrain::sky_view_factor_fast(dem, kAmbientRadius, kAmbientDirections);
        if (!sky) return std::unexpected(ReliefError::algorithm(sky.error()));
        builder.add_intensity(std::move(*sky), kAmbientOpacity);
    }
    return std::move(builder).render();
}

}  // namespace halvorn::relief
