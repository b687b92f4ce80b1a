"""Independent NumPy readings of the curvature, position-index and landform
formulas.

Every operation is computed grid-wide from shifted slices, written from the
formulas rather than from the native kernels, so that those can be checked
cell by cell on real and random data. Cells that are not computed hold NaN
(geomorphons: 0), as in the library.
"""

import math

import numpy as np

import horn_reference

DEG = 57.29577951308232
RAD = 0.017453292519943295
DIAGONAL = 1.4142135623730951


def shift(a, dr, dc, fill=np.nan):
    """b[r, c] = a[r + dr, c + dc], with `fill` where that cell is off the grid."""
    rows, cols = a.shape
    out = np.full(a.shape, fill, dtype=a.dtype)
    if abs(dr) >= rows or abs(dc) >= cols:
        return out
    out[max(0, -dr):rows - max(0, dr), max(0, -dc):cols - max(0, dc)] = \
        a[max(0, dr):rows - max(0, -dr), max(0, dc):cols - max(0, -dc)]
    return out


def interior(shape):
    inside = np.zeros(shape, bool)
    inside[1:-1, 1:-1] = True
    return inside


def window(dem):
    """The 3 x 3 window around every cell as nine grids (row r - 1 is north)."""
    names = {(-1, -1): "nw", (-1, 0): "n", (-1, 1): "ne", (0, -1): "w", (0, 0): "c",
             (0, 1): "e", (1, -1): "sw", (1, 0): "s", (1, 1): "se"}
    return {name: shift(dem, dr, dc) for (dr, dc), name in names.items()}


def _eight_known(w):
    return ~np.isnan(np.stack([v for k, v in w.items() if k != "c"])).any(axis=0)


def computable(dem, w):
    """Interior cells whose centre and eight neighbours are all known."""
    return interior(dem.shape) & _eight_known(w) & ~np.isnan(w["c"])


def _masked(ok, value):
    return np.where(ok, value, np.nan)


# ------------------------------------------------------------- curvatures

def evans_young(dem, s):
    """p, q, r, t and the mixed derivative u; NaN where not computable."""
    s = abs(s)
    w = window(dem)
    ok = computable(dem, w)
    with np.errstate(all="ignore"):
        p = ((w["ne"] + w["e"] + w["se"]) - (w["nw"] + w["w"] + w["sw"])) / (6 * s)
        q = ((w["nw"] + w["n"] + w["ne"]) - (w["sw"] + w["s"] + w["se"])) / (6 * s)
        r = (w["nw"] + w["ne"] + w["w"] + w["e"] + w["sw"] + w["se"]
             - 2 * (w["n"] + w["c"] + w["s"])) / (3 * s * s)
        t = (w["nw"] + w["n"] + w["ne"] + w["sw"] + w["s"] + w["se"]
             - 2 * (w["w"] + w["c"] + w["e"])) / (3 * s * s)
        u = (w["ne"] + w["sw"] - w["nw"] - w["se"]) / (4 * s * s)
    return tuple(_masked(ok, v) for v in (p, q, r, t, u))


def _florinsky(dem, s):
    p, q, r, t, u = evans_young(dem, s)
    with np.errstate(all="ignore"):
        g = p * p + q * q
        flat = g < 1e-20
        h = -((1 + q * q) * r - 2 * p * q * u + (1 + p * p) * t) / (2 * (1 + g) ** 1.5)
        k = (r * t - u * u) / (1 + g) ** 2
        m = np.sqrt(np.where(h * h - k > 0, h * h - k, 0.0))
        kh = np.where(flat, 0.0, -(q * q * r - 2 * p * q * u + p * p * t) / (g * np.sqrt(1 + g)))
        kv = np.where(flat, 0.0, -(p * p * r + 2 * p * q * u + q * q * t) / (g * (1 + g) ** 1.5))
        e = (kv - kh) * 0.5
        rotor = np.where(flat, 0.0, ((p * p - q * q) * u - p * q * (r - t)) / g ** 1.5)
    values = {
        "mean_h": h, "gaussian_k": k, "unsphericity_m": m, "difference_e": e,
        "minimal_kmin": h - m, "maximal_kmax": h + m, "horizontal_kh": kh, "vertical_kv": kv,
        "horizontal_excess_khe": m - e, "vertical_excess_kve": e + m, "accumulation_ka": kh * kv,
        "ring_kr": m * m - e * e, "rotor": rotor, "laplacian": r + t,
    }
    # NaN stays NaN through every branch above except the np.where on `flat`.
    return {name: _masked(~np.isnan(p), v) for name, v in values.items()}


