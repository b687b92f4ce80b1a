// Mapping a map-coordinate window onto the tiles of one resolution level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "halvorn/core/raster/grid.hpp"

namespace halvorn::cloud {

// (min_x, min_y, max_x, max_y) in the file's coordinate system.
struct BBox {
    double min_x;
    double min_y;
    double max_x;
    double max_y;
};

struct TileRef {
    std::size_t index;  // tiles_across × row + col, the position in TileOffsets
    std::size_t col;
    std::size_t row;

    friend bool operator==(const TileRef&, const TileRef&) = default;
};

// The pixels [col_start, col_end) × [row_start, row_end) of a level and the
// tiles that hold them, row by row, left to right.
struct TileWindow {
    std::vector<TileRef> tiles;
    std::size_t tiles_across = 0;
    std::size_t tiles_down = 0;
    std::size_t col_start = 0;
    std::size_t row_start = 0;
    std::size_t col_end = 0;
    std::size_t row_end = 0;
    std::size_t width = 0;
    std::size_t height = 0;
};

// The window of `bbox` on a level of width × height pixels cut into tiles of
// tile_width × tile_height under `transform`: the pixels between the extreme
// columns and rows of the box's four corners (rotations included), positions
// within 1e-6 pixel of a pixel edge taken as on it, clipped to the level;
// nullopt when it covers no pixel, when the transform cannot be inverted
// (|det| < 1e-10), or for a zero tile size.
std::optional<TileWindow> tiles_for_bbox(const BBox& bbox, const GeoTransform& transform, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t tile_width, std::uint32_t tile_height);

// The georeferencing of a reduced-resolution level: level 0's origin, its
// pixel sizes and rotation terms scaled by the ratios of the level sizes.
GeoTransform level_transform(const GeoTransform& level0, std::uint32_t width0, std::uint32_t height0,
                             std::uint32_t width, std::uint32_t height);

// The smallest box holding the four pixel corners of a width × height level
// under `transform` (NaN corners ignored).
BBox full_extent(const GeoTransform& transform, std::uint32_t width, std::uint32_t height);

}  // namespace halvorn::cloud
