"""Benchmark of the shaded-relief renderer relief_compute.

On the synthetic float64 DEM of bench/bench_terrain.py, times:
- relief_compute with cast shadows and the ambient term, with shadows only,
  with the ambient term only, and with neither (colour ramp x hillshade);
- hillshade_compute, the renderer's first stage;
- the fast sky view factor, which Python cannot call by itself: its cost is
  taken as relief(shadows + ambient) - relief(shadows only);
- the cast shadows likewise, as relief(shadows only) - relief(neither).
The target is relief(shadows + ambient) within 3x of hillshade + sky view
factor; that ratio is printed.

Peer for the shadows: the vectorised NumPy horizon scan of
tests/python/relief_reference.py (the same definition: one gather of the
whole grid per ray step, max(rows, cols) steps). Its cost grows with the
cube of the side, so it is timed at --peer-size and half that, and
extrapolated to the full size with the exponent those two give; halvorn's
shadow cost is measured at the peer size too. The NumPy picture at the peer
size is compared with halvorn's byte for byte.

The peak memory of one call (VmHWM of a fresh child process) is measured for
relief_compute with shadows and the ambient term at the full size.

    python3 bench/bench_shaded_relief.py [--size N] [--repeat K] [--threads T] [--peer-size M]
"""

from __future__ import annotations

import math
import os
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from cli import grid_parser, pin_threads  # noqa: E402

AZIMUTH = 315.0
ALTITUDE = 45.0
COLORMAP = "terrain"


