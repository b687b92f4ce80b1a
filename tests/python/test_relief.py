"""The shaded-relief renderer: colour schemes stretched over the elevations,
multiplied by the hillshade, the cast shadows of a widened sun and the
ambient sky view term."""

import math
import pickle

import numpy as np
import pytest

from support import TINY_SHAPES, hv, on_one_and_all_cpus, raises_exactly, run_python, with_holes
import relief_reference as ref


def relief(*args, **kwargs):
    return hv("relief_compute")(*args, **kwargs)


def assert_picture(got, want, msg=""):
    assert got.dtype == np.uint8 and got.shape == want.shape, msg
    if not np.array_equal(got, want):
        bad = np.argwhere((got != want).any(axis=-1))
        r, c = bad[0]
        pytest.fail(f"{msg}: {len(bad)} pixels differ, first at {(int(r), int(c))}: "
                    f"got {got[r, c].tolist()}, want {want[r, c].tolist()}", pytrace=False)


def alpha_follows_the_elevations(picture, dem):
    """Multiply never changes alpha: opaque exactly where the elevation is
    finite, and (0, 0, 0, 0) elsewhere."""
    finite = np.isfinite(dem)
    return (picture.shape == dem.shape + (4,) and picture.dtype == np.uint8
            and np.array_equal(picture[..., 3], np.where(finite, 255, 0))
            and not picture[~finite].any())


@pytest.fixture(scope="module")
def pieces(real_dem, rough_dem):
    """25 x 30 windows of the real DEM (whole metres: many exact ties, among
    them rises of exactly one cell size per cell) and of the random surface,
    with NaN holes (a block, a line, single cells); and a copy of the random
    one with infinite elevations besides."""
    rng = np.random.default_rng(23)
    out = {name: with_holes(dem, rng, np.s_[10:13, 18:21], np.s_[20, 4:15])
           for name, dem in [("real", real_dem[140:165, 200:230]), ("rough", rough_dem[30:55, 70:100])]}
    spiky = out["rough"].copy()
    spiky[5, 7], spiky[15, 22], spiky[16, 22] = np.inf, -np.inf, np.inf
    out["infinite"] = spiky
    return out


# ------------------------------------------------------- the whole picture

CASES = [
    dict(),
    dict(cell_size=90.0, ambient=True),
    dict(cell_size=30.0, colormap="divergent", sun_azimuth=0.0, sun_altitude=30.0),
    # The band starts at 45 degrees, whose tangent is 0.9999999999999999:
    # a rise of one metre per metre stays in shadow.
    dict(colormap="grayscale", sun_azimuth=180.0, sun_altitude=50.0),
    dict(cell_size=0.5, colormap="ndvi", sun_azimuth=200.5, sun_altitude=10.0, ambient=True),
    dict(cell_size=10.0, colormap="bwr", sun_azimuth=135.0, sun_altitude=60.0, shadows=False, ambient=True),
    dict(cell_size=30.0, colormap="geomorphons", sun_azimuth=-45.0),
    dict(cell_size=-30.0, colormap="water", sun_azimuth=270.0, sun_altitude=20.0, ambient=True),
    dict(cell_size=10.0, colormap="accumulation", sun_azimuth=1000.0, sun_altitude=5.0),
    dict(sun_azimuth=45.0, sun_altitude=70.0, shadows=False),
    dict(cell_size=3.0, sun_azimuth=300.0, sun_altitude=25.0, ambient=True),
]


@pytest.mark.parametrize("piece", ["real", "rough", "infinite"])
@pytest.mark.parametrize("kwargs", CASES, ids=["-".join(f"{k}={v}" for k, v in kw.items()) or "defaults"
                                                for kw in CASES])
def test_picture_matches_the_reference(kwargs, piece, pieces):
    dem = pieces[piece]
    got = relief(dem, **kwargs)
    assert_picture(got, ref.relief(dem, **kwargs), f"{piece} {kwargs}")
    assert alpha_follows_the_elevations(got, dem)


