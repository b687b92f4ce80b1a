"""Depression removal (fill, priority flood, breach) and D8 routing with its
products: directions, accumulation, streams, TWI, HAND, watersheds, Strahler
order and flow-path length."""

import importlib
import inspect
import json
import math

import numpy as np
import pytest

import halvorn
from support import TINY_SHAPES, hv, raises_exactly, run_python, terra_elev_tif, untouched
import hydrology_reference as ref

CONDITIONING = ["fill_depressions", "priority_flood_fill", "priority_flood_flat_compute", "breach_fill"]
DEM_FUNCTIONS = CONDITIONING + ["flow_direction_d8", "twi_compute", "hand_compute", "stream_network_compute"]
CODE_FUNCTIONS = ["flow_accumulation_d8", "watershed_compute", "strahler_order_compute",
                  "flow_path_length_compute"]
SQRT2 = math.sqrt(2.0)
# The fill gradient every caller of fill_depressions gets, per unit of distance.
FILL_EPSILON = 0.01
FLOOD_EPSILON = 1e-5


def peer(module, package):
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        pytest.fail(f"the comparison needs {package} (pip install {package}): {exc}", pytrace=False)


def run_codes(name, codes, *args):
    """Calls a function that takes a D8 grid; Strahler order gets every cell as stream."""
    if name == "strahler_order_compute":
        return hv(name)(codes, np.ones_like(codes), *args)
    return hv(name)(codes, *args)


def border(shape):
    edge = np.ones(shape, bool)
    edge[1:-1, 1:-1] = False
    return edge


def shifts(a, fill):
    """The eight neighbour grids of `a` (raster order), cells outside the grid as `fill`."""
    rows, cols = a.shape
    padded = np.full((rows + 2, cols + 2), fill, dtype=a.dtype)
    padded[1:-1, 1:-1] = a
    return [(dr, dc, padded[1 + dr:1 + dr + rows, 1 + dc:1 + dc + cols])
            for dr in (-1, 0, 1) for dc in (-1, 0, 1) if (dr, dc) != (0, 0)]


def next_to_nan(dem):
    return np.logical_or.reduce([np.isnan(n) for _, _, n in shifts(dem, 0.0)])


@pytest.fixture(scope="module")
def pitted_dem():
    """Random relief rounded to whole metres: hundreds of pits and flats, NaN
    holes, and a small island walled in by NaN with a pit of its own."""
    rng = np.random.default_rng(11)
    dem = np.round(rng.normal(0.0, 1.0, (48, 57)).cumsum(0).cumsum(1) / 4) + 500
    dem[rng.random(dem.shape) < 0.02] = np.nan
    dem[30:35, 40:45] = np.nan
    dem[31:34, 41:44] = [[403, 403, 403], [403, 401, 403], [403, 403, 403]]
    return dem


# ---------------------------------------------------------------- signatures

