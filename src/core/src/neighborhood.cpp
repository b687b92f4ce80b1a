/*
 * Lists the cell offsets that a Neighborhood covers, chosen by its shape from the square of side 2
 * * extent + 1.
 */
#include "halvorn/core/raster/neighborhood.hpp"

#include <cmath>
#include <cstdlib>

namespace halvorn {

std::vector<std::pair<std::int64_t, std::int64_t>> Neighborhood::offsets() const
{
    const auto e = static_cast<std::int64_t>(extent_);
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // Rows form the outer loop and columns the inner one, so the offsets come out in row-major
    // order from (-e, -e) to (e, e), with the centre (0, 0) included.
    for (std::int64_t dr = -e; dr <= e; ++dr) {
        for (std::int64_t dc = -e; dc <= e; ++dc) {
            bool keep = true;
            switch (shape_) {
            case Shape::Moore:
            case Shape::Square5x5:
            case Shape::Square:
                break;
            case Shape::VonNeumann:
                // Only the cross survives: 5 offsets with extent 1, and 4e + 1 in general.
                keep = dr == 0 || dc == 0;
                break;
            case Shape::Circle: {
                // Compared in f64 so that the rim follows the same rule as
                // every distance the filters compute.
                const double d = std::sqrt(static_cast<double>(dr * dr) + static_cast<double>(dc * dc));
                // With extent 1 the corners drop out because sqrt(2) > 1, which leaves 5 offsets.
                keep = d <= static_cast<double>(extent_);
                break;
            }
            }
            if (keep) out.emplace_back(dr, dc);
        }
    }
    return out;
}

}  // namespace halvorn
