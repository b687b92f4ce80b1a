// Curvatures, shape index, curvedness and the propagation of elevation error:
// quadric surfaces whose curvatures are known in closed form, the identities
// that tie Florinsky's curvatures together, the name table, which cells are
// computed, and the analytic error sensitivities against a brute-force
// numerical propagation.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/algorithms/terrain/curvature.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using terrain::AdvancedCurvatureType;
using terrain::CurvatureType;
using testing_support::make_grid;
using testing_support::random_dem;
using testing_support::same_bits;
using testing_support::Succeeded;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

// In code order, so that a type's index is its position here.
constexpr std::array kAllAdvanced{
    AdvancedCurvatureType::mean_h,
    AdvancedCurvatureType::gaussian_k,
    AdvancedCurvatureType::unsphericity_m,
    AdvancedCurvatureType::difference_e,
    AdvancedCurvatureType::minimal_kmin,
    AdvancedCurvatureType::maximal_kmax,
    AdvancedCurvatureType::horizontal_kh,
    AdvancedCurvatureType::vertical_kv,
    AdvancedCurvatureType::horizontal_excess_khe,
    AdvancedCurvatureType::vertical_excess_kve,
    AdvancedCurvatureType::accumulation_ka,
    AdvancedCurvatureType::ring_kr,
    AdvancedCurvatureType::rotor,
    AdvancedCurvatureType::laplacian,
};

// An n x n grid (n odd) sampling f(x, y) with x pointing east and y north,
// both zero at the centre cell, at the given cell size.
Raster<double> centred(std::size_t n, double cell, const std::function<double(double, double)>& f)
{
    const double half = static_cast<double>(n / 2);
    auto grid = make_grid(n, n, [&](std::size_t r, std::size_t c) {
        return f((static_cast<double>(c) - half) * cell, (half - static_cast<double>(r)) * cell);
    });
    grid.set_transform(GeoTransform{0.0, 0.0, cell, -cell, 0.0, 0.0});
    return grid;
}

// A smooth surface: a tilted plane with a few long waves on it, so that the
// gradient never vanishes and every quantity is well conditioned.
Raster<double> smooth_surface(std::size_t rows, std::size_t cols, double cell)
{
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> amp(0.5, 3.0), wavelength(100.0, 300.0), angle(0.0, 2.0 * kPi);
    struct Wave {
        double a, kx, ky, phase;
    };
    std::vector<Wave> waves;
    for (int i = 0; i < 3; ++i) {
        const double k = 2.0 * kPi / wavelength(rng);
        const double dir = angle(rng);
        waves.push_back({amp(rng), k * std::cos(dir), k * std::sin(dir), angle(rng)});
    }
    auto grid = make_grid(rows, cols, [&](std::size_t r, std::size_t c) {
        const double x = static_cast<double>(c) * cell;
        const double y = -static_cast<double>(r) * cell;
        double z = 200.0 + 0.8 * x - 0.5 * y;
        for (const auto& w : waves) z += w.a * std::sin(w.kx * x + w.ky * y + w.phase);
        return z;
    });
    grid.set_transform(GeoTransform{0.0, 0.0, cell, -cell, 0.0, 0.0});
    return grid;
}

Raster<double> run_classic(const Raster<double>& dem, CurvatureType type)
{
    auto out = terrain::curvature(dem, {1.0, type});
    if (!out) throw std::logic_error(out.error().message());
    return std::move(*out);
}

Raster<double> run_advanced(const Raster<double>& dem, AdvancedCurvatureType type)
{
    auto out = terrain::advanced_curvatures(dem, type);
    if (!out) throw std::logic_error(out.error().message());
    return std::move(*out);
}

terrain::UncertaintyResult run_uncertainty(const Raster<double>& dem, double rmse)
{
    auto out = terrain::uncertainty(dem, rmse);
    if (!out) throw std::logic_error(out.error().message());
    return std::move(*out);
}

// Every single-raster operation of the family, for the checks they share.
struct Operation {
    std::string label;
    std::function<Result<Raster<double>>(const Raster<double>&)> run;
};

