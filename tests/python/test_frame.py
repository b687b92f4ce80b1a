"""The call frame every module function shares: registration, argument
matching and conversion, the converters, error mapping, threads and fork."""

import ast
import inspect
import json
import multiprocessing
import signal
import subprocess
import time

import numpy as np
import pytest

import halvorn
from support import child_env, on_one_and_all_cpus, python_command, raises_exactly, run_python
from conftest import ROOT

# Registration order of the complete module; functions not built yet are absent
# and the present ones keep this order.
ORDER = """
slope aspect_degrees hillshade_compute multidirectional_hillshade curvature_compute tpi_compute
tri_compute geomorphons_compute northness_compute eastness_compute dev_compute shape_index_compute
curvedness_compute sky_view_factor_compute uncertainty_slope viewshed_compute openness_positive
openness_negative mrvbf_compute vrm_compute advanced_curvature fill_depressions priority_flood_fill
flow_direction_d8 flow_direction_dinf flow_accumulation_d8 twi_compute hand_compute breach_fill
flow_accumulation_mfd_compute stream_network_compute ndvi_compute ndwi_compute savi_compute
normalized_diff mndwi_compute nbr_compute evi_compute bsi_compute ndre_compute gndvi_compute
ngrdi_compute reci_compute ndsi_compute ndbi_compute ndmi_compute msavi_compute evi2_compute
morph_erode morph_dilate morph_opening morph_closing morph_gradient morph_top_hat morph_black_hat
focal_mean focal_std focal_range focal_min focal_max focal_sum focal_median solar_radiation_compute
surface_area_ratio_compute valley_depth_compute convergence_index_compute
landform_classification_compute wind_exposure_compute contour_lines_compute cost_distance_compute
feature_preserving_smoothing_compute gaussian_smoothing_compute log_transform_compute
accumulation_zones_compute viewshed_xdraw_compute horizon_angle_map_compute watershed_compute
flow_accumulation_tfga_compute flow_accumulation_adaptive_mfd priority_flood_flat_compute
strahler_order_compute flow_path_length_compute kmeans_compute isodata_compute idw_interpolation
nearest_neighbor_interpolation natural_neighbor_interpolation label_patches_compute
shannon_diversity_compute simpson_diversity_compute patch_density_compute landscape_metrics_compute
sobel_edge_compute laplacian_compute haralick_glcm_compute extract_at_points predict_raster
relief_compute sar_linear_to_db sar_db_to_linear sar_dual_pol_water_index sar_water_mask
sar_lee_filter excess_topography_compute energy_cone_compute laharz_compute
melton_ruggedness_compute chi_compute ksn_compute knickpoints_compute concavity_compute
divide_migration_compute cog_fetch cog_fetch_full cog_info stac_search stac_sign_href
""".split()

SURFACE = ["slope", "aspect_degrees", "hillshade_compute", "multidirectional_hillshade",
           "northness_compute", "eastness_compute"]


def public_names():
    return [n for n in vars(halvorn) if not n.startswith("__")]


def test_module_holds_only_functions_in_registration_order():
    assert len(ORDER) == 117
    names = public_names()
    assert names == [n for n in ORDER if n in names]
    assert set(SURFACE) <= set(names)
    assert halvorn.__doc__ == ""
    for name in names:
        fn = getattr(halvorn, name)
        assert type(fn).__name__ == "builtin_function_or_method", name
        assert fn.__module__ == "halvorn"


def test_signatures_and_docstrings():
    sig = inspect.signature(halvorn.slope)
    assert str(sig) == "(dem, cell_size=1.0, units='degrees')"
    assert halvorn.slope.__doc__ == (
        "Compute slope from a DEM.\n\nArgs:\n"
        "    dem: 2D numpy array (f64) of elevation values\n"
        "    cell_size: Cell size in map units (meters)\n"
        '    units: "degrees" (default) or "percent"\n\n'
        "Returns:\n    2D numpy array of slope values")
    assert str(inspect.signature(halvorn.hillshade_compute)) == \
        "(dem, cell_size=1.0, azimuth=315.0, altitude=45.0)"
    for name in public_names():
        params = inspect.signature(getattr(halvorn, name)).parameters.values()
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params), name
        # Required parameters come first.
        defaults = [p.default is not p.empty for p in params]
        assert defaults == sorted(defaults), name


