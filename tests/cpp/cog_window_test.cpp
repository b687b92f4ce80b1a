// Window mapping onto tiles, level georeferencing and the tile cache of the
// COG reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "halvorn/cloud/cache.hpp"
#include "halvorn/cloud/tile_index.hpp"

namespace halvorn::cloud {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// North-up, pixel size 1, origin (0, 0): column = x, row = −y.
const GeoTransform kUnit{0.0, 0.0, 1.0, -1.0, 0.0, 0.0};

std::vector<std::size_t> indices(const TileWindow& w)
{
    std::vector<std::size_t> out;
    for (const TileRef& t : w.tiles) out.push_back(t.index);
    return out;
}

TEST(CogWindowTest, ExactPixelBoxMapsToItsPixels)
{
    // Pixels 10 … 19 across and 5 … 9 down.
    const auto w = tiles_for_bbox({10.0, -10.0, 20.0, -5.0}, kUnit, 100, 80, 16, 16);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->col_start, 10u);
    EXPECT_EQ(w->col_end, 20u);
    EXPECT_EQ(w->row_start, 5u);
    EXPECT_EQ(w->row_end, 10u);
    EXPECT_EQ(w->width, 10u);
    EXPECT_EQ(w->height, 5u);
    EXPECT_EQ(w->tiles_across, 7u);  // ceil(100 / 16)
    EXPECT_EQ(w->tiles_down, 5u);
    // Columns 10 … 19 touch tile columns 0 and 1 of tile row 0.
    EXPECT_EQ(w->tiles, (std::vector<TileRef>{{0, 0, 0}, {1, 1, 0}}));
}

