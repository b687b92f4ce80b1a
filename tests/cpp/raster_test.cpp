// Raster construction, metadata propagation and the shared nodata rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "halvorn/core/raster/grid.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using testing_support::Succeeded;

// Tests for the Raster grid type and the free is_nodata function. They cover from_vec construction
// with its default georeferencing, rejection of mismatched or overflowing shapes, and empty
// shapes. They also cover cell_size, how with_same_meta carries transform and CRS but not nodata
// into a new zero-filled raster, and set_data's all-or-nothing replacement. iota_cells fills cells
// with 1..n, so each position can be recognised by its value.
Buffer<double> iota_cells(std::size_t n)
{
    Buffer<double> cells(n);
    for (std::size_t i = 0; i < n; ++i) cells[i] = static_cast<double>(i + 1);
    return cells;
}

TEST(RasterTest, FromVecTakesRowMajorCellsWithDefaultMetadata)
{
    // Six values into 2x3, so each row holds three consecutive values from iota_cells.
    auto r = Raster<double>::from_vec(iota_cells(6), 2, 3);
    ASSERT_TRUE(Succeeded(r));
    EXPECT_EQ(r->rows(), 2u);
    EXPECT_EQ(r->cols(), 3u);
    EXPECT_EQ(r->size(), 6u);
    // Row-major: the second row starts with the fourth value.
    EXPECT_EQ(r->at(0, 2), 3.0);
    EXPECT_EQ(r->at(1, 0), 4.0);
    EXPECT_EQ(r->at(1, 2), 6.0);
    // row() yields one row of cols() cells; here row 1 holds 4, 5, 6.
    ASSERT_EQ(r->row(1).size(), 3u);
    EXPECT_EQ(r->row(1)[1], 5.0);

    // With no transform set, from_vec gives origin (0, 0), unit pixel width, a negative unit pixel
    // height, no rotation, no CRS and no nodata.
    const GeoTransform t = r->transform();
    EXPECT_EQ(t.origin_x, 0.0);
    EXPECT_EQ(t.origin_y, 0.0);
    EXPECT_EQ(t.pixel_width, 1.0);
    EXPECT_EQ(t.pixel_height, -1.0);
    EXPECT_EQ(t.row_rotation, 0.0);
    EXPECT_EQ(t.col_rotation, 0.0);
    EXPECT_EQ(r->cell_size(), 1.0);
    EXPECT_FALSE(r->crs().has_value());
    EXPECT_FALSE(r->nodata().has_value());
}

TEST(RasterTest, FromVecRejectsAWrongCellCount)
{
    // The text names width (cols) first, so 2 rows x 3 cols reads "3x2".
    for (const std::size_t n : {std::size_t{5}, std::size_t{7}, std::size_t{0}}) {
        SCOPED_TRACE(n);
        // 5 and 7 miss the 6 cells by one either way, and 0 is an empty buffer; all give the same
        // dimensions error.
        auto r = Raster<double>::from_vec(iota_cells(n), 2, 3);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidDimensions);
        EXPECT_EQ(r.error().message(), "Invalid raster dimensions: 3x2");
    }
}

TEST(RasterTest, FromVecRejectsShapesWhoseCellCountOverflows)
{
    struct Case {
        const char* label;
        std::uint64_t rows, cols;
    };
    // 2^32 x 2^32 wraps to exactly 0 in 64 bits, and (2^64-1) x 2 wraps to 2^64-2. For the third
    // case, 2^31 x 2^29 = 2^60 cells times 8 bytes is 2^63, one past the largest signed 64-bit
    // value.
    const std::vector<Case> cases{
        {"wraps 64 bits", 1ULL << 32, 1ULL << 32},
        {"wraps 64 bits, lopsided", std::numeric_limits<std::uint64_t>::max(), 2},
        // Fits in 64 bits, but 8-byte cells would overflow a signed byte count.
        {"too many bytes", 1ULL << 31, 1ULL << 29},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        // An empty buffer would match a wrapped product of 0, so the overflow
        // check has to come before the size check.
        auto r = Raster<double>::from_vec({}, tc.rows, tc.cols);
        ASSERT_FALSE(r.has_value());
        // Overflow is reported as ErrorKind::Other, not InvalidDimensions, and the test only
        // requires a non-empty message.
        EXPECT_EQ(r.error().kind(), ErrorKind::Other);
        EXPECT_FALSE(r.error().message().empty());
    }
}

TEST(RasterTest, EmptyShapesAreValid)
{
    // A zero in either dimension is accepted with an empty buffer, and shape() keeps the given
    // pair rather than collapsing it to 0x0.
    for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {0, 5}, {4, 0}}) {
        SCOPED_TRACE(testing::Message() << rows << " x " << cols);
        auto r = Raster<double>::from_vec({}, rows, cols);
        ASSERT_TRUE(Succeeded(r));
        EXPECT_EQ(r->shape(), std::make_pair(rows, cols));
        EXPECT_EQ(r->size(), 0u);
    }
}

TEST(RasterTest, CellSizeIsTheAbsolutePixelWidth)
{
    struct Case {
        double pixel_width, pixel_height, expected;
    };
    // The pixel height plays no part, whatever its sign or size.
    const std::vector<Case> cases{{2.5, -2.5, 2.5}, {-2.5, -2.5, 2.5}, {0.25, -4.0, 0.25}, {-30.0, 30.0, 30.0}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pixel_width);
        auto r = Raster<double>::from_vec(iota_cells(4), 2, 2);
        ASSERT_TRUE(Succeeded(r));
        GeoTransform t;
        t.pixel_width = tc.pixel_width;
        t.pixel_height = tc.pixel_height;
        r->set_transform(t);
        EXPECT_EQ(r->cell_size(), tc.expected);
    }
}

