// Raster to RGBA, grey images and the two blends. Each is one pass over the
// pixels in place, with no per-pixel allocation; multiply on a large image
// goes through a 256 × 256 table of its own formula, so it is exact and
// costs three lookups a pixel.
#include "halvorn/colormap/render.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace halvorn::colormap {
namespace {

// The stretch tolerance around a nodata value is wider than the core's
// nodata rule (2.22e-16): rendering treats near-sentinels as holes too.
constexpr double kStretchNodataTolerance = 2.220446049250313e-14;
// Width of the band under which the value range counts as a single value.
constexpr double kEpsilon = 2.220446049250313e-16;

// Rounds half away from zero and clamps to 0 … 255; a NaN fails both comparisons and gives 0.
std::uint8_t to_channel(double v) noexcept
{
    const double r = std::round(v);
    if (r >= 255.0) return 255;
    if (r > 0.0) return static_cast<std::uint8_t>(r);
    return 0;
}

// clamp(v, 0, 1) with NaN as 0.
double unit_opacity(double v) noexcept { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }

// width × height × 4, or nullopt when it overflows.
std::optional<std::uint64_t> byte_count(std::uint64_t width, std::uint64_t height) noexcept
{
    std::uint64_t cells = 0;
    std::uint64_t bytes = 0;
    // Either multiplication overflowing reports nullopt, so no size can wrap into a small byte
    // count that a buffer might match.
    if (__builtin_mul_overflow(width, height, &cells) || __builtin_mul_overflow(cells, 4u, &bytes))
        return std::nullopt;
    return bytes;
}

// The size rule shared by the blends: the layer must match the canvas, and
// both buffers must hold what their sizes say.
std::expected<void, EncodeError> check_layer(const RgbaImage& canvas, const RgbaImage& layer)
{
    const auto expected = byte_count(canvas.width, canvas.height);
    // An overflowing size becomes the largest uint64, which no real buffer length equals, and the
    // error reports that value as expected.
    const std::uint64_t want = expected.value_or(std::numeric_limits<std::uint64_t>::max());
    if (layer.width != canvas.width || layer.height != canvas.height || !expected || canvas.data.size() != want ||
        layer.data.size() != want)
        return std::unexpected(EncodeError::shape(layer.width, layer.height, layer.data.size(), want));
    return {};
}

}  // namespace

std::expected<RgbaImage, EncodeError> RgbaImage::from_pixels(std::vector<std::uint8_t> pixels, std::uint64_t width,
                                                             std::uint64_t height)
{
    const auto expected = byte_count(width, height);
    // The buffer is moved in only on success; on failure it is dropped and the error carries its
    // length.
    if (!expected || pixels.size() != *expected)
        return std::unexpected(EncodeError::shape(width, height, pixels.size(),
                                                  expected.value_or(std::numeric_limits<std::uint64_t>::max())));
    return RgbaImage{std::move(pixels), width, height};
}

RgbaImage RgbaImage::from_intensity(const Raster<double>& intensity)
{
    const auto cells = intensity.data();
    std::vector<std::uint8_t> pixels(cells.size() * 4, 0);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const double v = cells[i];
        // v != v holds only for NaN, which leaves the pixel at its zero fill, fully transparent.
        if (v != v) continue;
        const double c = v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0;
        const std::uint8_t g = to_channel(c * 255.0);
        std::uint8_t* p = pixels.data() + 4 * i;
        p[0] = g;
        p[1] = g;
        p[2] = g;
        p[3] = 255;
    }
    // Width is the raster's column count and height its row count.
    return RgbaImage{std::move(pixels), intensity.cols(), intensity.rows()};
}

std::expected<void, EncodeError> RgbaImage::over(const RgbaImage& layer, double opacity)
{
    // Checked before any pixel is touched, so a size error leaves the canvas unchanged.
    if (auto ok = check_layer(*this, layer); !ok) return ok;
    const double o = unit_opacity(opacity);
    const std::size_t n = data.size();
    for (std::size_t i = 0; i < n; i += 4) {
        const std::uint8_t* src = layer.data.data() + i;
        std::uint8_t* dst = data.data() + i;
        // The layer's alpha scaled by opacity; e.g. alpha 128 at opacity 0.5 gives a ≈ 0.251.
        const double a = static_cast<double>(src[3]) / 255.0 * o;
        // A transparent layer pixel, or opacity 0 or NaN, leaves the canvas pixel unchanged.
        if (a <= 0.0) continue;
        for (int ch = 0; ch < 3; ++ch)
            dst[ch] = to_channel(static_cast<double>(dst[ch]) * (1.0 - a) + static_cast<double>(src[ch]) * a);
        // Output alpha is a + (1 − a) × canvas alpha; with a = 0.5 over alpha 0 that is 127.5,
        // which rounds to 128.
        dst[3] = to_channel((a + (1.0 - a) * static_cast<double>(dst[3]) / 255.0) * 255.0);
    }
    return {};
}