std::vector<Operation> all_operations()
{
    std::vector<Operation> ops{
        {"general", [](const auto& d) { return terrain::curvature(d, {1.0, CurvatureType::General}); }},
        {"profile", [](const auto& d) { return terrain::curvature(d, {1.0, CurvatureType::Profile}); }},
        {"plan", [](const auto& d) { return terrain::curvature(d, {1.0, CurvatureType::Plan}); }},
        {"shape index", [](const auto& d) { return terrain::shape_index(d); }},
        {"curvedness", [](const auto& d) { return terrain::curvedness(d); }},
    };
    for (const auto type : kAllAdvanced)
        ops.push_back({"advanced " + std::to_string(static_cast<int>(type)),
                       [type](const auto& d) { return terrain::advanced_curvatures(d, type); }});
    return ops;
}

std::vector<const Raster<double>*> maps_of(const terrain::UncertaintyResult& u)
{
    return {&u.slope_error, &u.aspect_error, &u.general_curvature_error, &u.profile_curvature_error,
            &u.plan_curvature_error};
}

bool interior(const Raster<double>& g, std::size_t r, std::size_t c)
{
    return r > 0 && c > 0 && r + 1 < g.rows() && c + 1 < g.cols();
}

// --- Known surfaces ---

struct ShapeCase {
    const char* label;
    std::function<double(double, double)> z;
    double general, laplacian, gaussian, shape_index, curvedness;
};

