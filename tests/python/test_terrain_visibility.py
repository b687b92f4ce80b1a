"""Horizon scanning (openness, sky view factor, horizon angles, wind
exposure), the two viewsheds and the clear-sky solar radiation."""

import math

import numpy as np
import pytest

from support import TINY_SHAPES, hv, on_one_and_all_cpus, raises_exactly, run_python, with_holes
import visibility_reference as ref

RADIUS_AND_DIRECTIONS = "Algorithm error: Radius and directions must be > 0"
RADIUS = "Algorithm error: Radius must be > 0"
NO_DIRECTIONS = "Algorithm error: No directions selected for wind exposure"
TOO_MANY_DIRECTIONS = "Algorithm error: Directions must be at most 65536"
OBSERVER_NAN = "Algorithm error: Observer is on NaN cell"
DAY = "Algorithm error: Day must be 1-365"
DEG = ref.DEG


def assert_same(got, want, rtol=1e-13, atol=0.0):
    """Same shape, dtype float64, the same NaN cells, values within rtol."""
    assert got.shape == want.shape and got.dtype == np.float64
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol, equal_nan=True)


@pytest.fixture(scope="module")
def pieces(real_dem, rough_dem):
    """30 x 40 windows of the real DEM (whole metres, so many exact ties) and of
    the random surface, each with NaN holes: a block, a line and single cells."""
    rng = np.random.default_rng(11)
    return {name: with_holes(dem, rng, np.s_[12:15, 20:23], np.s_[25, 5:18])
            for name, dem in [("real", real_dem[150:180, 200:240]), ("rough", rough_dem[20:50, 60:100])]}


# Cells that hold an elevation in both pieces: the observers of the viewsheds.
OBSERVERS = [(15, 20), (0, 17), (29, 39), (0, 0), (7, 39), (29, 0)]


@pytest.fixture(scope="module")
def observed(pieces):
    out = {}
    for name, dem in pieces.items():
        dem = dem.copy()
        for r, c in OBSERVERS:
            if np.isnan(dem[r, c]):
                dem[r, c] = np.nanmean(dem)
        out[name] = dem
    return out


# ------------------------------------------------------ the ray-march measures

HORIZON_CASES = [
    # (function, keyword arguments, reference)
    ("openness_positive", dict(), lambda d: ref.openness(d)),
    ("openness_positive", dict(cell_size=30.0, directions=12, radius=10),
     lambda d: ref.openness(d, 30.0, 12, 10)),
    ("openness_positive", dict(cell_size=0.5, directions=3, radius=4), lambda d: ref.openness(d, 0.5, 3, 4)),
    ("openness_positive", dict(cell_size=-90.0, directions=5, radius=7), lambda d: ref.openness(d, 90.0, 5, 7)),
    ("openness_negative", dict(), lambda d: ref.openness(d, positive=False)),
    ("openness_negative", dict(cell_size=10.0, directions=12, radius=6),
     lambda d: ref.openness(d, 10.0, 12, 6, positive=False)),
    ("openness_negative", dict(directions=3, radius=1), lambda d: ref.openness(d, 1.0, 3, 1, positive=False)),
    ("sky_view_factor_compute", dict(), lambda d: ref.sky_view_factor(d)),
    ("sky_view_factor_compute", dict(cell_size=30.0, directions=12, radius=10),
     lambda d: ref.sky_view_factor(d, 30.0, 12, 10)),
    ("sky_view_factor_compute", dict(cell_size=2.0, directions=5, radius=3),
     lambda d: ref.sky_view_factor(d, 2.0, 5, 3)),
    ("horizon_angle_map_compute", dict(), lambda d: ref.horizon_angle(d)),
    ("horizon_angle_map_compute", dict(cell_size=30.0, direction_degrees=90.0),
     lambda d: ref.horizon_angle(d, 30.0, 90.0)),
    # sin 30 degrees is 0.49999999999999994: positions on either side of a half.
    ("horizon_angle_map_compute", dict(cell_size=5.0, direction_degrees=30.0, max_distance=12),
     lambda d: ref.horizon_angle(d, 5.0, 30.0, 12)),
    ("horizon_angle_map_compute", dict(direction_degrees=-135.0, max_distance=5),
     lambda d: ref.horizon_angle(d, 1.0, -135.0, 5)),
    ("horizon_angle_map_compute", dict(cell_size=20.0, direction_degrees=600.0),
     lambda d: ref.horizon_angle(d, 20.0, 600.0)),
    ("wind_exposure_compute", dict(), lambda d: ref.wind_exposure(d)),
    ("wind_exposure_compute", dict(cell_size=30.0, directions=12, max_distance=10),
     lambda d: ref.wind_exposure(d, 30.0, 12, 10)),
    ("wind_exposure_compute", dict(cell_size=3.0, directions=5, max_distance=4),
     lambda d: ref.wind_exposure(d, 3.0, 5, 4)),
]