def test_stubs_list_the_module_functions_in_registration_order():
    # Each stub's signature and docstring are checked in test_contract.py.
    tree = ast.parse((ROOT / "halvorn-stubs" / "__init__.pyi").read_text())
    assert [n.name for n in tree.body if isinstance(n, ast.FunctionDef)] == public_names()


DEM = np.arange(20.0).reshape(4, 5)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: halvorn.slope(), TypeError, "slope() missing required argument 'dem' (pos 1)"),
    (lambda: halvorn.slope(DEM, 1.0, "degrees", 4), TypeError,
     "slope() takes at most 3 arguments (4 given)"),
    (lambda: halvorn.slope(DEM, cellsize=2.0), TypeError,
     "'cellsize' is an invalid keyword argument for slope()"),
    (lambda: halvorn.slope(DEM, dem=DEM), TypeError,
     "argument for slope() given by name ('dem') and position (1)"),
    (lambda: halvorn.slope(DEM.astype(np.float32)), TypeError,
     "argument 'dem': array dtype must be float64, got float32"),
    (lambda: halvorn.slope(DEM.astype(np.int64)), TypeError,
     "argument 'dem': array dtype must be float64, got int64"),
    (lambda: halvorn.slope(DEM.astype(">f8")), TypeError,
     "argument 'dem': array dtype must be float64, got >f8"),
    (lambda: halvorn.slope(DEM.ravel()), TypeError,
     "argument 'dem': array must be 2-dimensional, got 1 dimension"),
    (lambda: halvorn.slope(DEM[None]), TypeError,
     "argument 'dem': array must be 2-dimensional, got 3 dimensions"),
    (lambda: halvorn.slope(DEM.tolist()), TypeError, "argument 'dem': must be numpy.ndarray, not list"),
    (lambda: halvorn.slope(DEM, "30"), TypeError, "argument 'cell_size': must be real number, not str"),
    (lambda: halvorn.slope(DEM, None), TypeError,
     "argument 'cell_size': must be real number, not NoneType"),
    (lambda: halvorn.slope(DEM, 1.0, 3), TypeError, "argument 'units': must be str, not int"),
    (lambda: halvorn.hillshade_compute(DEM, altitude=b"45"), TypeError,
     "argument 'altitude': must be real number, not bytes"),
    (lambda: halvorn.slope(np.asfortranarray(DEM)), ValueError, "array must be contiguous C-order"),
    (lambda: halvorn.slope(DEM.T), ValueError, "array must be contiguous C-order"),
    (lambda: halvorn.slope(DEM[:, ::2]), ValueError, "array must be contiguous C-order"),
    # Every TypeError of a call is reported before the contiguity check.
    (lambda: halvorn.slope(DEM.T, "x"), TypeError, "argument 'cell_size': must be real number, not str"),
])
def test_bad_arguments(call, exc, message):
    raises_exactly(call, exc, message)


def test_float_arguments_accept_numbers():
    class Metres:
        def __float__(self):
            return 10.0

    expected = halvorn.slope(DEM * 3, 10.0)
    for cell_size in (10, np.float32(10), np.int16(10), Metres()):
        np.testing.assert_array_equal(halvorn.slope(DEM * 3, cell_size), expected)


@pytest.mark.parametrize("kwargs, index, expected", [
    ({"number": 2}, 2, 2.0),
    ({"number": np.float32(0.5)}, 2, 0.5),
    ({"count": np.int64(5)}, 3, 5),
    ({"count": 2**64 - 1}, 3, 2**64 - 1),
    ({"count": True}, 3, 1),
    ({"small_count": 2**32 - 1}, 4, 2**32 - 1),
    ({"flag": True}, 5, True),
    ({"flag": np.bool_(True)}, 5, True),
    ({"option": "Percent"}, 6, "Percent"),
    ({"option": "é"}, 6, "é"),
])
def test_argument_kinds_convert(probe, kwargs, index, expected):
    got = probe.kinds(**kwargs)[index]
    assert got == expected and type(got) is type(expected)