def main() -> int:
    ap = grid_parser(__doc__, repeat=3, threads=True)
    ap.add_argument("--peer-size", type=int, default=512,
                    help="largest side at which the NumPy horizon scan is timed (default 512)")
    ap.add_argument("--no-memory", action="store_true", help="skip the peak-memory child process")
    args = ap.parse_args()
    n, k = args.size, args.repeat
    if n < 8 or k < 1 or args.peer_size < 16:
        ap.error("--size must be >= 8, --repeat >= 1 and --peer-size >= 16")
    pin_threads(args.threads)
    # After the pinning: the worker pool sizes itself on first use.
    import halvorn
    import relief_reference as ref
    from bench_terrain import CELL_SIZE, build_dem, make_dem, peak_memory, run_times

    if not hasattr(halvorn, "relief_compute"):
        print("relief_compute is not in this build of halvorn")
        return 1
    threads = len(os.sched_getaffinity(0))
    dem = build_dem(n, k)

    def relief(d, shadows, ambient):
        return halvorn.relief_compute(d, CELL_SIZE, COLORMAP, AZIMUTH, ALTITUDE, shadows, ambient)

    variants = {
        "relief shadows+ambient": (True, True),
        "relief shadows": (True, False),
        "relief ambient": (False, True),
        "relief plain": (False, False),
    }
    med, mins = {}, {}
    for name, (shadows, ambient) in variants.items():
        med[name], mins[name] = run_times(lambda: relief(dem, shadows, ambient), k)
    med["hillshade_compute"], mins["hillshade_compute"] = run_times(
        lambda: halvorn.hillshade_compute(dem, CELL_SIZE, AZIMUTH, ALTITUDE), k)
    svf = med["relief shadows+ambient"] - med["relief shadows"]
    svf_alt = med["relief ambient"] - med["relief plain"]
    shadow_cost = med["relief shadows"] - med["relief plain"]
    target = med["relief shadows+ambient"] / (med["hillshade_compute"] + svf)

    # ------------------------------------------------------------- peer
    m = min(args.peer_size, n)
    small = {s: make_dem(s) for s in (m // 2, m)}
    peer = {}
    for s, d in small.items():
        reps = max(1, min(k, 3))
        peer[s] = run_times(lambda: ref.horizon_tan_map(d, s, AZIMUTH * ref.RAD, CELL_SIZE), reps)[0]
    exponent = math.log(peer[m] / peer[m // 2]) / math.log(2.0)
    peer_full = peer[m] * (n / m) ** exponent
    peer_cubic = peer[m] * (n / m) ** 3
    d = small[m]
    reps = max(k, 5)
    hv_small_shadows = run_times(lambda: relief(d, True, False), reps)[0]
    hv_small_plain = run_times(lambda: relief(d, False, False), reps)[0]
    hv_small_shadow_cost = max(hv_small_shadows - hv_small_plain, 1e-9)
    same = np.array_equal(relief(d, True, False), ref.relief(d, CELL_SIZE, COLORMAP, AZIMUTH, ALTITUDE, True, False))

    # ------------------------------------------------------------ table
    hs = med["hillshade_compute"]
    rows_out = [(name, n, med[name], mins[name], med[name] / hs, "of hillshade") for name in variants]
    rows_out.append(("hillshade_compute", n, hs, mins["hillshade_compute"], 1.0, "of hillshade"))
    rows_out.append(("sky view factor (derived)", n, svf, None, svf / hs, "of hillshade"))
    rows_out.append(("cast shadows (derived)", n, shadow_cost, None, shadow_cost / hs, "of hillshade"))
    rows_out.append(("shadows, halvorn (derived)", m, hv_small_shadow_cost, None, 1.0, "of halvorn"))
    rows_out.append(("shadows, NumPy scan", m, peer[m], None, peer[m] / hv_small_shadow_cost, "of halvorn"))
    rows_out.append(("shadows, NumPy scan", m // 2, peer[m // 2], None, None, ""))
    rows_out.append(("shadows, NumPy (extrap.)", n, peer_full, None, peer_full / max(shadow_cost, 1e-9),
                     "of halvorn"))

    print()
    head = f"{'what':<27} {'size':>11} {'threads':>7} {'median s':>9} {'min s':>8} {'ratio':>9}"
    print(head)
    print("-" * len(head))
    for what, size, t, t_min, ratio, unit in rows_out:
        line = f"{what:<27} {f'{size}x{size}':>11} {threads:>7} {t:9.3f}"
        line += f" {t_min:8.3f}" if t_min is not None else f" {'-':>8}"
        line += f" {ratio:8.2f}x {unit}" if ratio is not None else f" {'-':>9}"
        print(line)
    print()
    print(f"target: relief(shadows+ambient) / (hillshade + sky view factor) = {target:.2f} (goal <= 3); "
          f"sky view factor {svf:.3f} s from relief(shadows+ambient) - relief(shadows), "
          f"{svf_alt:.3f} s from relief(ambient) - relief(plain)")
    print(f"NumPy horizon scan: measured at {m // 2}^2 ({peer[m // 2]:.3f} s) and {m}^2 ({peer[m]:.3f} s), "
          f"growth exponent {exponent:.2f}; at {n}^2 extrapolated with that exponent {peer_full:.1f} s "
          f"(with the cube {peer_cubic:.1f} s), not measured. NumPy runs on one thread.")
    print(f"halvorn vs the NumPy reference picture at {m}^2 (shadows, no ambient): "
          f"{'identical' if same else 'DIFFERENT'}")

    # ----------------------------------------------------------- memory
    if not args.no_memory:
        workdir = Path(tempfile.mkdtemp(prefix="bench_shaded_relief_"))
        try:
            path = workdir / "dem.npy"
            np.save(path, dem)
            call = (f"halvorn.relief_compute(dem, {CELL_SIZE}, {COLORMAP!r}, {AZIMUTH}, {ALTITUDE}, True, True)")
            try:
                peak, rise = peak_memory(call, path)
                print(f"peak memory of relief_compute(shadows+ambient) at {n}^2 (input grid "
                      f"{dem.nbytes / 2**20:.0f} MiB, picture {dem.size * 4 / 2**20:.0f} MiB): peak RSS "
                      f"{peak:.0f} MiB, {rise:.0f} MiB above the peak before the call")
            except RuntimeError as failure:
                print(f"peak memory: the child failed: {failure}")
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