def test_positional_arguments_follow_the_signature(pieces):
    dem = pieces["rough"]
    assert_picture(relief(dem, 30.0, "water", 100.0, 35.0, False, True),
                   ref.relief(dem, 30.0, "water", 100.0, 35.0, False, True))


# ------------------------------------------------------------ colour schemes

@pytest.mark.parametrize("name, scheme", [
    ("terrain", 0), ("divergent", 1), ("grayscale", 2), ("greyscale", 2), ("GreyScale", 2), ("ndvi", 3),
    ("NDVI", 3), ("bwr", 4), ("blue-white-red", 4), ("Blue-White-RED", 4), ("geomorphons", 5), ("water", 6),
    ("accumulation", 7), ("ACCUMULATION", 7),
    # Anything else is terrain: no trimming, no prefix match, no folding of
    # letters outside ASCII, and the whole string counts, past a NUL too.
    ("viridis", 0), ("", 0), (" ndvi", 0), ("ndvi ", 0), ("nd", 0), ("water2", 0), ("NDV\u0130", 0),
    ("\uff4e\uff44\uff56\uff49", 0), ("ndvi\x00", 0), ("grayscale\x00water", 0),
])
def test_colormap_names(name, scheme):
    # A surface that reaches every segment of every ramp.
    dem = np.add.outer(np.linspace(0.0, 40.0, 9), np.linspace(0.0, 60.0, 11))
    assert ref.scheme_of(name) == scheme
    assert_picture(relief(dem, colormap=name, shadows=False), ref.relief(dem, colormap=name, shadows=False),
                   repr(name))


def test_the_eight_schemes_are_distinct():
    # Guards the name table above: equal pictures would make it vacuous.
    dem = np.add.outer(np.linspace(0.0, 40.0, 9), np.linspace(0.0, 60.0, 11))
    pictures = {s: ref.relief(dem, colormap=name, shadows=False).tobytes()
                for name, s in ref.SCHEME_NAMES.items()}
    assert len(set(pictures.values())) == 8


def test_reference_hand_values():
    # Values worked out by hand from the stops and the rounding rules.
    assert ref.evaluate(0, [0.125, 0.0, 1.0, -3.0, 7.0, 0.5]).tolist() == [
        [89, 165, 47], [34, 139, 34], [255, 255, 255], [34, 139, 34], [255, 255, 255], [220, 200, 80]]
    assert ref.evaluate(5, [0.0, 0.0999, 0.1, 0.95, 1.0]).tolist() == [
        [255, 255, 255], [255, 255, 255], [56, 168, 0], [0, 92, 230], [0, 92, 230]]
    assert ref.evaluate(2, [0.5, 0.002, -1.0]).tolist() == [[128] * 3, [1] * 3, [0] * 3]  # 127.5 -> 128
    assert ref.sun_band(0.0)[0] == 0.5 and ref.sun_band(0.0)[-1] == 5.0
    assert ref.sun_band(89.0)[0] == 84.0 and ref.sun_band(89.0)[-1] == 89.0
    assert ref.sun_band(95.0)[0] == 90.0 and ref.sun_band(95.0)[-1] == pytest.approx(89.0, abs=1e-12)
    # Flat ground under the default sun: 255 cos 45 = 180.3 in the hillshade,
    # so a terrain base of (34, 139, 34) becomes (28, 114, 28) inside and
    # 0.4 of it, (14, 56, 14), on the border.
    flat = ref.relief(np.full((4, 5), 7.0), ambient=True)
    assert flat[1, 1].tolist() == [28, 114, 28, 255] and flat[0, 0].tolist() == [14, 56, 14, 255]


# ------------------------------------------------------------------ the sun

def wall(height, rows=64, cols=4):
    """Flat ground with a wall along row 0 (the north edge)."""
    dem = np.zeros((rows, cols))
    dem[0] = height
    return dem