@pytest.mark.parametrize("piece", ["real", "rough"])
@pytest.mark.parametrize("name, kwargs, reference", HORIZON_CASES,
                         ids=[f"{n}-{'-'.join(f'{k}={v}' for k, v in kw.items())}" for n, kw, _ in HORIZON_CASES])
def test_ray_march_matches_the_reference(name, kwargs, reference, piece, pieces):
    dem = pieces[piece]
    got = hv(name)(dem, **kwargs)
    want = reference(dem)
    # Wind exposure sums terms of both signs: allow for cancellation.
    atol = 1e-13 * float(np.nanmax(np.abs(want))) if name == "wind_exposure_compute" else 0.0
    assert_same(got, want, atol=atol)


def plane(shape, drow, dcol):
    rows, cols = np.indices(shape, dtype=np.float64)
    return drow * rows + dcol * cols


@pytest.mark.parametrize("cell_size", [1.0, 30.0, 1e-3])
@pytest.mark.parametrize("call, expected", [
    (lambda d, s: hv("openness_positive")(d, s), 90.0),
    (lambda d, s: hv("openness_negative")(d, s, 12, 3), 90.0),
    (lambda d, s: hv("sky_view_factor_compute")(d, s), 1.0),
    (lambda d, s: hv("horizon_angle_map_compute")(d, s, 37.0), 0.0),
    (lambda d, s: hv("wind_exposure_compute")(d, s), 0.0),
])
def test_flat_ground(call, expected, cell_size):
    for shape in [(7, 8), (1, 1), (1, 9)]:
        dem = np.full(shape, 412.5)
        np.testing.assert_array_equal(call(dem, cell_size), np.full(shape, expected))


@pytest.mark.parametrize("cell_size", [1.0, 4.0, 30.0])
def test_horizon_direction_follows_the_azimuth(cell_size):
    up = math.atan(2.0 / cell_size)
    # Rising towards higher columns: the eastward horizon is the plane itself,
    # except in the last column, which sees nothing; westward nothing rises.
    east = plane((5, 6), 0.0, 2.0)
    want = np.full((5, 6), up)
    want[:, -1] = 0.0
    for azimuth in (90.0, 450.0, -270.0):
        np.testing.assert_allclose(hv("horizon_angle_map_compute")(east, cell_size, azimuth), want, rtol=1e-14)
    np.testing.assert_array_equal(hv("horizon_angle_map_compute")(east, cell_size, 270.0), 0.0)
    # Rising towards row 0 (north).
    north = plane((5, 6), -2.0, 0.0)
    want = np.full((5, 6), up)
    want[0] = 0.0
    np.testing.assert_allclose(hv("horizon_angle_map_compute")(north, cell_size, 0.0), want, rtol=1e-15)
    np.testing.assert_array_equal(hv("horizon_angle_map_compute")(north, cell_size, 180.0), 0.0)


@pytest.mark.parametrize("h, cell_size", [(5.0, 1.0), (5.0, 2.0), (-3.0, 10.0), (1000.0, 0.25)])
def test_one_peak_one_diagonal_step_away(h, cell_size):
    # A diagonal unit step lands on the diagonal neighbour and counts as one
    # cell size, not sqrt(2).
    dem = np.zeros((3, 3))
    dem[0, 0] = h
    up = max(math.atan(h / cell_size), 0.0)
    down = max(math.atan(-h / cell_size), 0.0)
    # 8 directions: the one at 225 degrees of the table (cos, sin < 0) reaches the peak.
    assert hv("openness_positive")(dem, cell_size, 8, 1)[1, 1] == pytest.approx(90.0 - up * DEG / 8, rel=1e-15)
    assert hv("openness_negative")(dem, cell_size, 8, 1)[1, 1] == pytest.approx(90.0 - down * DEG / 8, rel=1e-15)
    # 16 directions: only 225 degrees rounds to the corner at step 1.
    assert hv("sky_view_factor_compute")(dem, cell_size, 16, 1)[1, 1] == \
        pytest.approx(1.0 - math.sin(up) ** 2 / 16, rel=1e-15)
    assert hv("horizon_angle_map_compute")(dem, cell_size, 315.0, 1)[1, 1] == pytest.approx(up, rel=1e-15)
    assert hv("wind_exposure_compute")(dem, cell_size, 8, 1)[1, 1] == \
        pytest.approx(math.atan(h / cell_size) * DEG, rel=1e-15)


