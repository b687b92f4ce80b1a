"""Curvatures, neighbourhood position indices (TPI, TRI, DEV, VRM, convergence,
surface area ratio) and the landform classifiers (accumulation zones, the
eleven-class TPI landforms, geomorphons)."""

import inspect
import math

import numpy as np
import pytest

from support import TINY_SHAPES, hv, raises_exactly, run_python, untouched
import terrain_shape_reference as ref

SQRT2 = math.sqrt(2.0)
SQRT6 = math.sqrt(6.0)
VRM_SIZE = "Algorithm error: DEM must be at least 3\u00d73 for VRM"
RADIUS_ZERO = "Algorithm error: Radius must be > 0"
RMSE = "Algorithm error: DEM RMSE must be > 0"
RADIUS_FUNCTIONS = ["tpi_compute", "dev_compute", "vrm_compute", "convergence_index_compute",
                    "geomorphons_compute"]


def grid(shape, offset=(0.0, 0.0)):
    rows, cols = np.indices(shape, dtype=np.float64)
    return rows - offset[0], cols - offset[1]


def known(a):
    """Cells that carry a value: not NaN, or not 0 for geomorphon codes."""
    return a != 0 if a.dtype == np.uint8 else ~np.isnan(a)


def assert_close(got, want, rel, atol=None):
    """Same shape, dtype and NaN cells; values within `rel` of the reference,
    with an absolute slack of `rel` times its largest magnitude for cells whose
    value is a small difference of large terms."""
    assert got.shape == want.shape and got.dtype == np.float64
    finite = np.isfinite(want)
    if atol is None:
        atol = rel * float(np.abs(want[finite]).max()) if finite.any() else 0.0
    np.testing.assert_allclose(got, want, rtol=rel, atol=atol, equal_nan=True)


@pytest.fixture(scope="module")
def holed_dem(real_dem):
    """The real DEM with a NaN block, a NaN line and scattered NaN cells."""
    dem = real_dem.copy()
    rng = np.random.default_rng(5)
    dem[rng.random(dem.shape) < 0.003] = np.nan
    dem[100:104, 200:230] = np.nan
    dem[250, :] = np.nan
    return dem


# ---------------------------------------------------------------- signatures