TEST(CogWindowTest, BoxesAreClippedSwappedOrRejected)
{
    struct Case {
        const char* what;
        BBox box;
        bool some;
        std::size_t c0, c1, r0, r1;
    };
    const Case cases[] = {
        {"partly outside: clipped", {-50.0, -30.0, 20.0, 40.0}, true, 0, 20, 0, 30},
        {"min and max swapped", {20.0, -5.0, 10.0, -10.0}, true, 10, 20, 5, 10},
        {"fractional edges widen to whole pixels", {10.5, -9.5, 19.2, -5.1}, true, 10, 20, 5, 10},
        {"wholly east", {200.0, -10.0, 300.0, -5.0}, false, 0, 0, 0, 0},
        {"wholly north", {10.0, 5.0, 20.0, 9.0}, false, 0, 0, 0, 0},
        {"a line has no pixel", {10.0, -10.0, 10.0, -5.0}, false, 0, 0, 0, 0},
        {"NaN corner: the other one alone spans nothing", {kNaN, kNaN, 20.0, -5.0}, false, 0, 0, 0, 0},
        {"huge box: the whole level", {-1e300, -1e300, 1e300, 1e300}, true, 0, 100, 0, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto w = tiles_for_bbox(c.box, kUnit, 100, 80, 16, 16);
        ASSERT_EQ(w.has_value(), c.some);
        if (!w) continue;
        EXPECT_EQ(w->col_start, c.c0);
        EXPECT_EQ(w->col_end, c.c1);
        EXPECT_EQ(w->row_start, c.r0);
        EXPECT_EQ(w->row_end, c.r1);
    }
}

TEST(CogWindowTest, TilesAreRowMajorAndStopAtTheLastTile)
{
    // 600 × 520 pixels in 256-pixel tiles: 3 × 3 tiles, the last ones partial.
    const auto w = tiles_for_bbox({250.0, -520.0, 600.0, -250.0}, kUnit, 600, 520, 256, 256);
    ASSERT_TRUE(w);
    EXPECT_EQ(indices(*w), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Columns 250 … 259 cross the boundary at 256: two tile columns.
    const auto narrow = tiles_for_bbox({250.0, -10.0, 260.0, 0.0}, kUnit, 600, 520, 256, 256);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->tiles, (std::vector<TileRef>{{0, 0, 0}, {1, 1, 0}}));
}

TEST(CogWindowTest, RotatedAndDegenerateTransforms)
{
    // A transform with rotation: x = 100 + 2c + 1r, y = 50 + 0.5c − 2r.
    const GeoTransform rotated{100.0, 50.0, 2.0, -2.0, 1.0, 0.5};
    const auto map = [&](double c, double r) {
        return std::pair{rotated.origin_x + c * rotated.pixel_width + r * rotated.row_rotation,
                         rotated.origin_y + c * rotated.col_rotation + r * rotated.pixel_height};
    };
    const auto [x0, y0] = map(4.0, 3.0);
    const auto [x1, y1] = map(9.0, 8.0);
    const auto w = tiles_for_bbox({x0, y1, x1, y0}, rotated, 50, 50, 8, 8);
    ASSERT_TRUE(w);
    // The corners (min_x, max_y) and (max_x, min_y) are the mapped pixel
    // corners (4, 3) and (9, 8).
    EXPECT_EQ(w->col_start, 4u);
    EXPECT_EQ(w->col_end, 9u);
    EXPECT_EQ(w->row_start, 3u);
    EXPECT_EQ(w->row_end, 8u);

    const GeoTransform flat{0.0, 0.0, 1.0, 0.0, 0.0, 0.0};  // det = 0
    EXPECT_FALSE(tiles_for_bbox({0.0, -10.0, 10.0, 0.0}, flat, 50, 50, 8, 8));
    EXPECT_FALSE(tiles_for_bbox({0.0, -10.0, 10.0, 0.0}, kUnit, 50, 50, 0, 8));
    EXPECT_FALSE(tiles_for_bbox({0.0, -10.0, 10.0, 0.0}, kUnit, 50, 50, 8, 0));
}

TEST(CogWindowTest, LevelTransformAndFullExtent)
{
    const GeoTransform base{500000.0, 4100000.0, 10.0, -10.0, 0.5, 0.25};
    const GeoTransform half = level_transform(base, 1000, 1000, 500, 500);
    EXPECT_EQ(half, (GeoTransform{500000.0, 4100000.0, 20.0, -20.0, 0.0, 0.0}));

    const BBox box = full_extent(GeoTransform{500000.0, 4100000.0, 10.0, -10.0, 0.0, 0.0}, 700, 600);
    EXPECT_EQ(box.min_x, 500000.0);
    EXPECT_EQ(box.max_x, 507000.0);
    EXPECT_EQ(box.min_y, 4094000.0);
    EXPECT_EQ(box.max_y, 4100000.0);
    // The full extent maps back onto every pixel of the level.
    const auto w = tiles_for_bbox(box, GeoTransform{500000.0, 4100000.0, 10.0, -10.0, 0.0, 0.0}, 700, 600, 256, 256);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 700u);
    EXPECT_EQ(w->height, 600u);
    EXPECT_EQ(w->tiles.size(), 9u);
}

TileBytes bytes(std::uint8_t v) { return std::make_shared<const std::vector<std::uint8_t>>(4, v); }

TEST(CogWindowTest, CacheEvictsTheLeastRecentlyUsed)
{
    TileCache cache(2);
    cache.insert({0, 1}, bytes(1));
    cache.insert({0, 2}, bytes(2));
    ASSERT_TRUE(cache.get({0, 1}));  // 1 is now the most recently used
    cache.insert({1, 1}, bytes(3));  // evicts (0, 2), not (0, 1)
    EXPECT_FALSE(cache.get({0, 2}));
    ASSERT_TRUE(cache.get({0, 1}));
    ASSERT_TRUE(cache.get({1, 1}));
    EXPECT_EQ(cache.size(), 2u);

    // Replacing a key keeps the size and updates the bytes.
    cache.insert({0, 1}, bytes(9));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get({0, 1})->front(), 9);

    // A tile handed out stays valid after its eviction.
    const TileBytes held = cache.get({1, 1});
    cache.insert({2, 0}, bytes(4));
    cache.insert({2, 1}, bytes(5));
    EXPECT_FALSE(cache.get({1, 1}));
    EXPECT_EQ(held->front(), 3);

    TileCache none(0);
    none.insert({0, 0}, bytes(1));
    EXPECT_FALSE(none.get({0, 0}));
}

}  // namespace
}  // namespace halvorn::cloud
