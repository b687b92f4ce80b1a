"""An independent NumPy reading of Horn's (1981) surface parameters.

Written from the formulas, cell by window slice, to check the native kernels on
real data. Border cells and windows holding NaN get the operation's marker.
"""

import numpy as np


def _windows(dem):
    z = dem
    return dict(
        nw=z[:-2, :-2], n=z[:-2, 1:-1], ne=z[:-2, 2:],
        w=z[1:-1, :-2], c=z[1:-1, 1:-1], e=z[1:-1, 2:],
        sw=z[2:, :-2], s=z[2:, 1:-1], se=z[2:, 2:],
    )


def _interior(dem, marker, values):
    out = np.full(dem.shape, marker, dtype=np.float64)
    if dem.shape[0] < 3 or dem.shape[1] < 3:
        return out
    w = _windows(dem)
    valid = ~np.isnan(np.stack(list(w.values()))).any(axis=0)
    out[1:-1, 1:-1] = np.where(valid, values(w), marker)
    return out


def _sums(w):
    dx = (w["ne"] + 2 * w["e"] + w["se"]) - (w["nw"] + 2 * w["w"] + w["sw"])
    dy = (w["sw"] + 2 * w["s"] + w["se"]) - (w["nw"] + 2 * w["n"] + w["ne"])
    return dx, dy


def slope(dem, cell_size=1.0, percent=False):
    def values(w):
        dx, dy = _sums(w)
        p, q = dx / (8 * cell_size), dy / (8 * cell_size)
        theta = np.arctan(np.sqrt(p * p + q * q))
        return 100 * np.tan(theta) if percent else np.degrees(theta)

    return _interior(dem, np.nan, values)


def aspect(dem):
    def values(w):
        dx, dy = _sums(w)
        a = np.arctan2(-dx, dy)
        a = np.where(a < 0, a + 2 * np.pi, a)
        flat = (np.abs(dx) < 1e-10) & (np.abs(dy) < 1e-10)
        return np.where(flat, -1.0, np.degrees(a))

    return _interior(dem, -1.0, values)


def _facet(w, cell_size):
    dx, dy = _sums(w)
    p, q = dx / (8 * cell_size), dy / (8 * cell_size)
    theta = np.arctan(np.sqrt(p * p + q * q))
    psi = np.arctan2(q, -p)
    psi = np.where(psi < 0, psi + 2 * np.pi, psi)
    psi = np.where((np.abs(p) < 1e-10) & (np.abs(q) < 1e-10), 0.0, psi)
    return theta, psi


def hillshade_reflectance(dem, cell_size=1.0, azimuth=315.0, altitude=45.0):
    """The unrounded reflectance v in [0, 1] (0 on markers)."""
    zenith = np.radians(90.0 - altitude)
    sun = np.radians(360.0 - azimuth + 90.0)

    def values(w):
        theta, psi = _facet(w, cell_size)
        v = np.cos(zenith) * np.cos(theta) + np.sin(zenith) * np.sin(theta) * np.cos(sun - psi)
        return np.clip(v, 0.0, 1.0)

    return _interior(dem, 0.0, values)


def multidirectional_reflectance(dem, cell_size=1.0, altitude=45.0):
    zenith = np.radians(90.0 - altitude)

    def values(w):
        theta, psi = _facet(w, cell_size)
        lit = np.zeros_like(theta)
        weights = np.zeros_like(theta)
        for azimuth in (0.0, 60.0, 120.0, 180.0, 240.0, 300.0):
            sun = np.radians(360.0 - azimuth + 90.0)
            h = np.maximum(0.0, np.cos(zenith) * np.cos(theta)
                           + np.sin(zenith) * np.sin(theta) * np.cos(sun - psi))
            wk = 1.0 + np.sin(sun - psi) ** 2
            lit += h * wk
            weights += wk
        return np.minimum(1.0, lit / weights)

    return _interior(dem, 0.0, values)
