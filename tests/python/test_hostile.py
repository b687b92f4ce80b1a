"""Careless and hostile calls, each in a child process with a time and an
address-space limit, so that a crash, a hang or a runaway allocation fails its
own case instead of the run.

Two tables. FAMILIES holds inputs that every local function of the contract
table gets (a new function is covered by its contract row alone): infinite and
overflowing elevations, D8 codes that do not drain, wrong array types and cell
sizes without meaning. CALLS holds single calls that once hung, blew up or gave
silently wrong results, each with the outcome that is right."""

import re
import time

import numpy as np
import pytest

import halvorn
import test_contract as contract
from support import outcomes_in_children
from test_contract import Inputs

# A child may use this much address space: 20 times what a 4096 x 4096 relief
# picture needs, far below what the runaway cases once took.
MEMORY = 3 << 30
# A call of either table may take this long (its grids are small).
SECONDS = 10.0
# A child running many cases ends after this long however far it got.
CHILD_TIMEOUT = 300

SHAPE = (40, 37)
RESULT = "result"


def _rough():
    return contract.grids(SHAPE, seed=4)


def _with(dem=None, codes=None, streams=None, cell=contract.CELL):
    base = _rough()
    return Inputs(base.dem if dem is None else dem, base.codes if codes is None else codes,
                  base.streams if streams is None else streams, cell=cell)


def _sprinkle(fill, share, seed):
    dem = _rough().dem
    dem[np.random.default_rng(seed).random(SHAPE) < share] = fill
    return dem


def _all_grids(convert):
    base = _rough()
    return Inputs(convert(base.dem), convert(base.codes), convert(base.streams))