@pytest.mark.parametrize("name, signature, doc", [
    ("fill_depressions", "(dem, cell_size=1.0)", "Fill sinks (depressions) in a DEM."),
    ("priority_flood_fill", "(dem, cell_size=1.0)", "Priority-flood depression filling (Barnes 2014)."),
    ("priority_flood_flat_compute", "(dem, cell_size=1.0)", "Priority-flood with flat resolution."),
    ("breach_fill", "(dem, cell_size=1.0)", "Breach depressions (Lindsay 2016) - preferred over filling."),
    ("flow_direction_d8", "(dem, cell_size=1.0)", "Compute D8 flow direction. Returns u8 direction codes."),
    ("flow_accumulation_d8", "(fdir, cell_size=1.0)", "Compute flow accumulation from D8 flow direction raster."),
    ("twi_compute", "(dem, cell_size=1.0)",
     "Compute TWI from a DEM (fill \u2192 flow_dir \u2192 flow_acc \u2192 slope \u2192 TWI)."),
    ("hand_compute", "(dem, cell_size=1.0, stream_threshold=1000.0)",
     "Compute HAND from a DEM (fill \u2192 flow_dir \u2192 flow_acc \u2192 HAND)."),
    ("stream_network_compute", "(dem, cell_size=1.0, threshold=1000.0)",
     "Extract stream network from flow accumulation."),
    ("watershed_compute", "(fdir, cell_size=1.0, pour_row=0, pour_col=0)",
     "Delineate watershed from D8 flow direction with pour point."),
    ("strahler_order_compute", "(fdir, stream_mask, cell_size=1.0)",
     "Compute Strahler stream order from flow direction and stream mask."),
    ("flow_path_length_compute", "(fdir, cell_size=1.0)", "Compute flow path length from D8 flow direction."),
])
def test_signatures_and_docstrings(name, signature, doc):
    fn = hv(name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc


# ------------------------------------------------------- depression removal

def with_cells(base, **cells):
    """A copy of `base` with cells given as c<row>_<col>=value."""
    g = base.copy()
    for key, v in cells.items():
        r, c = map(int, key[1:].split("_"))
        g[r, c] = v
    return g


def grid(rows, cols, value, **cells):
    return with_cells(np.full((rows, cols), float(value)), **cells)


PIT = grid(3, 3, 10.0, c1_1=9.0)
# A 3 x 3 valid island with a pit, walled in by a ring of NaN inside a valid border.
ISLAND = grid(7, 7, 8.0)
ISLAND[1:6, 1:6] = np.nan
ISLAND[2:5, 2:5] = 5.0
ISLAND[3, 3] = 1.0
# A flat 3 x 3 plateau at 10 inside a border of 20 with one border outlet, also at 10.
PLATEAU = grid(5, 5, 20.0)
PLATEAU[1:4, 1:4] = 10.0
PLATEAU[2, 4] = 10.0


def plateau_with_gradient():
    """1e-5 more per step away from the outlet, added one step at a time."""
    out = PLATEAU.copy()
    level = 10.0
    for col in (3, 2, 1):  # the Chebyshev rings around the outlet at (2, 4)
        level += FLOOD_EPSILON
        out[1:4, col] = level
    return out


TWO_ROWS = np.array([[3.0, 1.0, np.nan, 7.0, 2.0], [9.0, 0.5, 4.0, 4.0, np.nan]])


@pytest.mark.parametrize("name, dem, expected", [
    ("fill_depressions", PIT, grid(3, 3, 10.0, c1_1=10.0 + FILL_EPSILON * 1.0)),
    ("priority_flood_flat_compute", PIT, grid(3, 3, 10.0)),
    ("priority_flood_fill", PIT, grid(3, 3, 10.0, c1_1=10.0 + FLOOD_EPSILON)),
    # North is the first of the cost-1 exits to leave the queue; the final fill
    # then lifts the pit just above the carved cell.
    ("breach_fill", PIT, grid(3, 3, 10.0, c0_1=9.5, c1_1=9.5 + FLOOD_EPSILON)),
    # Cells next to NaN are outlets for every method: the island's pit drains
    # across its ring of NaN as PIT's drains across the array's edge.
    ("fill_depressions", ISLAND, with_cells(ISLAND, c3_3=5.0 + FILL_EPSILON * 1.0)),
    ("priority_flood_flat_compute", ISLAND, with_cells(ISLAND, c3_3=5.0)),
    ("priority_flood_fill", ISLAND, with_cells(ISLAND, c3_3=5.0 + FLOOD_EPSILON)),
    ("breach_fill", ISLAND, with_cells(ISLAND, c2_3=3.0, c3_3=3.0 + FLOOD_EPSILON)),
    # Every plateau cell is a pit whose cheapest exit costs nothing and carves
    # nothing; the fill gives the plateau its gradient towards the outlet.
    ("breach_fill", PLATEAU, plateau_with_gradient()),
    ("priority_flood_fill", PLATEAU, plateau_with_gradient()),
    ("priority_flood_flat_compute", PLATEAU, PLATEAU),
] + [(name, dem, dem) for name in CONDITIONING
     for dem in (TWO_ROWS, np.ascontiguousarray(TWO_ROWS.T), TWO_ROWS[:1])])
def test_small_grids_by_hand(name, dem, expected):
    np.testing.assert_array_equal(hv(name)(dem), expected)


def test_breach_carves_a_straight_line_over_the_ridge():
    # A pit at 10 behind a ridge at 50; the cheapest way out runs east along
    # row 1 to a border cell at 4. The border elsewhere is 200.
    dem = grid(3, 6, 200.0)
    dem[1, 1:] = [10.0, 50.0, 50.0, 50.0, 4.0]
    out = hv("breach_fill")(dem)
    h, o, count = 10.0, 4.0, 4  # the path: three ridge cells and the outlet
    line = [j / (count + 1) * (o - h) + h for j in range(1, count + 1)]
    expected = dem.copy()
    expected[1, 2:5] = line[:3]  # the outlet is already below its point on the line
    np.testing.assert_allclose(out, expected, rtol=1e-14, atol=0)
    assert out[1, 1] == 10.0 and out[1, 5] == 4.0


def test_only_fill_depressions_depends_on_the_cell_size(pitted_dem):
    for name in ("priority_flood_fill", "priority_flood_flat_compute", "breach_fill"):
        np.testing.assert_array_equal(hv(name)(pitted_dem, 30.0), hv(name)(pitted_dem))
    assert hv("fill_depressions")(PIT, 30.0)[1, 1] == 10.0 + FILL_EPSILON * 30.0


@pytest.mark.parametrize("cell_size", [1.0, 30.0])
def test_fill_depressions_is_the_surface_its_gradient_defines(pitted_dem, real_dem, cell_size):
    # Border cells and cells next to NaN keep their elevation; every other
    # valid cell is max(z, min over valid neighbours of (W_n + 0.01 * size * step)).
    g = FILL_EPSILON * cell_size
    for dem in (pitted_dem, real_dem):
        w = hv("fill_depressions")(dem, cell_size)
        nan = np.isnan(dem)
        np.testing.assert_array_equal(np.isnan(w), nan)
        outlet = ~nan & (border(dem.shape) | next_to_nan(dem))
        np.testing.assert_array_equal(w[outlet], dem[outlet])
        lowest = np.full(dem.shape, np.inf)
        for dr, dc, n in shifts(np.where(np.isnan(w), np.inf, w), np.inf):
            lowest = np.minimum(lowest, n + g * (SQRT2 if dr and dc else 1.0))
        rest = ~nan & ~outlet
        np.testing.assert_allclose(w[rest], np.maximum(dem, lowest)[rest], rtol=1e-15, atol=0)
        assert (w[~nan] >= dem[~nan]).all()


def test_flat_flood_is_reconstruction_by_erosion(pitted_dem, real_dem):
    morphology = peer("skimage.morphology", "scikit-image")
    for dem in (real_dem, pitted_dem):
        # NaN walls become infinite ones; the reconstruction starts from the
        # outlets: border cells and cells next to NaN.
        nan = np.isnan(dem)
        mask = np.where(nan, np.inf, dem)
        seed = np.where(border(dem.shape) | next_to_nan(dem), mask, np.inf)
        expected = morphology.reconstruction(seed, mask, method="erosion", footprint=np.ones((3, 3)))
        expected[nan] = np.nan
        np.testing.assert_array_equal(hv("priority_flood_flat_compute")(dem), expected)


def test_conditioned_surfaces_are_fixed_points(pitted_dem):
    flat = hv("priority_flood_flat_compute")(pitted_dem)
    np.testing.assert_array_equal(hv("priority_flood_flat_compute")(flat), flat)
    filled = hv("priority_flood_fill")(pitted_dem)
    assert (filled[~np.isnan(filled)] >= pitted_dem[~np.isnan(filled)]).all()
    np.testing.assert_array_equal(hv("priority_flood_fill")(filled), filled)
    # A surface with no pit left has nothing to breach.
    np.testing.assert_array_equal(hv("breach_fill")(filled), filled)


def test_breaching_never_ends_above_filling(pitted_dem, real_dem):
    # Carving only lowers, and the final fill is the flood of
    # priority_flood_fill, which cannot rise where its input fell.
    for dem in (pitted_dem, real_dem):
        breached, filled = hv("breach_fill")(dem), hv("priority_flood_fill")(dem)
        both = ~np.isnan(breached) & ~np.isnan(filled)
        assert (breached[both] <= filled[both]).all()
        assert (breached < dem).any()


def undrained(dem, out):
    """Valid cells of the conditioned `out` whose D8 walk ends off the outlets.

    D8 steps only go down, so every walk ends at a code-0 cell; those may only
    lie on the outlets: the border and the cells next to NaN."""
    codes = hv("flow_direction_d8")(out)
    may_end = border(dem.shape) | np.isnan(out) | next_to_nan(dem)
    # Each cell is counted exactly once, at the end of its walk.
    acc = hv("flow_accumulation_d8")(codes)
    assert (acc[codes == 0] + 1).sum() == dem.size
    return np.argwhere((codes == 0) & ~may_end)


@pytest.mark.parametrize("name", ["fill_depressions", "priority_flood_fill", "breach_fill"])
def test_conditioned_surfaces_drain_to_the_edge(name, pitted_dem, real_dem):
    for dem in (pitted_dem, real_dem):
        out = hv(name)(dem)
        # No valid cell is lost, the island walled in by NaN included.
        np.testing.assert_array_equal(np.isnan(out), np.isnan(dem))
        stuck = undrained(dem, out)
        assert stuck.size == 0, f"cells that drain nowhere: {stuck[:10].tolist()}"


@pytest.fixture(scope="module")
def clipped_dem(tmp_path_factory):
    """terra's elev.tif: a 30-arc-second DEM clipped to a national boundary,
    nodata all round, read as NaN. Fetched from its Debian package."""
    rasterio = peer("rasterio", "rasterio")
    tif = terra_elev_tif(tmp_path_factory.mktemp("terra"))
    with rasterio.open(tif) as f:
        return f.read(1, masked=True).astype(np.float64).filled(np.nan)


def test_a_dem_clipped_to_a_boundary(clipped_dem):
    dem = clipped_dem
    valid = ~np.isnan(dem)
    assert np.isnan(dem[0]).all() and np.isnan(dem[:, 0]).all() and valid.sum() > 4000
    out = {name: hv(name)(dem) for name in CONDITIONING}
    for name, surface in out.items():
        np.testing.assert_array_equal(np.isnan(surface), ~valid, err_msg=name)
        if name != "breach_fill":
            assert (surface[valid] >= dem[valid]).all(), name
        if name != "priority_flood_flat_compute":
            stuck = undrained(dem, surface)
            assert stuck.size == 0, f"{name}: cells that drain nowhere: {stuck[:10].tolist()}"
    # On whole metres both gradients are too small to lift a cell over a step
    # down, so the two fills raise the same cells.
    raised = out["fill_depressions"] > dem
    np.testing.assert_array_equal(out["priority_flood_fill"] > dem, raised)
    assert raised.sum() > 100


# ----------------------------------------------------------------- D8 codes

def window(**cells):
    """A 3 x 3 window: centre 5, neighbours 9, named neighbours (n, ne, ...) as given."""
    at = {"nw": (0, 0), "n": (0, 1), "ne": (0, 2), "w": (1, 0), "c": (1, 1), "e": (1, 2),
          "sw": (2, 0), "s": (2, 1), "se": (2, 2)}
    g = np.full((3, 3), 9.0)
    g[1, 1] = 5.0
    for key, value in cells.items():
        g[at[key]] = value
    return g


@pytest.mark.parametrize("dem, code", [
    (window(e=4), 1), (window(ne=4), 2), (window(n=4), 3), (window(nw=4), 4),
    (window(w=4), 5), (window(sw=4), 6), (window(s=4), 7), (window(se=4), 8),
    # Ties go to the first code: east before north, north-east before south-east.
    (window(e=4, n=4), 1), (window(ne=4, se=4), 2), (window(s=4, w=4), 5),
    # The drop is per unit of distance: a diagonal must fall sqrt(2) times as far.
    (window(s=4, se=3), 8), (window(w=4, nw=3.7), 5), (window(w=4, nw=3.5), 4),
    # Nowhere lower: a plateau, a bottom, a lower neighbour that is NaN, a NaN centre.
    (np.full((3, 3), 5.0), 0), (window(), 0), (window(e=np.nan, s=np.nan), 0), (window(c=np.nan, e=1), 0),
])
def test_direction_of_the_centre(dem, code):
    for cell_size in (1.0, 25.0):
        assert hv("flow_direction_d8")(dem, cell_size)[1, 1] == code


def test_directions_match_a_slice_reading(pitted_dem, real_dem):
    for dem, cell_size in ((pitted_dem, 1.0), (real_dem, 90.0), (hv("fill_depressions")(real_dem, 90.0), 90.0)):
        got = hv("flow_direction_d8")(dem, cell_size)
        assert got.dtype == np.uint8
        np.testing.assert_array_equal(got, ref.flow_direction(dem, cell_size))


@pytest.mark.parametrize("dem, code", [
    (np.array([[5.0, 4.0, 3.0, 2.0, 1.0]]), 1),
    (np.array([[1.0, 2.0, 3.0, 4.0, 5.0]]), 5),
    (np.array([[5.0], [4.0], [3.0], [2.0], [1.0]]), 7),
    (np.array([[1.0], [2.0], [3.0], [4.0], [5.0]]), 3),
])
def test_a_descending_line(dem, code):
    # The lowest end does not point off the grid; accumulation counts cells
    # above, never the cell itself; path length counts steps below.
    codes = hv("flow_direction_d8")(dem)
    np.testing.assert_array_equal(codes, np.where(dem == 1.0, 0, code))
    np.testing.assert_array_equal(hv("flow_accumulation_d8")(codes), 5.0 - dem)
    np.testing.assert_array_equal(hv("flow_path_length_compute")(codes), dem - 1.0)


def test_a_diagonal_chain():
    codes = np.full((4, 4), 8, np.uint8)  # south-east everywhere; the last step leaves the grid
    r, c = np.indices(codes.shape)
    np.testing.assert_array_equal(hv("flow_accumulation_d8")(codes), np.minimum(r, c))
    np.testing.assert_allclose(hv("flow_path_length_compute")(codes, 30.0),
                               np.minimum(3 - r, 3 - c) * SQRT2, rtol=1e-15, atol=0)


@pytest.fixture(scope="module")
def routed_codes(pitted_dem):
    """Acyclic codes from the pitted DEM, with walks that end by leaving the
    grid (top row north, left column west) and at out-of-range codes."""
    codes = hv("flow_direction_d8")(hv("fill_depressions")(pitted_dem))
    codes[0, :] = 3
    codes[1:, 0] = 5
    rng = np.random.default_rng(5)
    junk = rng.random(codes.shape) < 0.03
    codes[junk] = rng.integers(9, 256, junk.sum())
    return codes


def test_consumers_match_walking_the_codes(routed_codes):
    codes = routed_codes
    np.testing.assert_array_equal(hv("flow_accumulation_d8")(codes, 30.0), ref.accumulation(codes))
    np.testing.assert_allclose(hv("flow_path_length_compute")(codes, 30.0), ref.path_length(codes),
                               rtol=1e-13, atol=0)
    np.testing.assert_array_equal(hv("watershed_compute")(codes), ref.basins(codes))
    for row, col in [(20, 30), (5, 0), (47, 56), (0, 7)]:
        np.testing.assert_array_equal(hv("watershed_compute")(codes, 1.0, row, col),
                                      ref.upstream_of(codes, row, col))


@pytest.mark.parametrize("name", CODE_FUNCTIONS)
def test_out_of_range_codes_act_as_zero(name, routed_codes):
    junk = routed_codes > 8
    assert junk.any()
    np.testing.assert_array_equal(run_codes(name, routed_codes), run_codes(name, np.where(junk, 0, routed_codes)))


def test_accumulation_matches_pyflwdir(real_dem):
    pyflwdir = peer("pyflwdir", "pyflwdir")
    codes = hv("flow_direction_d8")(hv("fill_depressions")(real_dem, 90.0), 90.0)
    acc = hv("flow_accumulation_d8")(codes, 90.0)
    # pyflwdir's d8 encoding: powers of two clockwise from east (1 E, 2 SE,
    # 4 S, 8 SW, 16 W, 32 NW, 64 N, 128 NE), 0 for a pit.
    to_pyflwdir = np.array([0, 1, 128, 64, 32, 16, 8, 4, 2], np.uint8)
    upstream = pyflwdir.from_array(to_pyflwdir[codes], ftype="d8").upstream_area(unit="cell")
    np.testing.assert_array_equal(acc, upstream - 1.0)
    assert acc.max() > 1000  # a real drainage network, not a grid of pits


def test_cycles_never_hang():
    # Run in a child: a native loop that never ends cannot be interrupted here.
    out = run_python("""
        import json, numpy as np, halvorn
        # A four-cell loop fed from (0, 0), a two-cell loop, and five dead ends.
        codes = np.array([[1, 7, 5, 0],
                          [0, 1, 3, 0],
                          [0, 0, 1, 5]], np.uint8)
        out = {
            "acc": halvorn.flow_accumulation_d8(codes).tolist(),
            "basins": halvorn.watershed_compute(codes).tolist(),
            "order": halvorn.strahler_order_compute(codes, np.ones_like(codes)).tolist(),
            "length": halvorn.flow_path_length_compute(codes).tolist(),
        }
        rng = np.random.default_rng(1)
        for _ in range(200):
            c = rng.integers(0, 10, (int(rng.integers(1, 7)), int(rng.integers(1, 7)))).astype(np.uint8)
            halvorn.flow_accumulation_d8(c); halvorn.watershed_compute(c)
            if c.shape[1] > 1:  # (0, 1) is off a one-column grid
                halvorn.watershed_compute(c, 1.0, 0, 1)
            halvorn.flow_path_length_compute(c)
            halvorn.strahler_order_compute(c, (rng.random(c.shape) < 0.7).astype(np.uint8))
        print(json.dumps(out))
    """, timeout=60)
    out = {k: np.array(v) for k, v in json.loads(out).items()}
    loops = np.array([[0, 0, 1, 0], [0, 1, 1, 0], [0, 0, 1, 1]], bool)
    loops[0, 1] = True
    dead_ends = np.array([[0, 0, 0, 1], [1, 0, 0, 1], [1, 1, 0, 0]], bool)
    assert np.isfinite(out["acc"]).all() and out["acc"][0, 0] == 0
    assert (out["acc"][dead_ends] == 0).all()
    # Only dead ends are outlets; nothing drains into them.
    np.testing.assert_array_equal(out["basins"], [[0, 0, 0, 1], [2, 0, 0, 3], [4, 5, 0, 0]])
    # Loop cells that nothing feeds are never released.
    fed_only_by_the_loop = loops.copy()
    fed_only_by_the_loop[0, 1] = False
    assert (out["order"][fed_only_by_the_loop] == 0).all() and (out["order"][dead_ends] == 1).all()
    assert np.isfinite(out["length"]).all() and (out["length"][dead_ends] == 0).all()
    # The walk stops after at most one step per cell (and one more).
    assert (out["length"][loops] > 0).all() and out["length"].max() <= (12 + 1) * SQRT2


# ------------------------------------------------------------- watersheds

WATERSHED_CODES = np.array([[5, 5, 1, 1],
                            [3, 3, 3, 0]], np.uint8)
# Outlets: (0, 0) west off the grid, (0, 3) east off the grid, (1, 3) code 0.
BASINS = [[1, 1, 2, 2], [1, 1, 2, 3]]


@pytest.mark.parametrize("args, expected", [
    ((), BASINS),
    ((1.0, 0, 0), BASINS),  # (0, 0) means automatic: the top-left cell cannot be a pour point
    ((1.0, 0, 1), [[0, 1, 0, 0], [0, 1, 0, 0]]),
    ((1.0, 0, 3), [[0, 0, 1, 1], [0, 0, 1, 0]]),
    ((1.0, 1, 0), [[0, 0, 0, 0], [1, 0, 0, 0]]),
    ((1.0, 1, 3), [[0, 0, 0, 0], [0, 0, 0, 1]]),
])
def test_watershed_labels(args, expected):
    out = hv("watershed_compute")(WATERSHED_CODES, *args)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


# --------------------------------------------------------- Strahler order

def strahler_grid():
    """A confluence at (4, 4) reached by order 2 from the north, order 2 from
    the west and, one step later, order 3 from the east."""
    codes = np.zeros((9, 9), np.uint8)
    for (r, c), code in {
        (2, 3): 8, (2, 5): 6, (3, 4): 7,                 # two sources make order 2, north
        (3, 2): 8, (5, 2): 2, (4, 3): 1,                 # two sources make order 2, west
        (2, 6): 7, (2, 7): 6, (3, 6): 6,                 # order 2 ...
        (6, 6): 3, (6, 7): 4, (5, 6): 4,                 # ... and order 2 ...
        (4, 5): 5,                                       # ... make order 3, east
        (4, 4): 7, (5, 4): 7, (6, 4): 7, (7, 4): 7, (8, 4): 7,  # the outlet reach
    }.items():
        codes[r, c] = code
    expected = np.zeros((9, 9))
    expected[codes > 0] = 1
    expected[[3, 4, 3, 5], [4, 3, 6, 6]] = 2
    expected[4, 5] = 3
    expected[4:, 4] = 4
    return codes, expected


def test_strahler_applies_the_rule_pairwise_as_tributaries_arrive():
    # 2 meets 2 and makes 3; the 3 from the east then meets that 3 and makes 4
    # (taking the largest order of all inflows would give 3).
    codes, expected = strahler_grid()
    mask = (codes > 0).astype(np.uint8)
    np.testing.assert_array_equal(hv("strahler_order_compute")(codes, mask, 10.0), expected)


def test_strahler_order_of_a_simple_fork():
    codes = np.array([[8, 7, 6],
                      [0, 7, 0],
                      [1, 7, 0]], np.uint8)
    # (0, 1) points into the fork but is off the mask; any non-zero mask value is stream.
    mask = np.array([[1, 0, 255], [0, 1, 0], [1, 1, 0]], np.uint8)
    # Two first-order sources make 2; a first-order side stream joining it keeps 2.
    np.testing.assert_array_equal(hv("strahler_order_compute")(codes, mask),
                                  [[1, 0, 1], [0, 2, 0], [1, 2, 0]])


# --------------------------------------------------- TWI, HAND and streams

@pytest.mark.parametrize("dem, threshold, expected", [
    (np.array([[5.0, 4.0, 3.0, 2.0, 1.0]]), 3.0, [[3, 2, 1, 0, 0]]),
    (np.array([[5.0, 4.0, 3.0, 2.0, 1.0]]), 4.0, [[4, 3, 2, 1, 0]]),  # the threshold is inclusive
    (np.array([[5.0, 4.0, 3.0, 2.0, 1.0]]), 5.0, [[np.nan] * 5]),     # no stream: nothing to stand above
    (np.array([[5.0, 4.0, 3.0, 2.0, 1.0]]), 0.0, [[0.0] * 5]),
    (np.array([[5.0, 4.0, np.nan, 2.0, 1.0]]), 1.0, [[1, 0, np.nan, 1, 0]]),
])
def test_hand_on_a_line(dem, threshold, expected):
    np.testing.assert_array_equal(hv("hand_compute")(dem, 1.0, threshold), expected)
    np.testing.assert_array_equal(hv("hand_compute")(dem, stream_threshold=threshold), expected)


@pytest.mark.parametrize("cell_size", [1.0, 30.0])
def test_twi_on_flat_ground_uses_the_minimum_slope(cell_size):
    # The fill tilts the centre towards the east; nothing drains into it, and
    # the input's slope there is 0, so tan(0.001) stands in.
    out = hv("twi_compute")(np.full((3, 3), 10.0), cell_size)
    expected = np.full((3, 3), np.nan)
    expected[1, 1] = math.log(cell_size / math.tan(0.001))
    np.testing.assert_allclose(out, expected, rtol=1e-15, atol=0)


def test_pipelines_fill_route_and_read_the_input_dem(pitted_dem):
    cell_size, threshold = 30.0, 25.0
    codes = hv("flow_direction_d8")(hv("fill_depressions")(pitted_dem, cell_size), cell_size)
    acc = hv("flow_accumulation_d8")(codes, cell_size)
    streams = hv("stream_network_compute")(pitted_dem, cell_size, threshold)
    assert streams.dtype == np.uint8
    np.testing.assert_array_equal(streams, (acc >= threshold).astype(np.uint8))
    assert streams.sum() > 50

    hand = hv("hand_compute")(pitted_dem, cell_size, threshold)
    np.testing.assert_array_equal(hand, ref.hand(pitted_dem, codes, acc, threshold))
    # Filled pits lie below the stream they now drain to; HAND clips them at 0.
    assert (hand[streams == 1] == 0).all() and (hand[~np.isnan(hand)] >= 0).all()

    slope = halvorn.slope(pitted_dem, cell_size) * 0.017453292519943295
    with np.errstate(invalid="ignore"):
        expected = np.log((acc + 1.0) * cell_size / np.tan(np.maximum(slope, 0.001)))
    np.testing.assert_allclose(hv("twi_compute")(pitted_dem, cell_size), expected, rtol=1e-14, atol=0,
                               equal_nan=True)


# ---------------------------------------------------------------- bad input

DEM = np.arange(12.0).reshape(3, 4)
CODES = np.zeros((3, 4), np.uint8)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: hv("strahler_order_compute")(CODES, np.zeros((3, 5), np.uint8)), ValueError,
     "Raster size mismatch: expected (3, 4), got (3, 5)"),
    (lambda: hv("strahler_order_compute")(CODES, np.zeros((4, 4), np.uint8)), ValueError,
     "Raster size mismatch: expected (3, 4), got (4, 4)"),
    (lambda: hv("flow_accumulation_d8")(CODES.astype(np.float64)), TypeError,
     "argument 'fdir': array dtype must be uint8, got float64"),
    (lambda: hv("watershed_compute")(CODES.astype(np.int8)), TypeError,
     "argument 'fdir': array dtype must be uint8, got int8"),
    (lambda: hv("strahler_order_compute")(CODES, CODES.astype(bool)), TypeError,
     "argument 'stream_mask': array dtype must be uint8, got bool"),
    (lambda: hv("fill_depressions")(CODES), TypeError, "argument 'dem': array dtype must be float64, got uint8"),
    (lambda: hv("hand_compute")(DEM, 1.0, "1000"), TypeError,
     "argument 'stream_threshold': must be real number, not str"),
    (lambda: hv("watershed_compute")(CODES, 1.0, 1.5), TypeError,
     "argument 'pour_row': 'float' object cannot be interpreted as an integer"),
    (lambda: hv("watershed_compute")(CODES, pour_row=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: hv("watershed_compute")(CODES, 1.0, 1, -2), OverflowError, "can't convert negative int to unsigned"),
    (lambda: hv("watershed_compute")(CODES, 1.0, 2**64, 1), OverflowError, None),
    # A pour point off the grid fails as an observer off the grid does.
    (lambda: hv("watershed_compute")(CODES, 1.0, 3, 0), ValueError,
     "Index out of bounds: (3, 0) in raster of size (3, 4)"),
    (lambda: hv("watershed_compute")(CODES, 1.0, 0, 4), ValueError,
     "Index out of bounds: (0, 4) in raster of size (3, 4)"),
    (lambda: hv("watershed_compute")(np.zeros((4, 3), np.uint8), pour_col=5), ValueError,
     "Index out of bounds: (0, 5) in raster of size (4, 3)"),
    (lambda: hv("watershed_compute")(CODES, 1.0, 2**64 - 1, 2**64 - 1), ValueError,
     "Index out of bounds: (18446744073709551615, 18446744073709551615) in raster of size (3, 4)"),
    (lambda: hv("flow_path_length_compute")(np.zeros((4, 3), np.uint8).T), ValueError,
     "array must be contiguous C-order"),
])
def test_bad_arguments(call, exc, message):
    raises_exactly(call, exc, message)


