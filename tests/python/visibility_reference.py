"""Literal Python readings of the horizon-scanning measures, the two viewsheds
and the clear-sky solar radiation.

Written cell by cell from the algorithms, in double precision with the C
library's functions (Python's `math` module), so that the native versions can
be checked sample for sample: the same cells are read, and the values agree to
the last few bits. They are slow and meant for small grids; `ray_march_grid`
at the end is the same ray march vectorised over the whole grid.

Conventions shared with the library:
- an azimuth is clockwise from north, north being row 0;
- "round" is half away from zero, taken exactly (see `round_half_away`);
- the cell size is the magnitude of the `cell_size` argument;
- a NaN elevation gives NaN (viewsheds: hidden).
"""

import math

import numpy as np

import horn_reference

EPS = 2.220446049250313e-16
DEG = 57.29577951308232
RAD = 0.017453292519943295
HALF_PI = 1.5707963267948966
TAU = 6.283185307179586


def round_half_away(x):
    """Nearest integer, halves away from zero, for a finite float.

    Neither floor(x + 0.5) nor Python's round() will do: the first gives 1
    for 0.49999999999999994 (the sum rounds up to 1.0), the second rounds
    halves to even. x - floor(x) is exact for every double.
    """
    a = abs(x)
    f = math.floor(a)
    if a - f >= 0.5:
        f += 1
    return int(f) if x >= 0 else -int(f)


def round_half_away_array(x):
    """round_half_away over an array, as int64."""
    a = np.abs(x)
    f = np.floor(a)
    f = np.where(a - f >= 0.5, f + 1.0, f)
    return np.copysign(f, x).astype(np.int64)


def direction_table(n):
    """(sin θ, cos θ) for θ = d × 2π / n, d = 0 … n-1."""
    return [(math.sin(d * TAU / n), math.cos(d * TAU / n)) for d in range(n)]


def _grid(dem):
    """The elevations as nested lists: element access from Python is far
    cheaper on lists than on an ndarray."""
    return np.asarray(dem, dtype=np.float64).tolist()


def march(z, rows, cols, r, c, drow, dcol, steps, cell):
    """The samples (z, d) of one ray from (r, c): the position of step k is
    recomputed from k, read at the rounded cell; the ray ends at the grid
    edge or at a NaN sample; d is the length of the unrounded offset, and a
    sample closer than machine epsilon is passed over."""
    k = 0
    while k < steps:
        k += 1
        row_f = r + k * drow
        col_f = c + k * dcol
        row = round_half_away(row_f)
        col = round_half_away(col_f)
        if row < 0 or col < 0 or row >= rows or col >= cols:
            return
        zs = z[row][col]
        if zs != zs:
            return
        dr, dc = row_f - r, col_f - c
        d = math.sqrt(dr * dr + dc * dc) * cell
        if d < EPS:
            continue
        yield zs, d


def _per_cell(dem, value):
    """NaN where the elevation is NaN, value(z, rows, cols, r, c, z0) elsewhere."""
    z = _grid(dem)
    rows, cols = np.shape(dem)
    out = np.full((rows, cols), np.nan)
    for r in range(rows):
        for c in range(cols):
            z0 = z[r][c]
            if z0 == z0:
                out[r, c] = value(z, rows, cols, r, c, z0)
    return out


def _check_radius(radius, directions):
    if radius == 0 or directions == 0:
        raise ValueError("Algorithm error: Radius and directions must be > 0")


def openness(dem, cell_size=1.0, directions=8, radius=10, positive=True):
    """Yokoyama, Shirasawa & Pike (2002): the mean over the directions of 90°
    less the steepest angle above (positive) or below (negative) the cell,
    that angle taken as 0 when nothing rises (or falls)."""
    _check_radius(radius, directions)
    table = direction_table(directions)
    cell = abs(cell_size)
    sign = 1.0 if positive else -1.0

    def value(z, rows, cols, r, c, z0):
        total = 0.0
        for s, co in table:
            m = 0.0
            for zs, d in march(z, rows, cols, r, c, co, s, radius, cell):
                m = max(math.atan(sign * (zs - z0) / d), m)
            total += (HALF_PI - max(m, 0.0)) * DEG
        return total / directions

    return _per_cell(dem, value)


def sky_view_factor(dem, cell_size=1.0, directions=16, radius=10):
    """One minus the mean of sin² of the horizon angle (Zakšek, Oštir &
    Kokalj 2011), the horizon angle never below 0."""
    _check_radius(radius, directions)
    table = direction_table(directions)
    cell = abs(cell_size)

    def value(z, rows, cols, r, c, z0):
        total = 0.0
        for s, co in table:
            m = 0.0
            for zs, d in march(z, rows, cols, r, c, co, s, radius, cell):
                m = max(math.atan((zs - z0) / d), m)
            sm = math.sin(max(m, 0.0))
            total += sm * sm
        return 1.0 - total / directions

    return _per_cell(dem, value)


