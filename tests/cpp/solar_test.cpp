// Daily insolation against a literal, cell-by-cell reading of the model (a
// direct cos(A - alpha) per sample, every formula written out as stated),
// plus the closed cases: a flat cell is the horizontal day, a wall turned
// away from the sun gets no beam, polar day and night, and the parameter
// checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "halvorn/algorithms/terrain/solar_radiation.hpp"
#include "test_support.hpp"

namespace halvorn {
namespace {

using terrain::DiffuseModel;
using terrain::LinkeAtmosphere;
using terrain::SolarParams;
using terrain::TransmittanceAtmosphere;
using testing_support::make_grid;
using testing_support::same_bits;
using testing_support::Succeeded;

// Compares terrain::solar_radiation cell by cell with a plain scalar re-derivation of the same
// daily insolation model, and checks closed cases the model must meet. reference_day computes the
// sun's path and atmosphere once per SolarParams, as time-ordered samples plus the horizontal day
// total. reference_cell turns those samples into one cell's beam, diffuse, reflected and total
// energy, and calls reference_epsilon, reference_bin and reference_perez for the Perez sky.
// random_cells builds the grids with awkward cells mixed in, and close decides agreement. The
// later tests cover periodic angles, metadata, parameter order, allocation failure, Perez bin
// edges, turbidity, the Klucher reduction, step size and thread count.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

// ---------------------------------------------------------------------------
// The literal model.

struct RefSample {
    // Clock hour of the sample in solar time; the hour angle is zero at 12.
    double t;
    // True when sin_h > 0; for a sample that is down, every field after sin_h stays zero.
    bool up;
    // azimuth is in radians clockwise from north, zenith in radians, beam_normal and g0 scale with
    // the solar constant, dh is the diffuse share of g0, klucher_f is the Klucher modulation, and
    // normal is the beam recovered from g0 - dh for the Perez clearness.
    double sin_h, cos_h, azimuth, air_mass, beam_normal, g0, dh, zenith, klucher_f, normal;
};

// Samples from reference_day plus G_day, the horizontal global energy summed over the samples that
// are up; the reflected term of every cell is drawn from G_day.
struct RefDay {
    std::vector<RefSample> samples;  // up and down, in time order
    double g_day = 0.0;
};

// Steps from sunrise by p.time_step_hours, independent of any cell. Example at latitude 45 on day
// 172: the declination is about 0.41 rad, x about -0.43 and omega_s about 116 degrees, so sunrise
// is near 4.3 h and sunset near 19.7 h. With a 0.5 h step, n = ceil(30.85) = 31, and i = 31 falls
// past sunset, which leaves 31 samples.
RefDay reference_day(const SolarParams& p)
{
    // Day angle in radians: day 1 maps to 0 and each later day adds 2 pi / 365.
    const double gamma = (p.day - 1) * 6.283185307179586 / 365.0;
    // Declination as a short Fourier series in the day angle: about +0.41 rad near day 172 and
    // about -0.41 rad near day 355.
    const double delta = 0.006918 - 0.399912 * std::cos(gamma) + 0.070257 * std::sin(gamma) -
                         0.006758 * std::cos(2 * gamma) + 0.000907 * std::sin(2 * gamma) -
                         0.002697 * std::cos(3 * gamma) + 0.00148 * std::sin(3 * gamma);
    const double phi = p.latitude * 0.017453292519943295;
    // Cosine of the sunset hour angle; outside [-1, 1] the sun never sets or never rises, so acos
    // cannot be used.
    const double x = -std::tan(phi) * std::tan(delta);
    double omega_s;
    // x < -1 is polar day: a 180 degree half-day puts sunrise at 0 h and sunset at 24 h. Latitude
    // 80 on day 172 gives x near -2.5, then 48 half-hour steps and 49 samples. x > 1 is polar
    // night, with sunrise and sunset both at noon.
    if (x < -1)
        omega_s = 180.0;
    else if (x > 1)
        omega_s = 0.0;
    else
        omega_s = std::acos(x) * 57.29577951308232;
    const double sunrise = 12.0 - omega_s / 15.0;
    const double sunset = 12.0 + omega_s / 15.0;
    const double dt = p.time_step_hours;
    // The loop bound i <= n adds one sample past the last full step, and the break drops any
    // sample beyond sunset. A zero-length day gives n = 0 and a single noon sample for any
    // positive step.
    const auto n = static_cast<std::size_t>(std::ceil((sunset - sunrise) / dt));

    RefDay day;
    for (std::size_t i = 0; i <= n; ++i) {
        RefSample s{};
        // Sampling never runs past sunset, even where a long step would land in the next day's
        // light: step 14 at latitude 45 on day 172 gives n = 2 and samples near 4.3 h and 18.3 h
        // only.
        s.t = sunrise + i * dt;
        if (s.t > sunset) break;
        // Hour angle in radians at 15 degrees per hour, negative in the morning.
        const double omega = (s.t - 12.0) * 0.2617993877991494;
        // At noon this reduces to cos(phi - delta). A non-positive value still yields a stored
        // sample, flagged as down.
        s.sin_h = std::cos(omega) * std::cos(phi) * std::cos(delta) + std::sin(phi) * std::sin(delta);
        s.up = s.sin_h > 0;
        if (s.up) {
            const double h = std::asin(s.sin_h);
            s.cos_h = std::cos(h);
            // Cosine of the azimuth from north, clamped because rounding can push it just past
            // +-1, where acos gives NaN.
            double cos_a = (std::sin(delta) - std::sin(phi) * s.sin_h) / (std::cos(phi) * s.cos_h);
            cos_a = std::min(1.0, std::max(-1.0, cos_a));
            // acos only spans 0 to pi, so morning samples keep it (east side) and afternoon
            // samples mirror it to the west, giving [0, 2 pi).
            s.azimuth = omega <= 0 ? std::acos(cos_a) : 2 * kPi - std::acos(cos_a);
            // Relative air mass from the elevation in degrees; the additive term keeps it finite
            // as sin_h approaches 0.
            s.air_mass = 1.0 / (s.sin_h + 0.50572 * std::pow(h * 57.29577951308232 + 6.07995, -1.6364));
            const double m = s.air_mass;
            double transmittance;
            // The Linke branch derives transmittance from turbidity times a Rayleigh thickness
            // polynomial in air mass; the other branch raises the fixed transmittance to the air
            // mass.
            if (const auto* linke = std::get_if<LinkeAtmosphere>(&p.atmosphere)) {
                const double rayleigh =
                    1.0 / (6.6296 + 1.7513 * m - 0.1202 * m * m + 0.0065 * m * m * m - 0.00013 * m * m * m * m);
                transmittance = std::exp(-0.8662 * linke->linke_turbidity * m * rayleigh);
            } else {
                transmittance = std::pow(p.transmittance, m);
            }
            // Beam on a plane facing the sun. g0 is the extraterrestrial irradiance on the
            // horizontal, and dh is a fixed fraction of g0.
            s.beam_normal = p.solar_constant * transmittance;
            s.g0 = p.solar_constant * s.sin_h;
            s.dh = p.diffuse_fraction * s.g0;
            // With dh = diffuse_fraction * g0, this equals 1 - fraction^2 (0.91 for 0.3); the
            // guard gives 0 when g0 is near zero.
            s.klucher_f = s.g0 > 1e-6 ? 1 - (s.dh / s.g0) * (s.dh / s.g0) : 0.0;
            // Beam normal recovered as (g0 - dh) / sin_h. It is set to 0 within 0.01 of the
            // horizon, where the division would blow up.
            s.normal = s.sin_h > 0.01 ? (s.g0 - s.dh) / s.sin_h : 0.0;
            s.zenith = kPi / 2 - h;
            // Horizontal global energy: diffuse plus the horizontal beam, transmittance *
            // solar_constant * sin_h, times the step.
            day.g_day += (p.solar_constant * s.sin_h * p.diffuse_fraction +
                          transmittance * p.solar_constant * s.sin_h) * dt;
        }
        // Samples that are down are stored too, so samples.at(k) is always the k-th time step.
        day.samples.push_back(s);
    }
    return day;
}

// Perez sky clearness from dh and the recovered beam normal, with the zenith in degrees entering
// through a cubed term. A dh of zero gives inf or NaN here; reference_perez returns 0 for such
// samples.
double reference_epsilon(const RefSample& s)
{
    const double z = s.zenith * 57.29577951308232;
    return ((s.dh + s.normal) / s.dh + 5.535e-6 * (z * z * z)) / (1 + 5.535e-6 * (z * z * z));
}

// Counts the bounds at or below epsilon, 0 to 7, scanning from the top. A value equal to a bound
// takes the upper bin, so 1.23 gives 2 and 1.0 gives 0; a NaN fails every test and gives 0.
int reference_bin(double epsilon)
{
    const double bounds[] = {1.065, 1.23, 1.5, 1.95, 2.8, 4.5, 6.2};
    for (int k = 6; k >= 0; --k)
        if (epsilon >= bounds[k]) return k + 1;
    return 0;
}

// Tilted Perez diffuse for one sample: a dome share weighted by 1 - F1, a circumsolar share F1 *
// cos_t / cos(zenith), and a horizon band F2 * sin(beta). F1 and F2 are linear in brightness and
// zenith, using the bin's row of coefficients.
double reference_perez(const RefSample& s, double cos_t, double beta, int bin)
{
    static const double f[8][6] = {
        {-0.008, 0.588, -0.062, -0.06, 0.072, -0.022}, {0.13, 0.683, -0.151, -0.019, 0.066, -0.029},
        {0.33, 0.487, -0.221, 0.055, -0.064, -0.026},  {0.568, 0.187, -0.295, 0.109, -0.152, -0.014},
        {0.873, -0.392, -0.362, 0.226, -0.462, 0.001}, {1.133, -1.237, -0.412, 0.288, -0.823, 0.056},
        {1.06, -1.6, -0.359, 0.264, -1.127, 0.131},    {0.678, -0.327, -0.25, 0.156, -1.377, 0.251},
    };
    // Without diffuse light there is nothing to spread; this also covers samples whose clearness
    // came from a near-zero dh.
    if (s.dh < 1e-6) return 0.0;
    // Brightness divides by a fixed 1367, not by p.solar_constant.
    const double brightness = s.air_mass * s.dh / 1367.0;
    // F1 is clamped at zero; F2 keeps its sign, so the horizon term can darken a steep plane.
    const double f1 = std::max(0.0, f[bin][0] + f[bin][1] * brightness + f[bin][2] * s.zenith);
    const double f2 = f[bin][3] + f[bin][4] * brightness + f[bin][5] * s.zenith;
    // Circumsolar light counts only while the sun is in front of the plane. The cos(zenith)
    // denominator has a fixed floor, so low suns do not divide by nearly zero.
    const double c = std::max(cos_t, 0.0);
    return s.dh * ((1 - f1) * (1 + std::cos(beta)) / 2 + f1 * c / std::max(std::cos(s.zenith), 0.08715574274765814) +
                   f2 * std::sin(beta));
}

struct RefCell {
    double beam, diffuse, reflected, total;
};

// One cell's daily energies. Each sample that is up adds beam (when the sun faces the plane) and
// the chosen sky model's diffuse, each times the step; the reflected term comes once from G_day.
// beta and alpha are radians, with alpha in the same clockwise-from-north frame as the sun
// azimuth.
RefCell reference_cell(const RefDay& day, const SolarParams& p, double beta, double alpha)
{
    // A NaN in either angle makes all four outputs NaN. An infinite slope passes this check, but
    // cos and sin of infinity are NaN, so its outputs also come out NaN.
    if (std::isnan(beta) || std::isnan(alpha)) return {kNaN, kNaN, kNaN, kNaN};
    const double dt = p.time_step_hours;
    RefCell out{0, 0, 0, 0};
    for (const RefSample& s : day.samples) {
        if (!s.up) continue;
        // Cosine of incidence: sin_h for beta = 0, and cos_h * cos(azimuth - alpha) for a vertical
        // wall.
        const double cos_t = s.sin_h * std::cos(beta) + s.cos_h * std::sin(beta) * std::cos(s.azimuth - alpha);
        // A plane turned away from the sun (cos_t <= 0) gets no beam from that sample.
        if (cos_t > 0) out.beam += s.beam_normal * cos_t * dt;
        double d = 0;
        switch (p.diffuse_model) {
        case DiffuseModel::Isotropic:
            d = s.dh * (1 + std::cos(beta)) / 2;
            break;
        // Klucher multiplies the isotropic term by a circumsolar factor and a horizon factor; with
        // klucher_f = 0 both factors are exactly 1.
        case DiffuseModel::Klucher: {
            const double c = std::max(cos_t, 0.0);
            const double sz = std::sin(s.zenith);
            const double sb = std::sin(beta / 2);
            d = s.dh * (1 + std::cos(beta)) / 2 * (1 + s.klucher_f * c * c * (sz * sz * sz)) *
                (1 + s.klucher_f * (sb * sb * sb));
            break;
        }
        case DiffuseModel::Perez:
            d = reference_perez(s, cos_t, beta, reference_bin(reference_epsilon(s)));
            break;
        }
        out.diffuse += d * dt;
    }
    // Ground reflection of the whole horizontal day through the ground view (1 - cos beta)/2: zero
    // on a flat cell, half on a vertical wall.
    out.reflected = p.albedo * day.g_day * (1 - std::cos(beta)) / 2;
    out.total = out.beam + out.diffuse + out.reflected;
    return out;
}

// ---------------------------------------------------------------------------
// Fixtures.

Raster<double> constant_grid(std::size_t rows, std::size_t cols, double v)
{
    // Same value in every cell, for single-orientation runs.
    return make_grid(rows, cols, [v](std::size_t, std::size_t) { return v; });
}

// Random slopes in [0, 1.2] and aspects in [0, 2 pi), with a few cells the
// fast path must also get right: NaN in either raster, a vertical cell, the
// flat-cell aspect of -1 degree, angles beyond the fast reduction's range and
// an infinite slope. 300 columns span two blocks of the row loop.
struct SlopeAspect {
    // Slope and aspect in radians, of equal size and indexed alike; slope 0 is flat.
    Raster<double> slope, aspect;
};

// Deterministic for a seed: the stream fills slope and aspect alternately, cell by cell, and then
// the special cells overwrite fixed flat indices. Index cols + 7 must lie inside the grid, which
// holds for every call here (at least two rows of 40 or more columns).
SlopeAspect random_cells(std::size_t rows, std::size_t cols, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> slope(0.0, 1.2);
    std::uniform_real_distribution<double> aspect(0.0, 2 * kPi);
    Buffer<double> b(rows * cols), a(rows * cols);
    for (std::size_t i = 0; i < rows * cols; ++i) {
        b[i] = slope(rng);
        a[i] = aspect(rng);
    }
    // Flat index, slope and aspect of each special cell; index cols + 7 is row 1, column 7, with
    // both angles NaN.
    const struct {
        std::size_t at;
        double beta, alpha;
    } special[] = {{0, kNaN, 1.0},       {1, 0.5, kNaN},          {2, kPi / 2, 0.0},
                   {3, 0.0, -0.017453292519943295}, {4, 123456.7, 2.0}, {5, 2e5, 4.0},
                   {6, kInf, 1.0},       {cols + 7, kNaN, kNaN}};
    for (const auto& s : special) {
        b[s.at] = s.beta;
        a[s.at] = s.alpha;
    }
    // Both buffers hold exactly rows * cols values, and the from_vec results are dereferenced
    // without a check.
    auto slope_grid = Raster<double>::from_vec(std::move(b), rows, cols);
    auto aspect_grid = Raster<double>::from_vec(std::move(a), rows, cols);
    return {std::move(*slope_grid), std::move(*aspect_grid)};
}

// Not one of the special cells.
bool ordinary(const SlopeAspect& cells, std::size_t i)
{
    // A NaN slope fails both comparisons, and vertical, huge and infinite slopes fall outside [0,
    // 1.2].
    return cells.slope.data()[i] >= 0.0 && cells.slope.data()[i] <= 1.2 && std::isfinite(cells.aspect.data()[i]);
}

// Relative 1e-12, with an absolute floor for small sums of terms that
// cancel (cos theta near 0 carries an error of about 1e-16 times B_n dt).
bool close(double got, double want)
{
    if (std::isnan(want)) return std::isnan(got);
    // Example: want = 5000 allows a difference of 5e-9 + 1e-9 = 6e-9. A NaN want requires a NaN
    // result, and a NaN result against a finite want fails because the comparison is false.
    return std::fabs(got - want) <= 1e-12 * std::fabs(want) + 1e-9;
}

// ---------------------------------------------------------------------------

struct ReferenceCase {
    const char* name;
    double latitude;
    std::uint32_t day;
    DiffuseModel model;
    terrain::Atmosphere atmosphere;
    // Share of g0 taken as diffuse horizontal.
    double diffuse_fraction;
    double step;
};

// Eleven parameter sets cover each diffuse model, both atmospheres, both hemispheres, polar day
// and steps that overshoot sunset. Each compares all four outputs of every cell with
// reference_cell.
TEST(SolarRadiationTest, MatchesTheLiteralModel)
{
    const ReferenceCase cases[] = {
        {"isotropic", 45.0, 172, DiffuseModel::Isotropic, TransmittanceAtmosphere{}, 0.3, 0.5},
        {"klucher", 45.0, 172, DiffuseModel::Klucher, TransmittanceAtmosphere{}, 0.3, 0.5},
        {"perez", 45.0, 172, DiffuseModel::Perez, TransmittanceAtmosphere{}, 0.3, 0.5},
        {"linke isotropic", 45.0, 172, DiffuseModel::Isotropic, LinkeAtmosphere{3.0}, 0.3, 0.5},
        {"linke perez, southern summer", -33.9, 15, DiffuseModel::Perez, LinkeAtmosphere{5.0}, 0.3, 0.25},
        {"linke klucher, northern winter", 60.0, 355, DiffuseModel::Klucher, LinkeAtmosphere{2.0}, 0.3, 0.7},
        {"perez, polar day", 80.0, 172, DiffuseModel::Perez, TransmittanceAtmosphere{}, 0.3, 0.5},
        // A hazy sky moves the clearness into the low Perez bins.
        {"perez, equator, hazy", 0.0, 80, DiffuseModel::Perez, TransmittanceAtmosphere{}, 0.8, 0.2},
        {"perez, tropic, overcast", 10.0, 172, DiffuseModel::Perez, LinkeAtmosphere{7.0}, 0.95, 1.0},
        {"klucher, step past sunset", 51.5, 300, DiffuseModel::Klucher, TransmittanceAtmosphere{}, 0.5, 1.3},
        // Sunset + 14 h would be daylight again: sampling stops at sunset.
        {"step longer than the night", 45.0, 172, DiffuseModel::Isotropic, TransmittanceAtmosphere{}, 0.3, 14.0},
    };
    // Built once and shared by every case.
    const SlopeAspect cells = random_cells(6, 300, 7);
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        SolarParams p;
        p.latitude = c.latitude;
        p.day = c.day;
        p.diffuse_model = c.model;
        p.atmosphere = c.atmosphere;
        p.diffuse_fraction = c.diffuse_fraction;
        p.time_step_hours = c.step;
        const auto got = terrain::solar_radiation(cells.slope, cells.aspect, p);
        ASSERT_TRUE(Succeeded(got));
        // Rebuilt per case, since the samples depend on latitude, day, atmosphere, fraction and
        // step.
        const RefDay day = reference_day(p);
        int mismatches = 0;
        // Stops scanning cells once five mismatching outputs have been counted, so a broken case
        // does not flood the log.
        for (std::size_t i = 0; i < cells.slope.size() && mismatches < 5; ++i) {
            const double beta = cells.slope.data()[i];
            const double alpha = cells.aspect.data()[i];
            const RefCell want = reference_cell(day, p, beta, alpha);
            // Index k: 0 beam, 1 diffuse, 2 reflected, 3 total.
            const double g[] = {got->beam.data()[i], got->diffuse.data()[i], got->reflected.data()[i],
                                got->total.data()[i]};
            const double w[] = {want.beam, want.diffuse, want.reflected, want.total};
            for (int k = 0; k < 4; ++k) {
                if (close(g[k], w[k])) continue;
                ++mismatches;
                ADD_FAILURE() << "cell " << i << " (slope " << beta << ", aspect " << alpha << ") output " << k
                              << ": got " << g[k] << ", want " << w[k];
            }
        }
    }
}

// Angles the fast sine and cosine do not reduce go to the C library: a turn
// of many whole circles changes nothing but the argument's rounding.
TEST(SolarRadiationTest, ManyTurnsAreTheSameOrientation)
{
    // Thirty thousand whole turns, about 188496 rad. Adding them to the slope and subtracting them
    // from the aspect leaves every sine and cosine unchanged up to argument rounding.
    const double turns = 2 * kPi * 30000;
    SolarParams p;
    p.diffuse_model = DiffuseModel::Klucher;
    const auto near = terrain::solar_radiation(constant_grid(1, 1, 0.5), constant_grid(1, 1, 1.0), p);
    const auto far = terrain::solar_radiation(constant_grid(1, 1, 0.5 + turns), constant_grid(1, 1, 1.0 - turns), p);
    ASSERT_TRUE(Succeeded(near));
    ASSERT_TRUE(Succeeded(far));
    // A relative 1e-9 absorbs the rounding of an argument near 1.9e5 rad.
    EXPECT_NEAR(far->beam.at(0, 0), near->beam.at(0, 0), 1e-9 * near->beam.at(0, 0));
    EXPECT_NEAR(far->diffuse.at(0, 0), near->diffuse.at(0, 0), 1e-9 * near->diffuse.at(0, 0));
    EXPECT_NEAR(far->total.at(0, 0), near->total.at(0, 0), 1e-9 * near->total.at(0, 0));
}

TEST(SolarRadiationTest, OutputsCarryTheSlopeRastersMetadata)
{
    Raster<double> slope = constant_grid(3, 4, 0.2);
    // A non-default transform, so a copied transform can be told apart from a default one.
    slope.set_transform(GeoTransform{500.0, 900.0, 30.0, -30.0, 0.0, 0.0});
    const auto got = terrain::solar_radiation(slope, constant_grid(3, 4, 1.0), SolarParams{});
    ASSERT_TRUE(Succeeded(got));
    for (const Raster<double>* g : {&got->beam, &got->diffuse, &got->reflected, &got->total}) {
        EXPECT_EQ(g->rows(), 3u);
        EXPECT_EQ(g->cols(), 4u);
        EXPECT_EQ(g->transform(), slope.transform());
        // Every output declares NaN as nodata, matching the NaN written for NaN inputs.
        ASSERT_TRUE(g->nodata().has_value());
        EXPECT_TRUE(std::isnan(*g->nodata()));
    }
}

// On a flat cell cos theta is sin h: the beam is the horizontal beam, the
// isotropic sky is D_h and nothing is reflected, so the total is G_day.
TEST(SolarRadiationTest, FlatCellReceivesTheHorizontalDay)
{
    struct Case {
        const char* name;
        double latitude;
        std::uint32_t day;
    };
    const Case cases[] = {{"mid-latitude summer", 45.0, 172},
                          {"mid-latitude winter", 45.0, 355},
                          {"equinox at the equator", 0.0, 80},
                          {"polar day, samples over 0 ... 24 h", 80.0, 172},
                          {"southern winter", -40.0, 172}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SolarParams p;
        p.latitude = c.latitude;
        p.day = c.day;
        // Slope 0 with three aspects (the -1 degree flat marker, 2 rad, 4 rad): on a flat cell the
        // aspect must not matter.
        const auto got = terrain::solar_radiation(constant_grid(1, 3, 0.0),
                                                  make_grid(1, 3, [](std::size_t, std::size_t col) {
                                                      return col == 0 ? -0.017453292519943295 : 2.0 * col;
                                                  }),
                                                  p);
        ASSERT_TRUE(Succeeded(got));
        const RefDay day = reference_day(p);
        // Horizontal sums taken straight from the samples, not through reference_cell.
        double beam = 0, diffuse = 0;
        for (const RefSample& s : day.samples) {
            if (!s.up) continue;
            beam += s.beam_normal * s.sin_h * p.time_step_hours;
            diffuse += s.dh * p.time_step_hours;
        }
        // Guards against a case with no sample up, where every tolerance would shrink to zero.
        ASSERT_GT(beam, 0.0);
        for (std::size_t col = 0; col < 3; ++col) {
            EXPECT_NEAR(got->beam.at(0, col), beam, 1e-12 * beam);
            EXPECT_NEAR(got->diffuse.at(0, col), diffuse, 1e-12 * diffuse);
            // Exactly zero, because (1 - cos 0)/2 is 0 for any albedo.
            EXPECT_EQ(got->reflected.at(0, col), 0.0);
            EXPECT_NEAR(got->total.at(0, col), day.g_day, 1e-12 * day.g_day);
        }
    }
}

TEST(SolarRadiationTest, PolarDayCoversMidnight)
{
    SolarParams p;
    p.latitude = 80.0;
    p.day = 172;
    const RefDay day = reference_day(p);
    // A 180 degree half-day samples from 0 h to 24 h. A count of 49 holds for a step whose ceiling
    // count over 24 h is 48, such as 0.5 h.
    ASSERT_EQ(day.samples.size(), 49u);
    EXPECT_EQ(day.samples.front().t, 0.0);
    EXPECT_EQ(day.samples.back().t, 24.0);
    // A north-facing wall sees the sun from the evening through midnight
    // to the morning, never around noon.
    const auto got = terrain::solar_radiation(constant_grid(1, 1, kPi / 2), constant_grid(1, 1, 0.0), p);
    ASSERT_TRUE(Succeeded(got));
    double night_beam = 0;
    for (const RefSample& s : day.samples) {
        // Same incidence as reference_cell uses for beta = pi/2 and alpha = 0. Every sample is up
        // here: at latitude 80 in midsummer the lowest elevation is about 13 degrees.
        const double cos_t = s.sin_h * std::cos(kPi / 2) + s.cos_h * std::sin(kPi / 2) * std::cos(s.azimuth);
        if (cos_t > 0) night_beam += s.beam_normal * cos_t * p.time_step_hours;
    }
    // Keeps the comparison meaningful, since a wall that never saw the sun would match with 0.
    EXPECT_GT(night_beam, 500.0);
    EXPECT_NEAR(got->beam.at(0, 0), night_beam, 1e-12 * night_beam);
}

TEST(SolarRadiationTest, WallsSeeTheSunOnlyOnTheirSide)
{
    struct Case {
        const char* name;
        double latitude;
        std::uint32_t day;
        double aspect;
        bool lit;
    };
    // A pole-facing wall in winter never sees the sun, which stays on the equator side all day. In
    // northern summer at 45 degrees the sun rises and sets north of east and west, so the north
    // wall catches it early and late.
    const Case cases[] = {
        {"north wall, northern winter", 45.0, 355, 0.0, false},
        {"south wall, southern winter", -45.0, 172, kPi, false},
        {"south wall, northern winter", 45.0, 355, kPi, true},
        {"north wall, northern summer (early and late sun)", 45.0, 172, 0.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SolarParams p;
        p.latitude = c.latitude;
        p.day = c.day;
        const auto got = terrain::solar_radiation(constant_grid(1, 1, kPi / 2), constant_grid(1, 1, c.aspect), p);
        ASSERT_TRUE(Succeeded(got));
        // A lit wall must clear a margin; a dark wall must be exactly 0, since no sample adds beam
        // when cos_t <= 0.
        if (c.lit)
            EXPECT_GT(got->beam.at(0, 0), 10.0);
        else
            EXPECT_EQ(got->beam.at(0, 0), 0.0);
        // Half the sky and half the ground, whatever the direction.
        EXPECT_GT(got->diffuse.at(0, 0), 0.0);
        EXPECT_GT(got->reflected.at(0, 0), 0.0);
    }
}

TEST(SolarRadiationTest, PolarNightIsDark)
{
    for (const double latitude : {80.0, -80.0}) {
        SolarParams p;
        p.latitude = latitude;
        // Winter solstice of each hemisphere: day 355 in the north, day 172 in the south.
        p.day = latitude > 0 ? 355 : 172;
        p.diffuse_model = DiffuseModel::Perez;
        // Even a tiny step gives the single noon sample here.
        p.time_step_hours = 1e-300;
        // Two rows of 300 still contain the cols + 7 special cell.
        const SlopeAspect cells = random_cells(2, 300, 11);
        const auto got = terrain::solar_radiation(cells.slope, cells.aspect, p);
        ASSERT_TRUE(Succeeded(got));
        for (std::size_t i = 0; i < cells.slope.size(); ++i) {
            const double beta = cells.slope.data()[i];
            const double alpha = cells.aspect.data()[i];
            SCOPED_TRACE(testing::Message() << "latitude " << latitude << ", cell " << i);
            // NaN inputs must give NaN in all four maps. Infinite slopes are not checked, and
            // every other cell, huge angles included, must be exactly dark.
            if (std::isnan(beta) || std::isnan(alpha)) {
                EXPECT_TRUE(std::isnan(got->beam.data()[i]) && std::isnan(got->diffuse.data()[i]) &&
                            std::isnan(got->reflected.data()[i]) && std::isnan(got->total.data()[i]));
            } else if (std::isfinite(beta)) {
                EXPECT_EQ(got->beam.data()[i], 0.0);
                EXPECT_EQ(got->diffuse.data()[i], 0.0);
                EXPECT_EQ(got->reflected.data()[i], 0.0);
                EXPECT_EQ(got->total.data()[i], 0.0);
            }
        }
    }
}

TEST(SolarRadiationTest, RejectsBadInputsInOrder)
{
    struct Case {
        const char* name;
        std::size_t aspect_cols;
        std::uint32_t day;
        double step;
        const char* error;  // nullptr: accepted
    };
    // The mixed cases fix the order of checks: raster size before day, and day before step. Days 1
    // and 365 are the accepted edges, and the step must be finite and positive.
    const Case cases[] = {
        {"day 0", 3, 0, 0.5, "Algorithm error: Day must be 1-365"},
        {"day 366", 3, 366, 0.5, "Algorithm error: Day must be 1-365"},
        {"day 1", 3, 1, 0.5, nullptr},
        {"day 365", 3, 365, 0.5, nullptr},
        {"step 0", 3, 172, 0.0, "Algorithm error: Time step must be a positive number of hours"},
        {"step -1", 3, 172, -1.0, "Algorithm error: Time step must be a positive number of hours"},
        {"step NaN", 3, 172, kNaN, "Algorithm error: Time step must be a positive number of hours"},
        {"step -inf", 3, 172, -kInf, "Algorithm error: Time step must be a positive number of hours"},
        {"step +inf", 3, 172, kInf, "Algorithm error: Time step must be a positive number of hours"},
        {"size mismatch", 4, 172, 0.5, "Raster size mismatch: expected (2, 3), got (2, 4)"},
        {"size before day", 4, 0, 0.5, "Raster size mismatch: expected (2, 3), got (2, 4)"},
        {"size before step", 4, 172, 0.0, "Raster size mismatch: expected (2, 3), got (2, 4)"},
        {"day before step", 3, 400, kNaN, "Algorithm error: Day must be 1-365"},
    };
    const Raster<double> slope = constant_grid(2, 3, 0.3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SolarParams p;
        p.day = c.day;
        p.time_step_hours = c.step;
        // Three aspect columns match the 2 x 3 slope; four columns trigger the size error.
        const auto got = terrain::solar_radiation(slope, constant_grid(2, c.aspect_cols, 1.0), p);
        if (c.error == nullptr) {
            EXPECT_TRUE(Succeeded(got));
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

// A step so small that the samples cannot be held fails to allocate (the
// module reports MemoryError) instead of looping for ever.
TEST(SolarRadiationTest, AbsurdSampleCountFailsToAllocate)
{
    // The sample count is the day length divided by the step, far beyond what can be held for both
    // steps; the call must throw std::bad_alloc.
    for (const double step : {1e-300, 1e-12}) {
        SCOPED_TRACE(step);
        SolarParams p;
        p.time_step_hours = step;
        EXPECT_THROW((void)terrain::solar_radiation(constant_grid(1, 1, 0.1), constant_grid(1, 1, 0.1), p),
                     std::bad_alloc);
    }
}

// With a step of half the day length the samples fall at sunrise (no
// diffuse light), near noon and at sunset; the second one decides the Perez
// term. Sets the latitude, step and diffuse fraction of `p` so that its
// clearness is exactly `bound`, or returns false.
bool put_clearness_on(double bound, SolarParams& p)
{
    // Noon sample of the current p, rebuilt on each call because every probe changes the diffuse
    // fraction.
    const auto midday = [&p] { return reference_day(p).samples.at(1); };
    // Latitudes move outward from 45 until one admits a fraction whose clearness equals the bound
    // exactly.
    for (const double latitude : {45.0, 44.0, 46.0, 43.0, 47.0, 42.0, 48.0}) {
        p.latitude = latitude;
        p.time_step_hours = 0.5;
        // Sunrise comes from a provisional 0.5 h run; a step of 12 - sunrise then puts the samples
        // at sunrise, at noon and at sunset.
        p.time_step_hours = 12.0 - reference_day(p).samples.front().t;
        // Clearness falls as the diffuse fraction grows: bisect for the
        // crossing, then look for a fraction that lands exactly on it.
        double lo = 0.05, hi = 0.99;
        for (int k = 0; k < 200; ++k) {
            p.diffuse_fraction = 0.5 * (lo + hi);
            (reference_epsilon(midday()) >= bound ? lo : hi) = p.diffuse_fraction;
        }
        // lo is the largest probed fraction whose clearness is still at or above the bound. The
        // walk starts 500 ulps below it and climbs one ulp at a time across the crossing.
        p.diffuse_fraction = lo;
        for (int k = 0; k < 500; ++k) p.diffuse_fraction = std::nextafter(p.diffuse_fraction, 0.0);
        for (int k = 0; k < 1000; ++k) {
            // Exact equality is required so the clearness sits on the bin edge itself; a latitude
            // with no such fraction moves on to the next one.
            if (reference_epsilon(midday()) == bound) return true;
            p.diffuse_fraction = std::nextafter(p.diffuse_fraction, 1.0);
        }
    }
    return false;
}

// Perez bins are half-open, [lower bound, next bound): a clearness exactly
// on a bound takes the upper bin.
TEST(SolarRadiationTest, PerezClearnessOnABoundTakesTheUpperBin)
{
    // Fixed tilted orientation; only the clearness changes between runs.
    const double beta = 0.6, alpha = 2.0;
    for (const double bound : {1.065, 1.23, 1.5, 1.95, 2.8, 4.5, 6.2}) {
        SCOPED_TRACE(bound);
        SolarParams p;
        p.day = 172;
        p.diffuse_model = DiffuseModel::Perez;
        ASSERT_TRUE(put_clearness_on(bound, p));
        const RefSample s = reference_day(p).samples.at(1);
        // Confirms that index 1 is the high noon sample, not one near the horizon.
        ASSERT_GT(s.sin_h, 0.9);
        // reference_bin of the bound itself gives the upper bin; upper - 1 is the bin just below.
        const int upper = reference_bin(bound);
        const double cos_t = s.sin_h * std::cos(beta) + s.cos_h * std::sin(beta) * std::cos(s.azimuth - alpha);
        // The expected diffuse is the noon sample's Perez value times the step, since the other
        // two samples add nothing.
        const double want = reference_perez(s, cos_t, beta, upper) * p.time_step_hours;
        const double lower = reference_perez(s, cos_t, beta, upper - 1) * p.time_step_hours;
        // The neighbouring bins must differ by more than 1, so picking the wrong bin cannot pass
        // the 1e-9 relative tolerance.
        ASSERT_GT(std::fabs(want - lower), 1.0);
        const auto got = terrain::solar_radiation(constant_grid(1, 1, beta), constant_grid(1, 1, alpha), p);
        ASSERT_TRUE(Succeeded(got));
        EXPECT_NEAR(got->diffuse.at(0, 0), want, 1e-9 * want);
    }
}

TEST(SolarRadiationTest, TurbidityDimsTheBeam)
{
    // Slopes 0, 0.4 and 0.8 rad, all at aspect pi, which is south in the clockwise-from-north
    // frame.
    const Raster<double> slope = make_grid(1, 3, [](std::size_t, std::size_t c) { return 0.4 * c; });
    const Raster<double> aspect = constant_grid(1, 3, kPi);
    SolarParams p;
    // Starts at infinity so the first turbidity passes the decrease check.
    double previous_beam[3] = {kInf, kInf, kInf};
    // Each rise in turbidity must strictly lower the beam on every slope while keeping it
    // positive.
    for (const double turbidity : {1.5, 3.0, 5.0, 8.0}) {
        SCOPED_TRACE(turbidity);
        p.atmosphere = LinkeAtmosphere{turbidity};
        const auto got = terrain::solar_radiation(slope, aspect, p);
        ASSERT_TRUE(Succeeded(got));
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_LT(got->beam.at(0, c), previous_beam[c]);
            EXPECT_GT(got->beam.at(0, c), 0.0);
            previous_beam[c] = got->beam.at(0, c);
        }
    }
}

// With a diffuse fraction of 1 the Klucher modulation F = 1 - (D_h/G_0)^2
// vanishes and the model is the isotropic sky, to the bit.
TEST(SolarRadiationTest, KlucherWithoutModulationIsIsotropic)
{
    // The special cells are part of the bit-for-bit check.
    const SlopeAspect cells = random_cells(3, 40, 5);
    SolarParams p;
    // With dh = g0, (D_h/G_0)^2 is exactly 1 and klucher_f exactly 0, so both Klucher factors are
    // 1 and the product matches the isotropic term bit for bit.
    p.diffuse_fraction = 1.0;
    p.diffuse_model = DiffuseModel::Isotropic;
    const auto isotropic = terrain::solar_radiation(cells.slope, cells.aspect, p);
    p.diffuse_model = DiffuseModel::Klucher;
    const auto klucher = terrain::solar_radiation(cells.slope, cells.aspect, p);
    ASSERT_TRUE(Succeeded(isotropic));
    ASSERT_TRUE(Succeeded(klucher));
    for (std::size_t i = 0; i < cells.slope.size(); ++i)
        EXPECT_TRUE(same_bits(klucher->diffuse.data()[i], isotropic->diffuse.data()[i])) << "cell " << i;
    // On an ordinary sky the modulation brightens every tilted cell.
    p.diffuse_fraction = 0.3;
    const auto modulated = terrain::solar_radiation(cells.slope, cells.aspect, p);
    p.diffuse_model = DiffuseModel::Isotropic;
    const auto plain = terrain::solar_radiation(cells.slope, cells.aspect, p);
    for (std::size_t i = 0; i < cells.slope.size(); ++i)
        if (ordinary(cells, i) && cells.slope.data()[i] > 0.2) {
            EXPECT_GT(modulated->diffuse.data()[i], plain->diffuse.data()[i] * 1.001) << "cell " << i;
        }
}

// The results are energies (Wh/m²), not sums of samples: a finer step
// changes them only by the integration error.
TEST(SolarRadiationTest, FinerStepsKeepTheDailyTotals)
{
    const SlopeAspect cells = random_cells(2, 50, 3);
    SolarParams p;
    p.diffuse_model = DiffuseModel::Perez;
    // The first run uses the default step, the second 0.25 h.
    const auto coarse = terrain::solar_radiation(cells.slope, cells.aspect, p);
    p.time_step_hours = 0.25;
    const auto fine = terrain::solar_radiation(cells.slope, cells.aspect, p);
    ASSERT_TRUE(Succeeded(coarse));
    ASSERT_TRUE(Succeeded(fine));
    for (std::size_t i = 0; i < cells.slope.size(); ++i) {
        const double a = coarse->total.data()[i];
        const double b = fine->total.data()[i];
        if (!ordinary(cells, i)) continue;
        // A floor on the total, so the 3 percent band cannot be met trivially by small values.
        EXPECT_GT(a, 1000.0);
        EXPECT_NEAR(b, a, 0.03 * a) << "cell " << i;
    }
}

TEST(SolarRadiationTest, ResultDoesNotDependOnTheThreadCount)
{
    // A 160 x 700 grid, with Perez under a Linke atmosphere so the bin choice and the turbidity
    // path run on every cell.
    const SlopeAspect cells = random_cells(160, 700, 17);
    SolarParams p;
    p.diffuse_model = DiffuseModel::Perez;
    p.atmosphere = LinkeAtmosphere{3.5};
    // The lambda's result, beam, diffuse, reflected and total flattened in that order, is what
    // expect_thread_count_independent receives from each run.
    testing_support::expect_thread_count_independent([&] {
        // The four maps one after another.
        std::vector<double> cells_of_all;
        const auto out = terrain::solar_radiation(cells.slope, cells.aspect, p);
        EXPECT_TRUE(Succeeded(out));
        // A failed run returns an empty vector after recording the failure.
        if (!out) return cells_of_all;
        for (const Raster<double>* map : {&out->beam, &out->diffuse, &out->reflected, &out->total})
            cells_of_all.insert(cells_of_all.end(), map->data().begin(), map->data().end());
        return cells_of_all;
    });
}

}  // namespace
}  // namespace halvorn
