"""Benchmark of the visibility functions: openness, sky view factor, the two
viewsheds and solar radiation.

On the synthetic float64 DEM of bench/bench_terrain.py, times halvorn against:
- rvt-py (`rvt.vis.sky_view_factor`) for openness and the sky view factor,
  and a vectorised NumPy version of halvorn's own ray march
  (tests/python/visibility_reference.py);
- xarray-spatial's `viewshed` and GDAL's `gdal_viewshed` command for both
  viewsheds, observer at the centre of the grid.
Solar radiation has no peer and is timed alone. The peak memory of one call
(the peak RSS of a fresh child process) is measured for openness and both
viewsheds.

A peer whose call would take more than --peer-budget seconds at the full
size is timed at the largest halved size that fits, and halvorn is timed
again at that size for the ratio; the size column says which.

    python3 bench/bench_visibility.py [--size N] [--repeat K] [--threads T]
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from cli import grid_parser, pin_threads  # noqa: E402

from bench_terrain import CELL_SIZE, build_dem, make_dem, peak_memory, run_times, xrs_dataarray  # noqa: E402

try:
    from rvt import vis as rvt_vis
except ImportError:
    rvt_vis = None
try:
    import xrspatial
except ImportError:
    xrspatial = None
GDAL_VIEWSHED = shutil.which("gdal_viewshed")

RADIUS = 10
OPNS_DIRS = 8
SVF_DIRS = 16
OBSERVER_HEIGHT = 1.8
LATITUDE, DAY = 45.0, 172


# ------------------------------------------------------------------ peers

def rvt_call(dem: np.ndarray, what: str, directions: int) -> np.ndarray:
    """rvt-py's horizon search. `resolution` divides the heights, so slopes
    are taken per cell size; svf_r_max is the radius in cells; noise 0 keeps
    the nearest ring. It works in float32, pads the grid by reflection,
    walks the distinct integer offsets of each direction with their rounded
    Euclidean distances, returns the SVF as the mean of 1 - sin(horizon) and
    openness as 90 minus the mean signed horizon angle (below 0 on convex
    ground, so it can exceed 90)."""
    out = rvt_vis.sky_view_factor(dem, resolution=CELL_SIZE, compute_svf=what == "svf",
                                  compute_opns=what == "opns", svf_n_dir=directions, svf_r_max=RADIUS,
                                  svf_noise=0)
    return out[what]


def numpy_openness(dem: np.ndarray) -> np.ndarray:
    import visibility_reference as ref
    return ref.openness_grid(dem, CELL_SIZE, OPNS_DIRS, RADIUS)


def numpy_svf(dem: np.ndarray) -> np.ndarray:
    import visibility_reference as ref
    return ref.sky_view_factor_grid(dem, CELL_SIZE, SVF_DIRS, RADIUS)


def xrs_viewshed(dem: np.ndarray) -> np.ndarray:
    """xarray-spatial's viewshed from the centre cell; True where visible."""
    rows, cols = dem.shape
    r0, c0 = rows // 2, cols // 2
    agg = xrs_dataarray(dem)
    out = xrspatial.viewshed(agg, x=float(agg.x[c0]), y=float(agg.y[r0]), observer_elev=OBSERVER_HEIGHT,
                             target_elev=0.0)
    return np.asarray(out.data) != -1


def write_envi(dem: np.ndarray, path: Path) -> None:
    """A raw float64 ENVI file with its header; row 0 is north, the origin at (0, rows x cell)."""
    rows, cols = dem.shape
    dem.astype("<f8").tofile(path)
    path.with_suffix(".hdr").write_text(
        "ENVI\n"
        f"samples = {cols}\nlines = {rows}\nbands = 1\nheader offset = 0\n"
        "file type = ENVI Standard\ndata type = 5\ninterleave = bsq\nbyte order = 0\n"
        f"map info = {{UTM, 1, 1, 500000, {rows * CELL_SIZE + 4000000}, {CELL_SIZE}, {CELL_SIZE}, "
        "33, North, WGS-84}\n")


def gdal_viewshed(src: Path, dem_shape: tuple[int, int], workdir: Path) -> np.ndarray:
    """gdal_viewshed from the centre cell, no earth curvature (-cc 0)."""
    rows, cols = dem_shape
    r0, c0 = rows // 2, cols // 2
    x = 500000 + (c0 + 0.5) * CELL_SIZE
    y = rows * CELL_SIZE + 4000000 - (r0 + 0.5) * CELL_SIZE
    dst = workdir / "viewshed.bin"
    subprocess.run([GDAL_VIEWSHED, "-q", "-of", "ENVI", "-ox", repr(x), "-oy", repr(y),
                    "-oz", repr(OBSERVER_HEIGHT), "-tz", "0", "-cc", "0", "-vv", "255", "-iv", "0",
                    str(src), str(dst)], check=True, capture_output=True)
    return np.fromfile(dst, dtype=np.uint8).reshape(rows, cols) == 255


