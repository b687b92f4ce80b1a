"""What the test files share: exact exception checks, module functions looked
up by name, fresh interpreters (pinned or not), the local test servers, files
unpacked from Debian packages, the table of tiny grid shapes, the read-only
input check, and calls run one by one in children that may crash, hang or run
out of memory."""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import halvorn

SERVERS = Path(__file__).resolve().parents[1] / "servers"

# Grids with no cell, one cell, one row or column, two (no cell has a whole
# 3 x 3 window) and the smallest grid with an interior cell; both orientations.
TINY_SHAPES = [(0, 0), (0, 4), (3, 0), (1, 1), (1, 7), (7, 1), (2, 1), (2, 2), (2, 7), (7, 2), (2, 40), (3, 3)]


def raises_exactly(call, exc, message=None):
    """call() raises `exc` itself (a subclass does not count), with the text
    `message` when one is given."""
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def debian_package_files(package, where):
    """The files of Debian's `package`, unpacked under `where` (apt-get
    download, dpkg-deb -x); the test is skipped where apt cannot fetch it."""
    where = Path(where)
    if shutil.which("apt-get") is None or shutil.which("dpkg-deb") is None:
        pytest.skip(f"{package} comes from Debian: apt-get and dpkg-deb are not available")
    fetched = subprocess.run(["apt-get", "download", package], cwd=where, capture_output=True, text=True)
    debs = list(where.glob(f"{package}_*.deb"))
    if fetched.returncode != 0 or not debs:
        pytest.skip(f"apt-get download {package} failed: {fetched.stderr.strip()[-300:]}")
    subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(where / "x")], check=True)
    return where / "x"


def terra_elev_tif(where) -> Path:
    """terra's elev.tif (a striped 30-arc-second GeoTIFF DEM clipped to a
    national boundary), taken from Debian's r-cran-terra package into `where`;
    the test is skipped when the package cannot be had."""
    (tif,) = debian_package_files("r-cran-terra", where).rglob("terra/ex/elev.tif")
    return tif


def with_holes(dem, rng, block, line):
    """A copy of `dem` with NaN holes: 2 % of the cells at random (drawn from
    `rng`), the `block` (a pair of slices) and the `line` (a row index and a
    column slice)."""
    dem = dem.copy()
    dem[rng.random(dem.shape) < 0.02] = np.nan
    dem[block] = np.nan
    dem[line] = np.nan
    return np.ascontiguousarray(dem)


def hv(name):
    """The module function `name`, or a clear failure while it is not built."""
    fn = getattr(halvorn, name, None)
    if fn is None:
        pytest.fail(f"halvorn has no function {name!r}", pytrace=False)
    return fn


@contextlib.contextmanager
def untouched(*arrays):
    """Makes the arrays read-only for the block (read-only inputs must be
    accepted) and checks afterwards that their bytes did not change."""
    before = [a.tobytes() for a in arrays]
    for a in arrays:
        a.flags.writeable = False
    yield
    assert [a.tobytes() for a in arrays] == before, "an input array was modified"


def child_env():
    """The environment of a fresh interpreter that imports the halvorn (and
    frame probe) under test."""
    path = os.pathsep.join(p for p in (os.environ.get("HALVORN_PROBE_DIR"), os.environ.get("PYTHONPATH")) if p)
    return {**os.environ, "PYTHONPATH": path}


def python_command(code, *args, cpus=None):
    """argv of a fresh interpreter running `code` (dedented), pinned to the CPU
    set `cpus` before anything else runs, so before halvorn's pool exists."""
    prelude = f"import os\nos.sched_setaffinity(0, {set(cpus)!r})\n" if cpus else ""
    return [sys.executable, "-c", prelude + textwrap.dedent(code), *map(str, args)]


