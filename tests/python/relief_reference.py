"""A literal NumPy reading of the shaded-relief renderer `relief_compute`.

Written from the rules, step by step, to check the native picture byte for
byte on small grids:

- the colour schemes (piecewise-linear ramps, the computed grey, the ten-class
  palette) and the min-max stretch of the elevations onto them;
- grey images from intensities and the multiply blend, with their rounding;
- the normalised hillshade (Horn 1981) from horn_reference;
- the cast shadows: one horizon scan per cell towards the sun, its tangent
  compared with the tangents of eleven sun altitudes spread over a band of
  ten degrees (a soft penumbra from a sun of finite size);
- the ambient term: the fast sky view factor (Zakšek, Oštir & Kokalj 2011),
  horizons tracked as tangents along integer offsets.

Everything is vectorised over the grid but keeps the library's arithmetic:
the same operations in the same order, scalar trigonometry from the C
library (Python's `math`), and rounding of halves away from zero taken
exactly. A ray position advanced by repeated addition is the same sum per
row (and per column) for every cell, so it is carried as a row vector and a
column vector.
"""

import math

import numpy as np

import horn_reference
from visibility_reference import round_half_away, round_half_away_array

RAD = 0.017453292519943295
TAU = 6.283185307179586
EPS = 2.220446049250313e-16

# (position, (red, green, blue)) stops of the ramp schemes, by scheme number.
RAMPS = {
    0: [(0.0, (34, 139, 34)), (0.25, (144, 190, 60)), (0.5, (220, 200, 80)), (0.75, (180, 120, 60)),
        (1.0, (255, 255, 255))],
    1: [(0.0, (44, 62, 180)), (0.25, (120, 160, 220)), (0.5, (240, 240, 240)), (0.75, (220, 120, 80)),
        (1.0, (180, 30, 30))],
    3: [(0.0, (120, 70, 20)), (0.3, (200, 170, 60)), (0.5, (240, 230, 100)), (0.7, (100, 180, 50)),
        (1.0, (10, 100, 20))],
    4: [(0.0, (33, 102, 172)), (0.25, (103, 169, 207)), (0.5, (247, 247, 247)), (0.75, (239, 138, 98)),
        (1.0, (178, 24, 43))],
    6: [(0.0, (240, 249, 255)), (0.25, (186, 228, 250)), (0.5, (80, 180, 230)), (0.75, (30, 120, 200)),
        (1.0, (8, 48, 107))],
    7: [(0.0, (255, 255, 212)), (0.25, (254, 217, 142)), (0.5, (254, 153, 41)), (0.75, (204, 76, 2)),
        (1.0, (102, 37, 6))],
}
GREY = 2
GEOMORPHONS = 5
GEOMORPHON_PALETTE = [(255, 255, 255), (56, 168, 0), (198, 219, 124), (255, 255, 115), (255, 200, 65),
                      (233, 150, 0), (255, 85, 0), (196, 0, 0), (132, 0, 168), (0, 92, 230)]

# The names relief_compute accepts, after ASCII lower-casing; anything else is terrain.
SCHEME_NAMES = {
    "terrain": 0, "divergent": 1, "grayscale": 2, "greyscale": 2, "ndvi": 3, "bwr": 4,
    "blue-white-red": 4, "geomorphons": 5, "water": 6, "accumulation": 7,
}

# Layer opacities of the composition.
HILLSHADE_OPACITY = 0.6
SHADOW_OPACITY = 0.7
AMBIENT_OPACITY = 0.3
SUN_SAMPLES = 11
AMBIENT_RADIUS = 30
AMBIENT_DIRECTIONS = 16


def _trig(fn, x):
    """fn(x) as the C library gives it: NaN for an infinite x, where Python's
    math module raises instead."""
    return fn(x) if math.isfinite(x) else math.nan


def scheme_of(name):
    """The scheme number of a colormap name: only ASCII letters are lowered
    (str.lower would also fold letters such as U+0130), compared whole."""
    lowered = "".join(chr(ord(ch) + 32) if "A" <= ch <= "Z" else ch for ch in name)
    return SCHEME_NAMES.get(lowered, 0)


def _clamp_byte(x):
    return np.clip(x, 0, 255).astype(np.uint8)


def ramp(stops, t):
    """Colour of a ramp at each t, as a (..., 3) uint8 array.

    t <= 0 takes the first stop and t >= 1 the last; otherwise the first
    stop i with t <= position i closes the segment, f is the fraction along
    it and each channel is (c_i - c_{i-1}) * f + c_{i-1} rounded. A t that
    closes no segment (NaN) takes the last stop.
    """
    t = np.asarray(t, dtype=np.float64)
    out = np.empty(t.shape + (3,), np.uint8)
    out[...] = stops[-1][1]
    segment = np.zeros(t.shape, np.int64)
    for i in range(len(stops) - 1, 0, -1):  # the lowest i wins
        segment[t <= stops[i][0]] = i
    with np.errstate(invalid="ignore"):
        inside = (segment > 0) & ~(t <= 0.0) & ~(t >= 1.0)
    for i in range(1, len(stops)):
        cells = inside & (segment == i)
        if not cells.any():
            continue
        p0, c0 = stops[i - 1]
        p1, c1 = stops[i]
        f = (t[cells] - p0) / (p1 - p0)
        for ch in range(3):
            lo, hi = float(c0[ch]), float(c1[ch])
            out[cells, ch] = _clamp_byte(round_half_away_array((hi - lo) * f + lo))
    out[t <= 0.0] = stops[0][1]
    out[t >= 1.0] = stops[-1][1]
    return out