# ------------------------------------------------------------ measurement

def fitted_size(n: int, probe_seconds: float, probe_n: int, budget: float) -> int:
    """The largest of n, n/2, n/4 … (not below probe_n) whose projected time,
    scaled by cell count from a call at probe_n, stays within budget."""
    size = n
    while size > probe_n and probe_seconds * (size / probe_n) ** 2 > budget:
        size //= 2
    return max(size, probe_n)


def agreement(a: np.ndarray, b: np.ndarray) -> str:
    return f"{(a == b).mean():.4f}"


def main() -> int:
    ap = grid_parser(__doc__, repeat=3, threads=True)
    ap.add_argument("--peer-budget", type=float, default=60.0,
                    help="seconds one peer call may take before it is timed at a smaller size")
    args = ap.parse_args()
    n, k = args.size, args.repeat
    if n < 4 * RADIUS or k < 1:
        ap.error(f"--size must be >= {4 * RADIUS} and --repeat >= 1")
    pin_threads(args.threads)
    import halvorn  # after the pinning: the worker pool sizes itself on first use

    threads = len(os.sched_getaffinity(0))
    dem = build_dem(n, k)
    dems = {n: dem}

    def dem_of(size: int) -> np.ndarray:
        if size not in dems:
            dems[size] = make_dem(size)
        return dems[size]

    print(f"rvt-py: {'yes' if rvt_vis else 'not installed'}; xarray-spatial: "
          f"{getattr(xrspatial, '__version__', 'yes') if xrspatial else 'not installed'}; "
          f"gdal_viewshed: {GDAL_VIEWSHED or 'not installed'}")

    centre = (n // 2, n // 2)

    def hv_call(name: str):
        return {
            "openness+": lambda d: halvorn.openness_positive(d, CELL_SIZE, OPNS_DIRS, RADIUS),
            "sky view factor": lambda d: halvorn.sky_view_factor_compute(d, CELL_SIZE, SVF_DIRS, RADIUS),
            "viewshed": lambda d: halvorn.viewshed_compute(d, CELL_SIZE, d.shape[0] // 2, d.shape[1] // 2,
                                                           OBSERVER_HEIGHT),
            "viewshed xdraw": lambda d: halvorn.viewshed_xdraw_compute(d, CELL_SIZE, d.shape[0] // 2,
                                                                       d.shape[1] // 2, OBSERVER_HEIGHT),
            "solar radiation": lambda d: halvorn.solar_radiation_compute(d, CELL_SIZE, LATITUDE, DAY),
        }[name]

    peers = {
        "openness+": [("NumPy ray march", numpy_openness)],
        "sky view factor": [("NumPy ray march", numpy_svf)],
        "viewshed": [],
        "viewshed xdraw": [],
        "solar radiation": [],
    }
    if rvt_vis:
        peers["openness+"].append(("rvt-py", lambda d: rvt_call(d, "opns", OPNS_DIRS)))
        peers["sky view factor"].append(("rvt-py", lambda d: rvt_call(d, "svf", SVF_DIRS)))
    if xrspatial:
        # Compile the numba kernels on a small grid so that no timing includes JIT.
        xrs_viewshed(make_dem(64))
        peers["viewshed"].append(("xarray-spatial", xrs_viewshed))
        peers["viewshed xdraw"].append(("xarray-spatial", xrs_viewshed))

    workdir = Path(tempfile.mkdtemp(prefix="bench_visibility_"))
    try:
        gdal_files = {}

        def gdal_peer(d: np.ndarray) -> np.ndarray:
            src = gdal_files.get(d.shape[0])
            if src is None:
                src = workdir / f"dem{d.shape[0]}.bin"
                write_envi(d, src)
                gdal_files[d.shape[0]] = src
            return gdal_viewshed(src, d.shape, workdir)

        if GDAL_VIEWSHED:
            peers["viewshed"].append(("gdal_viewshed", gdal_peer))
            peers["viewshed xdraw"].append(("gdal_viewshed", gdal_peer))

        rows_out = []  # (function, size, halvorn s, peer, peer s)
        hv_times = {}

        def time_hv(name: str, size: int) -> float:
            if (name, size) not in hv_times:
                d = dem_of(size)
                hv_times[name, size] = run_times(lambda: hv_call(name)(d), k)[0]
            return hv_times[name, size]

        probe_n = min(n, 512)
        peer_sizes = {}
        for name, impls in peers.items():
            if not hasattr(halvorn, name_of(name)):
                print(f"{name}: not in this build of halvorn, skipped")
                continue
            t_hv = time_hv(name, n)
            if not impls:
                rows_out.append((name, n, t_hv, "-", None))
            for peer, fn in impls:
                d_probe = dem_of(probe_n)
                if peer == "gdal_viewshed":
                    fn(d_probe)  # writes the input file outside the timing
                t0 = time.perf_counter()
                fn(d_probe)
                size = fitted_size(n, time.perf_counter() - t0, probe_n, args.peer_budget)
                d = dem_of(size)
                if peer == "gdal_viewshed":
                    fn(d)
                peer_sizes[name, peer] = size
                reps = k if size == n else max(k, 3)
                t_peer = run_times(lambda: fn(d), reps)[0]
                rows_out.append((name, size, time_hv(name, size), peer, t_peer))

        print()
        head = (f"{'function':<16} {'size':>10} {'threads':>7} {'halvorn s':>10} {'peer':<16} {'peer s':>9}"
                f" {'peer/halvorn':>12}")
        print(head)
        print("-" * len(head))
        for name, size, t_hv, peer, t_peer in rows_out:
            line = f"{name:<16} {f'{size}x{size}':>10} {threads:>7} {t_hv:10.3f} {peer:<16}"
            line += f" {t_peer:9.3f} {t_peer / t_hv:11.1f}x" if t_peer is not None else f" {'-':>9} {'-':>12}"
            print(line)
        print("(peer/halvorn is a time ratio: 10x means the peer takes ten times as long. The NumPy ray "
              "march, rvt-py,\n xarray-spatial and gdal_viewshed run on one thread; gdal_viewshed's time is "
              "the whole command,\n reading the ENVI input and writing the ENVI output included.)")

        # ------------------------------------------------------ agreement
        print()
        for name in ("openness+", "sky view factor"):
            for peer, fn in peers[name]:
                size = peer_sizes.get((name, peer))
                if size is None:
                    continue
                d = dem_of(size)
                ours, theirs = hv_call(name)(d), np.asarray(fn(d), dtype=np.float64)
                inner = (slice(RADIUS, -RADIUS), slice(RADIUS, -RADIUS))
                diff = np.abs(ours - theirs)
                if peer == "NumPy ray march":
                    print(f"{name}, halvorn vs {peer} at {size}^2: max |difference| {np.nanmax(diff):.3e} "
                          f"(the same algorithm; arctan from NumPy, not the C library)")
                else:
                    corr = np.corrcoef(ours[inner].ravel(), theirs[inner].ravel())[0, 1]
                    print(f"{name}, halvorn vs {peer} at {size}^2, {RADIUS} cells from the edge: median "
                          f"|difference| {np.median(diff[inner]):.4g}, 99th percentile "
                          f"{np.percentile(diff[inner], 99):.4g}, correlation {corr:.4f} (a different measure, "
                          f"see rvt_call)")
        for name in ("viewshed", "viewshed xdraw"):
            for peer, fn in peers[name]:
                size = peer_sizes.get((name, peer))
                if size is None:
                    continue
                d = dem_of(size)
                ours, theirs = hv_call(name)(d) == 1, fn(d)
                print(f"{name}, halvorn vs {peer} at {size}^2: visible sets agree on {agreement(ours, theirs)} "
                      f"of cells (halvorn sees {ours.mean():.4f}, the peer {theirs.mean():.4f})")
        if hasattr(halvorn, "viewshed_xdraw_compute"):
            los, xdraw = hv_call("viewshed")(dem), hv_call("viewshed xdraw")(dem)
            print(f"viewshed vs viewshed xdraw at {n}^2: agree on {agreement(los, xdraw)} of cells")
            del los, xdraw

        # --------------------------------------------------------- memory
        print()
        dem_path = workdir / "dem.npy"
        np.save(dem_path, dem)
        r0, c0 = centre
        print(f"peak memory of one call at {n}^2 (input grid {dem.nbytes / 2**20:.0f} MiB):")
        for label, call in [
            ("openness+", f"halvorn.openness_positive(dem, {CELL_SIZE}, {OPNS_DIRS}, {RADIUS})"),
            ("viewshed", f"halvorn.viewshed_compute(dem, {CELL_SIZE}, {r0}, {c0}, {OBSERVER_HEIGHT})"),
            ("viewshed xdraw", f"halvorn.viewshed_xdraw_compute(dem, {CELL_SIZE}, {r0}, {c0}, {OBSERVER_HEIGHT})"),
        ]:
            if not hasattr(halvorn, name_of(label)):
                continue
            try:
                peak, rise = peak_memory(call, dem_path)
            except RuntimeError as failure:
                print(f"  {label:<16} failed: {failure}")
                continue
            print(f"  {label:<16} peak RSS {peak:8.0f} MiB, {rise:7.0f} MiB above the peak before the call")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


def name_of(label: str) -> str:
    return {"openness+": "openness_positive", "sky view factor": "sky_view_factor_compute",
            "viewshed": "viewshed_compute", "viewshed xdraw": "viewshed_xdraw_compute",
            "solar radiation": "solar_radiation_compute"}[label]


if __name__ == "__main__":
    sys.exit(main())