// Builds a 2x3 double source with a rotated transform, a CRS and nodata -9999, so each test can
// check which of these with_same_meta carries over.
class WithSameMetaTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto r = Raster<double>::from_vec(iota_cells(6), 2, 3);
        ASSERT_TRUE(Succeeded(r));
        source_ = std::move(*r);
        source_->set_transform(GeoTransform{500000.0, 4200000.0, 30.0, -30.0, 0.5, -0.25});
        source_->set_crs(CRS{4326, "WGS 84", std::nullopt});
        source_->set_nodata(-9999.0);
    }

    // Held in an optional so SetUp can fill it from a successful from_vec result.
    std::optional<Raster<double>> source_;
};

TEST_F(WithSameMetaTest, CopiesTransformAndCrsButNotNodata)
{
    // A different shape from the source: only the georeferencing travels.
    const auto out = Raster<double>::with_same_meta(*source_, 4, 5);
    EXPECT_EQ(out.shape(), std::make_pair(std::uint64_t{4}, std::uint64_t{5}));
    EXPECT_EQ(out.transform(), source_->transform());
    ASSERT_TRUE(out.crs().has_value());
    EXPECT_EQ(out.crs()->epsg, std::optional<std::uint32_t>(4326));
    EXPECT_EQ(out.crs(), source_->crs());
    EXPECT_FALSE(out.nodata().has_value());
    ASSERT_EQ(out.size(), 20u);
    // Cells of the new raster start at zero.
    for (const double v : out.data()) EXPECT_EQ(v, 0.0);
}

TEST_F(WithSameMetaTest, WorksAcrossCellTypes)
{
    // The source holds doubles while the output holds int32, so georeferencing is copied
    // independently of the cell type.
    const auto out = Raster<std::int32_t>::with_same_meta(*source_, 2, 3);
    EXPECT_EQ(out.transform(), source_->transform());
    ASSERT_TRUE(out.crs().has_value());
    EXPECT_EQ(out.crs()->epsg, std::optional<std::uint32_t>(4326));
    EXPECT_FALSE(out.nodata().has_value());
    ASSERT_EQ(out.size(), 6u);
    for (const std::int32_t v : out.data()) EXPECT_EQ(v, 0);
}

TEST(RasterTest, SetDataReplacesOnlyAMatchingBuffer)
{
    auto r = Raster<double>::from_vec(iota_cells(6), 2, 3);
    ASSERT_TRUE(Succeeded(r));

    // The same wrong lengths as the from_vec test, checked against an existing 2x3 raster.
    for (const std::size_t n : {std::size_t{5}, std::size_t{7}, std::size_t{0}}) {
        SCOPED_TRACE(n);
        Buffer<double> wrong(n, 42.0);
        const auto res = r->set_data(std::move(wrong));
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::InvalidDimensions);
        // The message reports the raster's own shape, cols first, not the length of the rejected
        // buffer.
        EXPECT_EQ(res.error().message(), "Invalid raster dimensions: 3x2");
        // A failed call leaves the cells and shape exactly as they were.
        EXPECT_EQ(r->shape(), std::make_pair(std::uint64_t{2}, std::uint64_t{3}));
        ASSERT_EQ(r->size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r->data()[i], static_cast<double>(i + 1));
    }

    // A buffer of exactly rows x cols cells is accepted and replaces every cell.
    Buffer<double> right(6, 7.5);
    ASSERT_TRUE(Succeeded(r->set_data(std::move(right))));
    for (const double v : r->data()) EXPECT_EQ(v, 7.5);
}

TEST(NodataRuleTest, IsNodata)
{
    struct Case {
        const char* label;
        double value;
        std::optional<double> nodata;
        bool expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // These cases place the absolute tolerance between 2.2e-16 and 2.3e-16. NaN counts as nodata
    // whether or not a nodata value is set. Without a nodata value, any non-NaN value counts as
    // data, including 0 and -9999.
    const std::vector<Case> cases{
        {"within tolerance of 0", 1e-17, 0.0, true},
        {"within tolerance of 0, negative side", -1e-17, 0.0, true},
        {"just inside 2.22e-16", 2.2e-16, 0.0, true},
        {"just outside 2.22e-16", 2.3e-16, 0.0, false},
        {"outside tolerance of 0", 1e-15, 0.0, false},
        {"zero without a nodata value", 0.0, std::nullopt, false},
        {"NaN without a nodata value", nan, std::nullopt, true},
        {"NaN with nodata 0", nan, 0.0, true},
        {"NaN with nodata -9999", nan, -9999.0, true},
        {"-9999 matches itself", -9999.0, -9999.0, true},
        // The tolerance is absolute: the neighbouring doubles of a large
        // sentinel are 1.8e-12 away and count as data.
        {"next double above -9999", std::nextafter(-9999.0, 0.0), -9999.0, false},
        {"next double below -9999", std::nextafter(-9999.0, -1e9), -9999.0, false},
        {"-9999 without a nodata value", -9999.0, std::nullopt, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        EXPECT_EQ(is_nodata(tc.value, tc.nodata), tc.expected);
    }
}

}  // namespace
}  // namespace halvorn