// Quadrics through the origin with p = q = 0 there. Shape index and
// curvedness come from second differences only, which are exact for
// quadrics, so they hold on every interior cell; the Evans-Young values are
// checked at the centre, where the gradient is zero.
TEST(CurvatureShapesTest, QuadricsHaveTheirTextbookCurvatures)
{
    const std::vector<ShapeCase> cases{
        {"bowl", [](double x, double y) { return (x * x + y * y) / 2; }, -1.0, 2.0, 1.0, 1.0, 1.0},
        {"dome", [](double x, double y) { return -(x * x + y * y) / 2; }, 1.0, -2.0, 1.0, -1.0, 1.0},
        {"saddle", [](double x, double y) { return (x * x - y * y) / 2; }, 0.0, 0.0, -1.0, 0.0, 1.0},
        // One principal curvature zero: shape index 2/pi atan(1) = 1/2.
        {"trough", [](double x, double) { return x * x / 2; }, -0.5, 1.0, 0.0, 0.5, std::sqrt(0.5)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        const auto dem = centred(5, 1.0, tc.z);
        EXPECT_DOUBLE_EQ(run_classic(dem, CurvatureType::General).at(2, 2), tc.general);
        EXPECT_DOUBLE_EQ(run_advanced(dem, AdvancedCurvatureType::mean_h).at(2, 2), tc.general);
        EXPECT_DOUBLE_EQ(run_advanced(dem, AdvancedCurvatureType::laplacian).at(2, 2), tc.laplacian);
        EXPECT_DOUBLE_EQ(run_advanced(dem, AdvancedCurvatureType::gaussian_k).at(2, 2), tc.gaussian);
        auto si = terrain::shape_index(dem);
        auto cv = terrain::curvedness(dem);
        ASSERT_TRUE(Succeeded(si));
        ASSERT_TRUE(Succeeded(cv));
        for (std::size_t r = 1; r < 4; ++r) {
            for (std::size_t c = 1; c < 4; ++c) {
                EXPECT_NEAR(si->at(r, c), tc.shape_index, 1e-15) << r << ", " << c;
                EXPECT_NEAR(cv->at(r, c), tc.curvedness, 1e-15) << r << ", " << c;
            }
        }
    }
}

struct SlopeCurveCase {
    const char* label;
    std::function<double(double, double)> z;
    double general, profile, plan, rotor;
};

// Quadrics with a gradient at the centre, where the Evans-Young fit is exact.
// The expected values are normal curvatures worked out from the geometry:
// with z_ss the second derivative of z along a horizontal unit direction,
// profile curvature is -z_ss / (1 + G)^(3/2) along the fall line, plan
// curvature -z_ss / (1 + G)^(1/2) along the contour, and general curvature
// their mean. They test the stencil's orientation (north is row - 1, the
// sign of the mixed term) as much as the formulas.
TEST(CurvatureShapesTest, SlopingQuadricsSeparateProfileFromPlan)
{
    const double P = 0.5, Q = -0.4, R = 0.2, U = 0.3;
    const double G = P * P + Q * Q;
    const std::vector<SlopeCurveCase> cases{
        // Bending only along the slope line (east-facing slope, curving in x).
        {"convex along the slope", [=](double x, double) { return P * x + R * x * x / 2; },
         -R / (2 * std::pow(1 + P * P, 1.5)), -R / std::pow(1 + P * P, 1.5), 0.0, 0.0},
        // Bending only across it (slope falling northwards, curving in x).
        {"bent contours", [=](double x, double y) { return Q * y + R * x * x / 2; },
         -R / (2 * std::sqrt(1 + Q * Q)), 0.0, -R / std::sqrt(1 + Q * Q), 0.0},
        // A twisted plane: the second derivative along the gradient
        // direction (P, Q)/|.| is 2 P Q U / G, and across it -2 P Q U / G.
        {"twisted", [=](double x, double y) { return P * x + Q * y + U * x * y; },
         (2 * P * Q * U) / (2 * std::pow(1 + G, 1.5)), -(2 * P * Q * U) / (G * std::pow(1 + G, 1.5)),
         (2 * P * Q * U) / (G * std::sqrt(1 + G)), ((P * P - Q * Q) * U) / std::pow(G, 1.5)},
        // Flow lines of a slope twisted about its fall line turn: rotor
        // -U / |Q| where p = 0.
        {"twisted fall line", [=](double x, double y) { return Q * y + U * x * y; }, 0.0, 0.0, 0.0,
         -U / std::fabs(Q)},
    };
    for (const double cell : {1.0, 2.5}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(testing::Message() << tc.label << ", cell " << cell);
            const auto dem = centred(3, cell, tc.z);
            EXPECT_NEAR(run_classic(dem, CurvatureType::General).at(1, 1), tc.general, 1e-12);
            EXPECT_NEAR(run_classic(dem, CurvatureType::Profile).at(1, 1), tc.profile, 1e-12);
            EXPECT_NEAR(run_classic(dem, CurvatureType::Plan).at(1, 1), tc.plan, 1e-12);
            EXPECT_NEAR(run_advanced(dem, AdvancedCurvatureType::rotor).at(1, 1), tc.rotor, 1e-12);
        }
    }
}

TEST(CurvatureShapesTest, HorizontalPlaneIsZeroEverywhereButShapeIndex)
{
    const auto dem = centred(5, 30.0, [](double, double) { return 123.0; });
    for (const auto& op : all_operations()) {
        SCOPED_TRACE(op.label);
        auto out = op.run(dem);
        ASSERT_TRUE(Succeeded(out));
        ASSERT_EQ(out->shape(), dem.shape());
        ASSERT_TRUE(out->nodata().has_value());
        EXPECT_TRUE(std::isnan(*out->nodata()));
        for (std::size_t r = 0; r < 5; ++r) {
            for (std::size_t c = 0; c < 5; ++c) {
                const double v = out->at(r, c);
                // No principal curvature at all: the plane has no shape.
                if (!interior(*out, r, c) || op.label == "shape index")
                    EXPECT_TRUE(std::isnan(v)) << r << ", " << c << ": " << v;
                else
                    EXPECT_EQ(v, 0.0) << r << ", " << c;
            }
        }
    }
}

// --- Florinsky's system ---

