"""Argument kinds and result shapes that the frame offers functions to come
(choices, string lists, boxes, cell lists, grid lists, optional values,
callables), and stopping a long call with Ctrl-C, through the probe module."""

import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest


@pytest.mark.parametrize("kwargs, key, expected", [
    # Exact matching; an unmatched text silently selects the default's row.
    ({"exact": "pear"}, "exact", 2),
    ({"exact": "poire"}, "exact", 2),
    ({"exact": "Pear"}, "exact", 1),
    ({"exact": "banana"}, "exact", 1),
    # Matching that ignores the case of ASCII letters.
    ({"any_case": "PEAR"}, "any_case", 2),
    ({"any_case": "pEaR"}, "any_case", 2),
    ({"strict": "pear"}, "strict", 2),
    ({"names": ("a", "é")}, "names", ["a", "é"]),
    ({"names": []}, "names", []),
    ({"box": (1, 2.5, np.float32(3), 4)}, "box", (1.0, 2.5, 3.0, 4.0)),
    ({"cells": [(1, 2), [np.int64(3), 4]]}, "cells", [(1, 2), (3, 4)]),
    ({"cells": ((0, 0),)}, "cells", [(0, 0)]),
    ({"number": 2}, "number", 2.0),
    ({"count": np.uint8(5)}, "count", 5),
    ({"text": "x"}, "text", "x"),
])
def test_kinds_of_functions_to_come(probe, kwargs, key, expected):
    got = probe.more_kinds(**kwargs)[key]
    assert got == expected and type(got) is type(expected)


def test_optional_values_are_absent_when_none_or_missing(probe):
    none_given = dict.fromkeys(["grid", "names", "box", "cells", "grids", "number", "count", "text"])
    for got in (probe.more_kinds(), probe.more_kinds(**none_given)):
        assert got["grid_borrowed"] is None
        assert got["names"] is got["box"] is got["number"] is got["count"] is got["text"] is None
        assert got["cells"] == [] and got["grid_sums"] == []


def test_grids_are_read_in_place_and_grid_lists_convert_each_item(probe):
    grid = np.arange(6.0).reshape(2, 3)
    grid.flags.writeable = False
    got = probe.more_kinds(grid, grids=[grid, np.ones((4, 1))])
    assert got["grid_borrowed"] is True
    assert got["grid_sums"] == [15.0, 4.0]


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"strict": "banana"}, ValueError, "Unknown fruit: banana"),
    ({"exact": 3}, TypeError, "argument 'exact': must be str, not int"),
    ({"names": "abc"}, TypeError, "argument 'names': expected a sequence of str, got str"),
    ({"names": ["a", 5]}, TypeError, "argument 'names': expected a sequence of str, found int"),
    ({"box": [0, 0, 1, 1]}, TypeError, "argument 'box': expected a tuple of 4 numbers, got list"),
    ({"box": (0, 0, 1)}, TypeError, "argument 'box': expected a tuple of 4 numbers, got a tuple of 3"),
    ({"box": (0, "a", 1, 1)}, TypeError, "argument 'box': must be real number, not str"),
    ({"cells": [(1, 2, 3)]}, TypeError, "argument 'cells': item 0: expected a (row, col) pair, got tuple"),
    ({"cells": [(1, 2), 5]}, TypeError, "argument 'cells': item 1: expected a (row, col) pair, got int"),
    ({"cells": [(1.5, 2)]}, TypeError,
     "argument 'cells': 'float' object cannot be interpreted as an integer"),
    ({"cells": [(-1, 2)]}, OverflowError, None),
    ({"grids": np.zeros((2, 2))}, TypeError, None),
    ({"grids": [np.zeros((2, 2)), np.zeros((2, 2), np.float32)]}, TypeError,
     "argument 'grids': item 1: array dtype must be float64, got float32"),
    ({"grids": [np.zeros((3, 4))[:, ::2]]}, ValueError, "array must be contiguous C-order"),
    ({"count": 1.0}, TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
])
def test_kind_errors(probe, kwargs, exc, message):
    with pytest.raises(exc) as info:
        probe.more_kinds(**kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_callables_run_with_the_lock_held(probe):
    seen = []
    assert probe.call_back(lambda: seen.append(1) or "done") == "done"
    assert seen == [1]
    with pytest.raises(ZeroDivisionError):
        probe.call_back(lambda: 1 / 0)
    with pytest.raises(TypeError, match=r"^argument 'fn': must be callable, not int$"):
        probe.call_back(3)


# Long calls to interrupt: pool work that would run for 30 s, and the serial
# priority flood and breaching searches on a 4000 x 4000 random walk (about
# 12 s and 25 s uninterrupted here).
LONG_CALLS = {
    "pool": ("np.zeros((512, 512))", "probe.busy(grid, 30.0)"),
    "serial flood": ("np.random.default_rng(0).normal(0, 1, (4000, 4000)).cumsum(0)",
                     "halvorn.priority_flood_fill(grid)"),
    "serial breach": ("np.random.default_rng(0).normal(0, 1, (4000, 4000)).cumsum(0)",
                      "halvorn.breach_fill(grid)"),
}


@pytest.mark.parametrize("case", LONG_CALLS)
def test_ctrl_c_stops_a_long_call_and_the_module_stays_usable(case):
    # In a fresh interpreter: SIGINT arrives while a long call runs; the call
    # must raise KeyboardInterrupt promptly, stop its work, and leave the
    # module computing correctly.
    grid, call = LONG_CALLS[case]
    code = textwrap.dedent(f"""
        import os, signal, threading, time
        import numpy as np, halvorn, _halvorn_probe as probe
        grid = {grid}
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            {call}
            print("not interrupted")
        except KeyboardInterrupt:
            print(f"interrupted {{time.monotonic() - start:.2f}}")
        grid = np.zeros((512, 512))
        # The pool is free again: a short call runs all its chunks.
        chunks = probe.busy(grid, 0.05)
        dem = np.add.outer(np.arange(64.0), np.arange(64.0))
        print(chunks, float(halvorn.slope(dem, 1.0)[10, 10]))
    """)
    path = os.pathsep.join(p for p in (os.environ.get("HALVORN_PROBE_DIR"), os.environ.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": path})
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.splitlines()
    word, seconds = first.split()
    assert word == "interrupted" and float(seconds) < 3.0
    chunks, value = second.split()
    assert int(chunks) >= 64 and float(value) == pytest.approx(np.degrees(np.arctan(np.sqrt(2.0))))
