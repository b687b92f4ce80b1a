"""What every module function promises, whatever its family, checked from one
table: one row per function, holding a typical call and the kind of result it
returns. From its row each function gets these checks:

- read-only grids are accepted and left byte for byte as they were;
- results are new, writable, C-ordered arrays that share no memory with the
  inputs or with the results of another call, and two calls agree;
- grids of 0 x 0 and 1 x 1 cells and grids without data give a result of the
  right kind or the ValueError pinned in the row, never a crash or a hang;
- one CPU and all CPUs give the same bytes, on grids large enough to be split
  across threads;
- a child process forked after the pool was used gives the same bytes;
- the type stub has the module's signature and docstring.

The remote functions read from the local test servers; they take the checks
that do not need grids. A new function needs a new row and nothing else."""

import hashlib
import inspect
import json
import multiprocessing
import re
import sys
import time
import types
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np
import pytest

import halvorn
import hydrology_reference
from conftest import ROOT
from support import SERVERS, on_one_and_all_cpus, outcomes_in_children, serving, untouched

HERE = Path(__file__).resolve().parent
CELL = 30.0


# ------------------------------------------------------------- result kinds

@dataclass(frozen=True)
class Kind:
    """What a call returns, as a check of a result against the inputs' shape."""
    name: str
    check: Callable[[object, tuple], bool]


def _array(value, dtype, shape):
    return isinstance(value, np.ndarray) and value.dtype == dtype and value.shape == shape


F64 = Kind("float64 grid", lambda r, shape: _array(r, np.float64, shape))
U8 = Kind("uint8 grid", lambda r, shape: _array(r, np.uint8, shape))
RGBA = Kind("(rows, cols, 4) uint8 image", lambda r, shape: _array(r, np.uint8, shape + (4,)))
WINDOW = Kind("(float64 grid, dict)", lambda r, shape: (
    type(r) is tuple and len(r) == 2 and isinstance(r[0], np.ndarray) and r[0].dtype == np.float64
    and r[0].ndim == 2 and type(r[1]) is dict))
DICT = Kind("dict", lambda r, shape: type(r) is dict)
ITEMS = Kind("list of dicts", lambda r, shape: type(r) is list and all(type(d) is dict for d in r))
STR = Kind("str", lambda r, shape: type(r) is str)


# ------------------------------------------------------------------- inputs

@dataclass
class Inputs:
    """What the rows' calls draw on: a DEM, the D8 codes it drains by, a stream
    mask, the URLs of the local servers for the remote functions, and the
    cell size of the functions that take one."""
    dem: np.ndarray
    codes: np.ndarray
    streams: np.ndarray
    remote: dict = field(default_factory=dict)
    cell: float = CELL

    @property
    def grids(self):
        return (self.dem, self.codes, self.streams)

    @property
    def centre(self):
        rows, cols = np.shape(self.dem)[:2]
        return rows // 2, cols // 2