def horizon_angle(dem, cell_size=1.0, direction_degrees=0.0, max_distance=100):
    """The horizon angle in radians towards one azimuth, never below 0."""
    if max_distance == 0:
        raise ValueError("Algorithm error: Radius must be > 0")
    alpha = direction_degrees * RAD
    drow, dcol = -math.cos(alpha), math.sin(alpha)
    cell = abs(cell_size)

    def value(z, rows, cols, r, c, z0):
        m = 0.0
        for zs, d in march(z, rows, cols, r, c, drow, dcol, max_distance, cell):
            m = max(math.atan((zs - z0) / d), m)
        return m

    return _per_cell(dem, value)


def wind_exposure(dem, cell_size=1.0, directions=8, max_distance=30, wind_direction=None,
                  sector_half_width=45.0):
    """Topex: the sum over the selected azimuths of the steepest angle in
    degrees, negative where every sample lies below the cell."""
    if max_distance == 0:
        raise ValueError("Algorithm error: Radius must be > 0")
    azimuths = []
    for i in range(directions):
        a = i * 360.0 / directions
        if wind_direction is not None:
            delta = abs(a - wind_direction)
            if delta > 180.0:
                delta = 360.0 - delta
            if not delta <= sector_half_width:
                continue
        azimuths.append(a)
    if not azimuths:
        raise ValueError("Algorithm error: No directions selected for wind exposure")
    steps = [(-math.cos(a * RAD), math.sin(a * RAD)) for a in azimuths]
    cell = abs(cell_size)

    def value(z, rows, cols, r, c, z0):
        total = 0.0
        for drow, dcol in steps:
            m = -math.inf
            for zs, d in march(z, rows, cols, r, c, drow, dcol, max_distance, cell):
                m = max(math.atan((zs - z0) / d) * DEG, m)
            if m != -math.inf:
                total += m
        return total

    return _per_cell(dem, value)


# ------------------------------------------------------------------ viewsheds

def _observer(dem, observer_row, observer_col, observer_height):
    rows, cols = np.shape(dem)
    if observer_row >= rows or observer_col >= cols:
        raise ValueError(f"Index out of bounds: ({observer_row}, {observer_col}) "
                         f"in raster of size ({rows}, {cols})")
    z_obs = float(dem[observer_row, observer_col]) + observer_height
    if z_obs != z_obs:
        raise ValueError("Algorithm error: Observer is on NaN cell")
    return rows, cols, z_obs


def viewshed(dem, cell_size=1.0, observer_row=0, observer_col=0, observer_height=1.8,
             target_height=0.0, max_radius=0):
    """Line of sight to every cell of the square ring at Chebyshev distance R:
    a cell is seen when its slope from the eye is at least the steepest slope
    met before it on that line (target height included)."""
    rows, cols, z_obs = _observer(dem, observer_row, observer_col, observer_height)
    # 0: the ring at max(rows, cols), beyond every cell of the grid.
    radius = max_radius if max_radius else max(rows, cols)
    r0, c0 = observer_row, observer_col
    z = _grid(dem)
    cell = abs(cell_size)
    targets = []
    for c in range(c0 - radius, c0 + radius + 1):
        targets += [(r0 - radius, c), (r0 + radius, c)]
    for r in range(r0 - radius + 1, r0 + radius):
        targets += [(r, c0 - radius), (r, c0 + radius)]
    seen = np.zeros((rows, cols), np.uint8)
    seen[r0, c0] = 1
    for tr, tc in targets:
        dr, dc = tr - r0, tc - c0
        steps = max(abs(dr), abs(dc))
        m = -math.inf
        for k in range(1, steps + 1):
            row = round_half_away(r0 + k * dr / steps)
            col = round_half_away(c0 + k * dc / steps)
            if row < 0 or col < 0 or row >= rows or col >= cols:
                break
            zs = z[row][col]
            if zs != zs:
                break
            y, x = (row - r0) * cell, (col - c0) * cell
            d = math.sqrt(y * y + x * x)
            if d < EPS:
                continue
            s = (zs + target_height - z_obs) / d
            if s >= m:
                seen[row, col] = 1
                m = s
    return seen


