// Neighbourhood offset lists: counts, the centre, and the row-major order the
// focal filters rely on when they walk a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "halvorn/core/raster/neighborhood.hpp"

namespace halvorn {
namespace {

using Offsets = std::vector<std::pair<std::int64_t, std::int64_t>>;

bool contains(const Offsets& offsets, std::int64_t dr, std::int64_t dc)
{
    return std::find(offsets.begin(), offsets.end(), std::make_pair(dr, dc)) != offsets.end();
}

// Each case checks four things: the offset count, that the centre is present, that the pairs are
// strictly increasing and that no offset lies beyond extent(). A square of radius k has (2k+1)^2
// cells, so square(3) has 7 x 7 = 49.
TEST(NeighborhoodTest, ShapesHaveTheirCellCountsInRowMajorOrder)
{
    struct Case {
        const char* label;
        Neighborhood hood;
        std::size_t count;
    };
    // circle(2) has 13 cells: the 5 of circle(1), plus (±2, 0), (0, ±2) and the four (±1, ±1),
    // since 1 + 1 <= 4.
    const std::vector<Case> cases{
        {"moore", Neighborhood::moore(), 9},
        {"von_neumann", Neighborhood::von_neumann(), 5},
        {"square5x5", Neighborhood::square5x5(), 25},
        {"square(0)", Neighborhood::square(0), 1},
        {"square(1)", Neighborhood::square(1), 9},
        {"square(3)", Neighborhood::square(3), 49},
        {"circle(0)", Neighborhood::circle(0), 1},
        {"circle(1)", Neighborhood::circle(1), 5},
        {"circle(2)", Neighborhood::circle(2), 13},
        // Lattice points with dr^2 + dc^2 <= 25, rim points such as (3, 4)
        // included.
        {"circle(5)", Neighborhood::circle(5), 81},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        const Offsets offsets = tc.hood.offsets();
        EXPECT_EQ(offsets.size(), tc.count);
        // The centre must be present even at radius 0, where it is the only offset.
        EXPECT_TRUE(contains(offsets, 0, 0));
        // Strictly increasing (dr, dc) pairs: row-major and free of repeats.
        EXPECT_TRUE(std::adjacent_find(offsets.begin(), offsets.end(),
                                       [](const auto& a, const auto& b) { return !(a < b); }) == offsets.end());
        // Casting extent to int64 keeps the comparisons with std::abs of signed offsets free of
        // signed/unsigned mixing.
        const auto e = static_cast<std::int64_t>(tc.hood.extent());
        for (const auto& [dr, dc] : offsets) {
            EXPECT_LE(std::abs(dr), e);
            EXPECT_LE(std::abs(dc), e);
        }
    }
}

TEST(NeighborhoodTest, NamedShapesMatchTheirGeneralForms)
{
    EXPECT_EQ(Neighborhood::circle(1).offsets(), Neighborhood::von_neumann().offsets());
    EXPECT_EQ(Neighborhood::square(1).offsets(), Neighborhood::moore().offsets());
    EXPECT_EQ(Neighborhood::square(2).offsets(), Neighborhood::square5x5().offsets());

    // Row -1 comes first, then row 0 from west to east, then row 1.
    const Offsets vn{{-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}};
    EXPECT_EQ(Neighborhood::von_neumann().offsets(), vn);

    const Offsets moore = Neighborhood::moore().offsets();
    ASSERT_EQ(moore.size(), 9u);
    // Moore starts at the top-left cell, and its second entry is top-centre, so the column varies
    // fastest within a row.
    EXPECT_EQ(moore.front(), std::make_pair(std::int64_t{-1}, std::int64_t{-1}));
    EXPECT_EQ(moore[1], std::make_pair(std::int64_t{-1}, std::int64_t{0}));
    EXPECT_EQ(moore.back(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
}

TEST(NeighborhoodTest, CircleRimIsInclusive)
{
    const Offsets c2 = Neighborhood::circle(2).offsets();
    EXPECT_TRUE(contains(c2, 2, 0));
    EXPECT_TRUE(contains(c2, 0, -2));
    EXPECT_TRUE(contains(c2, 1, 1));
    EXPECT_FALSE(contains(c2, 2, 1));  // sqrt(5) > 2
    // (2, 2) gives 4 + 4 = 8 > 4, so it is outside.
    EXPECT_FALSE(contains(c2, 2, 2));

    const Offsets c5 = Neighborhood::circle(5).offsets();
    EXPECT_TRUE(contains(c5, 3, 4));  // exactly on the rim
    EXPECT_TRUE(contains(c5, -4, 3));
    // (4, 4) gives 16 + 16 = 32 > 25, outside, while (3, 4) gives exactly 25.
    EXPECT_FALSE(contains(c5, 4, 4));
}

}  // namespace
}  // namespace halvorn
