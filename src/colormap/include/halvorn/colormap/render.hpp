// 8-bit RGBA images: a raster mapped through a colour scheme, grey images
// from intensities, and in-place "over" and "multiply" blending.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "halvorn/colormap/encode.hpp"
#include "halvorn/colormap/scheme.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::colormap {

// Pixels row-major, four bytes each (red, green, blue, alpha, not
// premultiplied); pixel (r, c) starts at byte (r × width + c) × 4. An image
// built by this package always holds exactly width × height × 4 bytes; the
// blends re-check that, since the fields are open to callers.
struct RgbaImage {
    std::vector<std::uint8_t> data;
    std::uint64_t width = 0;   // columns
    std::uint64_t height = 0;  // rows

    // Adopts a pixel buffer; Shape when it does not hold width × height × 4
    // bytes.
    static std::expected<RgbaImage, EncodeError> from_pixels(std::vector<std::uint8_t> pixels,
                                                             std::uint64_t width, std::uint64_t height);

    // Grey image of an intensity raster: g = round(clamp(v, 0, 1) × 255) with
    // alpha 255; NaN cells are (0, 0, 0, 0). Only NaN counts here, not the
    // raster's nodata value: an algorithm's marker (hillshade's 0 at the
    // border) is an intensity like any other.
    static RgbaImage from_intensity(const Raster<double>& intensity);

    // Source-over compositing of `layer` onto this canvas at
    // clamp(opacity, 0, 1); a NaN opacity counts as 0 and changes nothing.
    // Shape (canvas untouched) when the sizes differ.
    std::expected<void, EncodeError> over(const RgbaImage& layer, double opacity);

    // Multiplies the colour channels by the layer's, mixed with white by
    // 1 − opacity; alpha is kept and the layer's alpha ignored. Same size
    // rule and NaN opacity rule as over.
    std::expected<void, EncodeError> multiply(const RgbaImage& layer, double opacity);
};

// The raster stretched between its own minimum and maximum over the valid
// cells (not NaN, not infinite, not within 2.220446049250313e-14 of its
// nodata value) and mapped through `scheme`; invalid cells are (0, 0, 0, 0).
// No valid cell stretches over 0 … 1; a constant raster maps to the
// scheme's colour at 0.
RgbaImage raster_to_rgba(const Raster<double>& raster, Scheme scheme);

}  // namespace halvorn::colormap