def viewshed_xdraw(dem, cell_size=1.0, observer_row=0, observer_col=0, observer_height=1.8,
                   target_height=0.0, max_radius=0):
    """XDraw (Franklin & Ray 1994): cells in order of distance, each judged
    against a horizon interpolated between the two cells next to it on the
    observer's side."""
    rows, cols, z_obs = _observer(dem, observer_row, observer_col, observer_height)
    # 0: no limit. (A disc of radius max(rows, cols) would leave out the far
    # corner of the grid seen from a corner.)
    radius = max_radius if max_radius else math.inf
    r0, c0 = observer_row, observer_col
    z = _grid(dem)
    cell = abs(cell_size)
    candidates = sorted(((r - r0) ** 2 + (c - c0) ** 2, r, c)
                        for r in range(rows) for c in range(cols)
                        if (r, c) != (r0, c0) and math.sqrt((r - r0) ** 2 + (c - c0) ** 2) <= radius)
    horizon = [[-math.inf] * cols for _ in range(rows)]
    seen = np.zeros((rows, cols), np.uint8)
    seen[r0, c0] = 1

    def at(r, c):
        return horizon[r][c] if 0 <= r < rows and 0 <= c < cols else -math.inf

    for _, r, c in candidates:
        zs = z[r][c]
        d = math.sqrt((r - r0) ** 2 + (c - c0) ** 2) * cell
        if zs != zs:
            # No data is opaque: everything interpolated from it is hidden.
            horizon[r][c] = math.inf
            continue
        if d < EPS:
            continue
        a, b = abs(r - r0), abs(c - c0)
        rp = r - 1 if r > r0 else r + 1 if r < r0 else r
        cp = c - 1 if c > c0 else c + 1 if c < c0 else c
        if a < b:
            h1 = at(r, cp)
            h2 = h1 if r == r0 else at(rp, cp)
            t = a / b
        else:
            h1 = at(rp, c)
            h2 = h1 if c == c0 else at(rp, cp)
            t = 0.0 if r == r0 else b / a
            if rp < 0:
                h1 = h2 = -math.inf
        h = h1 if t <= 0 else h2 if t >= 1 else h2 * t + (1 - t) * h1
        s = (zs + target_height - z_obs) / d
        if h <= s:
            seen[r, c] = 1
        horizon[r][c] = math.inf if h != h else max(s, h)
    return seen


# ------------------------------------------------------------ solar radiation

S0 = 1367.0
TRANSMITTANCE = 0.7
DIFFUSE_FRACTION = 0.3
ALBEDO = 0.2
STEP_HOURS = 0.5


def sun_path(latitude, day, step=STEP_HOURS):
    """The up samples of the day, each (sin h, cos h, azimuth, B_n, D_h), and
    the horizontal daily global G_day; Spencer's (1971) declination and
    Kasten & Young's (1989) air mass."""
    if not 1 <= day <= 365:
        raise ValueError("Algorithm error: Day must be 1-365")
    gamma = (day - 1) * TAU / 365
    decl = (0.006918 - 0.399912 * math.cos(gamma) + 0.070257 * math.sin(gamma)
            - 0.006758 * math.cos(2 * gamma) + 0.000907 * math.sin(2 * gamma)
            - 0.002697 * math.cos(3 * gamma) + 0.00148 * math.sin(3 * gamma))
    phi = latitude * RAD
    x = -math.tan(phi) * math.tan(decl)
    sunset_angle = 180.0 if x < -1 else 0.0 if x > 1 else math.acos(x) * DEG
    half = sunset_angle / 15
    sunrise, sunset = 12 - half, 12 + half
    n = math.ceil((sunset - sunrise) / step)
    samples, g_day = [], 0.0
    for i in range(n + 1):
        t = sunrise + i * step
        if t > sunset:
            break
        omega = (t - 12) * 0.2617993877991494
        sin_h = math.cos(omega) * math.cos(phi) * math.cos(decl) + math.sin(phi) * math.sin(decl)
        if sin_h <= 0:
            continue
        h = math.asin(sin_h)
        cos_h = math.cos(h)
        cos_a = min(1.0, max(-1.0, (math.sin(decl) - math.sin(phi) * sin_h) / (math.cos(phi) * cos_h)))
        azimuth = math.acos(cos_a) if omega <= 0 else TAU - math.acos(cos_a)
        air_mass = 1 / (sin_h + 0.50572 * (h * DEG + 6.07995) ** -1.6364)
        beam_t = TRANSMITTANCE ** air_mass
        g0 = S0 * sin_h
        samples.append((sin_h, cos_h, azimuth, S0 * beam_t, DIFFUSE_FRACTION * g0))
        g_day += (S0 * sin_h * DIFFUSE_FRACTION + beam_t * S0 * sin_h) * step
    return samples, g_day


