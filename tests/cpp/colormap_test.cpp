// Colour schemes and RGBA images: the ramps at and between their stops, the
// grey ramp and the landform palette, the stretch of a raster (NaN, infinite
// and nodata cells), and the two blends with their size errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "halvorn/colormap/encode.hpp"
#include "halvorn/colormap/render.hpp"
#include "halvorn/colormap/scheme.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using colormap::EncodeError;
using colormap::EncodeErrorKind;
using colormap::evaluate;
using colormap::Rgb;
using colormap::RgbaImage;
using colormap::Scheme;
using testing_support::make_grid;

// NaN and the infinities reach the ramps, the stretch and the blends below; each must be handled
// as a value out of range rather than as a colour position or an opacity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Spells a colour out as three numbers, so that a failed comparison in KnownColours prints the
// channels readably.
std::string rgb_text(Rgb c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// Repeats one RGBA value width × height times. The buffer then holds exactly width × height × 4
// bytes, so from_pixels accepts it and value() cannot throw; solid(2, 2, …) gives 16 bytes.
RgbaImage solid(std::uint64_t width, std::uint64_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                std::uint8_t a)
{
    std::vector<std::uint8_t> px;
    for (std::uint64_t i = 0; i < width * height; ++i) px.insert(px.end(), {r, g, b, a});
    return RgbaImage::from_pixels(std::move(px), width, height).value();
}

TEST(ColormapErrorTest, EveryVariantHasItsDisplayText)
{
    struct Case {
        EncodeError error;
        EncodeErrorKind kind;
        std::string text;
    };
    // got, expected, width, height: all distinct so that a swap shows.
    const std::vector<Case> cases{
        {EncodeError::png("bad chunk"), EncodeErrorKind::Png, "png encode: bad chunk"},
        {EncodeError::shape(3, 2, 20, 24), EncodeErrorKind::Shape, "shape mismatch: pixels.len()=20, expected=24 (3x2x4)"},
        {EncodeError::io("disk full"), EncodeErrorKind::Io, "io: disk full"},
    };
    // The shape case prints its first two arguments as the 3x2x4 size and its last two as the got
    // and expected lengths, so a swap of any pair changes the text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.text);
    }
}

TEST(ColormapSchemeTest, RampsGiveTheirEndsOutsideAndTheirStopsExactly)
{
    for (const Scheme s : colormap::kAllSchemes) {
        const auto stops = colormap::scheme_stops(s);
        // A scheme with no stop list has nothing to check here.
        if (stops.empty()) continue;
        SCOPED_TRACE(std::string(colormap::scheme_name(s)));
        // Zero, anything below it and minus infinity all give the first stop's colour.
        for (const double t : {0.0, -0.5, -kInf}) EXPECT_EQ(evaluate(s, t), stops.front().color) << t;
        // NaN is grouped with the upper end: it gives the last stop, like 1 and anything above it.
        for (const double t : {1.0, 1.5, kInf, kNaN}) EXPECT_EQ(evaluate(s, t), stops.back().color) << t;
        for (const auto& stop : stops) EXPECT_EQ(evaluate(s, stop.position), stop.color) << stop.position;
    }
}

TEST(ColormapSchemeTest, KnownColours)
{
    struct Case {
        Scheme scheme;
        double t;
        Rgb expected;
    };
    // The Geomorphons cases step rather than blend: 0.0999 keeps the colour at 0 while 0.1 jumps
    // to another. Values past either end clamp like the ramps.
    const std::vector<Case> cases{
        // Halfway between the first two stops: 89, 164.5 → 165, 47.
        {Scheme::Terrain, 0.125, {89, 165, 47}},
        // (200 − 120) × (0.15 / 0.3) + 120 on the uneven ndvi stops.
        {Scheme::Ndvi, 0.15, {160, 120, 40}},
        {Scheme::Bwr, 0.375, {175, 208, 227}},
        {Scheme::Grayscale, 0.5, {128, 128, 128}},  // 127.5 rounds away from zero
        {Scheme::Grayscale, 0.25, {64, 64, 64}},    // 63.75
        {Scheme::Grayscale, -3.0, {0, 0, 0}},
        {Scheme::Grayscale, 7.0, {255, 255, 255}},
        {Scheme::Grayscale, kNaN, {255, 255, 255}},
        {Scheme::Geomorphons, 0.0, {255, 255, 255}},
        {Scheme::Geomorphons, 0.0999, {255, 255, 255}},
        {Scheme::Geomorphons, 0.1, {56, 168, 0}},
        {Scheme::Geomorphons, 0.55, {233, 150, 0}},
        {Scheme::Geomorphons, 0.95, {0, 92, 230}},
        {Scheme::Geomorphons, 1.0, {0, 92, 230}},
        {Scheme::Geomorphons, -2.0, {255, 255, 255}},
        {Scheme::Geomorphons, 40.0, {0, 92, 230}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(colormap::scheme_name(c.scheme)) + " at " + std::to_string(c.t));
        EXPECT_EQ(rgb_text(evaluate(c.scheme, c.t)), rgb_text(c.expected));
    }
    // packed puts red in the low byte: {1, 2, 3} becomes 0x030201.
    EXPECT_EQ((Rgb{1, 2, 3}.packed()), 0x030201u);
    EXPECT_EQ(Rgb::from_packed(0x030201u), (Rgb{1, 2, 3}));
}

