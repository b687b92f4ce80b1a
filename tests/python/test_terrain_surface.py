"""Slope, aspect, northness, eastness and the two hillshades."""

import math

import numpy as np
import pytest

import halvorn
import horn_reference as ref
from support import TINY_SHAPES, raises_exactly

ROWS, COLS = np.mgrid[0:6, 0:7].astype(np.float64)
SURFACE = [halvorn.slope, halvorn.aspect_degrees, halvorn.hillshade_compute,
           halvorn.multidirectional_hillshade, halvorn.northness_compute, halvorn.eastness_compute]
# The value of cells that are not computed, per function.
MARKER = {halvorn.slope: np.nan, halvorn.aspect_degrees: -1.0, halvorn.hillshade_compute: 0.0,
          halvorn.multidirectional_hillshade: 0.0, halvorn.northness_compute: np.nan,
          halvorn.eastness_compute: np.nan}


def interior(a):
    return a[1:-1, 1:-1]


def border_is(a, value):
    ring = np.concatenate([a[0], a[-1], a[:, 0], a[:, -1]])
    return np.array_equal(ring, np.full(ring.shape, value), equal_nan=True)


@pytest.mark.parametrize("dem, cell_size, call, expected", [
    # z = 2 col rises eastwards: the surface faces west.
    (2 * COLS, 1.0, lambda d, s: halvorn.slope(d, s), 63.43494882292201),
    (2 * COLS, 1.0, lambda d, s: halvorn.slope(d, s, "percent"), 200.0),
    (2 * COLS, 1.0, lambda d, s: halvorn.aspect_degrees(d, s), 270.0),
    (2 * COLS, 1.0, lambda d, s: halvorn.eastness_compute(d, s), -1.0),
    (2 * COLS, 1.0, lambda d, s: halvorn.northness_compute(d, s), 0.0),
    # z = row rises southwards: the surface faces north.
    (ROWS, 10.0, lambda d, s: halvorn.slope(d, s), 5.710593137499643),
    (ROWS, 10.0, lambda d, s: halvorn.aspect_degrees(d, s), 0.0),
    (ROWS, 10.0, lambda d, s: halvorn.aspect_degrees(d, 1e-3), 0.0),
    (ROWS, 10.0, lambda d, s: halvorn.northness_compute(d, s), 1.0),
    (-ROWS, 10.0, lambda d, s: halvorn.aspect_degrees(d, s), 180.0),
    (COLS, 10.0, lambda d, s: halvorn.aspect_degrees(d, s), 270.0),
    (-COLS, 10.0, lambda d, s: halvorn.aspect_degrees(d, s), 90.0),
    # A horizontal plane: no slope, no aspect, light from 45 degrees.
    (np.full((6, 7), 100.0), 1.0, lambda d, s: halvorn.slope(d, s), 0.0),
    (np.full((6, 7), 100.0), 1.0, lambda d, s: halvorn.aspect_degrees(d, s), -1.0),
    (np.full((6, 7), 100.0), 1.0, lambda d, s: halvorn.northness_compute(d, s), np.nan),
    (np.full((6, 7), 100.0), 1.0, lambda d, s: halvorn.eastness_compute(d, s), np.nan),
    (np.full((6, 7), 100.0), 1.0, lambda d, s: halvorn.hillshade_compute(d, s), 180.0),
    (np.full((6, 7), 100.0), 1.0, lambda d, s: halvorn.multidirectional_hillshade(d, s), 180.0),
    # A 45-degree plane descending northwards, lit from the north and from the south.
    (ROWS, 1.0, lambda d, s: halvorn.hillshade_compute(d, s, azimuth=0.0), 255.0),
    (ROWS, 1.0, lambda d, s: halvorn.hillshade_compute(d, s, azimuth=180.0), 0.0),
    # Descending towards the north-west at 45 degrees under the default sun, and the opposite.
    ((ROWS + COLS) / math.sqrt(2), 1.0, lambda d, s: halvorn.hillshade_compute(d, s), 255.0),
    (-(ROWS + COLS) / math.sqrt(2), 1.0, lambda d, s: halvorn.hillshade_compute(d, s), 0.0),
])
def test_planes(dem, cell_size, call, expected):
    got = interior(call(dem, cell_size))
    np.testing.assert_allclose(got, np.full(got.shape, expected), rtol=1e-13, atol=1e-12)