TEST(FlorinskySystemTest, ClassicCurvaturesAreTheSystemsMeanVerticalAndHorizontal)
{
    // Rough ground with NaN holes and nodata sentinels: the two forms must
    // agree bit for bit, skipped cells included.
    const auto dem = random_dem(40, 37);
    const std::pair<CurvatureType, AdvancedCurvatureType> pairs[]{
        {CurvatureType::General, AdvancedCurvatureType::mean_h},
        {CurvatureType::Profile, AdvancedCurvatureType::vertical_kv},
        {CurvatureType::Plan, AdvancedCurvatureType::horizontal_kh},
    };
    for (const auto& [classic, advanced] : pairs) {
        SCOPED_TRACE(static_cast<int>(classic));
        const auto a = run_classic(dem, classic);
        const auto b = run_advanced(dem, advanced);
        std::size_t computed = 0, differing = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            differing += !same_bits(a.data()[i], b.data()[i]);
            computed += !std::isnan(a.data()[i]);
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_GT(computed, a.size() / 2);
    }
}

// Relations that hold in exact arithmetic between the fourteen curvatures
// (Florinsky 2017): they tie each one to the others, so a sign or factor
// error in any single formula breaks at least one of them.
TEST(FlorinskySystemTest, CurvaturesSatisfyTheSystemsIdentities)
{
    const auto dem = smooth_surface(30, 30, 10.0);
    std::vector<Raster<double>> k;
    for (const auto type : kAllAdvanced) k.push_back(run_advanced(dem, type));
    auto at = [&](AdvancedCurvatureType t, std::size_t r, std::size_t c) {
        return k[static_cast<std::size_t>(t)].at(r, c);
    };
    using A = AdvancedCurvatureType;
    for (std::size_t r = 1; r + 1 < dem.rows(); ++r) {
        for (std::size_t c = 1; c + 1 < dem.cols(); ++c) {
            SCOPED_TRACE(testing::Message() << "cell " << r << ", " << c);
            const double h = at(A::mean_h, r, c), kk = at(A::gaussian_k, r, c), m = at(A::unsphericity_m, r, c);
            const double e = at(A::difference_e, r, c), kmin = at(A::minimal_kmin, r, c);
            const double kmax = at(A::maximal_kmax, r, c), kh = at(A::horizontal_kh, r, c);
            const double kv = at(A::vertical_kv, r, c);
            // Curvatures here are below about 1e-2 per metre.
            const double tol = 1e-15;
            EXPECT_NEAR((kh + kv) / 2, h, tol);
            EXPECT_NEAR((kmax - kmin) / 2, m, tol);
            EXPECT_NEAR(kmin * kmax, kk, tol * 1e-3);
            EXPECT_NEAR(kv - kh, 2 * e, tol);
            EXPECT_LE(kmin, std::min(kh, kv) + tol);
            EXPECT_GE(kmax, std::max(kh, kv) - tol);
            EXPECT_NEAR(at(A::horizontal_excess_khe, r, c), kh - kmin, tol);
            EXPECT_NEAR(at(A::vertical_excess_kve, r, c), kv - kmin, tol);
            EXPECT_NEAR(at(A::accumulation_ka, r, c), kh * kv, tol * 1e-3);
            EXPECT_NEAR(at(A::ring_kr, r, c), (kmax - kh) * (kh - kmin), tol * 1e-3);
        }
    }
}