TEST(ColormapSchemeTest, MultiStopHandlesShortAndUnevenRamps)
{
    const std::vector<colormap::ColorStop> ramp{{0.0, {0, 0, 0}}, {0.5, {200, 100, 0}}, {1.0, {255, 255, 255}}};
    // 0.25 is halfway into the first segment: half of (200, 100, 0) is (100, 50, 0).
    EXPECT_EQ(colormap::multi_stop(ramp, 0.25), (Rgb{100, 50, 0}));
    EXPECT_EQ(colormap::multi_stop(ramp, 0.75), (Rgb{228, 178, 128}));  // 227.5, 177.5, 127.5
    // A ramp ending below 1 gives its last stop past it.
    const std::vector<colormap::ColorStop> short_ramp{{0.0, {0, 0, 0}}, {0.5, {10, 20, 30}}};
    EXPECT_EQ(colormap::multi_stop(short_ramp, 0.7), (Rgb{10, 20, 30}));
    // An empty ramp gives black.
    EXPECT_EQ(colormap::multi_stop({}, 0.5), (Rgb{0, 0, 0}));
}

// Byte offset of a pixel in the row-major RGBA buffer. Row 1, column 2 of a 3-wide image is (1 × 3
// + 2) × 4 = 20.
std::vector<std::uint8_t> pixel(const RgbaImage& img, std::uint64_t r, std::uint64_t c)
{
    const auto i = (r * img.width + c) * 4;
    return {img.data[i], img.data[i + 1], img.data[i + 2], img.data[i + 3]};
}

TEST(ColormapRenderTest, StretchesOverValidCellsOnly)
{
    // 2 rows x 3 columns: the layout must be row-major with width = columns.
    auto dem = make_grid(2, 3, [](std::size_t r, std::size_t c) {
        const double v[2][3] = {{-9999.0, 10.0, kNaN}, {20.0, kInf, 15.0}};
        return v[r][c];
    });
    dem.set_nodata(-9999.0);
    // The stretch range comes from valid cells only: 10 to 20. The sentinel, NaN and infinity are
    // left out.
    const auto img = colormap::raster_to_rgba(dem, Scheme::Grayscale);
    EXPECT_EQ(img.width, 3u);
    EXPECT_EQ(img.height, 2u);
    ASSERT_EQ(img.data.size(), 24u);
    using Px = std::vector<std::uint8_t>;
    // Every hole comes out as fully transparent black.
    EXPECT_EQ(pixel(img, 0, 0), (Px{0, 0, 0, 0}));  // nodata
    EXPECT_EQ(pixel(img, 0, 1), (Px{0, 0, 0, 255}));  // minimum
    EXPECT_EQ(pixel(img, 0, 2), (Px{0, 0, 0, 0}));  // NaN
    EXPECT_EQ(pixel(img, 1, 0), (Px{255, 255, 255, 255}));  // maximum
    EXPECT_EQ(pixel(img, 1, 1), (Px{0, 0, 0, 0}));  // infinite
    // 15 lies halfway between the valid minimum 10 and maximum 20, so its grey is 127.5, rounded
    // to 128.
    EXPECT_EQ(pixel(img, 1, 2), (Px{128, 128, 128, 255}));

    // Within 2.2e-14 of the sentinel is a hole too; further away it counts.
    auto near = make_grid(1, 3, [](std::size_t, std::size_t c) {
        // Cell 0 sits 1e-14 from the sentinel, inside the 2.2e-14 tolerance, so it is a hole. The
        // stretch then spans 0 to 1 and puts cell 2 at white.
        return c == 0 ? -9999.0 + 1e-14 : (c == 1 ? 0.0 : 1.0);
    });
    near.set_nodata(-9999.0);
    EXPECT_EQ(pixel(colormap::raster_to_rgba(near, Scheme::Grayscale), 0, 2), (Px{255, 255, 255, 255}));
    EXPECT_EQ(pixel(colormap::raster_to_rgba(near, Scheme::Grayscale), 0, 0), (Px{0, 0, 0, 0}));
}

