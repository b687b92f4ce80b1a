"""Benchmark of the window position indices: TPI, TRI and DEV.

On the synthetic float64 DEM of bench_terrain.py (elevations 150 to 3000 m),
times halvorn's tpi_compute, tri_compute (radius 1, the only radius its
Python face takes) and dev_compute at several radii against:

- a NumPy reading of the window loop: for every offset of the window, one
  shifted view of the grid, its validity mask and the running count and
  sums (deviations from the centre). It visits (2R+1)^2 - 1 neighbours per
  cell like the definition, vectorised over the grid, and serves as the
  reference for the values;
- xarray-spatial's focal apply with a mean over the window minus its centre
  (TPI = z - that mean) and focal_stats' mean and std on the same kernel (a
  DEV-like z-score), when xarray-spatial is installed. It computes edge
  cells from partial windows; only interior cells are compared.

The NumPy loop costs (2R+1)^2 passes over the grid, so by default it only
runs up to --direct-max-radius, and the peer up to --peer-max-radius.

    python3 bench/bench_position.py [--size N] [--repeat K] [--radii 1,3,10,30]
"""

from __future__ import annotations

import gc
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cli import grid_parser  # noqa: E402

import halvorn  # noqa: E402
from bench_terrain import build_dem, make_dem, run_times  # noqa: E402

try:
    import xarray as xr
    import xrspatial
    from xrspatial import focal as xrs_focal
    from xrspatial.convolution import custom_kernel
except ImportError:
    xr = None
    xrspatial = None

CELL_SIZE = 30.0


def numpy_window(dem: np.ndarray, radius: int, index: str) -> np.ndarray:
    """TPI, TRI or DEV by the window loop: every offset visited in turn.

    Sums are of deviations from the centre (z - z_C), so that nothing of the
    size of the elevations themselves is squared or subtracted; DEV's
    variance is then sum(d^2)/n - mean(d)^2 in those deviations.
    """
    rows, cols = dem.shape
    out = np.full(dem.shape, np.nan)
    r = radius
    if r == 0 or rows < 2 * r + 1 or cols < 2 * r + 1:
        return out
    centre = dem[r:rows - r, r:cols - r]
    n = np.zeros(centre.shape)
    s1 = np.zeros(centre.shape)
    s2 = np.zeros(centre.shape) if index != "tpi" else None
    for dr in range(-r, r + 1):
        for dc in range(-r, r + 1):
            if dr == 0 and dc == 0:
                continue
            v = dem[r + dr:rows - r + dr, r + dc:cols - r + dc]
            ok = ~np.isnan(v)
            d = np.where(ok, v - centre, 0.0)
            n += ok
            s1 += d
            if s2 is not None:
                s2 += d * d
    with np.errstate(invalid="ignore", divide="ignore"):
        if index == "tpi":
            val = np.where(n > 0, -s1 / n, np.nan)
        elif index == "tri":
            val = np.where(n > 0, np.sqrt(s2 / n), np.nan)
        else:
            mean = s1 / n
            var = s2 / n - mean * mean
            val = np.where(var < 1e-20, 0.0, -mean / np.sqrt(np.maximum(var, 0.0)))
            val = np.where(n > 1, val, np.nan)
    out[r:rows - r, r:cols - r] = np.where(np.isnan(centre), np.nan, val)
    return out


def ring_kernel(radius: int) -> np.ndarray:
    k = np.ones((2 * radius + 1, 2 * radius + 1))
    k[radius, radius] = 0.0
    return custom_kernel(k)


def xrs_dataarray(dem: np.ndarray) -> "xr.DataArray":
    rows, cols = dem.shape
    x = (np.arange(cols) + 0.5) * CELL_SIZE
    y = (rows - np.arange(rows) - 0.5) * CELL_SIZE  # row 0 is north
    return xr.DataArray(dem, dims=("y", "x"), coords={"y": y, "x": x})


def xrs_tpi(agg, radius: int) -> np.ndarray:
    mean = xrs_focal.apply(agg, ring_kernel(radius))
    return agg.data - np.asarray(mean.data, dtype=np.float64)


