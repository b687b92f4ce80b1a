// The COG reader end to end against tests/servers/fault_server.py on
// 127.0.0.1, serving the tiled fixtures of tests/cpp/data (40 x 48 pixels in
// 16-pixel tiles, pixel values given by formulas recomputed here).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fault_server.hpp"
#include "halvorn/cloud/cog_reader.hpp"

namespace halvorn::cloud {
namespace {

std::filesystem::path fixture(const char* name)
{
    return std::filesystem::path(__FILE__).parent_path() / "data" / name;
}

// The fixtures' pixel formulas.
double f32_pixel(std::size_t r, std::size_t c)
{
    return static_cast<double>(static_cast<float>(static_cast<double>((r * 37 + c * 11) % 1000) * 0.25 - 100.0));
}

struct Served {
    FaultServer server;
    std::string base;
    explicit Served(const char* name) : server(fixture(name)), base("http://127.0.0.1:" + std::to_string(server.port()))
    {
    }
    std::string url() const { return base + "/file"; }
};

CogReaderOptions quick_options(std::size_t cache_capacity = 256)
{
    CogReaderOptions o;
    o.timeout = std::chrono::seconds(5);
    o.cache_capacity = cache_capacity;
    return o;
}

TEST(CogReaderTest, FullReadMatchesThePixelsAndTheGeoreferencing)
{
    Served s("f32_deflate_pred3_le.tif");
    auto reader = CogReader::open(s.url(), quick_options());
    ASSERT_TRUE(reader) << reader.error().message();
    const CogMetadata m = reader->metadata();
    EXPECT_EQ(m.width, 48u);
    EXPECT_EQ(m.height, 40u);
    EXPECT_EQ(m.tile_width, 16u);
    EXPECT_EQ(m.num_overviews, 0u);
    EXPECT_EQ(m.transform, (GeoTransform{500000.0, 4100000.0, 10.0, -10.0, 0.0, 0.0}));

    auto full = reader->read_full(std::nullopt);
    ASSERT_TRUE(full) << full.error().message();
    ASSERT_EQ(full->rows(), 40u);
    ASSERT_EQ(full->cols(), 48u);
    for (std::size_t r = 0; r < 40; ++r)
        for (std::size_t c = 0; c < 48; ++c) ASSERT_EQ(full->at(r, c), f32_pixel(r, c)) << r << ", " << c;

    // A window straddling four tiles starts at its own first cell.
    auto window = reader->read_bbox({500150.0, 4099650.0, 500250.0, 4099850.0}, 0);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->rows(), 20u);
    EXPECT_EQ(window->cols(), 10u);
    EXPECT_EQ(window->transform().origin_x, 500150.0);
    EXPECT_EQ(window->transform().origin_y, 4099850.0);
    EXPECT_EQ(window->at(0, 0), f32_pixel(15, 15));
}

TEST(CogReaderTest, RequestsAreCoalescedAndASecondReadCostsNone)
{
    Served s("u16_deflate_pred2_le.tif");
    auto reader = CogReader::open(s.url(), quick_options());
    ASSERT_TRUE(reader);
    const auto after_open = server_log(s.base).size();
    // Only the prefix, which holds this small file whole and whose
    // Content-Range tells its length.
    EXPECT_EQ(after_open, 1u);
    EXPECT_EQ(reader->requests_made(), 1u);

    auto first = reader->read_full(std::nullopt);
    ASSERT_TRUE(first);
    // The nine tiles lie back to back in the file: one batch, merged into a
    // single range request.
    const auto after_first = server_log(s.base).size();
    EXPECT_EQ(after_first - after_open, 1u);

    auto second = reader->read_full(std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(server_log(s.base).size(), after_first);  // every tile from the cache
    EXPECT_EQ(reader->requests_made(), 2u);
    ASSERT_EQ(first->size(), second->size());
    for (std::size_t i = 0; i < first->size(); ++i) ASSERT_EQ(first->data()[i], second->data()[i]);
}

TEST(CogReaderTest, WindowLargerThanTheCacheKeepsEveryTile)
{
    // Nine tiles through a cache of two: tiles evicted while the window is
    // being fetched must still be placed.
    Served s("f32_lzw_pred3_le.tif");
    auto reader = CogReader::open(s.url(), quick_options(2));
    ASSERT_TRUE(reader);
    auto full = reader->read_full(std::nullopt);
    ASSERT_TRUE(full);
    for (std::size_t r = 0; r < 40; ++r)
        for (std::size_t c = 0; c < 48; ++c) ASSERT_EQ(full->at(r, c), f32_pixel(r, c)) << r << ", " << c;
}

TEST(CogReaderTest, BigEndianTwinsGiveTheSamePixels)
{
    for (const char* stem : {"f32_deflate_pred3", "u16_lzw_pred2", "i16_none"}) {
        SCOPED_TRACE(stem);
        Served le((std::string(stem) + "_le.tif").c_str());
        Served be((std::string(stem) + "_be.tif").c_str());
        auto a = CogReader::open(le.url(), quick_options());
        auto b = CogReader::open(be.url(), quick_options());
        ASSERT_TRUE(a && b);
        auto ra = a->read_full(std::nullopt);
        auto rb = b->read_full(std::nullopt);
        ASSERT_TRUE(ra && rb);
        ASSERT_EQ(ra->size(), rb->size());
        for (std::size_t i = 0; i < ra->size(); ++i) ASSERT_EQ(ra->data()[i], rb->data()[i]) << i;
        EXPECT_EQ(ra->transform(), rb->transform());
    }
}

TEST(CogReaderTest, OutsideWindowsAndMissingLevelsFail)
{
    Served s("i16_none_le.tif");
    auto reader = CogReader::open(s.url(), quick_options());
    ASSERT_TRUE(reader);
    auto outside = reader->read_bbox({0.0, 0.0, 1.0, 1.0}, std::nullopt);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "bbox does not intersect raster extent");
    auto level = reader->read_full(1);
    ASSERT_FALSE(level);
    EXPECT_EQ(level.error().message(), "invalid TIFF: IFD index 1 out of range (have 1)");

    auto missing = CogReader::open(s.base + "/missing", quick_options());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "network error: HTTP 404 Not Found fetching " + s.base + "/missing");
}

}  // namespace
}  // namespace halvorn::cloud