@pytest.mark.parametrize("shape", TINY_SHAPES + ["all NaN"])
@pytest.mark.parametrize("name", DEM_FUNCTIONS)
def test_dem_functions_on_degenerate_grids(name, shape):
    if shape == "all NaN":
        dem = np.full((4, 5), np.nan)
    else:
        dem = np.arange(float(np.prod(shape))).reshape(shape) % 3
    with untouched(dem):
        out = hv(name)(dem)
    is_codes = name in ("flow_direction_d8", "stream_network_compute")
    assert out.shape == dem.shape and out.dtype == (np.uint8 if is_codes else np.float64)
    if shape == "all NaN":
        np.testing.assert_array_equal(out, np.zeros(dem.shape) if is_codes else dem)
    elif name in CONDITIONING and min(shape) < 3:
        np.testing.assert_array_equal(out, dem)
    elif name == "flow_direction_d8":
        np.testing.assert_array_equal(out, ref.flow_direction(dem))


@pytest.mark.parametrize("code", [0, 1])
@pytest.mark.parametrize("shape", TINY_SHAPES)
@pytest.mark.parametrize("name", CODE_FUNCTIONS)
def test_code_functions_on_degenerate_grids(name, shape, code):
    # Code 0: every cell a pit, its own basin and its own source. Code 1: every
    # row flows east and leaves the grid at its last cell.
    codes = np.full(shape, code, np.uint8)
    with untouched(codes):
        out = run_codes(name, codes)
    assert out.shape == shape and out.dtype == np.float64
    r, c = np.indices(shape)
    expected = {
        "flow_accumulation_d8": c if code else np.zeros(shape),
        "watershed_compute": r + 1 if code else np.arange(1, codes.size + 1).reshape(shape),
        "strahler_order_compute": np.ones(shape),
        "flow_path_length_compute": shape[1] - 1 - c if code else np.zeros(shape),
    }[name]
    np.testing.assert_array_equal(out, expected)


def test_no_data_cells_are_never_streams():
    # A no-data cell drains nowhere and accumulates nothing: even a threshold
    # of 0 or less, which makes every valid cell a channel, leaves it out.
    dem = np.array([[5.0, 4.0, np.nan, 2.0, 1.0], [5.0, 4.0, 3.0, 2.0, 1.0], [np.nan, 4.0, 3.0, 2.0, 1.0]])
    for threshold in (0.0, -1.0, -np.inf):
        streams = hv("stream_network_compute")(dem, 1.0, threshold)
        np.testing.assert_array_equal(streams, np.where(np.isnan(dem), 0, 1).astype(np.uint8))