ADVANCED_TYPES = ["mean_h", "gaussian_k", "unsphericity_m", "difference_e", "minimal_kmin", "maximal_kmax",
                  "horizontal_kh", "vertical_kv", "horizontal_excess_khe", "vertical_excess_kve",
                  "accumulation_ka", "ring_kr", "rotor", "laplacian"]


def advanced_curvature(dem, s, kind):
    return _florinsky(dem, s)[kind]


def curvature(dem, s, kind):
    """The classic general, profile and plan curvatures."""
    return advanced_curvature(dem, s, {"general": "mean_h", "profile": "vertical_kv",
                                       "plan": "horizontal_kh"}[kind])


def _principal(dem, s):
    """k1, k2 from the simple second-difference stencil."""
    s = abs(s)
    w = window(dem)
    ok = computable(dem, w)
    with np.errstate(all="ignore"):
        r = (w["w"] - 2 * w["c"] + w["e"]) / (s * s)
        t = (w["n"] - 2 * w["c"] + w["s"]) / (s * s)
        u = (w["ne"] + w["sw"] - w["nw"] - w["se"]) / (4 * s * s)
        m = (r + t) * 0.5
        d = np.sqrt(((r - t) * 0.5) ** 2 + u * u)
    return _masked(ok, m + d), _masked(ok, m - d)


def shape_index(dem, s):
    k1, k2 = _principal(dem, s)
    with np.errstate(all="ignore"):
        si = 0.6366197723675814 * np.arctan((k1 + k2) / (k1 - k2))
        umbilic = np.where(np.abs(k1) < 1e-20, np.nan, np.where(k1 > 0, 1.0, -1.0))
        return np.where(np.abs(k1 - k2) >= 1e-20, si, np.where(np.isnan(k1), np.nan, umbilic))


def curvedness(dem, s):
    k1, k2 = _principal(dem, s)
    return np.sqrt((k1 * k1 + k2 * k2) * 0.5)


def uncertainty_slope(dem, s, rmse):
    p, q, _, _, _ = evans_young(dem, s)
    s = abs(s)
    g = p * p + q * q
    with np.errstate(all="ignore"):
        level = math.atan(math.sqrt(2 * rmse * rmse / (9 * s * s))) if not math.isnan(rmse) else np.nan
        return np.where(g < 1e-30, level, rmse / (math.sqrt(6) * s * (1 + g)))


# ---------------------------------------------------- position indices

def position(dem, radius):
    """TPI, TRI and DEV over the square window of `radius`, by shifted slices."""
    rows, cols = dem.shape
    out = {kind: np.full(dem.shape, np.nan) for kind in ("tpi", "tri", "dev")}
    R = int(radius)
    if rows <= 2 * R or cols <= 2 * R:
        return out
    valid = ~np.isnan(dem)
    z0 = np.where(valid, dem, 0.0)
    zz = z0 * z0
    core = (slice(R, rows - R), slice(R, cols - R))
    zc = dem[core]
    n, sz, szz, sdd = (np.zeros(zc.shape) for _ in range(4))
    for dr in range(-R, R + 1):
        for dc in range(-R, R + 1):
            if dr == 0 and dc == 0:
                continue
            window = (slice(R + dr, rows - R + dr), slice(R + dc, cols - R + dc))
            ok = valid[window]
            n += ok
            sz += z0[window]
            szz += zz[window]
            sdd += (z0[window] - zc) ** 2 * ok
    with np.errstate(all="ignore"):
        mean = sz / n
        var = szz / n - mean * mean
        values = {
            "tpi": np.where(n > 0, zc - mean, np.nan),
            "tri": np.where(n > 0, np.sqrt(sdd / n), np.nan),
            "dev": np.where(n > 1, np.where(var < 1e-20, 0.0, (zc - mean) / np.sqrt(var)), np.nan),
        }
    for kind, value in values.items():
        out[kind][core] = np.where(np.isnan(zc), np.nan, value)
    return out


def tpi(dem, radius):
    return position(dem, radius)["tpi"]


def tri(dem):
    return position(dem, 1)["tri"]


def dev(dem, radius):
    return position(dem, radius)["dev"]


def _horn_sums(w):
    dx = (w["ne"] + 2 * w["e"] + w["se"]) - (w["nw"] + 2 * w["w"] + w["sw"])
    dy = (w["sw"] + 2 * w["s"] + w["se"]) - (w["nw"] + 2 * w["n"] + w["ne"])
    return dx, dy