def _cycle():
    # East, then west: every pair of cells drains into itself.
    codes = np.tile(np.array([[1, 16]], np.uint8), (SHAPE[0], SHAPE[1] // 2 + 1))[:, :SHAPE[1]]
    return np.ascontiguousarray(codes)


def _invalid_parameter(name, text, reason):
    return re.escape(f"ValueError: Invalid parameter: {name} = {text} ({reason})")


CELL_REFUSED = "must be finite and not 0"

# name: (inputs, the outcome every function must give: "result" for a result
# of its kind, else a regular expression its error must match).
FAMILIES = {
    "+inf cells": (lambda: _with(_sprinkle(np.inf, 0.3, 1)), RESULT),
    "-inf cells": (lambda: _with(_sprinkle(-np.inf, 0.3, 2)), RESULT),
    "both infinities": (lambda: _with(np.where(np.random.default_rng(3).random(SHAPE) < 0.5,
                                               _sprinkle(np.inf, 0.2, 4), _sprinkle(-np.inf, 0.2, 5))), RESULT),
    "all +inf": (lambda: Inputs(np.full((9, 8), np.inf), np.zeros((9, 8), np.uint8),
                                np.zeros((9, 8), np.uint8)), RESULT),
    "near the largest double": (lambda: _with(np.where(np.random.default_rng(6).random(SHAPE) < 0.5,
                                                       1.7e308, -1.7e308)), RESULT),
    "subnormal relief": (lambda: _with(np.random.default_rng(7).random(SHAPE) * 5e-322), RESULT),
    "a DEM clipped by NaN": (lambda: _with(np.pad(_rough().dem[6:-6, 6:-6], 6, constant_values=np.nan)), RESULT),
    "D8 codes of random bytes": (lambda: _with(codes=np.random.default_rng(8).integers(0, 256, SHAPE, np.uint8),
                                               streams=np.random.default_rng(9).integers(0, 256, SHAPE, np.uint8)),
                                 RESULT),
    "D8 codes in cycles": (lambda: _with(codes=_cycle(), streams=np.ones(SHAPE, np.uint8)), RESULT),
    "cell size 1e-300": (lambda: _with(cell=1e-300), RESULT),
    "cell size -1e300": (lambda: _with(cell=-1e300), RESULT),
    "cell size NaN": (lambda: _with(cell=np.nan), _invalid_parameter("cell_size", "nan", CELL_REFUSED)),
    "cell size 0": (lambda: _with(cell=0.0), _invalid_parameter("cell_size", "0.0", CELL_REFUSED)),
    "cell size -inf": (lambda: _with(cell=-np.inf), _invalid_parameter("cell_size", "-inf", CELL_REFUSED)),
    "masked arrays": (lambda: _all_grids(np.ma.masked_invalid),
                      r"TypeError: argument '\w+': masked arrays are not accepted; .*"),
    "float32 grids": (lambda: _all_grids(lambda a: a.astype(np.float32)),
                      r"TypeError: argument '\w+': array dtype must be \w+, got float32"),
    "object grids": (lambda: _all_grids(lambda a: a.astype(object)),
                     r"TypeError: argument '\w+': array dtype must be \w+, got object"),
    "3-D grids": (lambda: _all_grids(lambda a: a[..., None]),
                  r"TypeError: argument '\w+': array must be 2-dimensional, got 3 dimensions"),
    "nested lists": (lambda: _all_grids(lambda a: a.tolist()),
                     r"TypeError: argument '\w+': must be numpy.ndarray, not list"),
    "strided views": (lambda: _all_grids(lambda a: a[:, ::2]), re.escape("ValueError: array must be contiguous C-order")),
}


def _timed(call):
    """The outcome of call(): its value or the error text, and how long it took."""
    start = time.monotonic()
    try:
        value, error = call(), None
    except BaseException as exc:  # halvorn.InternalError is not an Exception
        value, error = None, f"{type(exc).__name__}: {exc}"
    return value, error, time.monotonic() - start


def family_outcome(name, family):
    r = contract.BY_NAME[name]
    make, expected = FAMILIES[family]
    inputs = make()
    value, error, took = _timed(lambda: r.call(inputs))
    if took > SECONDS:
        return f"took {took:.1f} s"
    if error is not None:
        return error if expected == RESULT or not re.fullmatch(expected, error) else "as expected"
    if expected != RESULT:
        return f"gave a result where {expected!r} was expected"
    shape = np.shape(inputs.dem)
    return "as expected" if r.kind.check(value, shape) else f"not a {r.kind.name}"


# ------------------------------------------------------------ single calls

def _clipped_bowl():
    """A bowl with a pit, valid cells walled in by NaN on every side."""
    rows, cols = np.mgrid[0:24, 0:30]
    dem = ((rows - 11.5) ** 2 + (cols - 14.5) ** 2) / 10.0 + 100.0
    dem[12, 15] = 90.0
    dem[:3], dem[-3:], dem[:, :4], dem[:, -2:] = np.nan, np.nan, np.nan, np.nan
    return dem


def clipped_dems_keep_their_cells():
    dem = _clipped_bowl()
    valid = np.isfinite(dem)
    for fn in ("fill_depressions", "priority_flood_fill", "priority_flood_flat_compute", "breach_fill"):
        out = getattr(halvorn, fn)(dem)
        if not np.isfinite(out[valid]).all():
            return f"{fn} lost valid cells"
        if not (out[valid] >= dem[valid]).all() and fn != "breach_fill":
            return f"{fn} lowered cells"
        if out[12, 15] <= 90.0 and fn != "breach_fill":
            return f"{fn} left the pit"
    return "as expected"


def xdraw_is_blind_behind_no_data():
    z = np.zeros((1, 8))
    z[0, 2], z[0, 3] = 100.0, np.nan
    mask = halvorn.viewshed_xdraw_compute(z, 1.0, 0, 0, 1.8, 0.0, 0)
    return "as expected" if mask.tolist() == [[1, 1, 1, 0, 0, 0, 0, 0]] else f"mask {mask.tolist()}"


def fills_never_lower_a_cell():
    dem = np.add.outer(np.arange(9.0), np.arange(8.0))
    dem[4, 4] = -5.0
    dem[0, 3], dem[4, 0], dem[8, 7], dem[5, 5] = np.inf, 1.7e308, 1.79e308, 9e307
    for fn in ("fill_depressions", "priority_flood_fill", "priority_flood_flat_compute"):
        out = getattr(halvorn, fn)(dem)
        if not (out >= dem).all():
            return f"{fn} lowered {np.argwhere(out < dem).tolist()}"
    return "as expected"


def viewshed_radius_beyond_the_grid():
    dem = np.random.default_rng(11).normal(size=(512, 512)).cumsum(0).cumsum(1)
    unlimited = halvorn.viewshed_compute(dem, 1.0, 200, 300, 1.8, 0.0, 0)
    for radius in (10**9, 2**50, 2**53 + 1, 2**64 - 1):
        for fn in ("viewshed_compute", "viewshed_xdraw_compute"):
            limited = getattr(halvorn, fn)(dem, 1.0, 200, 300, 1.8, 0.0, radius)
            if not np.array_equal(limited, getattr(halvorn, fn)(dem, 1.0, 200, 300, 1.8, 0.0, 0)):
                return f"{fn} radius {radius} differs from no limit"
    return "as expected" if unlimited.any() else "nothing visible"


def _relief(shape):
    def call():
        dem = np.random.default_rng(12).normal(size=shape).cumsum(1).cumsum(0)
        picture = halvorn.relief_compute(dem)
        return "as expected" if picture.shape == shape + (4,) else f"shape {picture.shape}"
    return call


def absurd_direction_counts_are_refused():
    dem = np.random.default_rng(13).normal(size=(16, 16))
    for fn in ("openness_positive", "openness_negative", "sky_view_factor_compute", "wind_exposure_compute"):
        for count in (65537, 2**31, 2**64 - 1):
            _, error, _ = _timed(lambda: getattr(halvorn, fn)(dem, directions=count))
            if error != "ValueError: Algorithm error: Directions must be at most 65536":
                return f"{fn}(directions={count}): {error}"
    return "as expected"


# (function, keyword arguments, the parameter named in the error)
MEANINGLESS_NUMBERS = [
    ("hillshade_compute", dict(azimuth=np.nan), "azimuth"),
    ("hillshade_compute", dict(altitude=np.inf), "altitude"),
    ("solar_radiation_compute", dict(latitude=-1000.0), "latitude"),
    ("horizon_angle_map_compute", dict(direction_degrees=np.nan), "direction_degrees"),
    ("geomorphons_compute", dict(flatness=np.nan), "flatness"),
    ("stream_network_compute", dict(threshold=np.nan), "threshold"),
    ("hand_compute", dict(stream_threshold=np.nan), "stream_threshold"),
    ("uncertainty_slope", dict(dem_rmse=np.inf), "dem_rmse"),
]


def meaningless_numbers_are_refused():
    dem = np.random.default_rng(14).normal(size=(9, 9)).cumsum(0)
    for fn, kwargs, name in MEANINGLESS_NUMBERS:
        _, error, _ = _timed(lambda: getattr(halvorn, fn)(dem, **kwargs))
        if not (error or "").startswith(f"ValueError: Invalid parameter: {name} = "):
            return f"{fn}({kwargs}): {error}"
    return "as expected"


def watershed_pour_point_outside():
    codes = np.ones((4, 5), np.uint8)
    _, error, _ = _timed(lambda: halvorn.watershed_compute(codes, 1.0, 4, 0))
    expected = "ValueError: Index out of bounds: (4, 0) in raster of size (4, 5)"
    return "as expected" if error == expected else str(error)


CALLS = {
    "clipped DEMs keep their valid cells": clipped_dems_keep_their_cells,
    "XDraw sees nothing behind no-data": xdraw_is_blind_behind_no_data,
    "fills never lower a cell, however high": fills_never_lower_a_cell,
    "viewshed radius beyond the grid means no limit": viewshed_radius_beyond_the_grid,
    "relief of one row 64000 wide": _relief((1, 64000)),
    "relief of one column 64000 high": _relief((64000, 1)),
    "relief of 100 rows 60000 wide": _relief((100, 60000)),
    "absurd direction counts are refused": absurd_direction_counts_are_refused,
    "meaningless numbers are refused": meaningless_numbers_are_refused,
    "watershed pour point outside the grid": watershed_pour_point_outside,
}


def call_outcome(label):
    value, error, took = _timed(CALLS[label])
    if error is not None:
        return error
    return f"took {took:.1f} s" if took > SECONDS else value


def outcome(case):
    kind, *rest = case
    return family_outcome(*rest) if kind == "family" else call_outcome(*rest)


# ------------------------------------------------------------------ checks

@pytest.fixture(scope="module")
def outcomes():
    cases = [("family", r.name, family) for r in contract.LOCAL for family in FAMILIES]
    cases += [("call", label) for label in CALLS]
    return outcomes_in_children("test_hostile", "outcome", cases, timeout=CHILD_TIMEOUT, memory=MEMORY)


@pytest.mark.parametrize("family", list(FAMILIES))
@pytest.mark.parametrize("r", contract.LOCAL, ids=str)
def test_every_function_takes_hostile_inputs(r, family, outcomes):
    assert outcomes[("family", r.name, family)] == "as expected"


@pytest.mark.parametrize("label", list(CALLS))
def test_calls_that_once_failed(label, outcomes):
    assert outcomes[("call", label)] == "as expected"