def test_defaults_and_grids(probe):
    assert probe.kinds() == (None, None, 1.5, 7, 3, False, "default")
    grid, codes = np.zeros((2, 3)), np.zeros((4, 1), np.uint8)
    assert probe.kinds(grid, codes)[:2] == ((2, 3), (4, 1))
    assert probe.kinds(grid=None)[0] is None
    assert inspect.signature(probe.kinds).parameters["option"].default == "default"


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"count": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"count": 2**64}, OverflowError, None),
    ({"count": 2.5}, TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
    ({"count": "3"}, TypeError, "argument 'count': 'str' object cannot be interpreted as an integer"),
    ({"small_count": 2**32}, OverflowError, None),
    ({"small_count": -3}, OverflowError, None),
    ({"flag": 1}, TypeError, "argument 'flag': must be bool, not int"),
    ({"flag": None}, TypeError, "argument 'flag': must be bool, not NoneType"),
    ({"option": b"x"}, TypeError, "argument 'option': must be str, not bytes"),
    ({"codes": np.zeros((2, 2))}, TypeError, "argument 'codes': array dtype must be uint8, got float64"),
    ({"grid": np.zeros((2, 2), np.uint8)}, TypeError, "argument 'grid': array dtype must be float64, got uint8"),
    # The first failing argument in declaration order is the one reported.
    ({"flag": 1, "count": -1}, OverflowError, None),
])
def test_argument_kind_errors(probe, kwargs, exc, message):
    raises_exactly(lambda: probe.kinds(**kwargs), exc, message)


def test_f64_to_i32_rounds_half_away_and_saturates(probe):
    values = np.array([[2.5, -2.5, 0.49999999999999994, -0.5, 1.5, np.nan],
                       [np.inf, -np.inf, 3e9, -3e9, 2147483647.4, -2147483648.6]])
    expected = [[3, -3, 0, -1, 2, 0],
                [0, 0, 2147483647, -2147483648, 2147483647, -2147483648]]
    out = probe.to_i32(values)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


def test_u8_roundtrip_and_georeferencing(probe):
    codes = np.arange(256, dtype=np.uint8).reshape(16, 16)
    out = probe.u8_roundtrip(codes)
    assert out.dtype == np.uint8 and out.flags.owndata is False and out.flags.writeable
    np.testing.assert_array_equal(out, codes)
    assert not np.shares_memory(out, codes)
    assert probe.u8_roundtrip(np.zeros((0, 3), np.uint8)).shape == (0, 3)
    assert probe.transform(np.zeros((2, 2)), 30) == (0.0, 0.0, 30.0, -30.0, 0.0, 0.0, False, False)
    with pytest.raises(ValueError, match="^array must be contiguous C-order$"):
        probe.u8_roundtrip(codes.T)


@pytest.mark.parametrize("how, exc, message", [
    ("error", ValueError, "Algorithm error: probe failure"),
    ("alloc", MemoryError, ""),
    ("runtime", None, "probe native failure"),
    ("pool", None, "probe failure in a worker"),
    ("unknown", None, "unknown native failure"),
])
def test_native_failures_become_exceptions(probe, how, exc, message):
    with pytest.raises(BaseException) as info:
        probe.fail(how)
    if exc is None:
        # Not an Exception: a library bug must not vanish in `except Exception`.
        assert isinstance(info.value, BaseException) and not isinstance(info.value, Exception)
        assert type(info.value).__name__ == "InternalError"
    else:
        assert type(info.value) is exc
    assert str(info.value) == message
    assert probe.fail("none") is None


def test_failed_allocation_is_memory_error_not_a_crash():
    # A real allocation failure through the public API: cap the address space
    # of a child so that the raster copy of the input cannot be allocated.
    out = run_python("""
        import resource, numpy as np, halvorn
        halvorn.slope(np.zeros((8, 8)))          # the pool exists before the cap
        dem = np.ones((4096, 4096))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, hard))
        try:
            halvorn.slope(dem)
        except MemoryError:
            print("MemoryError")
        assert dem.sum() == dem.size             # the input is untouched
    """)
    assert out.strip() == "MemoryError"