def vrm(dem, s, radius):
    rows, cols = dem.shape
    if rows < 3 or cols < 3:
        raise ValueError("Algorithm error: DEM must be at least 3\u00d73 for VRM")
    s = abs(s)
    w = window(dem)
    # The centre value is not part of Horn's sums, and is not tested.
    has_vector = interior(dem.shape) & _eight_known(w)
    dx, dy = _horn_sums(w)
    with np.errstate(all="ignore"):
        p, q = dx / (8 * s), dy / (8 * s)
        theta = np.arctan(np.sqrt(p * p + q * q))
        a = np.arctan2(-dy, -dx)
        a = np.where(a < 0, a + 2 * math.pi, a)
        a = np.where((np.abs(dx) < 1e-15) & (np.abs(dy) < 1e-15), 0.0, a)
    comps = [np.where(has_vector, c, np.nan)
             for c in (np.sin(theta) * np.sin(a), np.sin(theta) * np.cos(a), np.cos(theta))]
    out = np.full(dem.shape, np.nan)
    R = int(radius)
    if rows < 2 * R + 3 or cols < 2 * R + 3:
        return out
    core = (slice(R + 1, rows - R - 1), slice(R + 1, cols - R - 1))
    shape = (rows - 2 * R - 2, cols - 2 * R - 2)
    n = np.zeros(shape)
    sums = [np.zeros(shape) for _ in range(3)]
    for dr in range(-R, R + 1):
        for dc in range(-R, R + 1):
            part = [c[R + 1 + dr:rows - R - 1 + dr, R + 1 + dc:cols - R - 1 + dc] for c in comps]
            ok = ~np.isnan(part[0])
            n += ok
            for total, c in zip(sums, part):
                total += np.where(ok, c, 0.0)
    with np.errstate(all="ignore"):
        out[core] = np.where(n > 0, 1 - np.sqrt(sums[0] ** 2 + sums[1] ** 2 + sums[2] ** 2) / n, np.nan)
    return out


def convergence_index(dem, radius):
    rows, cols = dem.shape
    w = window(dem)
    dx, dy = _horn_sums(w)
    dx, dy = dx * 0.125, dy * 0.125
    eps = 2.220446049250313e-16
    # The neighbour's own value is not part of its aspect and is not tested.
    usable = interior(dem.shape) & _eight_known(w) & ~((np.abs(dx) < eps) & (np.abs(dy) < eps))
    with np.errstate(all="ignore"):
        a = np.arctan2(-dx, dy) * DEG
    a = np.where(a < 0, a + 360, a)
    aspect = np.where(usable, a, np.nan)
    # Neighbours farther away than the grid is long are all off the grid.
    R = min(int(radius), max(rows, cols))
    k = np.zeros(dem.shape)
    total = np.zeros(dem.shape)
    for dr in range(-R, R + 1):
        for dc in range(-R, R + 1):
            if dr == 0 and dc == 0:
                continue
            b = math.atan2(-dc, dr) * DEG
            b = b + 360 if b < 0 else b
            an = shift(aspect, dr, dc)
            d = np.abs(an - b)
            d = np.where(d > 180, 360 - d, d)
            ok = ~np.isnan(an)
            k += ok
            total += np.where(ok, d, 0.0)
    with np.errstate(all="ignore"):
        value = (total / k / 90 - 1) * 100
    return np.where(~np.isnan(dem) & (k > 0), value, np.nan)


RING = [(0, 1), (1, 1), (1, 0), (1, -1), (0, -1), (-1, -1), (-1, 0), (-1, 1)]


def surface_area_ratio(dem, cell_size):
    w = h = abs(cell_size)
    ok = computable(dem, window(dem))
    zc = dem
    surface = np.zeros(dem.shape)
    flat = np.zeros(dem.shape)
    for k in range(8):
        (dr1, dc1), (dr2, dc2) = RING[k - 1], RING[k]
        z1, z2 = shift(dem, dr1, dc1), shift(dem, dr2, dc2)
        ax, ay, az = dc1 * w, -dr1 * h, z1 - zc
        bx, by, bz = dc2 * w, -dr2 * h, z2 - zc
        cx, cy, cz = ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx
        surface += np.sqrt(cx * cx + cy * cy + cz * cz) / 2
        flat += abs(cz) / 2
    with np.errstate(all="ignore"):
        return np.where(ok & (flat > 1e-20), surface / flat, np.nan)


# ----------------------------------------------------------- landforms

def accumulation_zones(dem, s):
    plan, profile = curvature(dem, s, "plan"), curvature(dem, s, "profile")
    code = np.where(plan < 0, np.where(profile < 0, 1.0, 2.0), np.where(profile < 0, 3.0, 4.0))
    return np.where(np.isnan(plan) | np.isnan(profile), np.nan, code)