def run_python(code, *args, cpus=None, timeout=120):
    """Runs `code` in a fresh interpreter and returns its standard output. A
    crash, an exception or a call that never ends fails the calling test only,
    with the end of the child's standard error."""
    try:
        done = subprocess.run(python_command(code, *args, cpus=cpus), capture_output=True, text=True,
                              timeout=timeout, env=child_env())
    except subprocess.TimeoutExpired as exc:
        err = exc.stderr.decode(errors="replace") if isinstance(exc.stderr, bytes) else (exc.stderr or "")
        pytest.fail(f"the child did not finish within {timeout} s: {err[-2000:]}", pytrace=False)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout


# Appended to the code run on one and on all CPUs: the size of the pool the
# child actually used, when the frame probe is there to tell.
_POOL_SIZE = """
import sys as _sys
try:
    import _halvorn_probe
    _sys.stdout.write("\\n" + str(_halvorn_probe.pool_concurrency()))
except ImportError:
    _sys.stdout.write("\\n0")
"""


def on_one_and_all_cpus(code, timeout=300):
    """Runs `code` in a fresh interpreter pinned to CPU 0 and in one on every
    CPU this process may use, and returns the two standard outputs. Where the
    probe reports the pool's size, checks that it was 1 and then all CPUs, so
    that equal outputs really compare one thread with several."""
    code = textwrap.dedent(code) + _POOL_SIZE
    one, _, one_pool = run_python(code, cpus={0}, timeout=timeout).rpartition("\n")
    every, _, every_pool = run_python(code, timeout=timeout).rpartition("\n")
    if one_pool != "0":
        assert int(one_pool) == 1 and int(every_pool) == len(os.sched_getaffinity(0))
    return one, every


@contextlib.contextmanager
def serving(script, *args):
    """Runs one of the servers of tests/servers (they print their port on
    their first line) and yields its base URL on 127.0.0.1."""
    proc = subprocess.Popen([sys.executable, str(SERVERS / script), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        yield f"http://127.0.0.1:{int(proc.stdout.readline())}"
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        proc.stdout.close()


# ------------------------------------------------- calls that may not return

_CASES_CHILD = """
import faulthandler, json, resource, sys
sys.path.insert(0, {here!r})
faulthandler.enable()
if {memory!r}:
    resource.setrlimit(resource.RLIMIT_AS, ({memory!r}, {memory!r}))
import support, {module}
support.report_each(json.loads(sys.argv[1]), {module}.{outcome})
"""


def report_each(cases, outcome):
    """In a child: prints, for each case, a line `start` and then the text that
    outcome(case) returns."""
    for case in cases:
        print(json.dumps([case, "start"]), flush=True)
        print(json.dumps([case, outcome(tuple(case))]), flush=True)


def outcomes_in_children(module, outcome, cases, timeout=120, memory=None):
    """{case: text} from outcome(case), a function of tests/python/<module>.py
    run in child processes over cases that are tuples of strings. A case whose
    child crashes or does not finish within `timeout` seconds gets that as its
    text, and the next child goes on after it; `memory` bytes, when given,
    limit each child's address space."""
    here = str(Path(__file__).resolve().parent)
    code = _CASES_CHILD.format(here=here, module=module, outcome=outcome, memory=memory)
    pending = [tuple(c) for c in cases]
    outcomes = {}
    while pending:
        argv = python_command(code, json.dumps(pending))
        try:
            done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=child_env())
            stdout, ending = done.stdout, f"crashed (exit {done.returncode}): {done.stderr[-1500:]}"
        except subprocess.TimeoutExpired as exc:
            stdout = exc.stdout.decode() if isinstance(exc.stdout, bytes) else (exc.stdout or "")
            ending = f"did not finish within {timeout} s"
        started = None
        for line in stdout.splitlines():
            case, text = json.loads(line)
            if text == "start":
                started = tuple(case)
            else:
                outcomes[tuple(case)] = text
                started = None
        if started is None:
            missing = [c for c in pending if c not in outcomes]
            assert not missing, f"{ending} before {missing[:3]}"
            break
        outcomes[started] = ending
        pending = pending[pending.index(started) + 1:]
    return outcomes
