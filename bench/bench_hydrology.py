"""Benchmark of depression removal and D8 routing.

On fractal terrain roughened with half a metre of noise (a pit in every few
cells), times halvorn against scikit-image and pyflwdir:

- priority_flood_flat_compute against scikit-image's 8-connected
  reconstruction by erosion (the same surface) and pyflwdir's
  depression filling, at size x size;
- fill_depressions at size/2 and size;
- breach_fill at size/2 on the same kind of terrain rounded to whole metres
  (pits and flats), with the number of pits before and after;
- flow_direction_d8 + flow_accumulation_d8 against pyflwdir's
  from_dem + upstream_area, at size x size;
- the peak resident memory of one call of each, each in a fresh process.

    python3 bench/bench_hydrology.py [--size N] [--repeat K] [--no-memory]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cli import grid_parser  # noqa: E402

import halvorn  # noqa: E402

# The peers, imported by load_peers() only where needed: importing them (and
# compiling pyflwdir's numba kernels) would otherwise inflate the memory
# high-water mark of every halvorn call measured in a fresh process.
reconstruction = None
pyflwdir = None

CELL_SIZE = 30.0
# Our D8 codes (0 none, 1 E, 2 NE, ... 8 SE) to pyflwdir's d8 (1 E, 2 SE, 4 S,
# 8 SW, 16 W, 32 NW, 64 N, 128 NE, 0 pit) and back.
TO_PYFLWDIR = np.array([0, 1, 128, 64, 32, 16, 8, 4, 2], np.uint8)
FROM_PYFLWDIR = np.zeros(256, np.uint8)
FROM_PYFLWDIR[TO_PYFLWDIR[1:]] = np.arange(1, 9)


def pitted_dem(n: int, seed: int, whole_metres: bool = False) -> np.ndarray:
    # Imported here: bench_terrain pulls in xarray-spatial (and numba) when
    # installed, which the memory children must not carry.
    from bench_terrain import make_dem

    dem = make_dem(n, seed)
    dem += np.random.default_rng(seed + 1).normal(0.0, 0.5, dem.shape)
    if whole_metres:
        np.round(dem, out=dem)
    return dem


def count_pits(dem: np.ndarray) -> int:
    """Interior valid cells not greater than any of their eight neighbours
    (a NaN neighbour does not disqualify)."""
    centre = dem[1:-1, 1:-1]
    pit = ~np.isnan(centre)
    rows, cols = dem.shape
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            if dr or dc:
                pit &= ~(centre > dem[1 + dr:rows - 1 + dr, 1 + dc:cols - 1 + dc])
    return int(pit.sum())


def skimage_flat_fill(dem: np.ndarray) -> np.ndarray:
    seed = dem.copy()
    seed[1:-1, 1:-1] = dem.max()
    return reconstruction(seed, dem, method="erosion", footprint=np.ones((3, 3)))


def pyflwdir_fill(dem: np.ndarray) -> np.ndarray:
    return pyflwdir.dem.fill_depressions(dem, outlets="edge", connectivity=8)[0]


def halvorn_route(dem: np.ndarray) -> np.ndarray:
    return halvorn.flow_accumulation_d8(halvorn.flow_direction_d8(dem, CELL_SIZE), CELL_SIZE)


def pyflwdir_route(dem: np.ndarray) -> np.ndarray:
    return pyflwdir.from_dem(dem).upstream_area(unit="cell")


def load_peers(only: str | None = None) -> None:
    """Imports the peers that are installed (or just `only`) and compiles
    pyflwdir's numba kernels on a small grid, so that no timing includes JIT."""
    global reconstruction, pyflwdir
    if only in (None, "reconstruction"):
        try:
            from skimage.morphology import reconstruction
        except ImportError:
            pass
    if only in (None, "pyflwdir"):
        try:
            import pyflwdir
        except ImportError:
            pass
    small = pitted_dem(64, 1)
    if pyflwdir is not None:
        pyflwdir_fill(small)
        pyflwdir_route(small)
    if reconstruction is not None:
        skimage_flat_fill(small)