def xrs_dev(agg, radius: int) -> np.ndarray:
    stats = xrs_focal.focal_stats(agg, ring_kernel(radius), stats_funcs=["mean", "std"])
    mean = np.asarray(stats.sel(stats="mean").data, dtype=np.float64)
    std = np.asarray(stats.sel(stats="std").data, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        return (agg.data - mean) / std


def warm_up_xrspatial() -> None:
    """Compile the numba kernels on a small grid so that no timing includes JIT."""
    small = xrs_dataarray(make_dem(64))
    xrs_tpi(small, 1)
    xrs_dev(small, 1)


def max_diff(a: np.ndarray, b: np.ndarray, radius: int) -> tuple[float, int, int]:
    """Largest |a - b| / max(1, |b|) over the interior (cells at least
    `radius` from every edge), the cells finite in both, and the interior
    cells where exactly one is NaN."""
    r = radius
    inner = (slice(r, a.shape[0] - r), slice(r, a.shape[1] - r))
    x, y = a[inner], b[inner]
    nan_mismatch = int(np.count_nonzero(np.isnan(x) != np.isnan(y)))
    both = np.isfinite(x) & np.isfinite(y)
    d = np.abs(x[both] - y[both]) / np.maximum(1.0, np.abs(y[both]))
    return (float(d.max()) if d.size else 0.0), int(both.sum()), nan_mismatch


def main() -> int:
    ap = grid_parser(__doc__, repeat=3)
    ap.add_argument("--radii", default="1,3,10,30", help="comma-separated radii (default 1,3,10,30)")
    ap.add_argument("--direct-max-radius", type=int, default=3,
                    help="largest radius for the NumPy window loop (default 3)")
    ap.add_argument("--peer-max-radius", type=int, default=10,
                    help="largest radius for xarray-spatial (default 10)")
    args = ap.parse_args()
    n, k = args.size, args.repeat
    radii = [int(x) for x in args.radii.split(",") if x]
    if n < 3 or k < 1 or any(r < 0 for r in radii):
        ap.error("--size must be >= 3, --repeat >= 1 and radii >= 0")

    dem = build_dem(n, k)
    cells = dem.size
    print(f"NumPy window loop up to R = {args.direct_max_radius}, xarray-spatial up to R = {args.peer_max_radius}")

    agg = None
    if xrspatial is None:
        print("xarray-spatial not installed")
    else:
        warm_up_xrspatial()
        agg = xrs_dataarray(dem)
        print(f"xarray-spatial {getattr(xrspatial, '__version__', '?')}: focal.apply mean (TPI), "
              f"focal_stats mean/std (DEV) on the window minus its centre")

    halvorn_fns = {
        "tpi": lambda r: halvorn.tpi_compute(dem, CELL_SIZE, r),
        "tri": lambda r: halvorn.tri_compute(dem, CELL_SIZE),
        "dev": lambda r: halvorn.dev_compute(dem, CELL_SIZE, r),
    }
    peer_fns = {"tpi": xrs_tpi, "dev": xrs_dev}

    floor, floor_min = run_times(lambda: (np.copy(dem), np.copy(dem)), k)
    print()
    head = (f"{'index':<6} {'R':>3} {'implementation':<15} {'median s':>9} {'min s':>8} {'Mcells/s':>9}"
            f" {'NumPy/halvorn':>14} {'xrs/halvorn':>12} {'halvorn/floor':>14}")
    print(head)
    print("-" * len(head))
    print(f"{'copy':<6} {'':>3} {'2 x np.copy':<15} {floor:9.4f} {floor_min:8.4f} {cells / floor / 1e6:9.1f}")
    checks = []
    for index in ("tpi", "tri", "dev"):
        for r in radii:
            if index == "tri" and r != 1:
                continue  # tri_compute has no radius: it is always 1
            t_hv = run_times(lambda: halvorn_fns[index](r), k)
            row = {"halvorn": t_hv}
            hv = halvorn_fns[index](r)
            if r <= args.direct_max_radius:
                # The NumPy loop is slow at large radii: one timed run.
                row["NumPy window"] = run_times(lambda: numpy_window(dem, r, index), 1)
                checks.append((index, r, "NumPy window", *max_diff(hv, numpy_window(dem, r, index), r)))
            if agg is not None and index in peer_fns and 0 < r <= args.peer_max_radius:
                row["xarray-spatial"] = run_times(lambda: peer_fns[index](agg, r), 1)
                checks.append((index, r, "xarray-spatial", *max_diff(hv, peer_fns[index](agg, r), r)))
            del hv
            gc.collect()
            for impl, (t, t_min) in row.items():
                line = f"{index:<6} {r:>3} {impl:<15} {t:9.4f} {t_min:8.4f} {cells / t / 1e6:9.1f}"
                if impl == "halvorn":
                    t_np = row.get("NumPy window", (None,))[0]
                    t_xr = row.get("xarray-spatial", (None,))[0]
                    line += f" {t_np / t:13.1f}x" if t_np is not None else f" {'n/a':>14}"
                    line += f" {t_xr / t:11.1f}x" if t_xr is not None else f" {'n/a':>12}"
                    line += f" {t / floor:13.2f}x"
                print(line, flush=True)

    # Values on the interior, where every implementation has a full window.
    print()
    for index, r, impl, worst, used, nan_mismatch in checks:
        print(f"{index} R={r}, halvorn vs {impl}: max |diff| / max(1, |value|) {worst:.3e} over {used} cells, "
              f"{nan_mismatch} NaN mismatches")
    return 0


if __name__ == "__main__":
    sys.exit(main())