def test_results_do_not_depend_on_the_thread_count(probe):
    one, every = on_one_and_all_cpus("""
        import sys, hashlib, numpy as np, halvorn
        rng = np.random.default_rng(3)
        dem = rng.normal(0, 1, (1201, 997)).cumsum(0).cumsum(1)
        dem[rng.random(dem.shape) < 0.001] = np.nan
        h = hashlib.sha256()
        for name in ("slope", "aspect_degrees", "hillshade_compute", "multidirectional_hillshade",
                     "northness_compute", "eastness_compute"):
            h.update(getattr(halvorn, name)(dem, 3.0).tobytes())
        h.update(halvorn.slope(dem, 3.0, "percent").tobytes())
        sys.stdout.write(h.hexdigest())
    """)
    assert len(one) == 64 and one == every


def _slope_bytes(dem):
    return halvorn.slope(dem, 2.0).tobytes()


def test_forked_child_can_still_compute(rough_dem):
    # The parent uses the pool first; a child forked afterwards must neither
    # hang nor compute differently.
    big = np.tile(rough_dem, (10, 10))
    parent = _slope_bytes(big)
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(2) as pool:
        result = pool.map_async(_slope_bytes, [big] * 4)
        children = result.get(timeout=120)
    assert children == [parent] * 4


# ------------------------------------------------ the interpreter lock, signals

# A random-walk surface: pits and flats everywhere, and a fill that takes
# seconds at this size.
WALK = "np.random.default_rng({seed}).normal(size={shape}).cumsum(0).cumsum(1)"


def test_other_threads_run_during_a_long_call():
    out = run_python(f"""
        import json, threading, time, numpy as np, halvorn
        dem = {WALK.format(seed=0, shape=(4096, 4096))}
        stamps, done = [], False

        def count():
            n = 0
            while not done:
                n += 1
                if n % 1000 == 0:
                    stamps.append(time.monotonic())

        counter = threading.Thread(target=count)
        counter.start()
        time.sleep(0.05)
        start = time.monotonic()
        halvorn.fill_depressions(dem)
        end = time.monotonic()
        done = True
        counter.join()
        print(json.dumps([start, end, [t for t in stamps if start < t < end]]))
    """, timeout=300)
    start, end, inside = json.loads(out)
    # Each stamp is a thousand increments of a pure-Python counter: they must
    # keep coming all through the call, not only at its ends.
    assert len(inside) >= 10, f"{len(inside)} thousand increments during a {end - start:.2f} s call"
    assert inside[-1] - inside[0] >= 0.5 * (end - start)


def test_two_threads_compute_at_once_and_as_in_sequence():
    out = run_python(f"""
        import hashlib, json, threading, time, numpy as np, halvorn
        a = {WALK.format(seed=1, shape=(4096, 4096))}
        b = {WALK.format(seed=2, shape=(2048, 2048))}
        jobs = {{"fill": lambda: halvorn.fill_depressions(a, 30.0), "slope": lambda: halvorn.slope(b, 30.0),
                 "openness": lambda: halvorn.openness_positive(b, 30.0)}}
        digest = lambda out: hashlib.sha256(out.tobytes()).hexdigest()
        sequential = {{name: digest(job()) for name, job in jobs.items()}}
        calls = {{"fill": [], "slope": [], "openness": []}}
        fills_done = threading.Event()

        def run(name):
            start = time.monotonic()
            out = jobs[name]()
            calls[name].append((start, time.monotonic(), digest(out)))

        def fills():
            for _ in range(3):
                run("fill")
            fills_done.set()

        def surfaces():
            while not fills_done.is_set() or len(calls["slope"]) < 3:
                run("slope")
                run("openness")

        threads = [threading.Thread(target=fills), threading.Thread(target=surfaces)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps([sequential, calls]))
    """, timeout=300)
    sequential, calls = json.loads(out)
    assert len(calls["fill"]) == 3 and len(calls["slope"]) >= 3
    for name, made in calls.items():
        assert {digest for *_, digest in made} == {sequential[name]}, name
    # Both threads progress together: surface calls start and end while a
    # fill runs. Under one lock held for each call none could.
    fills = [(start, end) for start, end, _ in calls["fill"]]
    during = [(s, e) for name in ("slope", "openness") for s, e, _ in calls[name]
              if any(fs < s and e < fe for fs, fe in fills)]
    assert len(during) >= 2, f"{len(during)} of the other thread's calls ran within a fill"