@pytest.mark.parametrize("altitude, height", [
    (45.0, 20.0),
    (5.0, 2.0),
    (0.0, 1.0),       # the band is clipped below at 0.5 degrees: 0.5 ... 5
    (89.0, 600.0),    # clipped above at 89: 84 ... 89
    (95.0, 600.0),    # 90 down to 89
    (-10.0, 0.25),    # 0.5 down to -5: only the first sample can be seen
    (-80.0, 0.01),
])
def test_the_sun_band_through_the_picture(altitude, height):
    dem = wall(height)
    got = relief(dem, sun_azimuth=0.0, sun_altitude=altitude)
    assert_picture(got, ref.relief(dem, sun_azimuth=0.0, sun_altitude=altitude), f"altitude {altitude}")
    # Away from the wall's hillshade window the only change down a column is
    # the shadow, which can only lighten with distance from the wall.
    column = got[2:-1, 1, :3].astype(int)
    assert (np.diff(column, axis=0) >= 0).all()


def shadowed(dem, **kwargs):
    """The cells the cast shadows darken: where the picture with shadows
    differs from the one without."""
    return (relief(dem, shadows=True, **kwargs) != relief(dem, shadows=False, **kwargs)).any(axis=-1)


@pytest.mark.parametrize("azimuth, tower, shade", [
    # A sun due east, north, west or south, whatever turn the azimuth names,
    # shades exactly the cells in line with a tower on its side. The step's
    # cross component is then the rounding residue of cos or sin (-6e-17 due
    # east, -2.4e-16 at 360 degrees); added to an exact position it leaves
    # the position just below its integer, and truncation must not move the
    # ray onto the neighbouring row or column.
    (90.0, (1, 5), (1, slice(0, 5))),
    (-270.0, (1, 5), (1, slice(0, 5))),
    (450.0, (1, 5), (1, slice(0, 5))),
    (0.0, (0, 1), (slice(1, 6), 1)),
    (360.0, (0, 1), (slice(1, 6), 1)),
    (-360.0, (0, 1), (slice(1, 6), 1)),
    (180.0, (5, 1), (slice(0, 5), 1)),
    (270.0, (1, 0), (1, slice(1, 6))),
])
def test_a_cardinal_sun_shades_its_own_row_or_column(azimuth, tower, shade):
    dem = np.zeros((6, 6))
    dem[tower] = 10.0
    want = np.zeros(dem.shape, bool)
    want[shade] = True
    np.testing.assert_array_equal(shadowed(dem, sun_azimuth=azimuth), want)


@pytest.mark.parametrize("shape", [(1, 200), (200, 1), (3, 160), (160, 3)])
def test_strips_under_suns_along_and_across_them(shape):
    # Rays as long as the strip, or a step or two across it; the wide strips
    # are scanned transposed. 1.7e-6, the small step component a hair off a
    # cardinal direction, is far above the rounding noise that counts as 0.
    rng = np.random.default_rng(shape[0] + shape[1])
    dem = rng.normal(0.0, 3.0, shape).cumsum(axis=int(np.argmax(shape)))
    for azimuth in (90.0, 89.9999, 0.0001, 180.0001, 270.0, 315.0):
        assert_picture(relief(dem, sun_azimuth=azimuth, sun_altitude=20.0),
                       ref.relief(dem, sun_azimuth=azimuth, sun_altitude=20.0), f"{shape} azimuth {azimuth}")


@pytest.mark.parametrize("altitude", [45.0, 0.0, 89.0, 95.0, 30.0])
@pytest.mark.parametrize("azimuth", [315.0, 90.0, 0.0, 222.2])
def test_flat_ground_casts_no_shadow(altitude, azimuth):
    dem = np.full((9, 12), 321.0)
    got = relief(dem, 30.0, "water", azimuth, altitude, True)
    # Ray-shade factor 1 everywhere: the picture is base x hillshade at 0.6.
    assert_picture(got, relief(dem, 30.0, "water", azimuth, altitude, False))
    base = ref.base_image(dem, 6)
    want = ref.multiply(base, ref.from_intensity(ref.hillshade(dem, 30.0, azimuth, altitude)), 0.6)
    assert_picture(got, want)


