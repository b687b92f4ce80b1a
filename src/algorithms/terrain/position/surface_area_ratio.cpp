// Surface area ratio: the area of the terrain surface over a cell's
// neighbourhood divided by its planimetric (map) area.
//
// Jenness, J. S. (2004). Calculating landscape surface area from digital
// elevation models. Wildlife Society Bulletin 32(3), 829-839.
//
// The eight neighbours, taken in a ring (east, south-east, south, ...,
// north-east), form eight triangles with the centre; each triangle's 3-D
// area and the area of its projection are summed. Jenness clips every
// triangle to the centre cell, a quarter of each, which scales both totals
// alike and leaves the ratio unchanged. The ratio is 1 on any horizontal
// plane and grows with roughness. Cells w wide and h high (absolute pixel
// width and height) need not be square.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "halvorn/algorithms/terrain/position.hpp"
#include "halvorn/core/parallel.hpp"

namespace halvorn::terrain {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A planimetric total at or below this (zero cell size) has no ratio.
constexpr double kMinArea = 1e-20;

struct Offset {
    int dr, dc;
};

// East, south-east, south, south-west, west, north-west, north, north-east.
constexpr std::array<Offset, 8> kRing{
    {{0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}}};

}  // namespace

Result<Raster<double>> surface_area_ratio(const Raster<double>& dem, std::uint64_t radius)
{
    if (radius == 0) return std::unexpected(Error::other("SAR radius must be >= 1"));
    if (radius > 1) return std::unexpected(Error::other("Currently only radius=1 (3x3 window) is supported for SAR"));
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    const double* base = dem.data().data();
    const std::optional<double> nodata = dem.nodata();
    const double w = std::fabs(dem.transform().pixel_width);
    const double h = std::fabs(dem.transform().pixel_height);
    return assemble_rows(dem, kNaN, [&](std::size_t r, std::span<double> out) {
        if (rows < 3 || cols < 3 || r == 0 || r + 1 == rows) return;
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            const double zc = base[r * cols + c];
            if (is_nodata(zc, nodata)) continue;
            std::array<double, 8> z;
            bool complete = true;
            for (std::size_t k = 0; k < 8; ++k) {
                z[k] = base[(r + kRing[k].dr) * cols + (c + kRing[k].dc)];
                complete = complete && !is_nodata(z[k], nodata);
            }
            // Every neighbour belongs to two of the triangles.
            if (!complete) continue;
            double surface = 0.0;
            double planimetric = 0.0;
            for (std::size_t k = 1; k <= 8; ++k) {
                const Offset p = kRing[k - 1];
                const Offset q = kRing[k % 8];
                // Edge vectors from the centre: x east, y north, z up.
                const double ax = p.dc * w, ay = -p.dr * h, az = z[k - 1] - zc;
                const double bx = q.dc * w, by = -q.dr * h, bz = z[k % 8] - zc;
                const double cx = ay * bz - az * by;
                const double cy = az * bx - ax * bz;
                const double cz = ax * by - ay * bx;
                surface += std::sqrt(cx * cx + cy * cy + cz * cz) / 2.0;
                planimetric += std::fabs(cz) / 2.0;
            }
            if (planimetric > kMinArea) out[c] = surface / planimetric;
        }
    });
}

}  // namespace halvorn::terrain