def solar_radiation(slope, aspect, latitude, day, step=STEP_HOURS):
    """(beam, diffuse, reflected, total) in Wh/m² per day for slope and aspect
    grids in radians, with the isotropic sky and no terrain shading."""
    samples, g_day = sun_path(latitude, day, step)
    slope = np.asarray(slope, dtype=np.float64)
    aspect = np.asarray(aspect, dtype=np.float64)
    beam = np.zeros(slope.shape)
    diffuse = np.zeros(slope.shape)
    cos_b, sin_b = np.cos(slope), np.sin(slope)
    for sin_h, cos_h, azimuth, b_n, d_h in samples:
        cos_t = sin_h * cos_b + cos_h * sin_b * np.cos(azimuth - aspect)
        beam += np.where(cos_t > 0, b_n * cos_t * step, 0.0)
        diffuse += d_h * (1 + cos_b) / 2 * step
    reflected = ALBEDO * g_day * (1 - cos_b) / 2
    known = ~(np.isnan(slope) | np.isnan(aspect))
    out = [np.where(known, v, np.nan) for v in (beam, diffuse, reflected)]
    return (*out, np.where(known, out[0] + out[1] + out[2], np.nan))


def solar_radiation_dem(dem, cell_size=1.0, latitude=45.0, day=172):
    """The total of solar_radiation over Horn's slope and aspect of a DEM."""
    slope = horn_reference.slope(dem, abs(cell_size)) * RAD
    aspect = horn_reference.aspect(dem) * RAD
    return solar_radiation(slope, aspect, latitude, day)[3]


# --------------------------------------------------- vectorised ray march

def ray_march_grid(dem, cell_size, drow, dcol, steps, measure="up", start=0.0):
    """The running maximum over one ray direction for every cell at once.

    The same ray march as `march`: step k of the cell (r, c) reads
    (round(r + k drow), round(c + k dcol)); since the rounded row depends on
    r alone and the column on c alone, each step is one gather with a row
    map and a column map. Rays that have left the grid or met NaN stay ended.
    `measure` "up" keeps atan((z - z0) / d), "down" atan((z0 - z) / d).
    NaN centres come back as `start`; the caller masks them.
    """
    dem = np.asarray(dem, dtype=np.float64)
    rows, cols = dem.shape
    cell = abs(cell_size)
    r = np.arange(rows, dtype=np.float64)
    c = np.arange(cols, dtype=np.float64)
    best = np.full(dem.shape, start)
    alive = ~np.isnan(dem)
    sign = 1.0 if measure == "up" else -1.0
    for k in range(1, steps + 1):
        row_f, col_f = r + k * drow, c + k * dcol
        ri, ci = round_half_away_array(row_f), round_half_away_array(col_f)
        row_in = (ri >= 0) & (ri < rows)
        col_in = (ci >= 0) & (ci < cols)
        if not row_in.any() or not col_in.any():
            break
        alive &= row_in[:, None] & col_in[None, :]
        zs = dem[np.ix_(np.clip(ri, 0, rows - 1), np.clip(ci, 0, cols - 1))]
        alive &= ~np.isnan(zs)
        if not alive.any():
            break
        dr2, dc2 = (row_f - r) ** 2, (col_f - c) ** 2
        d = np.sqrt(dr2[:, None] + dc2[None, :]) * cell
        use = alive & (d >= EPS)
        with np.errstate(invalid="ignore", divide="ignore"):
            angle = np.arctan(sign * (zs - dem) / d)
        np.maximum(best, angle, out=best, where=use)
    return best


def openness_grid(dem, cell_size=1.0, directions=8, radius=10, positive=True):
    """`openness`, vectorised with ray_march_grid."""
    _check_radius(radius, directions)
    total = np.zeros(np.shape(dem))
    for s, co in direction_table(directions):
        m = ray_march_grid(dem, cell_size, co, s, radius, "up" if positive else "down")
        total += (HALF_PI - np.maximum(m, 0.0)) * DEG
    return np.where(np.isnan(dem), np.nan, total / directions)


def sky_view_factor_grid(dem, cell_size=1.0, directions=16, radius=10):
    """`sky_view_factor`, vectorised with ray_march_grid."""
    _check_radius(radius, directions)
    total = np.zeros(np.shape(dem))
    for s, co in direction_table(directions):
        sm = np.sin(np.maximum(ray_march_grid(dem, cell_size, co, s, radius), 0.0))
        total += sm * sm
    return np.where(np.isnan(dem), np.nan, 1.0 - total / directions)