def test_a_sun_below_the_horizon_shades_everything():
    # The band -15 ... -5 is clipped to 0.5 ... -5: of its samples only the
    # first (0.5 degrees) lies above the horizon, so flat ground gets 1/11
    # of the light, grey 23 in the shadow layer.
    dem = np.full((5, 6), 10.0)
    lit = ref.ray_shade(dem, 1.0, 315.0, ref.sun_band(-10.0), 6)
    np.testing.assert_array_equal(lit, np.full(dem.shape, 1.0 / 11))
    assert ref.from_intensity(lit)[0, 0].tolist() == [23, 23, 23, 255]
    assert_picture(relief(dem, sun_altitude=-10.0), ref.relief(dem, sun_altitude=-10.0))


# ----------------------------------------------------- markers and shapes

def test_nan_and_border_cells(pieces):
    dem = pieces["rough"]
    got = relief(dem, 30.0, "divergent", shadows=False, ambient=False)
    assert alpha_follows_the_elevations(got, dem)
    # The hillshade's marker 0 on the border and wherever the 3 x 3 window
    # holds a NaN: multiplied in at 0.6 it leaves 0.4 of the base colour.
    blocked = np.ones(dem.shape, bool)
    hole = np.isnan(dem)
    inner = np.zeros(dem[1:-1, 1:-1].shape, bool)
    for dr in (0, 1, 2):
        for dc in (0, 1, 2):
            inner |= hole[dr:dr + inner.shape[0], dc:dc + inner.shape[1]]
    blocked[1:-1, 1:-1] = inner
    marked = blocked & ~hole
    base = ref.base_image(dem, 1)[..., :3].astype(np.float64)
    np.testing.assert_array_equal(got[marked, :3], np.floor(0.4 * base[marked] + 0.5))
    # All options on: NaN cells stay transparent black.
    full = relief(dem, 30.0, "divergent", ambient=True)
    assert alpha_follows_the_elevations(full, dem)


@pytest.mark.parametrize("kwargs", [dict(), dict(ambient=True), dict(shadows=False, ambient=True),
                                    dict(shadows=False)])
def test_a_single_cell(kwargs):
    # A constant grid takes the colour at 0, terrain (34, 139, 34); the one
    # cell is border (hillshade 0), sees the whole sky and casts no shadow.
    got = relief(np.array([[812.0]]), 25.0, **kwargs)
    assert got.shape == (1, 1, 4) and got[0, 0].tolist() == [14, 56, 14, 255]


@pytest.mark.parametrize("shape", TINY_SHAPES)
def test_small_and_empty_grids(shape):
    rng = np.random.default_rng(sum(shape))
    dem = rng.normal(0.0, 20.0, shape).cumsum(axis=-1) if 0 not in shape else np.zeros(shape)
    for kwargs in (dict(ambient=True), dict(sun_azimuth=100.0, sun_altitude=20.0, ambient=True)):
        got = relief(dem, 5.0, **kwargs)
        assert got.shape == shape + (4,)
        if got.size:
            assert got.strides == (shape[1] * 4, 4, 1)
        assert_picture(got, ref.relief(dem, 5.0, **kwargs), f"{shape} {kwargs}")


@pytest.mark.parametrize("fill", [np.nan, np.inf, -np.inf])
def test_a_grid_without_finite_elevations_is_transparent(fill):
    dem = np.full((6, 7), fill)
    dem[2, 3] = np.nan
    for colormap in ("terrain", "grayscale", "geomorphons"):
        np.testing.assert_array_equal(relief(dem, colormap=colormap, ambient=True), np.zeros((6, 7, 4), np.uint8))