@pytest.mark.parametrize("cell_size", [1.0, 10.0])
def test_summit_wind_exposure_is_negative(cell_size):
    # A square pyramid: every neighbour of the top lies 1 below it, the
    # diagonal ones at one step too, so each direction adds atan(-1 / s).
    dem = -np.maximum(*np.abs(np.indices((7, 7)) - 3)).astype(np.float64)
    want = 8 * math.atan(-1.0 / cell_size) * DEG
    assert hv("wind_exposure_compute")(dem, cell_size, 8, 1)[3, 3] == pytest.approx(want, rel=1e-15)
    # Further out the axis rays keep falling at the same angle, the diagonal
    # ones at 2 steps read the same cell as at 1: half as steep.
    want = 4 * (math.atan(-1.0 / cell_size) + math.atan(-0.5 / cell_size)) * DEG
    assert hv("wind_exposure_compute")(dem, cell_size, 8, 3)[3, 3] == pytest.approx(want, rel=1e-15)


def test_nan_truncates_rays_and_stays_nan():
    line = np.array([[0.0, 0.0, 10.0, np.nan, 100.0, 0.0]])
    east = hv("horizon_angle_map_compute")(line, 1.0, 90.0)
    # The NaN hides the 100 m cell beyond it; the NaN itself stays NaN.
    np.testing.assert_allclose(east, [[math.atan(5.0), math.atan(10.0), 0.0, np.nan, 0.0, 0.0]], rtol=1e-15)
    # The same cells without the hole see the tall one.
    filled = hv("horizon_angle_map_compute")(np.nan_to_num(line), 1.0, 90.0)
    assert filled[0, 0] == pytest.approx(math.atan(25.0), rel=1e-15)
    # Every cell next to the hole: the rays towards it add nothing.
    for name, open_sky in [("openness_positive", 90.0), ("openness_negative", 90.0),
                           ("sky_view_factor_compute", 1.0)]:
        out = hv(name)(np.array([[np.nan, 5.0]]), 1.0, 4, 3)
        assert np.isnan(out[0, 0]) and out[0, 1] == open_sky
    np.testing.assert_array_equal(hv("wind_exposure_compute")(np.array([[5.0, np.nan]])), [[0.0, np.nan]])


def test_border_cells_see_only_inwards():
    # A bowl in a 3 x 3 grid: rays from an edge cell that leave the grid at
    # once count 90 degrees (no horizon) in openness and nothing in the sky view.
    dem = np.array([[5.0, 5.0, 5.0], [5.0, 0.0, 5.0], [5.0, 5.0, 5.0]])
    # Of the 8 directions from the corner, 3 stay inside: those along the
    # edges meet cells as high as the corner, the diagonal one the pit and
    # then the far corner, as high again. No horizon rises above 0.
    assert hv("openness_positive")(dem, 1.0, 8, 2)[0, 0] == 90.0
    # Looking down, the diagonal sees the pit one step away.
    assert hv("openness_negative")(dem, 1.0, 8, 1)[0, 0] == pytest.approx(
        (7 * 90.0 + 90.0 - math.atan(5.0) * DEG) / 8, rel=1e-15)


@pytest.mark.parametrize("shape", TINY_SHAPES)
def test_tiny_grids(shape):
    dem = np.arange(float(np.prod(shape))).reshape(shape) * 7.0
    for name, reference in [("openness_positive", ref.openness), ("sky_view_factor_compute", ref.sky_view_factor),
                            ("horizon_angle_map_compute", ref.horizon_angle),
                            ("wind_exposure_compute", ref.wind_exposure)]:
        assert_same(hv(name)(dem, 2.0), reference(dem, 2.0))


def test_epsilon_distance_skips_the_nearest_samples():
    # At a cell size of 1e-17, steps 1 to 22 lie closer than machine epsilon
    # and are passed over: only the far rise counts.
    dem = np.zeros((1, 30))
    dem[0, 1] = 1.0       # skipped
    dem[0, 25] = 1e-15    # seen, at 25e-17
    out = hv("horizon_angle_map_compute")(dem, 1e-17, 90.0, 30)
    assert out[0, 0] == pytest.approx(math.atan(1e-15 / 25e-17), rel=1e-15)
    assert_same(out, ref.horizon_angle(dem, 1e-17, 90.0, 30))
    for name, reference in [("openness_positive", ref.openness), ("wind_exposure_compute", ref.wind_exposure)]:
        assert_same(hv(name)(dem, 1e-17, 8, 30), reference(dem, 1e-17, 8, 30), atol=1e-13)


