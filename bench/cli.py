"""Command-line pieces shared by the benchmarks.

Kept apart from bench_terrain (which imports halvorn) so that a script can pin
its CPUs before halvorn's worker pool starts.
"""

from __future__ import annotations

import argparse
import os


def grid_parser(doc: str, repeat: int = 3, threads: bool = False) -> argparse.ArgumentParser:
    """--size and --repeat (and --threads) for a script whose docstring is `doc`."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--size", type=int, default=4096, help="grid is size x size (default 4096)")
    ap.add_argument("--repeat", type=int, default=repeat, help="timed runs per row; the median is reported")
    if threads:
        ap.add_argument("--threads", type=int, default=0, help="pin to this many CPUs (default: all)")
    return ap


def pin_threads(count: int) -> None:
    """Restricts the process to its first `count` CPUs (0: leave it alone)."""
    if count:
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:count]))