TEST(FlorinskySystemTest, NamesAreMatchedExactly)
{
    using A = AdvancedCurvatureType;
    const std::pair<const char*, A> accepted[]{
        {"mean_h", A::mean_h},
        {"mean", A::mean_h},
        {"gaussian_k", A::gaussian_k},
        {"gaussian", A::gaussian_k},
        {"unsphericity_m", A::unsphericity_m},
        {"unsphericity", A::unsphericity_m},
        {"difference_e", A::difference_e},
        {"difference", A::difference_e},
        {"minimal_kmin", A::minimal_kmin},
        {"kmin", A::minimal_kmin},
        {"maximal_kmax", A::maximal_kmax},
        {"kmax", A::maximal_kmax},
        {"horizontal_kh", A::horizontal_kh},
        {"kh", A::horizontal_kh},
        {"vertical_kv", A::vertical_kv},
        {"kv", A::vertical_kv},
        {"horizontal_excess_khe", A::horizontal_excess_khe},
        {"khe", A::horizontal_excess_khe},
        {"vertical_excess_kve", A::vertical_excess_kve},
        {"kve", A::vertical_excess_kve},
        {"accumulation_ka", A::accumulation_ka},
        {"ka", A::accumulation_ka},
        {"ring_kr", A::ring_kr},
        {"kr", A::ring_kr},
        {"rotor", A::rotor},
        {"laplacian", A::laplacian},
    };
    for (const auto& [name, type] : accepted) {
        const auto parsed = terrain::parse_advanced_curvature(name);
        ASSERT_TRUE(parsed.has_value()) << name;
        EXPECT_EQ(*parsed, type) << name;
    }
    for (const char* name : {"vertical", "horizontal", "Mean", "MEAN_H", "mean_h ", " kv", "", "k", "rotor_",
                             "laplace", "general", "profile", "plan"})
        EXPECT_FALSE(terrain::parse_advanced_curvature(name).has_value()) << '"' << name << '"';
}

// --- Which cells are computed ---

TEST(CurvatureCellsTest, GridsSmallerThanThreeByThreeAreAllNaN)
{
    const std::pair<std::size_t, std::size_t> shapes[]{{0, 0}, {0, 4}, {4, 0}, {1, 1}, {2, 5}, {5, 2}, {4, 1}};
    for (const auto& [rows, cols] : shapes) {
        SCOPED_TRACE(testing::Message() << rows << " x " << cols);
        const auto dem = make_grid(rows, cols, [](std::size_t r, std::size_t c) { return double(r * r + 3 * c); });
        for (const auto& op : all_operations()) {
            SCOPED_TRACE(op.label);
            auto out = op.run(dem);
            ASSERT_TRUE(Succeeded(out));
            ASSERT_EQ(out->shape(), dem.shape());
            for (const double v : out->data()) EXPECT_TRUE(std::isnan(v));
        }
        auto u = terrain::uncertainty(dem, 1.0);
        ASSERT_TRUE(Succeeded(u));
        for (const auto* map : maps_of(*u)) {
            ASSERT_EQ(map->shape(), dem.shape());
            for (const double v : map->data()) EXPECT_TRUE(std::isnan(v));
        }
    }
}

// The curvatures skip a cell whose centre is the nodata value; the error
// propagation decides by NaN alone, so the sentinel is an elevation there.
// Both skip every window that holds a NaN.
TEST(CurvatureCellsTest, NodataSentinelSkipsCurvaturesButNotErrors)
{
    auto dem = centred(7, 10.0, [](double x, double y) { return 50.0 + 0.3 * x + 0.001 * x * y; });
    Buffer<double> cells(dem.data().begin(), dem.data().end());
    cells[2 * 7 + 2] = -9999.0;  // sentinel at (2, 2)
    cells[4 * 7 + 5] = kNaN;     // hole at (4, 5)
    ASSERT_TRUE(dem.set_data(std::move(cells)).has_value());
    dem.set_nodata(-9999.0);
    auto touches_hole = [](std::size_t r, std::size_t c) { return r >= 3 && r <= 5 && c >= 4 && c <= 6; };

    const auto general = run_classic(dem, CurvatureType::General);
    const auto errors = run_uncertainty(dem, 1.0);
    for (std::size_t r = 0; r < 7; ++r) {
        for (std::size_t c = 0; c < 7; ++c) {
            SCOPED_TRACE(testing::Message() << "cell " << r << ", " << c);
            const bool skipped = !interior(dem, r, c) || touches_hole(r, c);
            EXPECT_EQ(std::isnan(general.at(r, c)), skipped || (r == 2 && c == 2));
            for (const auto* map : maps_of(errors)) EXPECT_EQ(std::isnan(map->at(r, c)), skipped);
        }
    }
}