# ----------------------------------------------------------------- viewsheds

VIEWSHEDS = [("viewshed_compute", ref.viewshed), ("viewshed_xdraw_compute", ref.viewshed_xdraw)]
VIEW_PARAMS = [
    # (cell_size, observer_height, target_height, max_radius)
    (1.0, 1.8, 0.0, 0),
    (30.0, 1.8, 0.0, 0),
    (90.0, 0.0, 0.0, 7),
    (10.0, 50.0, 2.0, 0),
    (10.0, 1.8, 25.0, 12),
    (1.0, -3.0, 0.0, 3),
]


@pytest.mark.parametrize("name, reference", VIEWSHEDS)
@pytest.mark.parametrize("piece", ["real", "rough"])
def test_viewshed_matches_the_reference(name, reference, piece, observed):
    dem = observed[piece]
    for r, c in OBSERVERS:
        for s, oh, th, radius in VIEW_PARAMS:
            got = hv(name)(dem, s, r, c, oh, th, radius)
            want = reference(dem, s, r, c, oh, th, radius)
            assert got.dtype == np.uint8 and got.shape == dem.shape
            assert got[r, c] == 1 and not got[np.isnan(dem)].any()
            np.testing.assert_array_equal(got, want, err_msg=f"observer {(r, c)}, parameters {(s, oh, th, radius)}")


@pytest.mark.parametrize("name", ["viewshed_compute", "viewshed_xdraw_compute"])
@pytest.mark.parametrize("observer", [(4, 5), (0, 5), (4, 0), (8, 10), (0, 0)])
def test_flat_ground_is_all_visible(name, observer):
    # Without a radius every cell is in reach, the far corner too: seen from
    # (0, 0) it lies 13.5 cells away, beyond max(rows, cols).
    dem = np.full((9, 11), 3.0)
    np.testing.assert_array_equal(hv(name)(dem, 1.0, *observer), np.ones(dem.shape, np.uint8))


def test_max_radius_bounds_the_square_and_the_disc():
    dem = np.full((15, 15), 0.0)
    dist = np.indices(dem.shape) - 7
    square = (np.abs(dist).max(axis=0) <= 2).astype(np.uint8)
    disc = ((dist ** 2).sum(axis=0) <= 4).astype(np.uint8)
    assert disc.sum() == 13
    np.testing.assert_array_equal(hv("viewshed_compute")(dem, 1.0, 7, 7, max_radius=2), square)
    np.testing.assert_array_equal(hv("viewshed_xdraw_compute")(dem, 1.0, 7, 7, max_radius=2), disc)


@pytest.mark.parametrize("name", ["viewshed_compute", "viewshed_xdraw_compute"])
def test_a_tower_hides_what_lies_behind_it(name):
    dem = np.zeros((9, 11))
    dem[4, 7] = 50.0
    out = hv(name)(dem, 1.0, 4, 5)
    np.testing.assert_array_equal(out[4], [1] * 8 + [0] * 3)
    # Lines of sight just off the row pass beside a one-cell tower; XDraw's
    # interpolated horizon spreads its shadow into a wedge.
    hidden = dem.size - int(out.sum())
    assert hidden == 3 if name == "viewshed_compute" else hidden > 10


def test_nan_ends_lines_of_sight_and_closes_the_xdraw_horizon():
    dem = np.full((9, 11), 3.0)
    dem[4, 6] = np.nan
    los = hv("viewshed_compute")(dem, 1.0, 4, 5)
    xdraw = hv("viewshed_xdraw_compute")(dem, 1.0, 4, 5)
    # Every line of sight that reaches the row behind the hole goes through it.
    np.testing.assert_array_equal(los[4], [1] * 6 + [0] * 5)
    # XDraw's horizon behind the hole is closed: every cell interpolated from
    # it is hidden, a wedge that holds what the lines of sight lose.
    r, c = np.indices(dem.shape)
    np.testing.assert_array_equal(xdraw, ~((c >= 6) & (abs(r - 4) <= c - 6)))
    assert (xdraw <= los).all()
    for out, reference in [(los, ref.viewshed), (xdraw, ref.viewshed_xdraw)]:
        np.testing.assert_array_equal(out, reference(dem, 1.0, 4, 5))


