"""Vectorised NumPy reference for slope, aspect and hillshade.

All three use Horn's (1981) weighted 3 x 3 gradient, computed on the interior
of the grid with array slicing; the one-cell border is left at `fill`. Row 0
is north and column 0 is west.

The arithmetic follows the native kernels operation for operation (same
sums in the same order, division by 8 * cell size, no fused multiply-add) so
that the two can be compared to the last few ulps, and so that this module
can serve as a timing baseline for "what plain NumPy costs".

Horn, B. K. P. (1981). Hill shading and the reflectance map. Proceedings of
the IEEE 69(1), 14-47.
"""

from __future__ import annotations

import numpy as np

TWO_PI = 2.0 * np.pi


def horn_sums(dem: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Horn's 1-2-1 sums on the interior: east minus west, south minus north.

    Both have shape (rows - 2, cols - 2) and are not divided by the cell size.
    """
    z = np.asarray(dem, dtype=np.float64)
    nw, n, ne = z[:-2, :-2], z[:-2, 1:-1], z[:-2, 2:]
    w, e = z[1:-1, :-2], z[1:-1, 2:]
    sw, s, se = z[2:, :-2], z[2:, 1:-1], z[2:, 2:]
    dx = (ne + 2.0 * e + se) - (nw + 2.0 * w + sw)
    dy = (sw + 2.0 * s + se) - (nw + 2.0 * n + ne)
    return dx, dy


def _gradient(dem: np.ndarray, cell_size: float) -> tuple[np.ndarray, np.ndarray]:
    """p = dz/dx (east positive) and q = dz/dy (south positive), per metre."""
    dx, dy = horn_sums(dem)
    den = 8.0 * cell_size
    dx /= den
    dy /= den
    return dx, dy


def _output(dem: np.ndarray, fill: float) -> tuple[np.ndarray, np.ndarray]:
    out = np.full(np.shape(dem), fill, dtype=np.float64)
    return out, out[1:-1, 1:-1]


def _slope_radians(p: np.ndarray, q: np.ndarray) -> np.ndarray:
    """arctan(sqrt(p^2 + q^2)), reusing p's buffer."""
    m = np.multiply(p, p, out=p)
    m += q * q
    np.sqrt(m, out=m)
    return np.arctan(m, out=m)


def slope(dem: np.ndarray, cell_size: float = 1.0, fill: float = np.nan) -> np.ndarray:
    """Slope in degrees."""
    out, inner = _output(dem, fill)
    p, q = _gradient(dem, cell_size)
    np.degrees(_slope_radians(p, q), out=inner)
    return out


def aspect(dem: np.ndarray, cell_size: float = 1.0, fill: float = np.nan) -> np.ndarray:
    """Aspect in degrees clockwise from north, in [0, 360).

    The direction does not depend on the cell size, so the raw sums are used
    (`cell_size` is accepted for a uniform signature). Flat cells are not
    singled out: they get atan2(-0, 0), i.e. 0 degrees.
    """
    out, inner = _output(dem, fill)
    dx, dy = horn_sums(dem)
    a = np.arctan2(np.negative(dx, out=dx), dy, out=dx)
    np.add(a, TWO_PI, out=a, where=a < 0.0)
    np.degrees(a, out=inner)
    return out


def hillshade(
    dem: np.ndarray,
    cell_size: float = 1.0,
    azimuth: float = 315.0,
    altitude: float = 45.0,
    fill: float = np.nan,
) -> np.ndarray:
    """Lambertian hillshade, 0 ... 255 (rounded half to even)."""
    zenith = np.radians(90.0 - altitude)
    sun = np.radians(360.0 - azimuth + 90.0)  # mathematical angle of the sun
    out, inner = _output(dem, fill)
    p, q = _gradient(dem, cell_size)
    # psi: facing direction, counter-clockwise from east, in [0, 2 pi).
    psi = np.arctan2(q, -p)
    np.add(psi, TWO_PI, out=psi, where=psi < 0.0)
    theta = _slope_radians(p, q)
    # cos(Z) cos(theta) + (sin(Z) sin(theta)) cos(phi - psi), with the
    # products grouped as in the native kernel.
    np.subtract(sun, psi, out=psi)
    np.cos(psi, out=psi)
    lit = np.sin(theta)
    lit *= np.sin(zenith)
    lit *= psi
    np.cos(theta, out=theta)
    theta *= np.cos(zenith)
    v = np.add(theta, lit, out=theta)
    np.clip(v, 0.0, 1.0, out=v)
    v *= 255.0
    np.rint(v, out=inner)
    return out