TEST(CurvatureCellsTest, ResultsDoNotDependOnTheThreadCount)
{
    const auto dem = random_dem(400, 257);
    auto fingerprint = [&] {
        std::vector<double> cells;
        for (const auto& op : all_operations()) {
            auto out = op.run(dem);
            EXPECT_TRUE(Succeeded(out));
            if (out) cells.insert(cells.end(), out->data().begin(), out->data().end());
        }
        const auto u = run_uncertainty(dem, 1.5);
        for (const auto* map : maps_of(u)) cells.insert(cells.end(), map->data().begin(), map->data().end());
        return cells;
    };
    testing_support::expect_thread_count_independent(fingerprint);
}

// --- Error propagation ---

TEST(UncertaintyTest, SlopeErrorAloneEqualsTheFullPropagation)
{
    // The Python face asks for the slope error only; it must be the first map
    // of the full propagation, bit for bit, holes and sentinels included.
    auto dem = centred(9, 3.0, [](double x, double y) { return 200.0 + 0.7 * x - 0.2 * y + 0.05 * x * x * y; });
    Buffer<double> cells(dem.data().begin(), dem.data().end());
    cells[3 * 9 + 3] = -9999.0;
    cells[6 * 9 + 2] = kNaN;
    cells[4 * 9 + 6] = cells[4 * 9 + 5];  // a locally flat patch
    cells[4 * 9 + 7] = cells[4 * 9 + 5];
    ASSERT_TRUE(dem.set_data(std::move(cells)).has_value());
    dem.set_nodata(-9999.0);
    for (const double rmse : {0.5, 2.0, std::numeric_limits<double>::quiet_NaN()}) {
        const auto full = terrain::uncertainty(dem, rmse);
        const auto alone = terrain::slope_uncertainty(dem, rmse);
        ASSERT_TRUE(full.has_value() && alone.has_value());
        for (std::size_t i = 0; i < dem.size(); ++i)
            EXPECT_TRUE(same_bits(full->slope_error.data()[i], alone->data()[i])) << "cell " << i;
    }
    EXPECT_EQ(terrain::slope_uncertainty(dem, 0.0).error().message(), "Algorithm error: DEM RMSE must be > 0");
}

TEST(UncertaintyTest, RejectsANonPositiveRmse)
{
    const auto dem = centred(5, 1.0, [](double x, double) { return x; });
    for (const double rmse : {0.0, -0.0, -1.0, -std::numeric_limits<double>::infinity()}) {
        auto out = terrain::uncertainty(dem, rmse);
        ASSERT_FALSE(out.has_value()) << rmse;
        EXPECT_EQ(out.error().kind(), ErrorKind::Algorithm);
        EXPECT_EQ(out.error().message(), "Algorithm error: DEM RMSE must be > 0");
    }
    // NaN is not rejected; it simply propagates.
    const auto nan_maps = run_uncertainty(dem, kNaN);
    EXPECT_TRUE(std::isnan(nan_maps.slope_error.at(2, 2)));
    EXPECT_TRUE(std::isnan(nan_maps.general_curvature_error.at(2, 2)));
}

TEST(UncertaintyTest, PlanesHaveClosedFormErrors)
{
    {
        SCOPED_TRACE("45 degree plane");
        const auto maps = run_uncertainty(centred(5, 1.0, [](double x, double) { return x; }), 1.0);
        for (std::size_t r = 0; r < 5; ++r) {
            for (std::size_t c = 0; c < 5; ++c) {
                if (!interior(maps.slope_error, r, c)) {
                    EXPECT_TRUE(std::isnan(maps.slope_error.at(r, c)));
                    continue;
                }
                EXPECT_NEAR(maps.slope_error.at(r, c), 1.0 / (2.0 * std::sqrt(6.0)), 1e-15);
                EXPECT_NEAR(maps.aspect_error.at(r, c), 1.0 / std::sqrt(6.0), 1e-15);
            }
        }
    }
    {
        // kappa_r = kappa_t = -1/2 and nothing else: sensitivities -1/(3 s^2)
        // at the corners, 1/(6 s^2) at the edges and 2/(3 s^2) at the centre,
        // whose squares sum to 1/s^4.
        SCOPED_TRACE("horizontal plane");
        const double sigma = 2.0, s = 3.0;
        const auto maps = run_uncertainty(centred(3, s, [](double, double) { return 7.0; }), sigma);
        EXPECT_NEAR(maps.general_curvature_error.at(1, 1), sigma / (s * s), 1e-15);
        EXPECT_EQ(maps.profile_curvature_error.at(1, 1), 0.0);
        EXPECT_EQ(maps.plan_curvature_error.at(1, 1), 0.0);
        EXPECT_NEAR(maps.slope_error.at(1, 1), std::atan(std::sqrt(2.0) * sigma / (3.0 * s)), 1e-15);
        EXPECT_TRUE(std::isnan(maps.aspect_error.at(1, 1)));
    }
}