def _wall_behind_nan():
    z = np.zeros((1, 8))
    z[0, 2] = 100.0
    z[0, 3] = np.nan
    return z


def _nan_column():
    z = np.zeros((7, 9))  # a plain, seen whole without the holes
    z[:, 4] = np.nan
    return z


@pytest.mark.parametrize("name", ["viewshed_compute", "viewshed_xdraw_compute"])
@pytest.mark.parametrize("dem, observer, hidden", [
    # A wall, then a hole: the hole must not reopen the view the wall closed.
    (_wall_behind_nan(), (0, 0), np.s_[0, 3:]),
    # A column of holes across the grid hides everything beyond it.
    (_nan_column(), (3, 1), np.s_[:, 4:]),
    (_nan_column(), (6, 8), np.s_[:, :5]),
])
def test_nothing_is_seen_through_no_data(name, dem, observer, hidden):
    out = hv(name)(dem, 1.0, *observer)
    want = np.ones(dem.shape, np.uint8)
    want[hidden] = 0
    np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("piece", ["real", "rough"])
def test_xdraw_hides_what_no_data_hides_from_the_lines_of_sight(piece, observed):
    # The holes against pits far below every line of sight, which hide
    # nothing: a hole only ever hides, and a cell that both viewsheds see over
    # the pits but the lines of sight lose to the holes is lost to XDraw too.
    dem = observed[piece]
    holes = np.isnan(dem)
    pits = np.where(holes, -1e6, dem)
    lost_to_holes = 0
    for r, c in OBSERVERS:
        los, xdraw = (hv(n)(dem, 30.0, r, c) for n in ("viewshed_compute", "viewshed_xdraw_compute"))
        los_pits, xdraw_pits = (hv(n)(pits, 30.0, r, c) for n in ("viewshed_compute", "viewshed_xdraw_compute"))
        assert (los <= los_pits).all() and (xdraw <= xdraw_pits).all()
        lost = (los == 0) & (los_pits == 1) & (xdraw_pits == 1) & ~holes
        assert not xdraw[lost].any(), f"observer {(r, c)} sees {np.argwhere(lost & (xdraw == 1)).tolist()}"
        lost_to_holes += int(lost.sum())
    assert lost_to_holes > 0


@pytest.mark.parametrize("name", ["viewshed_compute", "viewshed_xdraw_compute"])
@pytest.mark.parametrize("radius", [100, 10**9, 2**50, 2**53 + 1, 2**63, 2**64 - 1])
def test_a_radius_beyond_the_grid_is_no_limit(name, radius, observed):
    # 30 x 40 pieces: no cell lies 100 cells from another. Radii past 2^50
    # once drew extra lines of sight.
    for piece in ("real", "rough"):
        dem = observed[piece]
        for r, c in OBSERVERS:
            np.testing.assert_array_equal(hv(name)(dem, 30.0, r, c, 1.8, 0.0, radius), hv(name)(dem, 30.0, r, c),
                                          err_msg=f"{piece}, observer {(r, c)}")


@pytest.mark.parametrize("name", ["viewshed_compute", "viewshed_xdraw_compute"])
def test_a_single_cell_sees_itself(name):
    np.testing.assert_array_equal(hv(name)(np.array([[-7.0]]), 30.0), [[1]])


# ----------------------------------------------------------- solar radiation

@pytest.mark.parametrize("latitude, day", [(45.0, 172), (45.0, 355), (-33.5, 1), (0.0, 80), (65.0, 365),
                                           (80.0, 172), (89.9, 100)])
@pytest.mark.parametrize("cell_size", [30.0, 5.0])
def test_solar_matches_the_reference(latitude, day, cell_size, pieces):
    for dem in pieces.values():
        got = hv("solar_radiation_compute")(dem, cell_size, latitude, day)
        assert_same(got, ref.solar_radiation_dem(dem, cell_size, latitude, day), rtol=1e-12)


def test_solar_border_and_nan_windows(pieces):
    out = hv("solar_radiation_compute")(pieces["rough"], 30.0)
    hole = np.isnan(pieces["rough"])
    blocked = np.zeros(hole.shape, bool)
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            blocked[1:-1, 1:-1] |= hole[1 + dr:hole.shape[0] - 1 + dr, 1 + dc:hole.shape[1] - 1 + dc]
    blocked[[0, -1]] = True
    blocked[:, [0, -1]] = True
    np.testing.assert_array_equal(np.isnan(out), blocked)


