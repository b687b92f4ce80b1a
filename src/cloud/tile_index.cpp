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

// Pixel positions this close to a whole number are taken as on it. Bounds
// computed from pixel edges (a window's own bounds, or a grid whose decimal
// pixel size such as 28.5 m was stored as 28.49999999927454) land a few ulps
// either side of the edge, and floor or ceil would turn that into a whole
// extra row or column.
inline constexpr double kPixelEdgeTolerance = 1e-6;

double snap_to_edge(double position) noexcept
{
    const double edge = std::nearbyint(position);
    return std::fabs(position - edge) <= kPixelEdgeTolerance ? edge : position;
}

}  // namespace

std::optional<TileWindow> tiles_for_bbox(const BBox& bbox, const GeoTransform& t, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t tile_width, std::uint32_t tile_height)
{
    if (tile_width == 0 || tile_height == 0) return std::nullopt;
    const double det = t.pixel_width * t.pixel_height - t.row_rotation * t.col_rotation;
    if (!(std::fabs(det) >= 1e-10)) return std::nullopt;
    // Under a rotated or sheared transform the box's corners (min_x, min_y)
    // and (max_x, max_y) reach columns and rows the other two do not, so all
    // four are mapped. fmin / fmax ignore a NaN operand, so one unusable
    // corner does not void the others.
    double c0 = std::nan(""), c1 = std::nan(""), r0 = std::nan(""), r1 = std::nan("");
    for (const double x : {bbox.min_x, bbox.max_x}) {
        for (const double y : {bbox.min_y, bbox.max_y}) {
            const double dx = x - t.origin_x;
            const double dy = y - t.origin_y;
            const double c = snap_to_edge((t.pixel_height * dx - t.row_rotation * dy) / det);
            const double r = snap_to_edge((t.pixel_width * dy - t.col_rotation * dx) / det);
            c0 = std::fmin(c0, c), c1 = std::fmax(c1, c);
            r0 = std::fmin(r0, r), r1 = std::fmax(r1, r);
        }
    }
    TileWindow w;
    w.col_start = clamp_to(to_i64(std::floor(c0)), width);
    w.col_end = clamp_to(to_i64(std::ceil(c1)), width);
    w.row_start = clamp_to(to_i64(std::floor(r0)), height);
    w.row_end = clamp_to(to_i64(std::ceil(r1)), height);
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
    // A level pixel spans width0 / width level-0 columns and height0 / height
    // rows, so the terms that step along a column (pixel_width, col_rotation)
    // scale with the width ratio and those that step along a row
    // (row_rotation, pixel_height) with the height ratio, as GDAL scales an
    // overview's geotransform.
    const double across = static_cast<double>(width0) / static_cast<double>(width);
    const double down = static_cast<double>(height0) / static_cast<double>(height);
    t.pixel_width *= across;
    t.col_rotation *= across;
    t.pixel_height *= down;
    t.row_rotation *= down;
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