def grey_level(v):
    """clamp(round(clamp(v, 0, 1) * 255), 0, 255) for a finite or infinite v."""
    return _clamp_byte(round_half_away_array(np.clip(v, 0.0, 1.0) * 255.0))


def evaluate(scheme, t):
    """Colour of a scheme at each t, as a (..., 3) uint8 array."""
    t = np.asarray(t, dtype=np.float64)
    if scheme in RAMPS:
        return ramp(RAMPS[scheme], t)
    if np.isnan(t).any():
        # Only a stretch whose range overflows gives NaN; the grey and the
        # palette leave it undefined.
        raise ValueError("NaN position for a non-ramp scheme")
    if scheme == GREY:
        return np.repeat(grey_level(t)[..., None], 3, axis=-1)
    if scheme == GEOMORPHONS:
        cls = np.clip(np.floor(t * 10.0), 0, 9).astype(np.int64)
        return np.array(GEOMORPHON_PALETTE, np.uint8)[cls]
    raise ValueError(f"no scheme {scheme}")


def stretch(dem):
    """The position in 0 … 1 of each elevation between the minimum and the
    maximum of the finite cells, and the mask of those cells."""
    valid = np.isfinite(dem)
    if valid.any():
        lo, hi = float(dem[valid].min()), float(dem[valid].max())
    else:
        lo, hi = 0.0, 1.0
    if abs(hi - lo) < EPS:
        hi = lo + 1.0
    k = 1.0 / (hi - lo) if abs(hi - lo) > EPS else 1.0
    with np.errstate(invalid="ignore", over="ignore"):
        t = (dem - lo) * k
    return t, valid


def base_image(dem, scheme):
    """The scheme over the stretched elevations; cells that are not finite
    stay (0, 0, 0, 0)."""
    t, valid = stretch(dem)
    out = np.zeros(dem.shape + (4,), np.uint8)
    out[valid, :3] = evaluate(scheme, t[valid])
    out[valid, 3] = 255
    return out


def from_intensity(v):
    """A grey image (g, g, g, 255) of intensities; NaN cells stay (0, 0, 0, 0)."""
    out = np.zeros(v.shape + (4,), np.uint8)
    known = ~np.isnan(v)
    g = grey_level(v[known])
    out[known, 0] = out[known, 1] = out[known, 2] = g
    out[known, 3] = 255
    return out


def multiply(canvas, layer, opacity):
    """Multiply blend in place: each colour channel becomes
    round(((layer / 255) * o + (1 - o)) * (canvas / 255) * 255); alpha is
    the canvas's, the layer's is ignored."""
    if canvas.shape != layer.shape:
        raise ValueError("shape mismatch")
    o = 0.5 if opacity != opacity else min(max(opacity, 0.0), 1.0)
    mix = (layer[..., :3] / 255.0) * o + (1.0 - o)
    canvas[..., :3] = _clamp_byte(round_half_away_array(mix * (canvas[..., :3] / 255.0) * 255.0))
    return canvas


def hillshade(dem, cell_size, azimuth, altitude):
    """The normalised hillshade in 0 … 1, marker 0 on the border and around NaN."""
    with np.errstate(all="ignore"):
        return horn_reference.hillshade_reflectance(dem, abs(cell_size), azimuth, altitude)


def sun_band(altitude):
    """The altitudes (degrees) of the eleven sun samples: from
    max(altitude - 5, 0.5) to min(altitude + 5, 89) in ten equal steps. Above
    94 degrees the band runs downwards from its low end."""
    lo = max(altitude - 5.0, 0.5)
    hi = min(altitude + 5.0, 89.0)
    step = (hi - lo) / 10.0
    return [lo + float(k) * step for k in range(SUN_SAMPLES)]