@pytest.mark.parametrize("latitude, day", [(45.0, 172), (45.0, 355), (80.0, 172), (-60.0, 172), (0.0, 1)])
def test_flat_ground_receives_the_horizontal_global(latitude, day):
    # Horn's aspect marks flat cells with -1 degree; with no slope the
    # orientation has no effect and the beam and diffuse terms add up to the
    # horizontal global.
    _, g_day = ref.sun_path(latitude, day)
    out = hv("solar_radiation_compute")(np.full((4, 5), 100.0), 10.0, latitude, day)
    want = np.full((4, 5), np.nan)
    want[1:-1, 1:-1] = g_day
    np.testing.assert_allclose(out, want, rtol=1e-12, equal_nan=True)


@pytest.mark.parametrize("latitude, day", [(80.0, 355), (-80.0, 172), (89.0, 1)])
def test_polar_night_is_dark(latitude, day):
    samples, _ = ref.sun_path(latitude, day)
    assert samples == []
    out = hv("solar_radiation_compute")(plane((5, 6), 3.0, -1.0), 1.0, latitude, day)
    np.testing.assert_array_equal(out[1:-1, 1:-1], 0.0)


def test_polar_day_samples_both_midnights():
    # At 80 degrees north in June the sun circles all day: 49 samples from
    # 0 h to 24 h, the midnight sun counted at both ends.
    samples, g_day = ref.sun_path(80.0, 172)
    assert len(samples) == 49 and samples[0][0] == pytest.approx(samples[-1][0], rel=1e-12)
    out = hv("solar_radiation_compute")(np.zeros((3, 3)), 1.0, 80.0, 172)
    assert out[1, 1] == pytest.approx(g_day, rel=1e-12)


def test_a_wall_facing_away_from_the_sun_gets_no_beam():
    # A north-facing wall (89.9 degrees) at 45 degrees north: in December the
    # sun stays in the southern sky, so only the sky and the ground light it.
    wall = plane((3, 3), 600.0, 0.0)
    beta = math.atan(600.0)
    for day, lit in [(355, False), (172, True)]:
        samples, g_day = ref.sun_path(45.0, day)
        sky = sum(d_h for *_, d_h in samples) * ref.STEP_HOURS * (1 + math.cos(beta)) / 2
        ground = ref.ALBEDO * g_day * (1 - math.cos(beta)) / 2
        got = hv("solar_radiation_compute")(wall, 1.0, 45.0, day)[1, 1]
        if lit:  # in June the sun rises and sets north of east and west
            assert got > (sky + ground) * 1.01
        else:
            assert got == pytest.approx(sky + ground, rel=1e-12)


@pytest.mark.parametrize("day", [1, 365, np.uint16(200)])
def test_day_bounds_are_accepted(day):
    assert np.isfinite(hv("solar_radiation_compute")(np.zeros((3, 3)), 1.0, 30.0, day)[1, 1])


# ------------------------------------------------------------------ failures

FLAT = np.full((5, 6), 10.0)
FLAT_NAN = FLAT.copy()
FLAT_NAN[2, 3] = np.nan
NEG = "can't convert negative int to unsigned"


