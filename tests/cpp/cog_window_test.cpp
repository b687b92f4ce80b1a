// Window mapping onto tiles, level georeferencing and the tile cache of the
// COG reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "halvorn/cloud/cache.hpp"
#include "halvorn/cloud/cog_reader.hpp"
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

TEST(CogWindowTest, LevelTransformAndFullExtent)
{
    const GeoTransform base{500000.0, 4100000.0, 10.0, -10.0, 0.5, 0.25};
    // Rotation terms scale with the level like the pixel sizes: the terms that
    // step along a column with the width ratio, along a row with the height ratio.
    EXPECT_EQ(level_transform(base, 1000, 1000, 500, 500),
              (GeoTransform{500000.0, 4100000.0, 20.0, -20.0, 1.0, 0.5}));
    EXPECT_EQ(level_transform(base, 1000, 900, 250, 300),
              (GeoTransform{500000.0, 4100000.0, 40.0, -30.0, 1.5, 1.0}));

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

// Map position of pixel corner (c, r), summed in the order GDAL's and
// rasterio's affine products use.
std::pair<double, double> corner(const GeoTransform& t, double c, double r)
{
    return {t.pixel_width * c + t.row_rotation * r + t.origin_x, t.col_rotation * c + t.pixel_height * r + t.origin_y};
}

// The box of the four corners of pixels [c0, c1) × [r0, r1).
BBox box_of(const GeoTransform& t, double c0, double r0, double c1, double r1)
{
    BBox b{kNaN, kNaN, kNaN, kNaN};
    for (const double c : {c0, c1})
        for (const double r : {r0, r1}) {
            const auto [x, y] = corner(t, c, r);
            b = {std::fmin(b.min_x, x), std::fmin(b.min_y, y), std::fmax(b.max_x, x), std::fmax(b.max_y, y)};
        }
    return b;
}

TEST(CogWindowTest, BoxWindowMapsAllFourCorners)
{
    // x = 100 + 2c + 1r, y = 50 + 0.5c − 2r. The box of pixels 4 … 8 across
    // and 3 … 7 down reaches, through its corners (min_x, min_y) and
    // (max_x, max_y), pixel positions (1.78, 7.44) and (11.22, 3.56):
    // columns 1 … 11 and rows 1 … 9. Its other two corners alone give
    // columns 4 … 8 only.
    const GeoTransform rotated{100.0, 50.0, 2.0, -2.0, 1.0, 0.5};
    const auto w = tiles_for_bbox(box_of(rotated, 4, 3, 9, 8), rotated, 50, 50, 8, 8);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->col_start, 1u);
    EXPECT_EQ(w->col_end, 12u);
    EXPECT_EQ(w->row_start, 1u);
    EXPECT_EQ(w->row_end, 10u);
    EXPECT_EQ(w->tiles.size(), 4u);  // tile columns 0 … 1, tile rows 0 … 1

    // The extent of a rotated or sheared level maps back onto every pixel.
    for (const GeoTransform& t : {rotated, GeoTransform{0.0, 0.0, 1.5, -1.5, -5.0, -5.0},
                                  GeoTransform{10.0, 20.0, 3.0, -3.0, 0.75, 0.0}}) {
        const auto all = tiles_for_bbox(full_extent(t, 37, 29), t, 37, 29, 16, 16);
        ASSERT_TRUE(all);
        EXPECT_EQ(all->width, 37u);
        EXPECT_EQ(all->height, 29u);
    }

    const GeoTransform flat{0.0, 0.0, 1.0, 0.0, 0.0, 0.0};  // det = 0
    const struct {
        BBox box;
        GeoTransform t;
        std::uint32_t tile;
    } no_window[] = {
        {{0.0, -10.0, 10.0, 0.0}, flat, 8},       // no inverse
        {{0.0, -10.0, 10.0, 0.0}, kUnit, 0},      // zero tile size
        {{200.0, -10.0, 300.0, 0.0}, kUnit, 8},   // beyond the level
        {{kNaN, kNaN, 20.0, -5.0}, kUnit, 8},     // every corner has a NaN
    };
    for (const auto& c : no_window) EXPECT_FALSE(tiles_for_bbox(c.box, c.t, 50, 50, c.tile, 8));
    const auto huge = tiles_for_bbox({-1e300, -1e300, 1e300, 1e300}, kUnit, 50, 40, 8, 8);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->width, 50u);
    EXPECT_EQ(huge->height, 40u);
}

TEST(CogWindowTest, BoxWindowSnapsToPixelEdges)
{
    // A Landsat scene's 28.5 m grid as stored: 28.49999999927454 m, so a
    // window's own edges come back a few ulps either side of whole pixels.
    const GeoTransform l7{288776.25000080315, 9120760.750028737, 28.49999999927454, -28.49999999927454, 0.0, 0.0};
    std::size_t checked = 0;
    for (std::size_t c = 0; c < 330; c += 7)
        for (std::size_t r = 0; r < 330; r += 11) {
            const auto w = tiles_for_bbox(box_of(l7, c, r, c + 20, r + 15), l7, 349, 352, 256, 256);
            ASSERT_TRUE(w);
            ASSERT_EQ(std::vector<std::size_t>({w->col_start, w->row_start, w->col_end, w->row_end}),
                      std::vector<std::size_t>({c, r, c + 20, r + 15}))
                << "window at column " << c << ", row " << r;
            ++checked;
        }
    EXPECT_EQ(checked, 48u * 30u);

    struct Case {
        const char* what;
        BBox box;
        std::size_t c0, r0, c1, r1;
    };
    const Case cases[] = {
        {"within 1e-6 outside the edges", {9.9999991, -20.0000009, 20.0000009, -9.9999991}, 10, 10, 20, 20},
        {"beyond 1e-6: a pixel more each side", {9.999998, -20.000002, 20.000002, -9.999998}, 9, 9, 21, 21},
        {"fractional edges widen to whole pixels", {10.5, -19.5, 19.2, -10.1}, 10, 10, 20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto w = tiles_for_bbox(c.box, kUnit, 100, 80, 16, 16);
        ASSERT_TRUE(w);
        EXPECT_EQ(std::vector<std::size_t>({w->col_start, w->row_start, w->col_end, w->row_end}),
                  std::vector<std::size_t>({c.c0, c.r0, c.c1, c.r1}));
    }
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
