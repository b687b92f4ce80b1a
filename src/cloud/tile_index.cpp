#include "halvorn/cloud/tile_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvorn::cloud {
namespace {

// To a signed 64-bit integer: NaN becomes 0, values beyond the range saturate.
std::int64_t to_i64(double v) noexcept
{
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::size_t clamp_to(std::int64_t v, std::uint32_t hi) noexcept
{
    return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, hi));
}

std::size_t ceil_div(std::size_t a, std::size_t b) noexcept { return a / b + (a % b != 0); }

}  // namespace

std::optional<TileWindow> tiles_for_bbox(const BBox& bbox, const GeoTransform& t, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t tile_width, std::uint32_t tile_height)
{
    if (tile_width == 0 || tile_height == 0) return std::nullopt;
    const double det = t.pixel_width * t.pixel_height - t.row_rotation * t.col_rotation;
    const bool invertible = std::fabs(det) >= 1e-10;
    const auto pixel = [&](double x, double y) {
        if (!invertible) return std::pair{std::nan(""), std::nan("")};
        const double dx = x - t.origin_x;
        const double dy = y - t.origin_y;
        return std::pair{(t.pixel_height * dx - t.row_rotation * dy) / det,
                         (t.pixel_width * dy - t.col_rotation * dx) / det};
    };
    const auto [c1, r1] = pixel(bbox.min_x, bbox.max_y);
    const auto [c2, r2] = pixel(bbox.max_x, bbox.min_y);
    // fmin / fmax ignore a NaN operand, so one unusable corner does not void
    // the other.
    TileWindow w;
    w.col_start = clamp_to(to_i64(std::floor(std::fmin(c1, c2))), width);
    w.col_end = clamp_to(to_i64(std::ceil(std::fmax(c1, c2))), width);
    w.row_start = clamp_to(to_i64(std::floor(std::fmin(r1, r2))), height);
    w.row_end = clamp_to(to_i64(std::ceil(std::fmax(r1, r2))), height);
    if (w.col_start >= w.col_end || w.row_start >= w.row_end) return std::nullopt;
    w.width = w.col_end - w.col_start;
    w.height = w.row_end - w.row_start;
    w.tiles_across = ceil_div(width, tile_width);
    w.tiles_down = ceil_div(height, tile_height);
    const std::size_t row_last = std::min(w.tiles_down, ceil_div(w.row_end, tile_height));
    const std::size_t col_last = std::min(w.tiles_across, ceil_div(w.col_end, tile_width));
    for (std::size_t tr = w.row_start / tile_height; tr < row_last; ++tr)
        for (std::size_t tc = w.col_start / tile_width; tc < col_last; ++tc)
            w.tiles.push_back({w.tiles_across * tr + tc, tc, tr});
    return w;
}

GeoTransform level_transform(const GeoTransform& level0, std::uint32_t width0, std::uint32_t height0,
                             std::uint32_t width, std::uint32_t height)
{
    GeoTransform t = level0;
    t.pixel_width *= static_cast<double>(width0) / static_cast<double>(width);
    t.pixel_height *= static_cast<double>(height0) / static_cast<double>(height);
    t.row_rotation = 0.0;
    t.col_rotation = 0.0;
    return t;
}

BBox full_extent(const GeoTransform& t, std::uint32_t width, std::uint32_t height)
{
    const double w = width;
    const double h = height;
    const double cols[4] = {0.0, w, 0.0, w};
    const double rows[4] = {0.0, 0.0, h, h};
    BBox box{std::nan(""), std::nan(""), std::nan(""), std::nan("")};
    for (int i = 0; i < 4; ++i) {
        const double x = t.origin_x + cols[i] * t.pixel_width + rows[i] * t.row_rotation;
        const double y = t.origin_y + cols[i] * t.col_rotation + rows[i] * t.pixel_height;
        box.min_x = std::fmin(box.min_x, x);
        box.max_x = std::fmax(box.max_x, x);
        box.min_y = std::fmin(box.min_y, y);
        box.max_y = std::fmax(box.max_y, y);
    }
    return box;
}

}  // namespace halvorn::cloud