def test_ctrl_c_interrupts_a_long_call():
    code = """
        import time, numpy as np, halvorn
        rng = np.random.default_rng(4)
        small = rng.normal(size=(60, 70)).cumsum(0).cumsum(1)
        before = halvorn.openness_positive(small, 1.0, 8, 10).tobytes() + halvorn.slope(small).tobytes()
        dem = rng.normal(size=(2048, 2048)).cumsum(0).cumsum(1)
        print("calling", flush=True)
        try:
            halvorn.openness_positive(dem, 1.0, 8, 2000)
            print("finished", time.monotonic(), flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        after = halvorn.openness_positive(small, 1.0, 8, 10).tobytes() + halvorn.slope(small).tobytes()
        print("same" if after == before else "different")
    """
    child = subprocess.Popen(python_command(code), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=child_env())
    try:
        assert child.stdout.readline() == "calling\n", child.stderr.read()
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        pytest.fail("the call went on for 15 s after Ctrl-C", pytrace=False)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err[-2000:]
    outcome, when, after = out.split()
    # The clock is the system's monotonic one, shared with the child.
    assert outcome == "interrupted" and float(when) - sent < 3.0
    assert after == "same"


# While a later argument is converted, user code may change a grid that was
# already converted, in place: its dtype (which rescales its last dimension,
# so that the new shape at the old element size runs past the buffer) or its
# shape. The call must see the grid as it is then, as a call given that grid
# directly does: the dtype error labelled with the parameter's name, or, for a
# new shape of the same size, the result on that shape (or an error).
GRID_POSITIONS = [
    # (call, the parameter `grid` is passed to, its dtype, the hooks its later arguments call)
    ("slope(grid, hook)", "dem", "float64", ["__float__", "__index__"]),
    ("tpi_compute(grid, 1.0, hook)", "dem", "float64", ["__index__"]),
    ("watershed_compute(grid, 1.0, hook)", "fdir", "uint8", ["__index__"]),
    ("watershed_compute(grid, hook)", "fdir", "uint8", ["__float__"]),
    ("strahler_order_compute(other, grid, hook)", "stream_mask", "uint8", ["__float__", "__index__"]),
    ("strahler_order_compute(grid, other, hook)", "fdir", "uint8", ["__float__"]),
]
CHANGED_GRIDS = [(call, name, dtype, hook, change) for call, name, dtype, hooks in GRID_POSITIONS
                 for hook in hooks for change in ("dtype", "shape")]


@pytest.mark.parametrize("call, name, dtype, hook, change", CHANGED_GRIDS,
                         ids=[f"{c}-{h.strip('_')}-{ch}" for c, _, _, h, ch in CHANGED_GRIDS])
def test_a_grid_changed_while_later_arguments_convert(call, name, dtype, hook, change):
    new_dtype = "uint8" if dtype == "float64" else "float64"
    out = run_python(f"""
        import hashlib, json, numpy as np, halvorn
        rng = np.random.default_rng(5)
        grid = (rng.random((2048, 2048)) * 9).astype(np.{dtype})
        other = np.ones((2048, 2048), np.uint8)

        def change(self):
            grid.{change} = {f"np.{new_dtype}" if change == "dtype" else (4096, 1024)}
            return {1.0 if hook == "__float__" else 1}

        hook = type("Hook", (), {{"{hook}": change}})()

        def outcome(run):
            try:
                result = run()
                return ["result", list(result.shape), hashlib.sha256(result.tobytes()).hexdigest()]
            except (TypeError, ValueError) as exc:
                return [type(exc).__name__, str(exc)]

        changed = outcome(lambda: halvorn.{call})
        # The same call given the changed grid and a plain number.
        hook = 1
        print(json.dumps([changed, outcome(lambda: halvorn.{call})]))
    """, timeout=120)
    changed, direct = json.loads(out)
    if change == "dtype":
        assert changed == ["TypeError", f"argument '{name}': array dtype must be {dtype}, got {new_dtype}"] == direct
    else:
        assert changed[0] in ("TypeError", "ValueError") or changed == direct


