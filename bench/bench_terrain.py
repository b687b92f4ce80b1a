"""Benchmark of the 3 x 3 terrain kernels: slope, aspect and hillshade.

On one synthetic float64 DEM, times halvorn against a vectorised NumPy
version of Horn's (1981) method (bench/numpy_horn.py), against
xarray-spatial when it is installed, and against the cost of one full-grid
copy. halvorn reads the input in place and hands back a fresh output grid, so
one copy (reading every input cell, writing every output cell) is the floor
no implementation of this interface can beat.

    python3 bench/bench_terrain.py [--size N] [--repeat K]
"""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cli import grid_parser  # noqa: E402

import halvorn  # noqa: E402
import numpy_horn  # noqa: E402

try:
    import xarray as xr
    import xrspatial
except ImportError:
    xr = None
    xrspatial = None

CELL_SIZE = 30.0
AZIMUTH = 315.0
ALTITUDE = 45.0


def make_dem(n: int, seed: int = 20240611) -> np.ndarray:
    """Fractal-like terrain, deterministic for a given size and seed.

    One seeded white-noise field, filtered in the Fourier domain by a sum of
    Gaussian low-pass octaves: each octave doubles the cut-off frequency and
    scales the amplitude by 0.3, a roughly power-law spectrum like that of
    real relief. (At 0.5 the finest octaves dominate the gradient and the
    median slope is over 60 degrees; 0.3 gives a median near 16 and a 95th
    percentile near 31, mountainous but plausible at 30 m.) A power > 1 on the normalised height flattens valley floors and
    sharpens ridges. Elevations span about 150 to 3000 m.
    """
    rng = np.random.default_rng(seed)
    spectrum = np.fft.rfft2(rng.standard_normal((n, n)))
    fy = np.fft.fftfreq(n)[:, None]
    fx = np.fft.rfftfreq(n)[None, :]
    f2 = fy * fy + fx * fx  # cycles per cell, squared
    filt = np.zeros_like(f2)
    cutoff = 2.0 / n  # the first octave has a couple of hills across the grid
    amplitude = 1.0
    while cutoff < 0.5:
        filt += amplitude * np.exp(-f2 / (cutoff * cutoff))
        cutoff *= 2.0
        amplitude *= 0.3
    del f2
    spectrum *= filt
    del filt
    h = np.fft.irfft2(spectrum, s=(n, n))
    del spectrum
    h -= h.min()
    h /= h.max()
    h **= 1.4
    h *= 2850.0
    h += 150.0
    return np.ascontiguousarray(h)


def build_dem(n: int, repeat: int) -> np.ndarray:
    """The benchmark DEM, with the header every benchmark prints: grid, threads, repeats."""
    t0 = time.perf_counter()
    dem = make_dem(n)
    t_dem = time.perf_counter() - t0
    print(f"grid: {n} x {n} float64 ({dem.size / 1e6:.2f} Mcells, {dem.nbytes / 2**20:.0f} MiB), "
          f"cell size {CELL_SIZE:g} m, elevation {dem.min():.0f} .. {dem.max():.0f} m "
          f"(built in {t_dem:.1f} s)")
    print(f"threads: os.cpu_count()={os.cpu_count()}, sched_getaffinity={len(os.sched_getaffinity(0))}")
    print(f"repeats: {repeat} per row, median reported")
    return dem


def run_times(fn, repeat: int) -> tuple[float, float]:
    """Median and minimum wall time of `repeat` calls.

    The minimum is printed next to the median because on a shared machine
    the spread is the first thing to check before reading a ratio.
    """
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        del result
    return float(np.median(times)), float(min(times))


def xrs_dataarray(dem: np.ndarray) -> "xr.DataArray":
    rows, cols = dem.shape
    x = (np.arange(cols) + 0.5) * CELL_SIZE
    y = (rows - np.arange(rows) - 0.5) * CELL_SIZE  # row 0 is north
    return xr.DataArray(dem, dims=("y", "x"), coords={"y": y, "x": x})


def warm_up_xrspatial() -> None:
    """Compile the numba kernels on a small grid so that no timing includes JIT."""
    small = xrs_dataarray(make_dem(64))
    xrspatial.slope(small)
    xrspatial.aspect(small)
    xrspatial.hillshade(small, azimuth=AZIMUTH, angle_altitude=ALTITUDE)


def max_rel_diff(a: np.ndarray, b: np.ndarray) -> tuple[float, int]:
    """Largest |a - b| / |b| over cells finite in both, and that cell count."""
    both = np.isfinite(a) & np.isfinite(b)
    x, y = a[both], b[both]
    denom = np.abs(y)
    nz = denom > 0
    rel = np.abs(x[nz] - y[nz]) / denom[nz]
    exact_zero_ok = np.all(x[~nz] == 0.0)
    worst = float(rel.max()) if rel.size else 0.0
    return (worst if exact_zero_ok else float("inf")), int(both.sum())