@pytest.mark.parametrize("name, signature, doc", [
    ("curvature_compute", "(dem, cell_size=1.0, ctype='general')",
     'Compute curvature. `ctype`: "general", "profile", or "plan".'),
    ("shape_index_compute", "(dem, cell_size=1.0)", "Compute shape index."),
    ("curvedness_compute", "(dem, cell_size=1.0)", "Compute curvedness."),
    ("uncertainty_slope", "(dem, cell_size=1.0, dem_rmse=1.0)",
     "Compute uncertainty maps (slope RMSE) from DEM error."),
    ("tpi_compute", "(dem, cell_size=1.0, radius=3)", "Compute TPI (Topographic Position Index)."),
    ("tri_compute", "(dem, cell_size=1.0)", "Compute TRI (Terrain Ruggedness Index)."),
    ("dev_compute", "(dem, cell_size=1.0, radius=10)", "Compute DEV (Deviation from Mean Elevation)."),
    ("vrm_compute", "(dem, cell_size=1.0, radius=1)", "Compute VRM (Vector Ruggedness Measure)."),
    ("convergence_index_compute", "(dem, cell_size=1.0, radius=1)", "Compute convergence index."),
    ("surface_area_ratio_compute", "(dem, cell_size=1.0)", "Compute surface area ratio (Jenness 2004)."),
    ("accumulation_zones_compute", "(dem, cell_size=1.0)", "Classify terrain into accumulation/dispersion zones."),
    ("landform_classification_compute", "(dem, cell_size=1.0)",
     "Compute landform classification (Weiss 2001, 11 classes)."),
    ("geomorphons_compute", "(dem, cell_size=1.0, flatness=1.0, radius=10)",
     "Compute geomorphons landform classification. Returns u8 landform codes."),
])
def test_signatures_and_docstrings(name, signature, doc):
    fn = hv(name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc


def test_advanced_curvature_docstring_lists_every_option():
    fn = hv("advanced_curvature")
    assert str(inspect.signature(fn)) == "(dem, cell_size=1.0, ctype='mean_h')"
    summary, *options = fn.__doc__.split("\n")
    assert summary == "Compute advanced curvature (Florinsky system)."
    assert len(options) == 4
    assert options[0] == 'ctype options: "mean_h", "gaussian_k", "unsphericity_m", "difference_e",'
    # The other ten follow in code order over three lines, each line but the
    # last ending with the comma that separates it from the next.
    assert all(line.endswith(",") for line in options[:-1])
    listed = " ".join(line.strip() for line in options)
    assert listed == "ctype options: " + ", ".join(f'"{name}"' for name in ref.ADVANCED_TYPES)


# ------------------------------------------------------- analytic surfaces

def paraboloid(s, sign):
    """z = sign (x^2 + y^2) / 2 in map units on a 5 x 5 grid centred on (2, 2);
    every stencil gives r = t = sign, u = 0, and p = q = 0 at the centre."""
    y, x = grid((5, 5), (2, 2))
    return sign * ((x * s) ** 2 + (y * s) ** 2) / 2


def adv(ctype):
    return lambda d, s: hv("advanced_curvature")(d, s, ctype)


@pytest.mark.parametrize("s", [1.0, 0.5, 30.0])
@pytest.mark.parametrize("call, bowl, dome", [
    (lambda d, s: hv("curvature_compute")(d, s), -1.0, 1.0),
    (lambda d, s: hv("curvature_compute")(d, s, "profile"), 0.0, 0.0),
    (lambda d, s: hv("curvature_compute")(d, s, "plan"), 0.0, 0.0),
    (adv("mean_h"), -1.0, 1.0),
    (adv("gaussian_k"), 1.0, 1.0),
    (adv("unsphericity_m"), 0.0, 0.0),
    (adv("difference_e"), 0.0, 0.0),
    (adv("minimal_kmin"), -1.0, 1.0),
    (adv("maximal_kmax"), -1.0, 1.0),
    (adv("horizontal_kh"), 0.0, 0.0),
    (adv("vertical_kv"), 0.0, 0.0),
    (adv("horizontal_excess_khe"), 0.0, 0.0),
    (adv("vertical_excess_kve"), 0.0, 0.0),
    (adv("accumulation_ka"), 0.0, 0.0),
    (adv("ring_kr"), 0.0, 0.0),
    (adv("rotor"), 0.0, 0.0),
    (adv("laplacian"), 2.0, -2.0),
    # Both principal curvatures equal: the umbilic branch of the shape index.
    (lambda d, s: hv("shape_index_compute")(d, s), 1.0, -1.0),
    (lambda d, s: hv("curvedness_compute")(d, s), 1.0, 1.0),
    (lambda d, s: hv("accumulation_zones_compute")(d, s), 4.0, 4.0),
    # Every neighbour drains towards the bottom of the bowl and away from the top of the dome.
    (lambda d, s: hv("convergence_index_compute")(d, s), -100.0, 100.0),
    (lambda d, s: hv("geomorphons_compute")(d, s, 1.0, 2), 10, 2),
])
def test_paraboloid_centre(call, bowl, dome, s):
    for sign, expected in [(1, bowl), (-1, dome)]:
        out = call(paraboloid(s, sign), s)
        assert out[2, 2] == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("s", [1.0, 0.5, 30.0])
def test_paraboloid_position_indices_at_the_centre(s):
    bowl = paraboloid(s, 1)
    # The eight neighbours: four at s^2 / 2, four corners at s^2.
    assert hv("tpi_compute")(bowl, s, 1)[2, 2] == pytest.approx(-0.75 * s * s, rel=1e-14)
    assert hv("tri_compute")(bowl, s)[2, 2] == pytest.approx(s * s * math.sqrt(5 / 8), rel=1e-14)
    # No slope at the centre: the error is that of a level window.
    assert hv("uncertainty_slope")(bowl, s)[2, 2] == pytest.approx(math.atan(math.sqrt(2 / (9 * s * s))),
                                                                    rel=1e-14)


FLAT = np.full((7, 8), 250.0)
TILTED = 3 * grid((7, 8))[1] - 7 * grid((7, 8))[0]  # integer heights: every sum is exact
INSIDE = (slice(1, -1), slice(1, -1))
INSIDE2 = (slice(2, -2), slice(2, -2))


def curv(ctype):
    return lambda d: hv("curvature_compute")(d, 4.0, ctype)


@pytest.mark.parametrize("call, region, flat, tilted", [
    *[(curv(t), INSIDE, 0.0, 0.0) for t in ["general", "profile", "plan"]],
    *[(lambda d, t=t: hv("advanced_curvature")(d, 4.0, t), INSIDE, 0.0, 0.0) for t in ref.ADVANCED_TYPES],
    (lambda d: hv("curvedness_compute")(d, 4.0), INSIDE, 0.0, 0.0),
    # k1 = k2 = 0: no shape at all.
    (lambda d: hv("shape_index_compute")(d, 4.0), INSIDE, np.nan, np.nan),
    (lambda d: hv("accumulation_zones_compute")(d, 4.0), INSIDE, 4.0, 4.0),
    (lambda d: hv("tpi_compute")(d, 4.0, 2), INSIDE2, 0.0, 0.0),
    (lambda d: hv("dev_compute")(d, 4.0, 2), INSIDE2, 0.0, 0.0),
    (lambda d: hv("vrm_compute")(d, 4.0), INSIDE2, 0.0, 0.0),
    # All eight neighbours usable: their deviations from the bearings always
    # sum to 720 degrees on a plane. A level plane has no aspects at all.
    (lambda d: hv("convergence_index_compute")(d, 4.0), INSIDE2, np.nan, 0.0),
    # Level: flat everywhere. Tilted: four directions up, four down, one run each.
    (lambda d: hv("geomorphons_compute")(d, 4.0), INSIDE, 1, 6),
])
def test_planes(call, region, flat, tilted):
    for dem, expected in [(FLAT, flat), (TILTED, tilted)]:
        got = call(dem)[region]
        np.testing.assert_allclose(got, np.full(got.shape, expected), rtol=0, atol=1e-13)


def test_geomorphons_of_a_level_plane_include_the_edges():
    np.testing.assert_array_equal(hv("geomorphons_compute")(FLAT, 4.0, 1.0, 3), np.ones(FLAT.shape, np.uint8))


@pytest.mark.parametrize("dem, s, expected", [
    (FLAT, 1.0, 1.0),
    (grid((5, 6))[1], 1.0, SQRT2),            # 45 degrees eastwards
    (grid((5, 6))[1], 2.0, math.sqrt(1.25)),  # the cell size stretches both axes
    (3 * grid((5, 6))[1] + 4 * grid((5, 6))[0], 1.0, math.sqrt(26.0)),
    (-5 * grid((6, 5))[0], 10.0, math.sqrt(1.25)),
])
def test_surface_area_ratio_of_planes(dem, s, expected):
    out = hv("surface_area_ratio_compute")(dem, s)
    want = np.full(dem.shape, np.nan)
    want[INSIDE] = expected
    np.testing.assert_allclose(out, want, rtol=1e-14, equal_nan=True)


@pytest.mark.parametrize("sign, convergence, geomorphon", [(-1, 100.0, 2), (1, -100.0, 10)])
def test_cone_apex(sign, convergence, geomorphon):
    # A peak sheds to every side, a funnel gathers from every side.
    cone = sign * np.hypot(*grid((5, 5), (2, 2)))
    assert hv("convergence_index_compute")(cone)[2, 2] == pytest.approx(convergence, abs=1e-12)
    assert hv("geomorphons_compute")(cone, 1.0, 1.0, 2)[2, 2] == geomorphon


def spike(sign, n=21):
    """A plain of zeros with one cell 10 units above (or below) it, in the middle."""
    dem = np.zeros((n, n))
    dem[n // 2, n // 2] = 10.0 * sign
    return dem


CHEBYSHEV = np.maximum(*[np.abs(a) for a in grid((21, 21), (10, 10))])


def banded(values, band):
    out = np.full(values.shape, np.nan)
    out[band:-band, band:-band] = values[band:-band, band:-band]
    return out


def dev_next_to_spike(radius):
    n = (2 * radius + 1) ** 2 - 1
    mean = 10.0 / n
    return -mean / math.sqrt(100.0 / n - mean * mean)


@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize("call, band, centre, near, reach, odd", [
    (lambda d: hv("tpi_compute")(d, 1.0, 1), 1, 10.0, -10.0 / 8, 1, True),
    (lambda d: hv("tpi_compute")(d), 3, 10.0, -10.0 / 48, 3, True),
    (lambda d: hv("tri_compute")(d), 1, 10.0, math.sqrt(100.0 / 8), 1, False),
    # The spike's neighbours are all equal: no variance, DEV 0.
    (lambda d: hv("dev_compute")(d, 1.0, 2), 2, 0.0, dev_next_to_spike(2), 2, True),
    # Radius 10 on 21 x 21: the spike is the only cell computed.
    (lambda d: hv("dev_compute")(d), 10, 0.0, 0.0, 10, True),
])
def test_position_indices_around_a_spike(call, band, centre, near, reach, odd, sign):
    expected = np.where(CHEBYSHEV == 0, centre, np.where(CHEBYSHEV <= reach, near, 0.0))
    if odd:  # TPI and DEV change sign with the spike, TRI does not
        expected *= sign
    np.testing.assert_allclose(call(spike(sign)), banded(expected, band), rtol=1e-14, atol=1e-15,
                               equal_nan=True)


@pytest.mark.parametrize("radius", [1, 4, 10])
@pytest.mark.parametrize("centre, checker, expected", [
    # All neighbours equal: no spread, so 0 whatever the centre.
    (1e9, False, 0.0),
    (-7.3, False, 0.0),
    (0.1, False, 0.0),
    # Neighbours alternating 0 and 1 (mean 0.5, deviation 0.5) far below the
    # centre: the spread is a tiny fraction of the distance to the centre.
    (1000.0, True, 1999.0),
    (-3e6, True, -6000001.0),
])
def test_dev_far_from_its_neighbours(centre, checker, expected, radius):
    n = 2 * radius + 1
    dem = np.add.outer(np.arange(n), np.arange(n)) % 2.0 if checker else np.full((n, n), 0.1)
    dem[radius, radius] = centre
    want = np.full((n, n), np.nan)
    want[radius, radius] = expected
    np.testing.assert_allclose(hv("dev_compute")(dem, 1.0, radius), want, rtol=1e-12, equal_nan=True)


def on_rays(n, radius):
    """Cells that see the middle of an n x n grid along one of the eight
    directions within `radius` steps."""
    rows, cols = grid((n, n), (n // 2, n // 2))
    steps = np.maximum(np.abs(rows), np.abs(cols))
    aligned = (rows == 0) | (cols == 0) | (np.abs(rows) == np.abs(cols))
    return aligned & (steps >= 1) & (steps <= radius)


@pytest.mark.parametrize("radius", [10, 4])
@pytest.mark.parametrize("sign, code", [(1, 2), (-1, 10)])
def test_geomorphons_of_a_spike(sign, code, radius):
    # The spike is a peak (raised) or a pit (sunken); the cells that see it
    # within the radius lie on a slope; everything else is flat.
    expected = np.where(on_rays(25, radius), 6, 1).astype(np.uint8)
    expected[12, 12] = code
    out = hv("geomorphons_compute")(spike(sign, 25), 1.0, 1.0, radius)
    assert out.dtype == np.uint8
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("s, flatness, raised, sunken", [
    # The spike is seen at atan(10 / s) along the axes and atan(10 / (s sqrt 2)) diagonally.
    (1.0, 1.0, 2, 10),
    (1.0, 83.0, 4, 8),   # 84.3 degrees along the axes, 81.95 diagonally
    (1.0, 85.0, 1, 1),
    (10.0, 30.0, 2, 10),
    (10.0, 40.0, 4, 8),  # 45 and 35.26 degrees
    (10.0, 45.0, 1, 1),  # atan(1) is the 45-degree threshold itself, and must clear it
    (10.0, 50.0, 1, 1),
])
def test_geomorphon_flatness_and_cell_size(s, flatness, raised, sunken):
    for sign, code in [(1, raised), (-1, sunken)]:
        assert hv("geomorphons_compute")(spike(sign), s, flatness)[10, 10] == code


@pytest.mark.parametrize("near, far", [(1.0, -2.0), (-1.0, 2.0)])
def test_geomorphon_rise_and_fall_tied(near, far):
    # Along each axis the centre sees a rise and a fall at the same angle
    # (45 degrees, one step up 1 and two steps down 2, or the reverse): a tie
    # counts as higher. Diagonals are level: four higher, four level, no
    # lower directions, a footslope (8); were ties lower it would be a shoulder (4).
    dem = np.zeros((5, 5))
    for dr, dc in [(-1, 0), (1, 0), (0, -1), (0, 1)]:
        dem[2 + dr, 2 + dc] = near
        dem[2 + 2 * dr, 2 + 2 * dc] = far
    assert hv("geomorphons_compute")(dem, 1.0, 1.0, 2)[2, 2] == 8


@pytest.mark.parametrize("dem, s, rmse, expected", [
    # A 45-degree plane: G = 1.
    (grid((5, 6))[1], 1.0, 1.0, 1 / (2 * SQRT6)),
    (grid((5, 6))[1], 1.0, 3.0, 3 / (2 * SQRT6)),
    (10 * grid((5, 6))[0], 10.0, 1.0, 1 / (20 * SQRT6)),
    (-2 * grid((5, 6))[1], 1.0, 1.0, 1 / (5 * SQRT6)),   # G = 4
    # Level ground: the error of a gradient of zero.
    (FLAT, 1.0, 1.0, math.atan(math.sqrt(2 / 9))),
    (FLAT, 10.0, 2.0, math.atan(math.sqrt(8 / 900))),
    # A NaN error is not rejected: it propagates.
    (grid((5, 6))[1], 1.0, np.nan, np.nan),
])
def test_uncertainty_slope(dem, s, rmse, expected):
    out = hv("uncertainty_slope")(dem, s, rmse)
    want = np.full(dem.shape, np.nan)
    want[INSIDE] = expected
    np.testing.assert_allclose(out, want, rtol=1e-14, equal_nan=True)


# ------------------------------------------------------------ option strings

@pytest.mark.parametrize("ctype, kind", [
    ("general", "general"), ("profile", "profile"), ("plan", "plan"), ("tangential", "plan"),
    (None, "general"),
    # Anything else is general curvature, silently.
    ("Plan", "general"), ("PROFILE", "general"), ("plan ", "general"), ("", "general"),
    ("horizontal_kh", "general"), ("vertical_kv", "general"),
])
def test_curvature_types(ctype, kind, rough_dem):
    args = (rough_dem, 30.0) if ctype is None else (rough_dem, 30.0, ctype)
    assert_close(hv("curvature_compute")(*args), ref.curvature(rough_dem, 30.0, kind), 1e-9)


ALIASES = {"mean_h": "mean", "gaussian_k": "gaussian", "unsphericity_m": "unsphericity",
           "difference_e": "difference", "minimal_kmin": "kmin", "maximal_kmax": "kmax",
           "horizontal_kh": "kh", "vertical_kv": "kv", "horizontal_excess_khe": "khe",
           "vertical_excess_kve": "kve", "accumulation_ka": "ka", "ring_kr": "kr",
           "rotor": None, "laplacian": None}


@pytest.mark.parametrize("ctype, kind", [(None, "mean_h")] + [(k, k) for k in ALIASES]
                         + [(a, k) for k, a in ALIASES.items() if a])
def test_advanced_curvature_types(ctype, kind, rough_dem):
    args = (rough_dem, 30.0) if ctype is None else (rough_dem, 30.0, ctype)
    assert_close(hv("advanced_curvature")(*args), ref.advanced_curvature(rough_dem, 30.0, kind), 1e-9)


@pytest.mark.parametrize("ctype", ["vertical", "Mean", "", "mean_h ", "MEAN_H", "Kv", "tangential", "general",
                                   "mean\u2009h", "laplacian\0"])
def test_advanced_curvature_rejects_unknown_types(ctype):
    with pytest.raises(ValueError) as info:
        hv("advanced_curvature")(FLAT, 1.0, ctype)
    assert str(info.value) == f"Unknown curvature type: {ctype}"


# -------------------------------------------------------------- bad arguments

@pytest.mark.parametrize("call, exc, message", [
    # The grid is converted before the type name is read.
    (lambda: hv("advanced_curvature")(FLAT.astype(np.float32), 1.0, "vertical"), TypeError,
     "argument 'dem': array dtype must be float64, got float32"),
    (lambda: hv("advanced_curvature")(FLAT.T, 1.0, "vertical"), ValueError, "array must be contiguous C-order"),
    (lambda: hv("advanced_curvature")(FLAT, 1.0, 5), TypeError, "argument 'ctype': must be str, not int"),
    (lambda: hv("curvature_compute")(FLAT, 1.0, None), TypeError, "argument 'ctype': must be str, not NoneType"),
    (lambda: hv("uncertainty_slope")(FLAT, 1.0, 0.0), ValueError, RMSE),
    (lambda: hv("uncertainty_slope")(FLAT, 1.0, -1e-300), ValueError, RMSE),
    (lambda: hv("uncertainty_slope")(FLAT, dem_rmse=-np.inf), ValueError, RMSE),
    # An infinite error would make every slope error inf (or NaN on flat ground).
    (lambda: hv("uncertainty_slope")(FLAT, dem_rmse=np.inf), ValueError,
     "Invalid parameter: dem_rmse = inf (must be finite)"),
    (lambda: hv("uncertainty_slope")(np.zeros((0, 0)), 1.0, 0.0), ValueError, RMSE),
    (lambda: hv("uncertainty_slope")(FLAT, 1.0, "1"), TypeError, "argument 'dem_rmse': must be real number, not str"),
    (lambda: hv("convergence_index_compute")(FLAT, 1.0, 0), ValueError, RADIUS_ZERO),
    (lambda: hv("convergence_index_compute")(np.zeros((0, 0)), 1.0, 0), ValueError, RADIUS_ZERO),
    (lambda: hv("geomorphons_compute")(FLAT, radius=0), ValueError, RADIUS_ZERO),
    (lambda: hv("geomorphons_compute")(np.zeros((1, 1)), 1.0, 1.0, 0), ValueError, RADIUS_ZERO),
    (lambda: hv("geomorphons_compute")(FLAT, 1.0, "1"), TypeError, "argument 'flatness': must be real number, not str"),
    (lambda: hv("vrm_compute")(np.zeros((2, 5))), ValueError, VRM_SIZE),
    (lambda: hv("vrm_compute")(np.zeros((5, 2)), 1.0, 0), ValueError, VRM_SIZE),
    (lambda: hv("vrm_compute")(np.zeros((1, 1))), ValueError, VRM_SIZE),
    (lambda: hv("vrm_compute")(np.zeros((0, 0))), ValueError, VRM_SIZE),
])
def test_bad_arguments(call, exc, message):
    raises_exactly(call, exc, message)


@pytest.mark.parametrize("name", RADIUS_FUNCTIONS)
@pytest.mark.parametrize("radius, exc, message", [
    (-1, OverflowError, "can't convert negative int to unsigned"),
    (2**64, OverflowError, None),
    (2.5, TypeError, "argument 'radius': 'float' object cannot be interpreted as an integer"),
    (np.float64(2.0), TypeError, "argument 'radius': 'numpy.float64' object cannot be interpreted as an integer"),
    ("3", TypeError, "argument 'radius': 'str' object cannot be interpreted as an integer"),
])
def test_radius_is_an_unsigned_count(name, radius, exc, message):
    with pytest.raises(exc) as info:
        hv(name)(FLAT, 1.0, radius=radius)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    # An integer NumPy scalar is a count like any int.
    np.testing.assert_array_equal(hv(name)(TILTED, 1.0, radius=np.uint8(2)), hv(name)(TILTED, 1.0, radius=2))


# ------------------------------------------------------------ NaN and edges

OPERATIONS = {
    "curvature_compute": (lambda d, s: hv("curvature_compute")(d, s), lambda d, s: ref.curvature(d, s, "general")),
    "advanced_curvature": (lambda d, s: hv("advanced_curvature")(d, s),
                           lambda d, s: ref.advanced_curvature(d, s, "mean_h")),
    "shape_index_compute": (lambda d, s: hv("shape_index_compute")(d, s), ref.shape_index),
    "curvedness_compute": (lambda d, s: hv("curvedness_compute")(d, s), ref.curvedness),
    "uncertainty_slope": (lambda d, s: hv("uncertainty_slope")(d, s), lambda d, s: ref.uncertainty_slope(d, s, 1.0)),
    "tpi_compute": (lambda d, s: hv("tpi_compute")(d, s), lambda d, s: ref.tpi(d, 3)),
    "tri_compute": (lambda d, s: hv("tri_compute")(d, s), lambda d, s: ref.tri(d)),
    "dev_compute": (lambda d, s: hv("dev_compute")(d, s), lambda d, s: ref.dev(d, 10)),
    "vrm_compute": (lambda d, s: hv("vrm_compute")(d, s), lambda d, s: ref.vrm(d, s, 1)),
    "convergence_index_compute": (lambda d, s: hv("convergence_index_compute")(d, s),
                                  lambda d, s: ref.convergence_index(d, 1)),
    "surface_area_ratio_compute": (lambda d, s: hv("surface_area_ratio_compute")(d, s), ref.surface_area_ratio),
    "accumulation_zones_compute": (lambda d, s: hv("accumulation_zones_compute")(d, s), ref.accumulation_zones),
    "landform_classification_compute": (lambda d, s: hv("landform_classification_compute")(d, s),
                                        ref.landform_classification),
    "geomorphons_compute": (lambda d, s: hv("geomorphons_compute")(d, s),
                            lambda d, s: ref.geomorphons(d, s, 1.0, 10)),
}
# Other parameters than the defaults.
VARIANTS = {
    "uncertainty_slope rmse 2.5": (lambda d, s: hv("uncertainty_slope")(d, s, 2.5),
                                   lambda d, s: ref.uncertainty_slope(d, s, 2.5)),
    "tpi_compute radius 1": (lambda d, s: hv("tpi_compute")(d, s, 1), lambda d, s: ref.tpi(d, 1)),
    "tpi_compute radius 5": (lambda d, s: hv("tpi_compute")(d, s, 5), lambda d, s: ref.tpi(d, 5)),
    "dev_compute radius 1": (lambda d, s: hv("dev_compute")(d, s, 1), lambda d, s: ref.dev(d, 1)),
    "dev_compute radius 4": (lambda d, s: hv("dev_compute")(d, s, 4), lambda d, s: ref.dev(d, 4)),
    "vrm_compute radius 0": (lambda d, s: hv("vrm_compute")(d, s, 0), lambda d, s: ref.vrm(d, s, 0)),
    "vrm_compute radius 3": (lambda d, s: hv("vrm_compute")(d, s, 3), lambda d, s: ref.vrm(d, s, 3)),
    "convergence_index_compute radius 3": (lambda d, s: hv("convergence_index_compute")(d, s, 3),
                                           lambda d, s: ref.convergence_index(d, 3)),
    "geomorphons_compute flatness 5 radius 3": (lambda d, s: hv("geomorphons_compute")(d, s, 5.0, 3),
                                                lambda d, s: ref.geomorphons(d, s, 5.0, 3)),
}


def check(name, got, want, rel=1e-9):
    if name.startswith("geomorphons"):
        assert got.dtype == np.uint8
        np.testing.assert_array_equal(got, want)
    elif name.startswith("vrm"):
        # 1 - |sum| / n: on smooth ground a difference of nearly equal numbers.
        assert_close(got, want, rel, atol=1e-12)
    else:
        assert_close(got, want, rel)


def smooth_nan_dem():
    dem = np.random.default_rng(3).normal(size=(9, 10)).cumsum(0).cumsum(1)
    dem[4, 4] = np.nan
    return dem


@pytest.mark.parametrize("name, centre, ring", [
    # 3 x 3 window operations lose every cell whose window holds the NaN.
    ("curvature_compute", False, False),
    ("advanced_curvature", False, False),
    ("shape_index_compute", False, False),
    ("curvedness_compute", False, False),
    ("uncertainty_slope", False, False),
    ("surface_area_ratio_compute", False, False),
    ("accumulation_zones_compute", False, False),
    # TPI, TRI and DEV skip NaN neighbours but need their centre.
    ("tri_compute", False, True),
    ("tpi_compute radius 1", False, True),
    ("dev_compute radius 1", False, True),
    # VRM never looks at the centre value, only at the vectors of its window.
    ("vrm_compute", True, True),
    # The NaN cell's own aspect still counts for its neighbours: it comes
    # from the cells around it.
    ("convergence_index_compute", False, True),
    ("geomorphons_compute", False, True),
])
def test_a_nan_cell(name, centre, ring):
    call, reference = {**OPERATIONS, **VARIANTS}[name]
    dem = smooth_nan_dem()
    out = call(dem, 2.0)
    assert bool(known(out[4, 4])) is centre
    around = known(out[3:6, 3:6]).ravel()
    assert list(np.delete(around, 4)) == [ring] * 8
    check(name, out, reference(dem, 2.0))


def three(centre, ring, nan_at=()):
    dem = np.full((3, 3), float(ring))
    dem[1, 1] = centre
    for cell in nan_at:
        dem[cell] = np.nan
    return dem


def centre_only(value):
    out = np.full((3, 3), np.nan)
    out[1, 1] = value
    return out


@pytest.mark.parametrize("call, dem, expected", [
    (lambda d: hv("tpi_compute")(d, 1.0, 1), three(10, 4), centre_only(6.0)),
    (lambda d: hv("tpi_compute")(d, 1.0, 1), three(10, 4, [(0, 0), (0, 1), (0, 2), (1, 0), (1, 2), (2, 0),
                                                           (2, 1), (2, 2)]), centre_only(np.nan)),
    (lambda d: hv("tpi_compute")(d, 1.0, 1), three(np.nan, 4), centre_only(np.nan)),
    # The root mean square of the differences: 1, with or without a NaN neighbour.
    (lambda d: hv("tri_compute")(d), three(0, 1), centre_only(1.0)),
    (lambda d: hv("tri_compute")(d), three(0, 1, [(0, 2)]), centre_only(1.0)),
    # Not the mean absolute difference (7 / 8).
    (lambda d: hv("tri_compute")(d), np.array([[3.0, 0, 0], [0, 0, 4], [0, 0, 0]]), centre_only(math.sqrt(25 / 8))),
    (lambda d: hv("dev_compute")(d, 1.0, 1), three(7, 2), centre_only(0.0)),
    # Two valid neighbours, 1 and 3: mean 2, population variance 1.
    (lambda d: hv("dev_compute")(d, 1.0, 1),
     np.array([[1.0, np.nan, np.nan], [np.nan, 4.0, 3.0], [np.nan, np.nan, np.nan]]), centre_only(2.0)),
    # With one valid neighbour there is no deviation.
    (lambda d: hv("dev_compute")(d, 1.0, 1),
     np.array([[1.0, np.nan, np.nan], [np.nan, 4.0, np.nan], [np.nan, np.nan, np.nan]]), centre_only(np.nan)),
    (lambda d: hv("surface_area_ratio_compute")(d), three(0, 0, [(2, 1)]), centre_only(np.nan)),
    (lambda d: hv("surface_area_ratio_compute")(d), three(np.nan, 0), centre_only(np.nan)),
    # A west-facing plane: the centre is the only interior cell, so only the
    # edge cells have a usable neighbour, and each is judged by the centre
    # facing towards it (-100) or away from it (+100).
    (lambda d: hv("convergence_index_compute")(d), np.tile([0.0, 1.0, 2.0], (3, 1)),
     np.array([[-50.0, 0.0, 50.0], [-100.0, np.nan, 100.0], [-50.0, 0.0, 50.0]])),
    (lambda d: hv("convergence_index_compute")(d), three(0, 0), np.full((3, 3), np.nan)),
])
def test_small_windows_by_hand(call, dem, expected):
    np.testing.assert_allclose(call(dem), expected, rtol=1e-14, atol=1e-12, equal_nan=True)


def saddle(shape=(30, 31)):
    """Smooth ground without a level cell, and different along rows and columns."""
    rows, cols = grid(shape)
    return 0.02 * (rows - 12.3) ** 2 - 0.05 * (cols - 7.1) ** 2 + 0.5 * rows + 0.3 * cols


@pytest.mark.parametrize("call, band", [
    (lambda d: hv("curvature_compute")(d, 1.0, "plan"), 1),
    (lambda d: hv("advanced_curvature")(d, 1.0, "rotor"), 1),
    (lambda d: hv("shape_index_compute")(d), 1),
    (lambda d: hv("curvedness_compute")(d), 1),
    (lambda d: hv("uncertainty_slope")(d), 1),
    (lambda d: hv("surface_area_ratio_compute")(d), 1),
    (lambda d: hv("accumulation_zones_compute")(d), 1),
    (lambda d: hv("tri_compute")(d), 1),
    (lambda d: hv("tpi_compute")(d), 3),
    (lambda d: hv("tpi_compute")(d, 1.0, 7), 7),
    (lambda d: hv("dev_compute")(d), 10),
    (lambda d: hv("dev_compute")(d, 1.0, 2), 2),
    # VRM needs the vectors of the whole window, and they start one cell in.
    (lambda d: hv("vrm_compute")(d, 1.0, 0), 1),
    (lambda d: hv("vrm_compute")(d), 2),
    (lambda d: hv("vrm_compute")(d, 1.0, 3), 4),
    # The large TPI needs ten cells on every side.
    (lambda d: hv("landform_classification_compute")(d), 10),
    # Edge cells are judged by whichever interior neighbours they have.
    (lambda d: hv("convergence_index_compute")(d), 0),
    (lambda d: hv("convergence_index_compute")(d, 1.0, 4), 0),
    (lambda d: hv("geomorphons_compute")(d), 0),
])
def test_edge_bands(call, band):
    out = call(saddle())
    inside = np.zeros(out.shape, bool)
    inside[band:out.shape[0] - band, band:out.shape[1] - band] = True
    np.testing.assert_array_equal(known(out), inside)


@pytest.mark.parametrize("name", ["tpi_compute", "dev_compute"])
def test_radius_zero_has_no_neighbours(name):
    np.testing.assert_array_equal(hv(name)(saddle(), 1.0, 0), np.full((30, 31), np.nan))


def test_vrm_of_radius_zero_is_a_single_unit_vector():
    out = hv("vrm_compute")(saddle(), 1.0, 0)
    assert np.isnan(out[0]).all() and np.isnan(out[:, -1]).all()
    np.testing.assert_allclose(out[INSIDE], 0.0, atol=1e-15)


def test_huge_radii_end(tmp_path):
    # In a child: a window loop that never ends cannot be interrupted here.
    path = tmp_path / "huge.npz"
    run_python("""
        import sys, numpy as np, halvorn
        dem = np.random.default_rng(2).normal(size=(6, 7)).cumsum(0).cumsum(1)
        dem[2, 4] = np.nan
        out = {}
        for radius in (2**63, 2**64 - 1):
            for name in ("tpi_compute", "dev_compute", "vrm_compute", "convergence_index_compute",
                         "geomorphons_compute"):
                out[f"{name} {radius}"] = getattr(halvorn, name)(dem, 1.0, radius=radius)
        np.savez(sys.argv[1], dem=dem, **out)
    """, path, timeout=60)
    saved = np.load(path)
    dem = saved["dem"]
    for radius in (2**63, 2**64 - 1):
        for name in ("tpi_compute", "dev_compute", "vrm_compute"):
            np.testing.assert_array_equal(saved[f"{name} {radius}"], np.full(dem.shape, np.nan), err_msg=name)
        # Every cell of the grid is in the window; nothing beyond it counts.
        assert_close(saved[f"convergence_index_compute {radius}"], ref.convergence_index(dem, 7), 1e-12)
        np.testing.assert_array_equal(saved[f"geomorphons_compute {radius}"], ref.geomorphons(dem, 1.0, 1.0, 7))


# ------------------------------------------------- independent reading

@pytest.mark.parametrize("name", list(OPERATIONS) + list(VARIANTS))
def test_matches_the_formulas_on_random_ground(name, rough_dem):
    call, reference = {**OPERATIONS, **VARIANTS}[name]
    want = reference(rough_dem, 30.0)
    assert known(want).mean() > 0.3  # a comparison of mostly NaN would prove little
    if name == "accumulation_zones_compute":
        assert set(np.unique(want[known(want)])) == {1.0, 2.0, 3.0, 4.0}
    check(name, call(rough_dem, 30.0), want)


@pytest.mark.parametrize("radius", [1, 3, 10])
def test_position_indices_on_the_real_dem(radius, holed_dem):
    want = ref.position(holed_dem, radius)
    got = {"tpi": hv("tpi_compute")(holed_dem, 90.0, radius), "dev": hv("dev_compute")(holed_dem, 90.0, radius)}
    if radius == 1:  # TRI always uses the 3 x 3 window
        got["tri"] = hv("tri_compute")(holed_dem, 90.0)
    for kind, values in got.items():
        np.testing.assert_allclose(values, want[kind], rtol=0, atol=1e-9, equal_nan=True, err_msg=kind)


@pytest.mark.parametrize("ctype", ["general", "profile", "plan"])
def test_curvature_on_the_real_dem(ctype, holed_dem):
    got = hv("curvature_compute")(holed_dem, 90.0, ctype)
    want = ref.curvature(holed_dem, 90.0, ctype)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * np.nanmax(np.abs(want)), equal_nan=True)


def test_landforms_on_the_real_dem(real_dem):
    got = hv("landform_classification_compute")(real_dem, 90.0)
    inside = np.zeros(got.shape, bool)
    inside[10:-10, 10:-10] = True
    np.testing.assert_array_equal(~np.isnan(got), inside)
    assert set(np.unique(got[inside])) <= set(range(1, 12))
    np.testing.assert_array_equal(got, ref.landform_classification(real_dem, 90.0))


def test_geomorphons_on_the_real_dem(holed_dem):
    # Whole metres make exact ties between the rise and the fall of a
    # direction common, and which side a tie lands on is a matter of rounding;
    # a millimetre of noise removes them.
    dem = holed_dem + np.random.default_rng(9).uniform(0.0, 1e-3, holed_dem.shape)
    for radius in (10, 3):
        got = hv("geomorphons_compute")(dem, 90.0, 1.0, radius)
        assert got.dtype == np.uint8 and got.max() <= 10
        np.testing.assert_array_equal(got == 0, np.isnan(dem))
        want = ref.geomorphons(dem, 90.0, 1.0, radius)
        assert len(np.unique(want)) >= 10  # every landform, with 0 for the holes
        np.testing.assert_array_equal(got, want)


# --------------------------------------------------------------- landforms

@pytest.mark.parametrize("shape", [(20, 20), (20, 60), (60, 20), (3, 3)])
def test_landforms_need_a_ten_cell_margin(shape):
    np.testing.assert_array_equal(hv("landform_classification_compute")(saddle(shape)), np.full(shape, np.nan))


def test_landforms_of_the_smallest_grid(rough_dem):
    dem = np.ascontiguousarray(rough_dem[40:61, 50:71])
    got = hv("landform_classification_compute")(dem, 30.0)
    assert np.isnan(np.delete(got.ravel(), 21 * 10 + 10)).all()
    np.testing.assert_array_equal(got, ref.landform_classification(dem, 30.0))
    assert not np.isnan(got[10, 10])


@pytest.mark.parametrize("dem, s, code", [
    # On a plane both TPIs are 0 everywhere: no spread, so s = l = 0, and
    # only the slope (6 degrees) separates plains from open slopes.
    (np.full((25, 26), 3.0), 1.0, 6.0),
    (grid((25, 26))[1] + 100.0, 1.0, 7.0),                      # 45 degrees
    (grid((25, 26))[1], 20.0, 6.0),                             # 2.9 degrees
    (grid((25, 26))[1], 9.0, 7.0),                              # 6.3 degrees
    (grid((25, 26))[1], 10.0, 6.0),                             # 5.7 degrees
])
def test_landforms_of_planes(dem, s, code):
    got = hv("landform_classification_compute")(dem, s)
    np.testing.assert_array_equal(got[10:-10, 10:-10], code)


def test_landform_thresholds_are_strict():
    # On a 24 x 24 checkerboard of +-1 both TPIs are +-1 in equal numbers, so
    # they standardise to exactly +-1: the threshold itself, which is middle
    # ground. Horn's sums cancel, so the slope is 0: plains throughout.
    board = (-1.0) ** np.add.outer(np.arange(24), np.arange(24))
    got = hv("landform_classification_compute")(board)
    np.testing.assert_array_equal(got, banded(np.full((24, 24), 6.0), 10))


# ------------------------------------------------------------- tiny grids

@pytest.mark.parametrize("shape", TINY_SHAPES)
@pytest.mark.parametrize("name", list(OPERATIONS))
def test_tiny_grids(name, shape):
    dem = np.arange(float(np.prod(shape))).reshape(shape) ** 1.5
    call, reference = OPERATIONS[name]
    with untouched(dem):
        if name == "vrm_compute" and min(shape) < 3:
            raises_exactly(lambda: call(dem, 2.0), ValueError, VRM_SIZE)
            return
        out = call(dem, 2.0)
    assert out.shape == shape
    check(name, out, reference(dem, 2.0))