# Calls whose parameters lie far outside the useful range. Each must give a
# picture or a ValueError, never crash; where the rules define the result
# ("ref") it must also be the reference's. A NaN azimuth or altitude makes
# every ray position, or the band, NaN: a ray at a NaN position has left the
# grid. Where NaN meets a max() or min() whose argument order the rules
# leave open, only the invariants are checked.
EXTREME = [
    (dict(sun_altitude=math.inf), "ref"),
    (dict(sun_altitude=-math.inf), None),
    (dict(sun_altitude=math.nan), None),
    (dict(sun_altitude=1e308), "ref"),
    (dict(sun_altitude=-1e308), None),
    (dict(sun_altitude=90.0), "ref"),
    (dict(sun_altitude=-90.0), "ref"),
    (dict(sun_azimuth=math.nan), "ref"),
    (dict(sun_azimuth=math.inf), "ref"),
    (dict(sun_azimuth=-math.inf), "ref"),
    (dict(sun_azimuth=1e12), "ref"),
    # Here the hillshade's phi - psi is phi alone in floating point; which
    # facing the result keeps depends on how cos(phi - psi) is evaluated.
    (dict(sun_azimuth=1e300), None),
    # Refused with a ValueError naming the cell size (test_frame.py).
    (dict(cell_size=math.inf), None),
    (dict(cell_size=-math.inf), None),
    (dict(cell_size=math.nan), None),
    (dict(cell_size=0.0), None),
    (dict(cell_size=1e-300), "ref"),
    (dict(cell_size=1e300), "ref"),
]


def test_extreme_parameters_never_crash(tmp_path, pieces):
    relief(np.zeros((1, 1)))  # a clear failure while the function is missing
    dem = pieces["rough"][:12, :14].copy()
    # Elevations whose range overflows: the stretch gives NaN positions.
    wide = np.array([[-1.7e308, 0.0, 1.7e308], [1.7e308, -1.7e308, 5.0], [1.0, 2.0, np.nan]])
    calls = [(dem, kw) for kw, _ in EXTREME] + [(wide, dict(colormap=name)) for name in ref.SCHEME_NAMES]
    with open(tmp_path / "calls.pkl", "wb") as f:
        pickle.dump(calls, f)
    # In a child process, so that a crash fails this test, naming the call.
    run_python(f"""
        import pickle, sys, numpy as np, halvorn
        with open({str(tmp_path / "calls.pkl")!r}, "rb") as f:
            calls = pickle.load(f)
        out = {{}}
        for i, (dem, kwargs) in enumerate(calls):
            sys.stderr.write(f"call {{i}}: {{kwargs}}\\n")
            sys.stderr.flush()
            try:
                out[f"p{{i}}"] = halvorn.relief_compute(dem, ambient=True, **kwargs)
            except ValueError as e:
                out[f"e{{i}}"] = np.array(str(e))
        np.savez({str(tmp_path / "out.npz")!r}, **out)
    """)
    saved = np.load(tmp_path / "out.npz")
    for i, (d, kwargs) in enumerate(calls):
        if f"e{i}" in saved:
            assert str(saved[f"e{i}"]), kwargs  # a ValueError with a message
            continue
        picture = saved[f"p{i}"]
        assert alpha_follows_the_elevations(picture, d), kwargs
        if i < len(EXTREME) and EXTREME[i][1] == "ref":
            assert_picture(picture, ref.relief(d, ambient=True, **kwargs), str(kwargs))


# ------------------------------------------------------------------ the array