@pytest.mark.parametrize("call, exc, message", [
    (lambda: hv("openness_positive")(FLAT, 1.0, 8, 0), ValueError, RADIUS_AND_DIRECTIONS),
    (lambda: hv("openness_negative")(FLAT, directions=0), ValueError, RADIUS_AND_DIRECTIONS),
    (lambda: hv("openness_positive")(np.zeros((0, 0)), 1.0, 0, 0), ValueError, RADIUS_AND_DIRECTIONS),
    (lambda: hv("sky_view_factor_compute")(FLAT, radius=0), ValueError, RADIUS_AND_DIRECTIONS),
    (lambda: hv("sky_view_factor_compute")(FLAT, 1.0, 0), ValueError, RADIUS_AND_DIRECTIONS),
    (lambda: hv("horizon_angle_map_compute")(FLAT, 1.0, 45.0, 0), ValueError, RADIUS),
    (lambda: hv("wind_exposure_compute")(FLAT, max_distance=0), ValueError, RADIUS),
    (lambda: hv("wind_exposure_compute")(FLAT, 1.0, 0, 0), ValueError, RADIUS),
    (lambda: hv("wind_exposure_compute")(FLAT, 1.0, 0), ValueError, NO_DIRECTIONS),
    (lambda: hv("wind_exposure_compute")(np.zeros((1, 1)), 1.0, 0, 5), ValueError, NO_DIRECTIONS),
    # A count that would run for hours and mean nothing more than 65536 does.
    (lambda: hv("openness_positive")(FLAT, directions=2**31), ValueError, TOO_MANY_DIRECTIONS),
    (lambda: hv("openness_negative")(FLAT, directions=65537), ValueError, TOO_MANY_DIRECTIONS),
    (lambda: hv("sky_view_factor_compute")(FLAT, directions=2**64 - 1), ValueError, TOO_MANY_DIRECTIONS),
    (lambda: hv("wind_exposure_compute")(FLAT, directions=2**40), ValueError, TOO_MANY_DIRECTIONS),
    (lambda: hv("viewshed_compute")(FLAT, 1.0, 5, 0), ValueError,
     "Index out of bounds: (5, 0) in raster of size (5, 6)"),
    (lambda: hv("viewshed_xdraw_compute")(FLAT, 1.0, 0, 6), ValueError,
     "Index out of bounds: (0, 6) in raster of size (5, 6)"),
    (lambda: hv("viewshed_compute")(np.zeros((0, 0))), ValueError,
     "Index out of bounds: (0, 0) in raster of size (0, 0)"),
    (lambda: hv("viewshed_xdraw_compute")(FLAT, 1.0, 2**64 - 1, 2), ValueError,
     f"Index out of bounds: ({2**64 - 1}, 2) in raster of size (5, 6)"),
    (lambda: hv("viewshed_compute")(FLAT_NAN, 1.0, 2, 3), ValueError, OBSERVER_NAN),
    (lambda: hv("viewshed_xdraw_compute")(FLAT_NAN, 1.0, 2, 3), ValueError, OBSERVER_NAN),
    (lambda: hv("viewshed_compute")(FLAT, 1.0, 1, 1, np.nan), ValueError, OBSERVER_NAN),
    (lambda: hv("viewshed_xdraw_compute")(FLAT, observer_height=float("nan")), ValueError, OBSERVER_NAN),
    (lambda: hv("solar_radiation_compute")(FLAT, 1.0, 45.0, 0), ValueError, DAY),
    (lambda: hv("solar_radiation_compute")(FLAT, day=366), ValueError, DAY),
    (lambda: hv("solar_radiation_compute")(np.zeros((0, 0)), day=2**32 - 1), ValueError, DAY),
    (lambda: hv("solar_radiation_compute")(FLAT, day=-1), OverflowError, NEG),
    (lambda: hv("solar_radiation_compute")(FLAT, day=2**32), OverflowError, None),
    (lambda: hv("solar_radiation_compute")(FLAT, day=172.0), TypeError,
     "argument 'day': 'float' object cannot be interpreted as an integer"),
    (lambda: hv("solar_radiation_compute")(FLAT, latitude="45"), TypeError,
     "argument 'latitude': must be real number, not str"),
    (lambda: hv("openness_positive")(FLAT, 1.0, -8), OverflowError, NEG),
    (lambda: hv("openness_negative")(FLAT, radius=-1), OverflowError, NEG),
    (lambda: hv("sky_view_factor_compute")(FLAT, 1.0, 2**64), OverflowError, None),
    (lambda: hv("horizon_angle_map_compute")(FLAT, max_distance=-5), OverflowError, NEG),
    (lambda: hv("wind_exposure_compute")(FLAT, directions=-1), OverflowError, NEG),
    (lambda: hv("viewshed_compute")(FLAT, 1.0, -1, 0), OverflowError, NEG),
    (lambda: hv("viewshed_xdraw_compute")(FLAT, 1.0, 0, -1), OverflowError, NEG),
    (lambda: hv("viewshed_compute")(FLAT, max_radius=-2), OverflowError, NEG),
    (lambda: hv("openness_positive")(FLAT, 1.0, 8, 2.5), TypeError,
     "argument 'radius': 'float' object cannot be interpreted as an integer"),
    (lambda: hv("viewshed_compute")(FLAT, 1.0, 1.0, 0), TypeError,
     "argument 'observer_row': 'float' object cannot be interpreted as an integer"),
    (lambda: hv("viewshed_xdraw_compute")(FLAT, 1.0, 0, 0, "1.8"), TypeError,
     "argument 'observer_height': must be real number, not str"),
    (lambda: hv("horizon_angle_map_compute")(FLAT, 1.0, None), TypeError,
     "argument 'direction_degrees': must be real number, not NoneType"),
    (lambda: hv("sky_view_factor_compute")(FLAT.astype(np.float32)), TypeError,
     "argument 'dem': array dtype must be float64, got float32"),
    (lambda: hv("viewshed_compute")(FLAT.T), ValueError, "array must be contiguous C-order"),
])
def test_bad_arguments(call, exc, message):
    raises_exactly(call, exc, message)