@pytest.mark.parametrize("fn", SURFACE)
@pytest.mark.parametrize("shape", TINY_SHAPES)
def test_small_grids_keep_shape_and_markers(fn, shape):
    dem = np.arange(float(np.prod(shape))).reshape(shape) ** 1.5
    out = fn(dem)
    assert out.shape == shape and out.dtype == np.float64
    expected = np.full(shape, MARKER[fn])
    if shape == (3, 3):
        # Only the centre is computed.
        assert not np.array_equal(out[1, 1], MARKER[fn], equal_nan=True)
        expected[1, 1] = out[1, 1]
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("fn", SURFACE)
def test_nan_blocks_its_window(fn):
    dem = (COLS * 3 + ROWS * 2) ** 1.1
    dem[3, 3] = np.nan
    out = fn(dem)
    assert border_is(out, MARKER[fn])
    # Every cell whose window holds the NaN keeps the marker; the rest compute.
    blocked = np.zeros(dem.shape, bool)
    blocked[2:5, 2:5] = True
    np.testing.assert_array_equal(out[blocked], np.full(9, MARKER[fn]))
    assert not np.isin(interior(out)[~interior(blocked)], [MARKER[fn]]).any()


def test_infinities_and_odd_cell_sizes():
    dem = np.arange(30.0).reshape(5, 6)
    for fn in SURFACE:
        for cell_size in (-5.0, 1e-300):
            assert fn(dem, cell_size).shape == dem.shape
        # A cell size without meaning is refused, naming the argument.
        for cell_size, text in ((np.inf, "inf"), (-np.inf, "-inf"), (np.nan, "nan"), (0.0, "0.0")):
            raises_exactly(lambda: fn(dem, cell_size), ValueError,
                           f"Invalid parameter: cell_size = {text} (must be finite and not 0)")
    # A cell size of -5 acts as 5: only its magnitude counts.
    np.testing.assert_array_equal(halvorn.slope(dem, -5.0), halvorn.slope(dem, 5.0))
    spike = np.zeros((5, 5))
    spike[2, 2] = np.inf
    out = halvorn.slope(spike)
    # The centre is not in Horn's sums; every neighbour sees a vertical wall.
    ring = out[1:4, 1:4].copy()
    assert ring[1, 1] == 0.0
    ring[1, 1] = 90.0
    np.testing.assert_array_equal(ring, np.full((3, 3), 90.0))


def test_windows_without_a_gradient_keep_the_marker():
    # +inf on both sides of a window makes Horn's sums inf - inf: no gradient,
    # so every function gives its marker there (hillshade 0, aspect -1), not
    # NaN or a fully lit 255.
    for west, east, north, south in [(np.inf, np.inf, 0.0, 0.0), (0.0, 0.0, -np.inf, -np.inf),
                                     (np.inf, np.inf, np.inf, np.inf)]:
        dem = np.zeros((3, 3))
        dem[1, 0], dem[1, 2], dem[0, 1], dem[2, 1] = west, east, north, south
        for fn in SURFACE:
            assert np.array_equal(fn(dem)[1, 1], MARKER[fn], equal_nan=True), (fn.__name__, dem)
    # In a larger grid only the windows holding both infinities change.
    plane = np.add.outer(np.arange(5.0), np.arange(6.0))
    dem = plane.copy()
    dem[0, 2] = dem[2, 2] = np.inf
    shade, clean = halvorn.hillshade_compute(dem), halvorn.hillshade_compute(plane)
    assert shade[1, 2] == 0.0 and clean[1, 2] > 0.0
    np.testing.assert_array_equal(shade[:, 4:], clean[:, 4:])