def _standardised(x):
    v = x[~np.isnan(x)]
    m = sd = 0.0
    if v.size:
        m = math.fsum(v) / v.size
        var = math.fsum(v * v) / v.size - m * m
        sd = math.sqrt(var) if var > 0 else 0.0
    return (x - m) / sd if sd > 1e-10 else np.where(np.isnan(x), np.nan, 0.0)


def landform_classification(dem, cell_size, small=3, large=10, threshold=1.0, slope_threshold=6.0):
    small_tpi, large_tpi = tpi(dem, small), tpi(dem, large)
    slope = horn_reference.slope(dem, abs(cell_size))
    s, l = _standardised(small_tpi), _standardised(large_tpi)
    steep = slope >= slope_threshold
    hi_s, lo_s = s > threshold, s < -threshold
    hi_l, lo_l = l > threshold, l < -threshold
    mid_s, mid_l = ~hi_s & ~lo_s, ~hi_l & ~lo_l
    code = np.select(
        [hi_s & hi_l, hi_s & mid_l, hi_s & lo_l,
         mid_s & hi_l & steep, mid_s & hi_l, mid_s & mid_l & ~steep, mid_s & mid_l, mid_s & lo_l,
         lo_s & hi_l, lo_s & mid_l, lo_s & lo_l],
        np.arange(1.0, 12.0))
    unknown = np.isnan(small_tpi) | np.isnan(large_tpi) | np.isnan(slope)
    return np.where(unknown, np.nan, code)


# North first, clockwise; each with its distance factor.
DIRECTIONS = [(-1, 0, 1.0), (-1, 1, DIAGONAL), (0, 1, 1.0), (1, 1, DIAGONAL),
              (1, 0, 1.0), (1, -1, DIAGONAL), (0, -1, 1.0), (-1, -1, DIAGONAL)]


def geomorphon_code(np_, nn, gp, gn):
    """The landform of a pattern with np_ higher and nn lower directions
    forming gp and gn circular runs."""
    if np_ == 0:
        return {0: 1, 8: 2, 7: 3, 6: 3, 5: 4, 4: 4, 3: 5, 2: 6, 1: 6}[nn]
    if np_ == 8:
        return 10
    if nn == 0:
        return 9 if np_ >= 6 else 8 if np_ >= 4 else 7 if np_ == 3 else 6
    if np_ < nn and gp < 2 and nn > 4:
        return 5
    if nn < np_ and gn < 2 and np_ >= 5:
        return 7
    if gn == 1 and nn > 4:
        return 3
    if gp == 1 and np_ >= 5:
        return 9
    if nn < 3 or np_ >= nn:
        return 7 if nn < np_ and np_ >= 3 else 6
    return 5


_CODES = np.zeros((9, 9, 5, 5), np.uint8)
for _p in range(9):
    for _n in range(9 - _p):
        for _gp in range(5):
            for _gn in range(5):
                _CODES[_p, _n, _gp, _gn] = geomorphon_code(_p, _n, _gp, _gn)


def _runs(hit):
    """Maximal circular runs of True along axis 0 (8 entries)."""
    starts = (hit & ~np.roll(hit, 1, axis=0)).sum(axis=0)
    return np.where(hit.all(axis=0), 1, starts)


def geomorphons(dem, cell_size, flatness, radius):
    rows, cols = dem.shape
    s = abs(cell_size)
    phi = flatness * RAD
    steps = min(int(radius), max(rows, cols))
    pattern = np.zeros((8,) + dem.shape, np.uint8)
    for i, (dr, dc, f) in enumerate(DIRECTIONS):
        up = np.full(dem.shape, -np.inf)
        down = np.full(dem.shape, -np.inf)
        alive = np.ones(dem.shape, bool)
        for j in range(1, steps + 1):
            z = shift(dem, j * dr, j * dc)
            alive &= ~np.isnan(z)
            if not alive.any():
                break
            with np.errstate(invalid="ignore"):
                alpha = np.arctan((z - dem) / (j * s * f))
                up = np.where(alive & (alpha > 0) & (alpha > up), alpha, up)
                down = np.where(alive & (alpha < 0) & (-alpha > down), -alpha, down)
        pattern[i] = np.where((up > phi) & (up >= down), 1, np.where((down > up) & (down > phi), 255, 0))
    higher, lower = pattern == 1, pattern == 255
    code = _CODES[higher.sum(0), lower.sum(0), _runs(higher), _runs(lower)]
    return np.where(np.isnan(dem), 0, code).astype(np.uint8)