TEST(ColormapRenderTest, ConstantAndEmptyRasters)
{
    // Valid cells that span no range still render opaque, every cell getting the same Terrain
    // colour.
    const auto constant = colormap::raster_to_rgba(make_grid(3, 4, [](auto, auto) { return 1234.5; }), Scheme::Terrain);
    for (std::uint64_t i = 0; i < 12; ++i)
        EXPECT_EQ(pixel(constant, i / 4, i % 4), (std::vector<std::uint8_t>{34, 139, 34, 255}));

    // A raster with no valid cell gives all-zero bytes: every pixel transparent.
    const auto nan = colormap::raster_to_rgba(make_grid(3, 2, [](auto, auto) { return kNaN; }), Scheme::Water);
    EXPECT_EQ(nan.data, std::vector<std::uint8_t>(24, 0));

    // A 0 × 0 grid gives an empty buffer rather than failing.
    const auto empty = colormap::raster_to_rgba(make_grid(0, 0, [](auto, auto) { return 0.0; }), Scheme::Terrain);
    EXPECT_TRUE(empty.data.empty());
}

TEST(ColormapRenderTest, FromIntensityClampsAndRounds)
{
    // Intensities clamp to [0, 1] and scale to 255. NaN is transparent; -1 gives opaque black; 0.5
    // gives 127.5, rounded to 128; 2 gives white; 0.1 gives 25.5, rounded to 26.
    const auto img = RgbaImage::from_intensity(
        make_grid(1, 5, [](auto, std::size_t c) { return std::vector<double>{kNaN, -1.0, 0.5, 2.0, 0.1}[c]; }));
    EXPECT_EQ(img.data, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255,
                                                   26, 26, 26, 255}));
}