# One call per row of the memory table: (input file, function, peer needed).
MEMORY_OPS = {
    "halvorn priority_flood_flat_compute": ("pitted", halvorn.priority_flood_flat_compute, None),
    "scikit-image reconstruction": ("pitted", skimage_flat_fill, "reconstruction"),
    "pyflwdir fill_depressions": ("pitted", pyflwdir_fill, "pyflwdir"),
    "halvorn fill_depressions": ("pitted", lambda d: halvorn.fill_depressions(d, CELL_SIZE), None),
    "halvorn breach_fill (size/2)": ("breach", halvorn.breach_fill, None),
    "halvorn D8 direction + accumulation": ("conditioned", halvorn_route, None),
    "pyflwdir from_dem + upstream_area": ("conditioned", pyflwdir_route, "pyflwdir"),
}


# Linux carries the high-water mark of the process image that called exec
# into the new program's ru_maxrss; spawned straight from this (large)
# process, every child would report at least our own peak. A small Python in
# between spawns the measured child, so what it inherits is small.
LAUNCHER = "import subprocess, sys; sys.exit(subprocess.call(sys.argv[1:]))"


def maxrss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # KiB on Linux


def child(op: str, path: str) -> int:
    """Runs one call in this fresh process and prints its memory high-water marks."""
    dem = np.load(path)
    if MEMORY_OPS[op][2]:
        load_peers(MEMORY_OPS[op][2])
    halvorn.slope(np.zeros((4, 4)))  # the worker pool exists before the measurement
    before = maxrss_mib()
    result = MEMORY_OPS[op][1](dem)
    print(json.dumps({"before": before, "peak": maxrss_mib(), "out_mib": np.asarray(result).nbytes / 2**20}))
    return 0


def measure_memory(inputs: dict[str, Path]) -> None:
    print()
    print("peak memory, one call per fresh process (ru_maxrss; 'before' is after loading the input")
    print("and warming up, so 'added' is what the call itself took beyond that):")
    head = f"{'call':<38} {'input MiB':>9} {'before MiB':>10} {'peak MiB':>9} {'added MiB':>9} {'output MiB':>10}"
    print(head)
    print("-" * len(head))
    for op, (which, _, peer) in MEMORY_OPS.items():
        if peer and globals()[peer] is None:
            continue
        done = subprocess.run([sys.executable, "-c", LAUNCHER, sys.executable, __file__, "--child", op,
                               str(inputs[which])], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"{op:<38} failed: {done.stderr.strip().splitlines()[-1:]}")
            continue
        m = json.loads(done.stdout.strip().splitlines()[-1])
        size = np.load(inputs[which], mmap_mode="r").nbytes / 2**20
        print(f"{op:<38} {size:9.0f} {m['before']:10.0f} {m['peak']:9.0f} {m['peak'] - m['before']:9.0f}"
              f" {m['out_mib']:10.0f}")


def row(label: str, t: tuple[float, float], cells: int, ratio: str = "") -> None:
    print(f"{label:<40} {t[0]:9.3f} {t[1]:8.3f} {cells / t[0] / 1e6:9.2f} {ratio}")


