"""Benchmark of the curvatures, position indices and landform classifiers.

On the synthetic float64 DEM of bench/bench_terrain.py, times every
terrain-form function of halvorn, and, when xarray-spatial is installed,
compares its `curvature` with halvorn's three classic curvatures and a TPI
built from its focal mean (the elevation minus the mean of the 21 x 21
square around the cell, centre excluded) with halvorn's TPI of radius 10.
The cost of two full-grid copies is printed as the floor: halvorn copies
the input in and hands back a fresh grid.

    python3 bench/bench_terrain_shape.py [--size N] [--repeat K]
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cli import grid_parser  # noqa: E402

import halvorn  # noqa: E402
from bench_terrain import CELL_SIZE, build_dem, make_dem, run_times, xrs_dataarray  # noqa: E402

try:
    import xarray as xr  # noqa: F401
    import xrspatial
    from xrspatial import focal
except ImportError:
    xrspatial = None

TPI_RADIUS = 10


def square_ring_kernel(radius: int) -> np.ndarray:
    """Ones over the (2r + 1)^2 square, 0 at the centre: the TPI neighbourhood."""
    kernel = np.ones((2 * radius + 1, 2 * radius + 1))
    kernel[radius, radius] = 0.0
    return kernel


def main() -> int:
    ap = grid_parser(__doc__, repeat=3)
    args = ap.parse_args()
    n, k = args.size, args.repeat
    if n < 2 * TPI_RADIUS + 3 or k < 1:
        ap.error(f"--size must be >= {2 * TPI_RADIUS + 3} and --repeat >= 1")

    dem = build_dem(n, k)
    cells = dem.size

    s = CELL_SIZE
    calls = {
        "curvature general": ("curvature_compute", s, "general"),
        "curvature profile": ("curvature_compute", s, "profile"),
        "curvature plan": ("curvature_compute", s, "plan"),
        "advanced mean_h": ("advanced_curvature", s, "mean_h"),
        "advanced ring_kr": ("advanced_curvature", s, "ring_kr"),
        "shape index": ("shape_index_compute", s),
        "curvedness": ("curvedness_compute", s),
        "uncertainty slope": ("uncertainty_slope", s, 1.0),
        "TPI r=3": ("tpi_compute", s, 3),
        f"TPI r={TPI_RADIUS}": ("tpi_compute", s, TPI_RADIUS),
        "TRI": ("tri_compute", s),
        "DEV r=10": ("dev_compute", s, 10),
        "VRM r=1": ("vrm_compute", s, 1),
        "convergence r=1": ("convergence_index_compute", s, 1),
        "surface area ratio": ("surface_area_ratio_compute", s),
        "accumulation zones": ("accumulation_zones_compute", s),
        "landform classes": ("landform_classification_compute", s),
        "geomorphons r=10": ("geomorphons_compute", s, 1.0, 10),
    }
    ops = {}
    for op, (name, *rest) in calls.items():
        fn = getattr(halvorn, name, None)
        if fn is None:
            print(f"{op}: {name} is not in this build of halvorn, skipped")
        else:
            ops[op] = (lambda fn=fn, rest=rest: fn(dem, *rest))

    peers = {}
    if xrspatial is None:
        print("xarray-spatial not installed")
    else:
        print(f"xarray-spatial {getattr(xrspatial, '__version__', '?')}")
        kernel = square_ring_kernel(TPI_RADIUS)
        # Compile the numba kernels on a small grid so that no timing includes JIT.
        small = xrs_dataarray(make_dem(64))
        xrspatial.curvature(small)
        focal.apply(small, kernel)
        agg = xrs_dataarray(dem)
        peers["curvature"] = lambda: xrspatial.curvature(agg)
        peers[f"TPI r={TPI_RADIUS}"] = lambda: dem - focal.apply(agg, kernel).data

    floor, floor_min = run_times(lambda: (np.copy(dem), np.copy(dem)), k)
    timings = {op: run_times(fn, k) for op, fn in ops.items()}
    peer_timings = {op: run_times(fn, k) for op, fn in peers.items()}
    # The one curvature of xarray-spatial stands against each of the three.
    for op in ("curvature general", "curvature profile", "curvature plan"):
        if "curvature" in peer_timings:
            peer_timings[op] = peer_timings["curvature"]

    # Ratios are time ratios: xrs/halvorn = 3 means xarray-spatial takes 3x as
    # long; halvorn/floor = 2 means halvorn takes as long as four full-grid copies.
    print()
    head = (f"{'operation':<20} {'implementation':<15} {'median s':>9} {'min s':>8} {'Mcells/s':>9}"
            f" {'xrs/halvorn':>12} {'halvorn/floor':>14}")
    print(head)
    print("-" * len(head))
    print(f"{'copy':<20} {'2 x np.copy':<15} {floor:9.4f} {floor_min:8.4f} {cells / floor / 1e6:9.1f}")
    for op, (t, t_min) in timings.items():
        line = f"{op:<20} {'halvorn':<15} {t:9.4f} {t_min:8.4f} {cells / t / 1e6:9.1f}"
        line += f" {peer_timings[op][0] / t:11.2f}x" if op in peer_timings else f" {'n/a':>12}"
        print(line + f" {t / floor:13.2f}x")
        if op in peer_timings and (op == f"TPI r={TPI_RADIUS}" or op == "curvature general"):
            tp, tp_min = peer_timings[op]
            print(f"{op.split()[0]:<20} {'xarray-spatial':<15} {tp:9.4f} {tp_min:8.4f} {cells / tp / 1e6:9.1f}")

    if peers and f"TPI r={TPI_RADIUS}" in ops:
        print()
        band = (slice(TPI_RADIUS, -TPI_RADIUS), slice(TPI_RADIUS, -TPI_RADIUS))
        ours = halvorn.tpi_compute(dem, s, TPI_RADIUS)[band]
        theirs = peers[f"TPI r={TPI_RADIUS}"]()[band]
        print(f"TPI r={TPI_RADIUS}, halvorn vs xarray-spatial focal mean: max |difference| "
              f"{np.nanmax(np.abs(ours - theirs)):.3e} m over {ours.size} cells away from the edge "
              f"(TPI spread {np.nanstd(ours):.2f} m; the focal mean comes back as "
              f"{focal.apply(xrs_dataarray(dem[:64, :64].copy()), square_ring_kernel(TPI_RADIUS)).dtype})")
        print("curvature: xarray-spatial computes one curvature, -100 x the Laplacian of the simple "
              "second differences, returned as float32; halvorn's three use the Evans-Young derivatives "
              "in float64, so the rows above compare the cost of one 3 x 3 curvature pass, not the same numbers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
