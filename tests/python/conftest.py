import os
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]

# The frame probe is a test-only module built by `make test` next to the C++
# tests; its directory arrives through HALVORN_PROBE_DIR.
_probe_dir = os.environ.get("HALVORN_PROBE_DIR")
if _probe_dir:
    sys.path.insert(0, _probe_dir)


@pytest.fixture(scope="session")
def probe():
    if not _probe_dir:
        pytest.skip("frame probe not built (run `make test`)")
    import _halvorn_probe

    return _halvorn_probe


@pytest.fixture(scope="session")
def real_dem():
    """The 3-arc-second DEM of the Jacksboro fault that matplotlib ships, in metres."""
    from matplotlib import cbook

    with cbook.get_sample_data("jacksboro_fault_dem.npz") as data:
        return np.ascontiguousarray(data["elevation"], dtype=np.float64)


@pytest.fixture(scope="session")
def rough_dem():
    """A seeded random surface with NaN holes, for properties that need variety."""
    rng = np.random.default_rng(7)
    dem = rng.normal(500.0, 50.0, (97, 131)).cumsum(axis=0).cumsum(axis=1) / 50.0
    dem[rng.random(dem.shape) < 0.01] = np.nan
    return dem