def main() -> int:
    ap = grid_parser(__doc__, repeat=3)
    ap.add_argument("--no-memory", action="store_true", help="skip the per-process memory table")
    ap.add_argument("--child", nargs=2, metavar=("OP", "NPY"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(*args.child)
    from bench_terrain import run_times

    n, k = args.size, args.repeat
    if n < 8 or k < 1:
        ap.error("--size must be >= 8 and --repeat >= 1")
    half = n // 2

    load_peers()
    t0 = time.perf_counter()
    dem = pitted_dem(n, 20240611)
    breach_dem = pitted_dem(half, 7, whole_metres=True)
    t_dem = time.perf_counter() - t0
    cells = dem.size
    print(f"grid: {n} x {n} float64 ({cells / 1e6:.2f} Mcells, {dem.nbytes / 2**20:.0f} MiB), cell size "
          f"{CELL_SIZE:g} m, elevation {dem.min():.0f} .. {dem.max():.0f} m, {count_pits(dem)} pits "
          f"(built in {t_dem:.1f} s)")
    print(f"threads: os.cpu_count()={os.cpu_count()}, sched_getaffinity={len(os.sched_getaffinity(0))}")
    print(f"repeats: {k} per row, median reported; peers: "
          f"scikit-image {'missing' if reconstruction is None else 'present'}, "
          f"pyflwdir {'missing' if pyflwdir is None else pyflwdir.__version__}")

    head = f"{'operation':<40} {'median s':>9} {'min s':>8} {'Mcells/s':>9} ratio (peer time / halvorn time)"
    print()
    print(head)
    print("-" * len(head))

    # Plain filling: three ways to the same surface.
    t_flat = run_times(lambda: halvorn.priority_flood_flat_compute(dem), k)
    row("halvorn priority_flood_flat_compute", t_flat, cells)
    if reconstruction is not None:
        t = run_times(lambda: skimage_flat_fill(dem), k)
        row("scikit-image reconstruction by erosion", t, cells, f"{t[0] / t_flat[0]:.1f}x")
    if pyflwdir is not None:
        t = run_times(lambda: pyflwdir_fill(dem), k)
        row("pyflwdir dem.fill_depressions", t, cells, f"{t[0] / t_flat[0]:.1f}x")

    # The iterative fill with a gradient at two sizes.
    quarter = np.ascontiguousarray(dem[:half, :half])
    for grid in (quarter, dem):
        t = run_times(lambda: halvorn.fill_depressions(grid, CELL_SIZE), k)
        row(f"halvorn fill_depressions {grid.shape[0]}^2", t, grid.size)

    # Breaching, on whole metres: pits and flats.
    pits_before = count_pits(breach_dem)
    t_breach = run_times(lambda: halvorn.breach_fill(breach_dem), k)
    row(f"halvorn breach_fill {half}^2", t_breach, breach_dem.size)

    # Routing on a conditioned surface, where directions need no filling.
    conditioned = halvorn.priority_flood_fill(dem)
    t_route = run_times(lambda: halvorn_route(conditioned), k)
    row("halvorn D8 direction + accumulation", t_route, cells)
    if pyflwdir is not None:
        t = run_times(lambda: pyflwdir_route(conditioned), k)
        row("pyflwdir from_dem + upstream_area", t, cells, f"{t[0] / t_route[0]:.1f}x")

    print()
    flat = halvorn.priority_flood_flat_compute(dem)
    print(f"flat fill raised {int((flat > dem).sum())} cells")
    if reconstruction is not None:
        print(f"  scikit-image: max |difference| {np.abs(skimage_flat_fill(dem) - flat).max():.3g}")
    if pyflwdir is not None:
        print(f"  pyflwdir: max |difference| {np.abs(pyflwdir_fill(dem) - flat).max():.3g}")
    breached = halvorn.breach_fill(breach_dem)
    print(f"breach_fill {half}^2: {pits_before} pits before ({pits_before / breach_dem.size:.2%} of cells), "
          f"{count_pits(breached)} after; {int((breached < breach_dem).sum())} cells lowered, "
          f"{int((breached > breach_dem).sum())} raised")
    if pyflwdir is not None:
        codes = halvorn.flow_direction_d8(conditioned, CELL_SIZE)
        acc = halvorn.flow_accumulation_d8(codes)
        flw = pyflwdir.from_dem(conditioned)
        same = FROM_PYFLWDIR[flw.to_array(ftype="d8")] == codes
        upa = flw.upstream_area(unit="cell")
        theirs = pyflwdir.from_array(TO_PYFLWDIR[codes], ftype="d8").upstream_area(unit="cell")
        print(f"D8 directions equal to pyflwdir's on {same.mean():.2%} of cells; largest basin "
              f"{acc.max() + 1:.0f} cells (pyflwdir {upa.max()}); accumulation of our directions "
              f"through pyflwdir {'matches' if np.array_equal(theirs - 1.0, acc) else 'DIFFERS'}")
        del flw, upa, theirs

    if not args.no_memory:
        with tempfile.TemporaryDirectory() as tmp:
            inputs = {"pitted": Path(tmp, "pitted.npy"), "breach": Path(tmp, "breach.npy"),
                      "conditioned": Path(tmp, "conditioned.npy")}
            np.save(inputs["pitted"], dem)
            np.save(inputs["breach"], breach_dem)
            np.save(inputs["conditioned"], conditioned)
            measure_memory(inputs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
