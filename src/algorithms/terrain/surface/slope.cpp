// Slope from Horn's (1981) 3 x 3 gradient.
#include <cmath>

#include "halvorn/algorithms/shared/angles.hpp"
#include "halvorn/algorithms/shared/simd_math.hpp"
#include "halvorn/algorithms/terrain/surface.hpp"
#include "shared/simd_clones.hpp"
#include "shared/window3x3.hpp"

namespace halvorn::terrain {
namespace {


// The gradient magnitude sqrt(p^2 + q^2) with p = Dx z / (8 s) and
// q = Dy z / (8 s), taken as sqrt(Dx^2 + Dy^2) times z / (8 s): one
// multiplication per cell instead of two divisions, within 2 ulp of the
// term-by-term form. z_factor scales the gradients (it exaggerates heights);
// at 1.0 the denominator is exactly 8 * cell size.
struct Gradient {
    double scale;  // z_factor / (8 * cell size)

    double magnitude(const shared::Window3x3& w) const noexcept
    {
        const double dx = w.dx();
        const double dy = w.dy();
        return std::sqrt(dx * dx + dy * dy) * scale;
    }
};

// Degrees, the common case, runs the branch-free atan so that whole rows
// vectorise.
HALVORN_SIMD_CLONES void slope_degrees_row(shared::RowTriple rows, double* out, std::size_t cols, double nodata,
                                           Gradient g)
{
    shared::window3x3_row(rows, out, cols, nodata, std::numeric_limits<double>::quiet_NaN(),
                          [g](const shared::Window3x3& w) {
                              return simd::atan_nonneg(g.magnitude(w)) * shared::kDegreesPerRadian;
                          });
}

}  // namespace

Result<Raster<double>> slope(const Raster<double>& dem, const SlopeParams& params)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Gradient g{params.z_factor / (8.0 * dem.cell_size())};
    if (params.units == SlopeUnits::Percent) {
        // 100 tan(atan(m)), as defined, rather than 100 m: the two differ in
        // the last bits, and percent is too rarely asked for to be worth it.
        return shared::map_window3x3(dem, nan, [g](const shared::Window3x3& w) {
            return 100.0 * std::tan(std::atan(g.magnitude(w)));
        });
    }
    const double nodata = shared::nodata_or_nan(dem);
    return shared::map_window3x3_rows(dem, nan, [&](shared::RowTriple t, double* out, std::size_t cols) {
        slope_degrees_row(t, out, cols, nodata, g);
    });
}

}  // namespace halvorn::terrain