// The literal multiply formula, against which the table of a large image is
// checked.
std::uint8_t multiply_formula(std::uint8_t layer, std::uint8_t canvas, double o)
{
    // The layer is first pulled toward white by 1 − o, then multiplied with the canvas. Layer 128,
    // canvas 200, o 0.6: (0.502 × 0.6 + 0.4) × 0.784 × 255 = 140.2, rounded to 140.
    const double v = std::round(((layer / 255.0) * o + (1.0 - o)) * (canvas / 255.0) * 255.0);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

TEST(ColormapBlendTest, MultiplyEdgeRules)
{
    const auto canvas = solid(2, 2, 200, 100, 50, 77);
    struct Case {
        const char* label;
        RgbaImage layer;
        double opacity;
        std::vector<std::uint8_t> px;
    };
    // The canvas alpha of 77 stays in every case. The layer's own alpha plays no part in multiply.
    const std::vector<Case> cases{
        {"opacity 0", solid(2, 2, 0, 0, 0, 255), 0.0, {200, 100, 50, 77}},
        {"white at 1", solid(2, 2, 255, 255, 255, 255), 1.0, {200, 100, 50, 77}},
        {"black at 1 keeps alpha", solid(2, 2, 0, 0, 0, 255), 1.0, {0, 0, 0, 77}},
        {"layer alpha ignored", solid(2, 2, 0, 0, 0, 0), 1.0, {0, 0, 0, 77}},
        {"opacity above 1 clamps", solid(2, 2, 0, 0, 0, 255), 3.0, {0, 0, 0, 77}},
        {"NaN opacity changes nothing", solid(2, 2, 0, 0, 0, 255), kNaN, {200, 100, 50, 77}},
        {"grey at 0.6", solid(2, 2, 128, 128, 128, 255), 0.6,
         {multiply_formula(128, 200, 0.6), multiply_formula(128, 100, 0.6), multiply_formula(128, 50, 0.6), 77}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a fresh copy, because multiply writes into the image it is called
        // on.
        auto img = canvas;
        ASSERT_TRUE(img.multiply(c.layer, c.opacity).has_value());
        EXPECT_EQ(pixel(img, 1, 1), c.px);
    }
    // A black, fully transparent canvas stays all zero, its alpha included.
    auto transparent = solid(1, 1, 0, 0, 0, 0);
    ASSERT_TRUE(transparent.multiply(solid(1, 1, 10, 20, 30, 255), 0.5).has_value());
    EXPECT_EQ(transparent.data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(ColormapBlendTest, MultiplyOfALargeImageMatchesTheFormulaForEveryPair)
{
    // 65 536 pixels take the table path; every (layer, canvas) byte pair
    // appears once in the red channel.
    std::vector<std::uint8_t> layer_px;
    std::vector<std::uint8_t> canvas_px;
    // Red runs through every (layer, canvas) pair. Green pairs layer 0 with canvas 255, so it
    // checks the plain (1 − o) × 255 shade. The canvas alpha 200 must survive.
    for (int l = 0; l < 256; ++l)
        for (int c = 0; c < 256; ++c) {
            layer_px.insert(layer_px.end(), {static_cast<std::uint8_t>(l), 0, 255, 9});
            canvas_px.insert(canvas_px.end(), {static_cast<std::uint8_t>(c), 255, 255, 200});
        }
    // Some opacities land products exactly on a half. For example, with o = 0.5, layer 0 on canvas
    // 255 gives 127.5, and the table must round that as std::round does.
    for (const double o : {0.6, 0.7, 0.3, 0.5, 1.0 / 3.0}) {
        SCOPED_TRACE(o);
        auto canvas = RgbaImage::from_pixels(canvas_px, 256, 256).value();
        const auto layer = RgbaImage::from_pixels(layer_px, 256, 256).value();
        ASSERT_TRUE(canvas.multiply(layer, o).has_value());
        for (int l = 0; l < 256; ++l)
            for (int c = 0; c < 256; ++c) {
                // Pixel index of pair (l, c) in the 256-wide image, times four bytes.
                const std::size_t i = static_cast<std::size_t>(l * 256 + c) * 4;
                ASSERT_EQ(canvas.data[i], multiply_formula(static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(c), o))
                    << l << " " << c;
                ASSERT_EQ(canvas.data[i + 1], multiply_formula(0, 255, o));
                ASSERT_EQ(canvas.data[i + 3], 200);
            }
    }
}

TEST(ColormapBlendTest, OverEdgeRules)
{
    // The canvas alpha of 128 is about half, so the alpha results below show the compositing
    // rather than a copy.
    const auto canvas = solid(1, 1, 200, 100, 50, 128);
    auto img = canvas;
    // A layer with alpha 0 contributes nothing, even at full opacity.
    ASSERT_TRUE(img.over(solid(1, 1, 9, 9, 9, 0), 1.0).has_value());
    EXPECT_EQ(img.data, canvas.data) << "a transparent layer changes nothing";
    ASSERT_TRUE(img.over(solid(1, 1, 9, 9, 9, 255), 0.0).has_value());
    EXPECT_EQ(img.data, canvas.data) << "opacity 0";
    ASSERT_TRUE(img.over(solid(1, 1, 9, 9, 9, 255), kNaN).has_value());
    EXPECT_EQ(img.data, canvas.data) << "NaN opacity";
    // Opacity 5 clamps to 1, and an opaque layer at 1 replaces the pixel outright, alpha included.
    ASSERT_TRUE(img.over(solid(1, 1, 10, 20, 30, 255), 5.0).has_value());
    EXPECT_EQ(img.data, (std::vector<std::uint8_t>{10, 20, 30, 255})) << "opaque layer at clamped opacity 1";

    // a = 255/255 × 0.5: channels halfway (105, 60, 40), alpha
    // round((0.5 + 0.5 × 128 / 255) × 255) = round(191.5) = 192.
    img = canvas;
    ASSERT_TRUE(img.over(solid(1, 1, 10, 20, 30, 255), 0.5).has_value());
    EXPECT_EQ(img.data, (std::vector<std::uint8_t>{105, 60, 40, 192}));
}

TEST(ColormapBlendTest, SizeMismatchFailsAndLeavesTheCanvasAlone)
{
    const auto canvas = solid(3, 2, 1, 2, 3, 4);
    const auto layer = solid(2, 3, 9, 9, 9, 255);
    // Both blends refuse a 2 × 3 layer on a 3 × 2 canvas. The byte counts are equal, so only the
    // dimensions differ.
    for (const bool over : {false, true}) {
        SCOPED_TRACE(over ? "over" : "multiply");
        auto img = canvas;
        const auto r = over ? img.over(layer, 1.0) : img.multiply(layer, 1.0);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), EncodeErrorKind::Shape);
        // The layer's size and length against the canvas's expected length.
        EXPECT_EQ(r.error().message(), "shape mismatch: pixels.len()=24, expected=24 (2x3x4)");
        // A failed blend leaves the canvas bytes untouched.
        EXPECT_EQ(img.data, canvas.data);
    }
    // Open fields: a buffer that does not match its own size is refused too.
    auto broken = solid(2, 2, 0, 0, 0, 255);
    // Dropping one byte leaves 15 against the 2 × 2 × 4 = 16 that the image's own size needs.
    broken.data.pop_back();
    auto img = solid(2, 2, 5, 5, 5, 255);
    const auto r = img.multiply(broken, 1.0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "shape mismatch: pixels.len()=15, expected=16 (2x2x4)");

    // Seven bytes cannot fill a 1 × 2 image of 8 bytes, so construction fails with the same shape
    // error.
    const auto bad = RgbaImage::from_pixels(std::vector<std::uint8_t>(7), 1, 2);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "shape mismatch: pixels.len()=7, expected=8 (1x2x4)");
}

}  // namespace
}  // namespace halvorn
