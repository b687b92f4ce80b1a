// The display text of every error is what a Python caller reads in the
// ValueError, so each variant is pinned to its exact wording and argument
// order here.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/core/error.hpp"
#include "halvorn/core/text.hpp"

namespace halvorn {
namespace {

struct ErrorCase {
    const char* label;
    Error error;
    ErrorKind kind;
    std::string_view tmpl;
    std::string text;
};

TEST(ErrorTest, EveryVariantHasItsDisplayText)
{
    // Every numeric argument is distinct so that a swapped pair shows up.
    const std::vector<ErrorCase> cases{
        {"io", Error::io("disk full"), ErrorKind::Io, "I/O error: {}", "I/O error: disk full"},
        // Width (column count) comes first, then height (row count).
        {"invalid_dimensions", Error::invalid_dimensions(3, 2), ErrorKind::InvalidDimensions,
         "Invalid raster dimensions: {}x{}", "Invalid raster dimensions: 3x2"},
        {"invalid_dimensions beyond 32 bits", Error::invalid_dimensions(4294967296ULL, 7),
         ErrorKind::InvalidDimensions, "Invalid raster dimensions: {}x{}",
         "Invalid raster dimensions: 4294967296x7"},
        {"index_out_of_bounds", Error::index_out_of_bounds(5, 7, 4, 6), ErrorKind::IndexOutOfBounds,
         "Index out of bounds: ({}, {}) in raster of size ({}, {})",
         "Index out of bounds: (5, 7) in raster of size (4, 6)"},
        {"size_mismatch", Error::size_mismatch(3, 4, 3, 5), ErrorKind::SizeMismatch,
         "Raster size mismatch: expected ({}, {}), got ({}, {})",
         "Raster size mismatch: expected (3, 4), got (3, 5)"},
        {"size_mismatch all distinct", Error::size_mismatch(10, 20, 30, 40), ErrorKind::SizeMismatch,
         "Raster size mismatch: expected ({}, {}), got ({}, {})",
         "Raster size mismatch: expected (10, 20), got (30, 40)"},
        {"crs_mismatch", Error::crs_mismatch("EPSG:4326", "EPSG:3857"), ErrorKind::CrsMismatch,
         "CRS mismatch: {} vs {}", "CRS mismatch: EPSG:4326 vs EPSG:3857"},
        {"unsupported_data_type", Error::unsupported_data_type("complex128"), ErrorKind::UnsupportedDataType,
         "Unsupported data type: {}", "Unsupported data type: complex128"},
        {"no_data_not_set", Error::no_data_not_set(), ErrorKind::NoDataNotSet, "No data value not set",
         "No data value not set"},
        {"invalid_parameter", Error::invalid_parameter("radius", "0", "must be positive"),
         ErrorKind::InvalidParameter, "Invalid parameter: {} = {} ({})",
         "Invalid parameter: radius = 0 (must be positive)"},
        {"algorithm", Error::algorithm("no convergence"), ErrorKind::Algorithm, "Algorithm error: {}",
         "Algorithm error: no convergence"},
        // Other carries its text alone, with no prefix.
        {"other", Error::other("something odd"), ErrorKind::Other, "{}", "something odd"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        EXPECT_EQ(tc.error.kind(), tc.kind);
        EXPECT_EQ(tc.error.message(), tc.text);
        EXPECT_EQ(error_template(tc.kind), tc.tmpl);
    }
}

TEST(ErrorTest, PayloadHolesAreInsertedVerbatim)
{
    // A path or a user value may itself contain "{}"; it must reach the
    // caller as written, never be taken for a hole of the template.
    EXPECT_EQ(Error::io("cannot open dem_{}.tif").message(), "I/O error: cannot open dem_{}.tif");
    EXPECT_EQ(Error::crs_mismatch("{}", "EPSG:3857").message(), "CRS mismatch: {} vs EPSG:3857");
    EXPECT_EQ(Error::invalid_parameter("{}", "{}", "x").message(), "Invalid parameter: {} = {} (x)");
    EXPECT_EQ(Error::other("left {} as is").message(), "left {} as is");
}

TEST(ErrorTest, EqualityComparesKindAndText)
{
    EXPECT_EQ(Error::algorithm("a"), Error::algorithm("a"));
    EXPECT_NE(Error::algorithm("a"), Error::algorithm("b"));
    // Same text, different variant: a caller matching on kind must see them apart.
    EXPECT_NE(Error::other("Algorithm error: a"), Error::algorithm("a"));
}

struct FillCase {
    const char* label;
    std::string_view tmpl;
    std::initializer_list<std::string_view> args;
    std::string expected;
};

TEST(TextTest, FillPlaceholders)
{
    // A plain array: it keeps each case's argument list alive for as long as
    // the array itself, which a copy into a vector would not.
    const FillCase cases[]{
        {"holes in order", "a {} b {}", {"x", "y"}, "a x b y"},
        {"adjacent holes", "{}{}", {"a", "b"}, "ab"},
        {"inserted hole is not refilled", "{}-{}", {"{}", "z"}, "{}-z"},
        {"inserted half hole does not pair with the template", "{}}", {"{"}, "{}"},
        {"surplus holes stay", "{} and {}", {"one"}, "one and {}"},
        {"surplus arguments are ignored", "only {}", {"a", "b"}, "only a"},
        {"no holes", "plain", {"a"}, "plain"},
        {"empty argument", "[{}]", {""}, "[]"},
        {"lone braces are text", "{x} { } {}", {"a"}, "{x} { } a"},
        {"empty template", "", {"a"}, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        EXPECT_EQ(fill_placeholders(tc.tmpl, tc.args), tc.expected);
    }
}

TEST(TextTest, DisplayF64IsShortestRoundTrip)
{
    struct Case {
        double value;
        std::string expected;
    };
    const std::vector<Case> cases{
        {1.0, "1"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {-9999.0, "-9999"},
        {1e-300, "1e-300"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.expected);
        EXPECT_EQ(display_f64(tc.value), tc.expected);
    }
    // Any finite value must read back as itself.
    for (const double v : {1.0 / 3.0, 2.220446049250313e-16, 123456789.125, -0.007}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(std::stod(display_f64(v)), v);
    }
}

}  // namespace
}  // namespace halvorn