# Numbers that would give a result without meaning are refused before any
# work, with the core's invalid-parameter text naming the argument; every
# function's cell size is one of them (negative cell sizes keep meaning their
# magnitude).
SMALL = np.add.outer(np.arange(6.0), np.arange(7.0) ** 1.5)
CODES = np.ones((6, 7), np.uint8)


@pytest.mark.parametrize("call, name, text, reason", [
    (lambda: halvorn.tpi_compute(SMALL, np.nan), "cell_size", "nan", "must be finite and not 0"),
    (lambda: halvorn.twi_compute(SMALL, 0), "cell_size", "0.0", "must be finite and not 0"),
    (lambda: halvorn.flow_accumulation_d8(CODES, -np.inf), "cell_size", "-inf", "must be finite and not 0"),
    (lambda: halvorn.relief_compute(SMALL, np.inf), "cell_size", "inf", "must be finite and not 0"),
    (lambda: halvorn.hillshade_compute(SMALL, 1.0, np.nan), "azimuth", "nan", "must be finite"),
    (lambda: halvorn.hillshade_compute(SMALL, altitude=np.inf), "altitude", "inf", "must be finite"),
    (lambda: halvorn.solar_radiation_compute(SMALL, latitude=-1000), "latitude", "-1000.0",
     "must be between -90 and 90"),
    (lambda: halvorn.solar_radiation_compute(SMALL, latitude=np.nan), "latitude", "nan",
     "must be between -90 and 90"),
    (lambda: halvorn.horizon_angle_map_compute(SMALL, direction_degrees=np.nan), "direction_degrees", "nan",
     "must be finite"),
    (lambda: halvorn.geomorphons_compute(SMALL, flatness=np.nan), "flatness", "nan", "must be finite"),
    (lambda: halvorn.stream_network_compute(SMALL, threshold=np.nan), "threshold", "nan", "must not be NaN"),
    (lambda: halvorn.hand_compute(SMALL, stream_threshold=np.nan), "stream_threshold", "nan",
     "must not be NaN"),
    # The first refused number in declaration order is the one reported.
    (lambda: halvorn.hillshade_compute(SMALL, 0.0, np.nan), "cell_size", "0.0", "must be finite and not 0"),
])
def test_numbers_without_meaning_are_refused(call, name, text, reason):
    raises_exactly(call, ValueError, f"Invalid parameter: {name} = {text} ({reason})")


def test_limits_of_bounded_numbers_are_accepted():
    for latitude in (-90, 90.0):
        assert halvorn.solar_radiation_compute(SMALL, latitude=latitude).shape == SMALL.shape
    for threshold in (-np.inf, 0.0, np.inf):
        assert halvorn.stream_network_compute(SMALL, threshold=threshold).shape == SMALL.shape
    np.testing.assert_array_equal(halvorn.slope(SMALL, -2.0), halvorn.slope(SMALL, 2.0))


@pytest.mark.parametrize("call", [
    lambda m: halvorn.slope(m),
    lambda m: halvorn.strahler_order_compute(CODES, np.ma.masked_array(CODES, CODES == 0)),
])
def test_masked_arrays_are_refused_rather_than_read_through_their_mask(call):
    # The mask would otherwise be ignored and the cells under it read as data.
    masked = np.ma.masked_array(SMALL, SMALL > 5)
    with pytest.raises(TypeError) as info:
        call(masked)
    assert type(info.value) is TypeError
    assert str(info.value).endswith("masked arrays are not accepted; pass a plain array "
                                    "(a.filled(np.nan) makes masked cells no data)")
    assert str(info.value).startswith(("argument 'dem': ", "argument 'stream_mask': "))
    # Subclasses that carry no mask stay welcome.
    assert halvorn.slope(SMALL.view(type("Sub", (np.ndarray,), {}))).shape == SMALL.shape