def horizon_tan_map(dem, max_distance, azimuth_radians, cell_size):
    """Per cell the tangent of the highest horizon towards one azimuth.

    The ray starts at the cell and moves by (-cos a, +sin a) per step, the
    position advanced by repeated addition; a step ends the ray once the row
    or the column leaves [0, rows) or [0, cols) (a NaN position ends it too);
    otherwise it samples the cell at the truncated position. NaN samples are
    passed over. Every step counts as one cell size, whatever the azimuth.
    """
    dem = np.asarray(dem, dtype=np.float64)
    rows, cols = dem.shape
    cell = abs(cell_size)
    inverse = [1.0 / (float(k) * cell) for k in range(1, max_distance + 1)]
    drow, dcol = -_trig(math.cos, azimuth_radians), _trig(math.sin, azimuth_radians)
    # The rounding leftover of a cardinal direction (cos 90 deg = 6.1e-17)
    # counts as 0, or every shadow would fall one row or column off.
    drow = 0.0 if abs(drow) < 1e-12 else drow
    dcol = 0.0 if abs(dcol) < 1e-12 else dcol
    row = np.arange(rows, dtype=np.float64)
    col = np.arange(cols, dtype=np.float64)
    row_on = np.ones(rows, bool)
    col_on = np.ones(cols, bool)
    h = np.zeros(dem.shape)
    with np.errstate(invalid="ignore", over="ignore"):
        for k in range(max_distance):
            row = row + drow
            col = col + dcol
            row_on &= (row >= 0.0) & (row < rows)
            col_on &= (col >= 0.0) & (col < cols)
            if not row_on.any() or not col_on.any():
                break
            ri = np.trunc(np.where(row_on, row, 0.0)).astype(np.int64)
            ci = np.trunc(np.where(col_on, col, 0.0)).astype(np.int64)
            z = dem[np.ix_(ri, ci)]
            rise = z - dem
            use = row_on[:, None] & col_on[None, :] & (rise > 0.0)
            h = np.where(use, np.maximum(h, rise * inverse[k]), h)
    h[np.isnan(dem)] = np.nan
    return h


def ray_shade(dem, cell_size, azimuth, altitudes, max_distance):
    """The fraction of the sun samples (one azimuth, several altitudes in
    degrees) whose tangent the horizon does not exceed; NaN where the
    elevation is NaN."""
    tangent = horizon_tan_map(dem, max_distance, azimuth * RAD, cell_size)
    count = np.zeros(dem.shape, np.int64)
    for altitude in altitudes:
        count += tangent <= _trig(math.tan, altitude * RAD)
    lit = count * (1.0 / len(altitudes))
    lit[np.isnan(tangent)] = np.nan
    return lit


def sky_view_tables(radius, directions, cell_size):
    """Integer offsets (row from sin, column from cos) of the fast sky view
    factor, direction-major, and the inverse distances 1/(j × cell size)."""
    offsets = []
    for d in range(directions):
        theta = d * TAU / directions
        s, c = math.sin(theta), math.cos(theta)
        offsets.append([(round_half_away(j * s), round_half_away(j * c)) for j in range(1, radius + 1)])
    inverse = [1.0 / (float(j) * abs(cell_size)) for j in range(1, radius + 1)]
    return offsets, inverse


def sky_view_factor_fast(dem, cell_size, radius=AMBIENT_RADIUS, directions=AMBIENT_DIRECTIONS):
    """1 - mean over the directions of t²/(t² + 1), t the steepest rise per
    distance along the direction's offsets; a ray stops at the grid edge or
    at a NaN sample."""
    dem = np.asarray(dem, dtype=np.float64)
    rows, cols = dem.shape
    if dem.size == 0:
        return dem.copy()
    offsets, inverse = sky_view_tables(radius, directions, cell_size)
    r = np.arange(rows)[:, None]
    c = np.arange(cols)[None, :]
    total = np.zeros(dem.shape)
    with np.errstate(invalid="ignore", over="ignore"):
        for ray in offsets:
            t = np.zeros(dem.shape)
            alive = np.ones(dem.shape, bool)
            for j, (dr, dc) in enumerate(ray):
                rr, cc = r + dr, c + dc
                alive &= (rr >= 0) & (rr < rows) & (cc >= 0) & (cc < cols)
                z = dem[np.clip(rr, 0, rows - 1), np.clip(cc, 0, cols - 1)]
                alive &= ~np.isnan(z)
                if not alive.any():
                    break
                diff = z - dem
                up = alive & (diff > 0.0)
                t = np.where(up, np.maximum(t, diff * inverse[j]), t)
            t2 = t * t
            total += t2 / (t2 + 1.0)
        out = 1.0 - total * (1.0 / directions)
    out[np.isnan(dem)] = np.nan
    return out


def relief(dem, cell_size=1.0, colormap="terrain", sun_azimuth=315.0, sun_altitude=45.0, shadows=True,
           ambient=False):
    """The (rows, cols, 4) uint8 picture of relief_compute."""
    dem = np.asarray(dem, dtype=np.float64)
    canvas = base_image(dem, scheme_of(colormap))
    multiply(canvas, from_intensity(hillshade(dem, cell_size, sun_azimuth, sun_altitude)), HILLSHADE_OPACITY)
    if shadows:
        lit = ray_shade(dem, cell_size, sun_azimuth, sun_band(sun_altitude), max(dem.shape))
        multiply(canvas, from_intensity(lit), SHADOW_OPACITY)
    if ambient:
        multiply(canvas, from_intensity(sky_view_factor_fast(dem, cell_size)), AMBIENT_OPACITY)
    return canvas