def test_the_largest_direction_count_is_accepted():
    # 65536 directions still run (a plane is open to 90 degrees all round).
    plane = np.full((4, 5), 3.0)
    np.testing.assert_array_equal(hv("openness_positive")(plane, directions=65536, radius=2), 90.0)
    np.testing.assert_array_equal(hv("sky_view_factor_compute")(plane, directions=65536, radius=2), 1.0)


# ------------------------------------------------ absurd sizes and threads

def test_huge_radii_end(tmp_path):
    # On a 6 x 7 grid every ray leaves within a dozen steps: any radius beyond
    # that is the same as 40.
    path = tmp_path / "huge.npz"
    run_python(f"""
        import numpy as np, halvorn
        dem = np.random.default_rng(2).normal(size=(6, 7)).cumsum(0).cumsum(1)
        dem[2, 4] = np.nan
        out = {{}}
        for big in (2**63, 2**64 - 1):
            out[f"op {{big}}"] = halvorn.openness_positive(dem, 1.0, 8, big)
            out[f"on {{big}}"] = halvorn.openness_negative(dem, 1.0, 5, big)
            out[f"svf {{big}}"] = halvorn.sky_view_factor_compute(dem, 1.0, 12, big)
            out[f"hz {{big}}"] = halvorn.horizon_angle_map_compute(dem, 1.0, 30.0, big)
            out[f"wind {{big}}"] = halvorn.wind_exposure_compute(dem, 1.0, 8, big)
            out[f"los {{big}}"] = halvorn.viewshed_compute(dem, 1.0, 3, 3, 1.8, 0.0, big)
            out[f"xdraw {{big}}"] = halvorn.viewshed_xdraw_compute(dem, 1.0, 3, 3, 1.8, 0.0, big)
            out[f"flat {{big}}"] = halvorn.viewshed_compute(np.zeros((6, 7)), 1.0, 0, 6, 1.8, 0.0, big)
        np.savez({str(path)!r}, dem=dem, **out)
    """, timeout=60)
    saved = np.load(path)
    dem = saved["dem"]
    for big in (2**63, 2**64 - 1):
        assert_same(saved[f"op {big}"], ref.openness(dem, 1.0, 8, 40))
        assert_same(saved[f"on {big}"], ref.openness(dem, 1.0, 5, 40, positive=False))
        assert_same(saved[f"svf {big}"], ref.sky_view_factor(dem, 1.0, 12, 40))
        assert_same(saved[f"hz {big}"], ref.horizon_angle(dem, 1.0, 30.0, 40))
        assert_same(saved[f"wind {big}"], ref.wind_exposure(dem, 1.0, 8, 40), atol=1e-12)
        # The disc holds the whole grid.
        np.testing.assert_array_equal(saved[f"xdraw {big}"], ref.viewshed_xdraw(dem, 1.0, 3, 3, 1.8, 0.0, 40))
        los = saved[f"los {big}"]
        assert los[3, 3] == 1 and los[2, 4] == 0 and los.dtype == np.uint8
        np.testing.assert_array_equal(saved[f"flat {big}"], np.ones((6, 7), np.uint8))


def test_results_do_not_depend_on_the_thread_count():
    code = """
        import sys, hashlib, numpy as np, halvorn
        rng = np.random.default_rng(3)
        dem = rng.normal(0, 1, (157, 203)).cumsum(0).cumsum(1)
        dem[rng.random(dem.shape) < 0.01] = np.nan
        dem[40, 50] = 0.0
        h = hashlib.sha256()
        for out in (halvorn.openness_positive(dem, 3.0, 12, 8), halvorn.openness_negative(dem, 3.0),
                    halvorn.sky_view_factor_compute(dem, 3.0), halvorn.horizon_angle_map_compute(dem, 3.0, 30.0),
                    halvorn.wind_exposure_compute(dem, 3.0), halvorn.viewshed_compute(dem, 3.0, 40, 50),
                    halvorn.viewshed_xdraw_compute(dem, 3.0, 40, 50),
                    halvorn.solar_radiation_compute(dem, 3.0, 50.0, 100)):
            h.update(out.tobytes())
        sys.stdout.write(h.hexdigest())
    """
    one, every = on_one_and_all_cpus(code)
    assert one == every