// The analytic sensitivities against a brute-force propagation: perturb each
// of the nine window cells by +-h, recompute the quantity from the perturbed
// window, and sum the squared central differences.
TEST(UncertaintyTest, AnalyticSensitivitiesMatchABruteForcePropagation)
{
    const double cell = 10.0, sigma = 0.7, h = 1e-4;
    const auto dem = smooth_surface(16, 16, cell);
    const auto maps = run_uncertainty(dem, sigma);

    // Slope and aspect of the Evans-Young gradient, written out here.
    auto slope_of = [&](const std::array<double, 9>& z) {
        const double p = ((z[2] + z[5] + z[8]) - (z[0] + z[3] + z[6])) / (6 * cell);
        const double q = ((z[0] + z[1] + z[2]) - (z[6] + z[7] + z[8])) / (6 * cell);
        return std::atan(std::hypot(p, q));
    };
    auto aspect_of = [&](const std::array<double, 9>& z) {
        const double p = ((z[2] + z[5] + z[8]) - (z[0] + z[3] + z[6])) / (6 * cell);
        const double q = ((z[0] + z[1] + z[2]) - (z[6] + z[7] + z[8])) / (6 * cell);
        return std::atan2(p, q);
    };
    // A curvature from the library's forward path on the 3 x 3 window alone.
    auto curvature_of = [&](CurvatureType type) {
        return [&, type](const std::array<double, 9>& z) {
            Buffer<double> cells(z.begin(), z.end());
            auto window = Raster<double>::from_vec(std::move(cells), 3, 3);
            window->set_transform(GeoTransform{0.0, 0.0, cell, -cell, 0.0, 0.0});
            return run_classic(*window, type).at(1, 1);
        };
    };
    struct Quantity {
        const char* label;
        std::function<double(const std::array<double, 9>&)> f;
        const Raster<double>* analytic;
    };
    const Quantity quantities[]{
        {"slope", slope_of, &maps.slope_error},
        {"aspect", aspect_of, &maps.aspect_error},
        {"general", curvature_of(CurvatureType::General), &maps.general_curvature_error},
        {"profile", curvature_of(CurvatureType::Profile), &maps.profile_curvature_error},
        {"plan", curvature_of(CurvatureType::Plan), &maps.plan_curvature_error},
    };
    for (std::size_t r = 1; r + 1 < dem.rows(); ++r) {
        for (std::size_t c = 1; c + 1 < dem.cols(); ++c) {
            std::array<double, 9> z{};
            for (std::size_t i = 0; i < 9; ++i) z[i] = dem.at(r - 1 + i / 3, c - 1 + i % 3);
            for (const auto& qty : quantities) {
                double sum = 0.0;
                for (std::size_t i = 0; i < 9; ++i) {
                    auto up = z, down = z;
                    up[i] += h;
                    down[i] -= h;
                    const double d = (qty.f(up) - qty.f(down)) / (2 * h);
                    sum += d * d;
                }
                const double brute = sigma * std::sqrt(sum);
                const double got = qty.analytic->at(r, c);
                EXPECT_NEAR(got, brute, 1e-5 * brute) << qty.label << " at " << r << ", " << c;
            }
        }
    }
}

}  // namespace
}  // namespace halvorn
