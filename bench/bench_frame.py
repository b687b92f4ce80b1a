"""Benchmark of the call frame: what one call costs beyond its algorithm.

halvorn reads its input grids in place and hands its output buffer to NumPy,
so a call needs memory for its output and working state only, and a cheap
kernel such as slope should cost little more than writing one new grid. This
script measures, for slope on one float64 DEM (4096 x 4096 = 128 MiB by
default):

- peak memory added by the call (in a fresh interpreter per measurement: the
  peak resident size is reset just before the call and read just after),
  side by side with one np.copy of the grid;
- time, median of --repeat runs, side by side with one np.copy (the floor of
  any function that returns a new grid) and with a NumPy version of the same
  kernel.

    python3 bench/bench_frame.py [--size N] [--repeat K] [--threads T]
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cli import grid_parser, pin_threads  # noqa: E402

MIB = 2**20

# Runs in a fresh interpreter: builds the grid, resets the peak resident size,
# runs one call and prints the peak minus the resident size before it.
MEMORY_PROBE = textwrap.dedent("""
    import sys, numpy as np
    n, what = int(sys.argv[1]), sys.argv[2]
    import halvorn
    halvorn.slope(np.zeros((64, 64)))          # the pool and the module are set up
    dem = np.empty((n, n))
    np.random.default_rng(1).random(out=dem)   # one buffer, every page touched
    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")                           # peak resident size := current
    before = status("VmRSS:")
    out = np.copy(dem) if what == "copy" else halvorn.slope(dem, 30.0)
    print(status("VmHWM:") - before)
""")


def added_memory(n: int, what: str, threads: int) -> int:
    prelude = f"import os; os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:{threads}]))\n" if threads else ""
    out = subprocess.run([sys.executable, "-c", prelude + MEMORY_PROBE, str(n), what], capture_output=True,
                         text=True, check=True)
    return int(out.stdout)


def median_time(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2]


def main() -> None:
    args = grid_parser(__doc__, repeat=7, threads=True).parse_args()
    pin_threads(args.threads)
    import numpy as np

    import halvorn
    import numpy_horn

    n = args.size
    dem = np.empty((n, n))
    np.random.default_rng(1).random(out=dem)
    grid_mib = dem.nbytes / MIB
    threads = len(os.sched_getaffinity(0))
    print(f"slope on {n} x {n} float64 ({grid_mib:.0f} MiB), {threads} threads, median of {args.repeat}")

    mem_slope = added_memory(n, "slope", args.threads) / MIB
    mem_copy = added_memory(n, "copy", args.threads) / MIB
    print(f"peak memory added: slope {mem_slope:.0f} MiB, np.copy {mem_copy:.0f} MiB "
          f"(slope / copy = {mem_slope / mem_copy:.2f})")

    halvorn.slope(dem, 30.0)  # warm the pool and the allocator
    t_slope = median_time(lambda: halvorn.slope(dem, 30.0), args.repeat)
    t_copy = median_time(lambda: np.copy(dem), args.repeat)
    t_numpy = median_time(lambda: numpy_horn.slope(dem, 30.0), max(1, args.repeat // 3))
    print(f"time: slope {t_slope:.3f} s, np.copy {t_copy:.3f} s, NumPy Horn slope {t_numpy:.3f} s")
    print(f"slope / np.copy = {t_slope / t_copy:.2f}; NumPy / halvorn = {t_numpy / t_slope:.1f}")


if __name__ == "__main__":
    main()