def grids(shape, seed=1):
    """A rough surface with pits, flats and NaN holes (single cells and a
    block) and a valid centre cell; its D8 codes and the cells draining at
    least four others, both from the independent reading of D8."""
    rng = np.random.default_rng(seed)
    dem = np.round(rng.normal(0.0, 1.0, shape).cumsum(0).cumsum(1) * 3.0) + 500.0
    dem[rng.random(shape) < 0.02] = np.nan
    rows, cols = shape
    dem[rows // 5:rows // 5 + 3, cols // 3:cols // 3 + 4] = np.nan
    dem[rows // 2, cols // 2] = 512.0
    codes = hydrology_reference.flow_direction(dem, CELL)
    streams = (hydrology_reference.accumulation(codes) >= 4).astype(np.uint8)
    return Inputs(dem, codes, streams)


def blank(shape, fill):
    """A DEM of one value everywhere; its codes and mask are all 0."""
    return Inputs(np.full(shape, fill), np.zeros(shape, np.uint8), np.zeros(shape, np.uint8))


SMALL = (31, 29)
# Large enough for every row-parallel function to be split across threads.
LARGE = (300, 257)
# Grids without cells but with one huge side must come back at once, not after
# a walk along that side (2^40 empty rows once took a 3 x 3 kernel minutes).
DEGENERATE = {"0x0": lambda: blank((0, 0), 0.0), "1x1": lambda: blank((1, 1), 512.0),
              "all NaN": lambda: blank((6, 7), np.nan),
              "2^40x0": lambda: blank((2**40, 0), 0.0), "0x2^28": lambda: blank((0, 2**28), 0.0)}
# How long a degenerate call may take before it counts as a hang.
DEGENERATE_SECONDS = 5.0


# -------------------------------------------------------------------- rows

@dataclass(frozen=True)
class Row:
    """A module function: a typical call, the kind of its result, and the
    ValueError text it gives for each degenerate grid that is refused (a
    degenerate grid not named must give a result of the right kind)."""
    name: str
    call: Callable[[Inputs], object]
    kind: Kind
    refuses: dict = field(default_factory=dict)
    remote: bool = False

    def __str__(self):
        return self.name


def f(name):
    return getattr(halvorn, name)


VIEWSHED_BOUNDS = "Index out of bounds: (0, 0) in raster of size (0, 0)"
VIEWSHED_EMPTY = {"2^40x0": "Index out of bounds: (549755813888, 0) in raster of size (1099511627776, 0)",
                  "0x2^28": "Index out of bounds: (0, 134217728) in raster of size (0, 268435456)"}
OBSERVER_NAN = "Algorithm error: Observer is on NaN cell"
VRM_SIZE = "Algorithm error: DEM must be at least 3\u00d73 for VRM"

ROWS = [
    Row("slope", lambda i: f("slope")(i.dem, i.cell, "percent"), F64),
    Row("aspect_degrees", lambda i: f("aspect_degrees")(i.dem, i.cell), F64),
    Row("hillshade_compute", lambda i: f("hillshade_compute")(i.dem, i.cell, 200.0, 30.0), F64),
    Row("multidirectional_hillshade", lambda i: f("multidirectional_hillshade")(i.dem, i.cell), F64),
    Row("curvature_compute", lambda i: f("curvature_compute")(i.dem, i.cell, "profile"), F64),
    Row("tpi_compute", lambda i: f("tpi_compute")(i.dem, i.cell, 2), F64),
    Row("tri_compute", lambda i: f("tri_compute")(i.dem, i.cell), F64),
    Row("geomorphons_compute", lambda i: f("geomorphons_compute")(i.dem, i.cell, 1.0, 5), U8),
    Row("northness_compute", lambda i: f("northness_compute")(i.dem, i.cell), F64),
    Row("eastness_compute", lambda i: f("eastness_compute")(i.dem, i.cell), F64),
    Row("dev_compute", lambda i: f("dev_compute")(i.dem, i.cell, 3), F64),
    Row("shape_index_compute", lambda i: f("shape_index_compute")(i.dem, i.cell), F64),
    Row("curvedness_compute", lambda i: f("curvedness_compute")(i.dem, i.cell), F64),
    Row("sky_view_factor_compute", lambda i: f("sky_view_factor_compute")(i.dem, i.cell, 8, 6), F64),
    Row("uncertainty_slope", lambda i: f("uncertainty_slope")(i.dem, i.cell, 2.0), F64),
    Row("viewshed_compute", lambda i: f("viewshed_compute")(i.dem, i.cell, *i.centre, 1.8, 0.0, 0), U8,
        {"0x0": VIEWSHED_BOUNDS, "all NaN": OBSERVER_NAN, **VIEWSHED_EMPTY}),
    Row("openness_positive", lambda i: f("openness_positive")(i.dem, i.cell, 8, 6), F64),
    Row("openness_negative", lambda i: f("openness_negative")(i.dem, i.cell, 12, 4), F64),
    Row("vrm_compute", lambda i: f("vrm_compute")(i.dem, i.cell, 2), F64, {"0x0": VRM_SIZE, "1x1": VRM_SIZE, "2^40x0": VRM_SIZE, "0x2^28": VRM_SIZE}),
    Row("advanced_curvature", lambda i: f("advanced_curvature")(i.dem, i.cell, "gaussian_k"), F64),
    Row("fill_depressions", lambda i: f("fill_depressions")(i.dem, i.cell), F64),
    Row("priority_flood_fill", lambda i: f("priority_flood_fill")(i.dem, i.cell), F64),
    Row("flow_direction_d8", lambda i: f("flow_direction_d8")(i.dem, i.cell), U8),
    Row("flow_accumulation_d8", lambda i: f("flow_accumulation_d8")(i.codes, i.cell), F64),
    Row("twi_compute", lambda i: f("twi_compute")(i.dem, i.cell), F64),
    Row("hand_compute", lambda i: f("hand_compute")(i.dem, i.cell, 20.0), F64),
    Row("breach_fill", lambda i: f("breach_fill")(i.dem, i.cell), F64),
    Row("stream_network_compute", lambda i: f("stream_network_compute")(i.dem, i.cell, 20.0), U8),
    Row("solar_radiation_compute", lambda i: f("solar_radiation_compute")(i.dem, i.cell, 40.0, 100), F64),
    Row("surface_area_ratio_compute", lambda i: f("surface_area_ratio_compute")(i.dem, i.cell), F64),
    Row("convergence_index_compute", lambda i: f("convergence_index_compute")(i.dem, i.cell, 2), F64),
    Row("landform_classification_compute", lambda i: f("landform_classification_compute")(i.dem, i.cell), F64),
    Row("wind_exposure_compute", lambda i: f("wind_exposure_compute")(i.dem, i.cell, 8, 6), F64),
    Row("accumulation_zones_compute", lambda i: f("accumulation_zones_compute")(i.dem, i.cell), F64),
    Row("viewshed_xdraw_compute", lambda i: f("viewshed_xdraw_compute")(i.dem, i.cell, *i.centre, 5.0, 1.0, 20), U8,
        {"0x0": VIEWSHED_BOUNDS, "all NaN": OBSERVER_NAN, **VIEWSHED_EMPTY}),
    Row("horizon_angle_map_compute", lambda i: f("horizon_angle_map_compute")(i.dem, i.cell, 135.0, 8), F64),
    Row("watershed_compute", lambda i: f("watershed_compute")(i.codes, i.cell), F64),
    Row("priority_flood_flat_compute", lambda i: f("priority_flood_flat_compute")(i.dem, i.cell), F64),
    Row("strahler_order_compute", lambda i: f("strahler_order_compute")(i.codes, i.streams, i.cell), F64),
    Row("flow_path_length_compute", lambda i: f("flow_path_length_compute")(i.codes, i.cell), F64),
    Row("relief_compute", lambda i: f("relief_compute")(i.dem, i.cell, "terrain", 315.0, 45.0, True, True), RGBA),
    Row("cog_fetch", lambda i: f("cog_fetch")(i.remote["cog"], i.remote["bbox"]), WINDOW, remote=True),
    Row("cog_fetch_full", lambda i: f("cog_fetch_full")(i.remote["cog"]), WINDOW, remote=True),
    Row("cog_info", lambda i: f("cog_info")(i.remote["cog"]), DICT, remote=True),
    Row("stac_search", lambda i: f("stac_search")(i.remote["stac"], (10.0, 45.0, 11.0, 46.0)), ITEMS, remote=True),
    # Catalogues other than Planetary Computer give the link back unsigned,
    # without a request; signing itself needs the public service.
    Row("stac_sign_href", lambda i: f("stac_sign_href")(i.remote["href"], "sentinel-2-l2a", "es"), STR, remote=True),
]
BY_NAME = {r.name: r for r in ROWS}
LOCAL = [r for r in ROWS if not r.remote]


# ------------------------------------------------------------ fingerprints

def arrays_in(value):
    if isinstance(value, np.ndarray):
        return [value]
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, (list, tuple)):
        return [a for v in value for a in arrays_in(v)]
    return []


def containers_in(value):
    if isinstance(value, dict):
        return [value] + [c for v in value.values() for c in containers_in(v)]
    if isinstance(value, (list, tuple)):
        return ([value] if isinstance(value, list) else []) + [c for v in value for c in containers_in(v)]
    return []


def fingerprint(value):
    """sha256 of a result: every array's dtype, shape and bytes, and the text
    of everything else, in order."""
    h = hashlib.sha256()

    def feed(v):
        if isinstance(v, np.ndarray):
            h.update(f"array {v.dtype.str} {v.shape}".encode())
            h.update(np.ascontiguousarray(v).tobytes())
        elif isinstance(v, dict):
            h.update(b"dict")
            for k, item in v.items():
                h.update(repr(k).encode())
                feed(item)
        elif isinstance(v, (list, tuple)):
            h.update(f"{type(v).__name__} {len(v)}".encode())
            for item in v:
                feed(item)
        else:
            h.update(repr(v).encode())

    feed(value)
    return h.hexdigest()


def digests(remote=None):
    """Each row's fingerprint on the large grids (remote rows: on the files of
    the servers in `remote`, when given), or the exception it raised."""
    inputs = grids(LARGE, seed=3)
    inputs.remote = remote or {}
    out = {}
    for r in ROWS:
        if r.remote and not remote:
            continue
        try:
            out[r.name] = fingerprint(r.call(inputs))
        except Exception as exc:  # reported per row by the tests
            out[r.name] = f"raised {type(exc).__name__}: {exc}"
    return out


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def remote(tmp_path_factory):
    """A tiled, compressed GeoTIFF served by the fault server's plain route,
    and the scripted STAC server; None without tifffile to write the file."""
    try:
        import tifffile  # noqa: F401
    except ImportError:
        yield None
        return
    sys.path.insert(0, str(SERVERS))
    from cog_files import ORIGIN, PIXEL, terrain, write_tifffile

    path = write_tifffile(tmp_path_factory.mktemp("contract") / "terrain.tif", terrain(300, 257, "float32"),
                          tile=(32, 32), compression="zlib", predictor=3)
    bbox = (ORIGIN[0] + 20 * PIXEL, ORIGIN[1] - 250 * PIXEL, ORIGIN[0] + 240 * PIXEL, ORIGIN[1] - 10 * PIXEL)
    with serving("fault_server.py", path) as cog, serving("stac_server.py") as stac:
        yield {"cog": f"{cog}/file", "bbox": bbox, "stac": f"{stac}/contract/bare",
               "href": "https://example.invalid/cont/item/B04.tif?a=1"}


def inputs_for(r, request):
    """The small grids, and the servers for a remote row."""
    inputs = grids(SMALL)
    if r.remote:
        inputs.remote = request.getfixturevalue("remote")
        if inputs.remote is None:
            pytest.skip("tifffile is needed to write the served file")
    return inputs


def computed(r, table):
    """The row's entry in a table of digests; remote rows are absent when
    the served file could not be written."""
    if r.name not in table:
        assert r.remote
        pytest.skip("tifffile is needed to write the served file")
    return table[r.name]


# ------------------------------------------------------------------ checks

def test_one_row_per_module_function():
    names = [n for n in vars(halvorn) if not n.startswith("__")]
    assert sorted(BY_NAME) == sorted(names)
    assert len(BY_NAME) == len(ROWS)


def architecture_table():
    """The rows of the table headed "Python function → algorithm file" in
    docs/ARCHITECTURE.md: the heading, or the table's own header row, names
    it; the header and separator rows are left out."""
    lines = (ROOT / "docs" / "ARCHITECTURE.md").read_text().splitlines()
    title = "python function → algorithm file"
    at = next((n for n, line in enumerate(lines) if title in line.casefold()), None)
    assert at is not None, "docs/ARCHITECTURE.md has no table headed 'Python function → algorithm file'"
    rest = lines[at:] if lines[at].lstrip().startswith("|") else lines[at + 1:]
    start = next(n for n, line in enumerate(rest) if line.lstrip().startswith("|"))
    table = []
    for line in rest[start:]:
        if not line.lstrip().startswith("|"):
            break
        table.append(line.strip())
    return table[2:]


def test_architecture_names_each_functions_algorithm_file():
    rows = architecture_table()
    pattern = re.compile(r"^\| `([a-z0-9_]+)` \| `(src/[^`]+)` \|$")
    malformed = [line for line in rows if not pattern.match(line)]
    assert not malformed, f"rows not formatted | `name` | `src/...` |: {malformed[:5]}"
    pairs = [pattern.match(line).groups() for line in rows]
    names = [name for name, _ in pairs]
    assert sorted(names) == sorted(BY_NAME), "one row per module function"
    missing = [path for _, path in pairs if not (ROOT / path).is_file()]
    assert not missing, f"files that do not exist: {missing}"


@pytest.mark.parametrize("r", LOCAL, ids=str)
def test_read_only_inputs_are_accepted_and_unchanged(r, request):
    inputs = inputs_for(r, request)
    with untouched(*inputs.grids):
        result = r.call(inputs)
    assert r.kind.check(result, inputs.dem.shape), f"not a {r.kind.name}"


@pytest.mark.parametrize("r", ROWS, ids=str)
def test_results_are_new_arrays(r, request):
    inputs = inputs_for(r, request)
    first, second = r.call(inputs), r.call(inputs)
    assert r.kind.check(first, inputs.dem.shape), f"not a {r.kind.name}"
    assert fingerprint(first) == fingerprint(second)
    ones, twos = arrays_in(first), arrays_in(second)
    for a in ones + twos:
        assert a.flags.c_contiguous and a.flags.writeable
        assert not any(np.shares_memory(a, g) for g in inputs.grids)
    assert not any(np.shares_memory(a, b) for a in ones for b in twos)
    assert not {id(c) for c in containers_in(first)} & {id(c) for c in containers_in(second)}
    # Writing into one result changes neither the inputs nor the other result.
    before = [g.tobytes() for g in inputs.grids], fingerprint(second)
    for a in ones:
        a[...] = 7
    assert ([g.tobytes() for g in inputs.grids], fingerprint(second)) == before


def degenerate_outcome(case):
    """What a row does with a degenerate grid: "result", its error, or how long
    it took when that was too long."""
    name, grid = case
    r = BY_NAME[name]
    inputs = DEGENERATE[grid]()
    start = time.monotonic()
    try:
        result = r.call(inputs)
    except BaseException as exc:  # halvorn.InternalError is not an Exception
        return f"{type(exc).__name__}: {exc}"
    finally:
        took = time.monotonic() - start
    if took > DEGENERATE_SECONDS:
        return f"took {took:.1f} s"
    return "result" if r.kind.check(result, inputs.dem.shape) else f"not a {r.kind.name}: {result!r:.200}"


@pytest.fixture(scope="module")
def degenerate_outcomes():
    # Each call runs in a child: a crash or a hang fails its own test.
    return outcomes_in_children("test_contract", "degenerate_outcome",
                                [(r.name, case) for r in LOCAL for case in DEGENERATE])


@pytest.mark.parametrize("case", list(DEGENERATE))
@pytest.mark.parametrize("r", LOCAL, ids=str)
def test_degenerate_grids(r, case, degenerate_outcomes):
    expected = f"ValueError: {r.refuses[case]}" if case in r.refuses else "result"
    assert degenerate_outcomes[(r.name, case)] == expected


_DIGESTS_CHILD = """
import json, sys
sys.path.insert(0, {here!r})
import test_contract
sys.stdout.write(json.dumps(test_contract.digests({remote!r})))
"""


@pytest.fixture(scope="module")
def cpu_digests(remote):
    one, every = on_one_and_all_cpus(_DIGESTS_CHILD.format(here=str(HERE), remote=remote))
    return json.loads(one), json.loads(every)


@pytest.mark.parametrize("r", ROWS, ids=str)
def test_one_and_all_cpus_agree(r, cpu_digests):
    one, every = (computed(r, table) for table in cpu_digests)
    assert not one.startswith("raised"), one
    assert one == every


_FORKED = {}


def _digest_in_child(name):
    return fingerprint(BY_NAME[name].call(_FORKED["inputs"]))


@pytest.fixture(scope="module")
def fork_digests(remote):
    inputs = grids(LARGE, seed=3)
    inputs.remote = remote or {}
    names = [r.name for r in ROWS if remote or not r.remote]
    # The parent computes every row first, so its pool exists at the fork.
    parent = {name: fingerprint(BY_NAME[name].call(inputs)) for name in names}
    _FORKED["inputs"] = inputs
    try:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            children = dict(zip(names, pool.map_async(_digest_in_child, names).get(timeout=300)))
    finally:
        _FORKED.clear()
    return parent, children


@pytest.mark.parametrize("r", ROWS, ids=str)
def test_forked_child_agrees(r, fork_digests):
    parent, children = (computed(r, table) for table in fork_digests)
    assert children == parent


# ------------------------------------------------------------------- stubs

@pytest.fixture(scope="module")
def stubs():
    """The type stubs, executed as a module (stub annotations are valid at run time)."""
    module = types.ModuleType("halvorn_stubs")
    source = ROOT / "halvorn-stubs" / "__init__.pyi"
    exec(compile(source.read_text(), str(source), "exec"), module.__dict__)
    return module


def bare(signature):
    """A signature without annotations: what a builtin's text signature says."""
    return signature.replace(parameters=[p.replace(annotation=p.empty) for p in signature.parameters.values()],
                             return_annotation=signature.empty)


@pytest.mark.parametrize("r", ROWS, ids=str)
def test_stub_signature_and_docstring_are_the_modules(r, stubs):
    fn, stub = getattr(halvorn, r.name), getattr(stubs, r.name)
    assert str(bare(inspect.signature(stub))) == str(inspect.signature(fn))
    assert inspect.cleandoc(stub.__doc__) == fn.__doc__