@pytest.mark.parametrize("units, percent", [
    ("degrees", False), ("percent", True), ("pct", True),
    ("PERCENT", False), ("Percent", False), (" percent", False), ("radians", False), ("", False),
])
def test_slope_units_are_matched_exactly(units, percent, real_dem):
    expected = ref.slope(real_dem, 90.0, percent=percent)
    np.testing.assert_allclose(halvorn.slope(real_dem, 90.0, units), expected, rtol=1e-13, equal_nan=True)


def test_matches_independent_horn_on_real_dem(real_dem):
    s = 90.0
    np.testing.assert_allclose(halvorn.slope(real_dem, s), ref.slope(real_dem, s), rtol=1e-13, atol=0,
                               equal_nan=True)
    aspect = halvorn.aspect_degrees(real_dem, s)
    np.testing.assert_allclose(aspect, ref.aspect(real_dem), rtol=1e-13, atol=1e-12)
    computed = aspect >= 0
    radians = np.radians(aspect[computed])
    np.testing.assert_allclose(halvorn.northness_compute(real_dem, s)[computed], np.cos(radians), atol=1e-12)
    np.testing.assert_allclose(halvorn.eastness_compute(real_dem, s)[computed], np.sin(radians), atol=1e-12)
    assert np.isnan(halvorn.northness_compute(real_dem, s)[~computed]).all()

    for got, v in [(halvorn.hillshade_compute(real_dem, s, 200.0, 30.0),
                    ref.hillshade_reflectance(real_dem, s, 200.0, 30.0)),
                   (halvorn.multidirectional_hillshade(real_dem, s),
                    ref.multidirectional_reflectance(real_dem, s))]:
        assert np.all(got == np.round(got)) and got.min() >= 0 and got.max() <= 255
        scaled = v * 255
        # Rounding half away from zero; a reflectance within a hair of a
        # half-integer may land either side between implementations.
        tie = np.abs(scaled - np.floor(scaled) - 0.5) < 1e-9
        np.testing.assert_array_equal(got[~tie], np.floor(scaled + 0.5)[~tie])


def test_nodata_free_inputs_of_python_callers_use_nan_only():
    # -9999 is an ordinary elevation for Python callers: no nodata value is set.
    dem = np.full((5, 5), 10.0)
    dem[2, 2] = -9999.0
    out = halvorn.slope(dem)
    assert np.isfinite(interior(out)).all() and out[2, 2] == 0.0


def test_infinite_elevations_follow_the_trigonometric_formulas():
    # Infinite gradients leave the fast kernels' algebra (inf/inf) and must
    # fall back to the literal formulas; a window holding +inf and -inf sums
    # to NaN in both.
    dem = np.add.outer(np.arange(7.0), 0.5 * np.arange(9.0))
    dem[2, 2], dem[2, 6], dem[4, 5] = np.inf, -np.inf, np.inf
    with np.errstate(invalid="ignore"):
        np.testing.assert_allclose(halvorn.slope(dem), ref.slope(dem), rtol=1e-13, equal_nan=True)
        aspect = ref.aspect(dem)
        np.testing.assert_allclose(halvorn.aspect_degrees(dem), aspect, rtol=1e-13, equal_nan=True)
        facing = np.where(aspect >= 0, np.radians(aspect), np.nan)
        np.testing.assert_allclose(halvorn.northness_compute(dem), np.cos(facing), atol=1e-12, equal_nan=True)
        np.testing.assert_allclose(halvorn.eastness_compute(dem), np.sin(facing), atol=1e-12, equal_nan=True)
        for got, v in [(halvorn.hillshade_compute(dem, 1.0, 100.0, 30.0),
                        ref.hillshade_reflectance(dem, 1.0, 100.0, 30.0)),
                       (halvorn.multidirectional_hillshade(dem), ref.multidirectional_reflectance(dem))]:
            np.testing.assert_array_equal(got, np.floor(v * 255 + 0.5))