def test_the_array_owns_the_rendered_buffer(pieces):
    dem = pieces["rough"]
    before = dem.copy()
    a = relief(dem, 30.0)
    rows, cols = dem.shape
    assert a.dtype == np.uint8 and a.shape == (rows, cols, 4)
    assert a.strides == (cols * 4, 4, 1) and a.flags.c_contiguous
    # The pixel buffer is handed over, not copied into a NumPy allocation:
    # the array's base is the buffer's keeper, not another array.
    assert a.base is not None and not isinstance(a.base, np.ndarray)
    assert a.flags.writeable
    b = relief(dem, 30.0)
    assert not np.shares_memory(a, b)
    np.testing.assert_array_equal(a, b)
    a[...] = 7
    a[0, 0] = (1, 2, 3, 4)
    assert a[0, 0].tolist() == [1, 2, 3, 4] and a[1, 1].tolist() == [7] * 4
    assert_picture(b, ref.relief(dem, 30.0))
    np.testing.assert_array_equal(dem, before)


# --------------------------------------------------------------- arguments

DEM = np.arange(20.0).reshape(4, 5)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: relief(DEM, colormap=3), TypeError, "argument 'colormap': must be str, not int"),
    (lambda: relief(DEM, 1.0, b"terrain"), TypeError, "argument 'colormap': must be str, not bytes"),
    (lambda: relief(DEM, colormap=None), TypeError, "argument 'colormap': must be str, not NoneType"),
    (lambda: relief(DEM, shadows="yes"), TypeError, "argument 'shadows': must be bool, not str"),
    (lambda: relief(DEM, shadows=1), TypeError, "argument 'shadows': must be bool, not int"),
    (lambda: relief(DEM, ambient=None), TypeError, "argument 'ambient': must be bool, not NoneType"),
    (lambda: relief(DEM, sun_azimuth="315"), TypeError, "argument 'sun_azimuth': must be real number, not str"),
    (lambda: relief(DEM, sun_altitude=None), TypeError,
     "argument 'sun_altitude': must be real number, not NoneType"),
    (lambda: relief(DEM, cell_size="30"), TypeError, "argument 'cell_size': must be real number, not str"),
    (lambda: relief(DEM.astype(np.float32)), TypeError, "argument 'dem': array dtype must be float64, got float32"),
    (lambda: relief(DEM[None]), TypeError, "argument 'dem': array must be 2-dimensional, got 3 dimensions"),
    (lambda: relief(DEM.tolist()), TypeError, "argument 'dem': must be numpy.ndarray, not list"),
    (lambda: relief(DEM.T), ValueError, "array must be contiguous C-order"),
    (lambda: relief(DEM, colormap="\ud800"), UnicodeEncodeError, None),
    (lambda: relief(DEM, sun_elevation=45.0), TypeError, None),
    (lambda: relief(DEM, 1.0, "terrain", 315.0, 45.0, True, False, 1), TypeError, None),
    (lambda: relief(), TypeError, None),
])
def test_bad_arguments(call, exc, message):
    raises_exactly(call, exc, message)


def test_numpy_scalars_are_accepted():
    want = ref.relief(DEM, 2.0, "ndvi", 10.0, 20.0, False, True)
    got = relief(DEM, np.float64(2.0), "ndvi", np.float32(10.0), np.int64(20), np.bool_(False), np.bool_(True))
    assert_picture(got, want)


# ----------------------------------------------------------------- threads

def test_results_do_not_depend_on_the_thread_count():
    code = """
        import sys, hashlib, numpy as np, halvorn
        rng = np.random.default_rng(3)
        dem = rng.normal(0, 1, (157, 203)).cumsum(0).cumsum(1)
        dem[rng.random(dem.shape) < 0.01] = np.nan
        h = hashlib.sha256()
        for kwargs in (dict(ambient=True), dict(sun_azimuth=100.0, sun_altitude=10.0),
                       dict(colormap="bwr", shadows=False, ambient=True)):
            h.update(halvorn.relief_compute(dem, 3.0, **kwargs).tobytes())
        sys.stdout.write(h.hexdigest())
    """
    relief(np.zeros((1, 1)))
    one, every = on_one_and_all_cpus(code)
    assert one == every