def peak_memory(call: str, dem_path: Path) -> tuple[float, float]:
    """Peak RSS (MiB) of a fresh process running one call, and its rise over
    the peak before the call (interpreter, halvorn, the input grid).

    The peak is the process's VmHWM, not ru_maxrss: Linux carries ru_maxrss
    over from the forking parent through exec, so a child of this (large)
    process would report the parent's peak."""
    code = (
        "import numpy as np, halvorn\n"
        "def hwm():\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith('VmHWM:'):\n"
        "            return int(line.split()[1])\n"
        f"dem = np.load({str(dem_path)!r})\n"
        "halvorn.slope(np.zeros((4, 4)))\n"
        "before = hwm()\n"
        f"out = {call}\n"
        "print(hwm(), before)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().splitlines()[-1])
    after, before = (int(v) for v in done.stdout.split())
    return after / 1024, (after - before) / 1024


def main() -> int:
    ap = grid_parser(__doc__, repeat=5)
    args = ap.parse_args()
    n, k = args.size, args.repeat
    if n < 3 or k < 1:
        ap.error("--size must be >= 3 and --repeat >= 1")

    dem = build_dem(n, k)
    cells = dem.size

    ops = {
        "slope": (
            lambda: halvorn.slope(dem, CELL_SIZE),
            lambda: numpy_horn.slope(dem, CELL_SIZE),
        ),
        "aspect": (
            lambda: halvorn.aspect_degrees(dem, CELL_SIZE),
            lambda: numpy_horn.aspect(dem, CELL_SIZE),
        ),
        "hillshade": (
            lambda: halvorn.hillshade_compute(dem, CELL_SIZE),
            lambda: numpy_horn.hillshade(dem, CELL_SIZE, AZIMUTH, ALTITUDE),
        ),
    }
    xrs = None
    if xrspatial is None:
        print("xarray-spatial not installed")
    else:
        warm_up_xrspatial()
        agg = xrs_dataarray(dem)
        xrs = {
            "slope": lambda: xrspatial.slope(agg),
            "aspect": lambda: xrspatial.aspect(agg),
            "hillshade": lambda: xrspatial.hillshade(agg, azimuth=AZIMUTH, angle_altitude=ALTITUDE),
        }
        print(f"xarray-spatial {getattr(xrspatial, '__version__', '?')}")

    floor, floor_min = run_times(lambda: np.copy(dem), k)
    timings = {}  # (op, implementation) -> (median, min) seconds
    for op, (hv_fn, np_fn) in ops.items():
        timings[op, "halvorn"] = run_times(hv_fn, k)
        timings[op, "NumPy Horn"] = run_times(np_fn, k)
        if xrs is not None:
            timings[op, "xarray-spatial"] = run_times(xrs[op], k)

    # Ratios are time ratios: NumPy/halvorn = 8 means NumPy takes 8x as long;
    # halvorn/floor = 2 means halvorn takes as long as two full-grid copies.
    print()
    head = (f"{'operation':<10} {'implementation':<15} {'median s':>9} {'min s':>8} {'Mcells/s':>9}"
            f" {'NumPy/halvorn':>14} {'xrs/halvorn':>12} {'halvorn/floor':>14}")
    print(head)
    print("-" * len(head))
    print(f"{'copy':<10} {'np.copy':<15} {floor:9.4f} {floor_min:8.4f} {cells / floor / 1e6:9.1f}")
    for op in ops:
        t_hv = timings[op, "halvorn"][0]
        for impl in ("halvorn", "NumPy Horn", "xarray-spatial"):
            if (op, impl) not in timings:
                continue
            t, t_min = timings[op, impl]
            line = f"{op:<10} {impl:<15} {t:9.4f} {t_min:8.4f} {cells / t / 1e6:9.1f}"
            if impl == "halvorn":
                t_xr = timings.get((op, "xarray-spatial"), (None,))[0]
                line += f" {timings[op, 'NumPy Horn'][0] / t_hv:13.1f}x"
                line += f" {t_xr / t_hv:11.1f}x" if t_xr is not None else f" {'n/a':>12}"
                line += f" {t_hv / floor:13.2f}x"
            print(line)

    # Sanity checks on the interior, where every implementation computes.
    print()
    inner = (slice(1, -1), slice(1, -1))
    hv = halvorn.slope(dem, CELL_SIZE)
    ref = numpy_horn.slope(dem, CELL_SIZE)
    worst, used = max_rel_diff(hv[inner], ref[inner])
    print(f"slope, halvorn vs NumPy Horn: max relative difference {worst:.3e} over {used} finite interior cells")
    if xrs is not None:
        xs = np.asarray(xrs["slope"]().data, dtype=np.float64)
        worst, used = max_rel_diff(xs[inner], ref[inner])
        print(f"slope, xarray-spatial vs NumPy Horn: max relative difference {worst:.3e} "
              f"(xarray-spatial works in float32)")
        del xs
    del hv, ref

    hv = halvorn.aspect_degrees(dem, CELL_SIZE)
    ref = numpy_horn.aspect(dem, CELL_SIZE)
    d = np.abs(hv[inner] - ref[inner])
    d = np.minimum(d, 360.0 - d)
    print(f"aspect, halvorn vs NumPy Horn: max angular difference {d.max():.3e} deg")
    if xrs is not None:
        xa = np.asarray(xrs["aspect"]().data, dtype=np.float64)
        d = np.abs(xa[inner] - ref[inner])
        d = np.minimum(d, 360.0 - d)
        print(f"aspect, xarray-spatial vs NumPy Horn: max angular difference {np.nanmax(d):.3e} deg, "
              f"median {np.nanmedian(d):.3e} deg")
        del xa
    del hv, ref, d

    hv = halvorn.hillshade_compute(dem, CELL_SIZE)
    ref = numpy_horn.hillshade(dem, CELL_SIZE, AZIMUTH, ALTITUDE)
    differ = hv[inner] != ref[inner]
    print(f"hillshade, halvorn vs NumPy Horn: {differ.mean():.3e} of interior cells differ "
          f"({int(differ.sum())} cells, max |diff| {np.abs(hv[inner] - ref[inner]).max():g})")
    if xrs is not None:
        xh = np.asarray(xrs["hillshade"]().data, dtype=np.float64)
        print(f"hillshade, xarray-spatial: range {np.nanmin(xh[inner]):.3f} .. {np.nanmax(xh[inner]):.3f} "
              f"(not on the 0..255 scale; np.gradient, no cell size; not compared cell by cell)")
        del xh
    return 0


if __name__ == "__main__":
    sys.exit(main())