std::expected<void, EncodeError> RgbaImage::multiply(const RgbaImage& layer, double opacity)
{
    if (auto ok = check_layer(*this, layer); !ok) return ok;
    const double o = unit_opacity(opacity);
    // Channel = (l/255 × o + 1 − o) × c. Example: o = 1, l = 128, c = 200 gives 128 × 200 / 255 ≈
    // 100.4, so 100; o = 0 returns c unchanged.
    const auto blend = [o](std::uint8_t l, std::uint8_t c) {
        return to_channel(((static_cast<double>(l) / 255.0) * o + (1.0 - o)) * (static_cast<double>(c) / 255.0) *
                          255.0);
    };
    const std::size_t n = data.size();
    // The table costs 65 536 evaluations; below that many pixels the formula
    // is applied directly.
    if (n / 4 < 65536) {
        for (std::size_t i = 0; i < n; i += 4)
            for (std::size_t ch = 0; ch < 3; ++ch) data[i + ch] = blend(layer.data[i + ch], data[i + ch]);
        return {};
    }
    // Indexed by layer value × 256 + canvas value and filled by the same lambda, so the table path
    // gives the same bytes as the direct path.
    std::vector<std::uint8_t> table(256 * 256);
    for (int l = 0; l < 256; ++l)
        for (int c = 0; c < 256; ++c)
            table[static_cast<std::size_t>(l) * 256 + static_cast<std::size_t>(c)] =
                blend(static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(c));
    const std::uint8_t* src = layer.data.data();
    std::uint8_t* dst = data.data();
    // Only channels 0 … 2 are written; the canvas alpha stays as it was.
    for (std::size_t i = 0; i < n; i += 4)
        for (std::size_t ch = 0; ch < 3; ++ch)
            dst[i + ch] = table[static_cast<std::size_t>(src[i + ch]) * 256 + dst[i + ch]];
    return {};
}

RgbaImage raster_to_rgba(const Raster<double>& raster, Scheme scheme)
{
    const auto cells = raster.data();
    const std::optional<double> nodata = raster.nodata();
    const auto valid = [&](double v) {
        if (v != v || std::isinf(v)) return false;
        return !(nodata && std::fabs(v - *nodata) < kStretchNodataTolerance);
    };
    // lo and hi become the minimum and maximum over valid cells only.
    double lo = 0.0;
    double hi = 0.0;
    bool any = false;
    for (const double v : cells) {
        if (!valid(v)) continue;
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    // With no valid cell the stretch defaults to 0 … 1; every pixel still stays transparent.
    if (!any) {
        lo = 0.0;
        hi = 1.0;
    }
    // A constant raster gets a range of width 1, so k becomes 1 and every valid cell maps to t =
    // 0.
    if (std::fabs(hi - lo) < kEpsilon) hi = lo + 1.0;
    // Example: lo = 10 and hi = 30 give k = 0.05, so a cell of 20 maps to t = 0.5.
    const double k = std::fabs(hi - lo) > kEpsilon ? 1.0 / (hi - lo) : 1.0;

    std::vector<std::uint8_t> pixels(cells.size() * 4, 0);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const double v = cells[i];
        if (!valid(v)) continue;
        const Rgb c = evaluate(scheme, (v - lo) * k);
        std::uint8_t* p = pixels.data() + 4 * i;
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = 255;
    }
    auto image = RgbaImage::from_pixels(std::move(pixels), raster.cols(), raster.rows());
    // from_pixels fails only if the cell count differs from rows × cols; that case is thrown
    // rather than returned.
    if (!image) throw std::logic_error("raster_to_rgba sized rows*cols*4 by construction");
    return std::move(*image);
}

}  // namespace halvorn::colormap
