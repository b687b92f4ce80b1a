# Type stubs for the extension module halvorn. Functions appear in the
# module's registration order; every parameter is positional-or-keyword.
import numpy as np
import numpy.typing as npt

_Grid = npt.NDArray[np.float64]

def slope(dem: _Grid, cell_size: float = 1.0, units: str = "degrees") -> _Grid:
    """Compute slope from a DEM."""

def aspect_degrees(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute aspect in degrees (0-360, 0=North, clockwise)."""

def hillshade_compute(dem: _Grid, cell_size: float = 1.0, azimuth: float = 315.0, altitude: float = 45.0) -> _Grid:
    """Compute hillshade from a DEM."""

def multidirectional_hillshade(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute multidirectional hillshade."""

def northness_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute northness (cos of aspect)."""

def eastness_compute(dem: _Grid, cell_size: float = 1.0) -> _Grid:
    """Compute eastness (sin of aspect)."""
