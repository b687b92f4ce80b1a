"""An independent NumPy / pure-Python reading of D8 routing.

Written from the definitions, not from the native algorithms' order of work:
directions by comparing the eight drops as whole-grid slices, and every
downstream product by walking each cell's codes to the end of its path
(memoised, so that small grids stay fast). Only for code grids without
cycles; a cycle raises.
"""

import math

import numpy as np

SQRT2 = math.sqrt(2.0)
# D8 code -> (row offset, column offset); counter-clockwise from east, north is row - 1.
OFFSETS = {1: (0, 1), 2: (-1, 1), 3: (-1, 0), 4: (-1, -1), 5: (0, -1), 6: (1, -1), 7: (1, 0), 8: (1, 1)}
STEP = {code: SQRT2 if dr and dc else 1.0 for code, (dr, dc) in OFFSETS.items()}


def flow_direction(dem, cell_size=1.0):
    """Steepest strictly positive drop; the first code wins a tie; 0 for none."""
    rows, cols = dem.shape
    padded = np.full((rows + 2, cols + 2), np.nan)
    padded[1:-1, 1:-1] = dem
    best = np.zeros(dem.shape)
    codes = np.zeros(dem.shape, np.uint8)
    for code, (dr, dc) in OFFSETS.items():
        neighbour = padded[1 + dr:1 + dr + rows, 1 + dc:1 + dc + cols]
        with np.errstate(invalid="ignore"):
            drop = (dem - neighbour) / (STEP[code] * cell_size)
            steeper = drop > best  # NaN (outside the grid, no data) never is
        best = np.where(steeper, drop, best)
        codes[steeper] = code
    return codes


def targets(codes):
    """Flat index of each cell's downstream cell, -1 where the walk ends
    (code 0 or 9-255, or a step that would leave the grid); and step lengths."""
    rows, cols = codes.shape
    r, c = np.indices(codes.shape)
    tgt = np.full(codes.shape, -1, np.int64)
    step = np.zeros(codes.shape)
    for code, (dr, dc) in OFFSETS.items():
        tr, tc = r + dr, c + dc
        moves = (codes == code) & (tr >= 0) & (tr < rows) & (tc >= 0) & (tc < cols)
        tgt[moves] = (tr * cols + tc)[moves]
        step[moves] = STEP[code]
    return tgt.ravel(), step.ravel()


def _depth(tgt):
    """Number of steps from each cell to the end of its walk."""
    tgt = tgt.tolist()
    n = len(tgt)
    depth = [-1] * n
    for start in range(n):
        path, c = [], start
        while c >= 0 and depth[c] < 0:
            path.append(c)
            if len(path) > n:
                raise ValueError("the code grid has a cycle")
            c = tgt[c]
        d = -1 if c < 0 else depth[c]
        for cell in reversed(path):
            d += 1
            depth[cell] = d
    return np.array(depth)


def _downstream_first(codes):
    tgt, step = targets(codes)
    order = np.argsort(_depth(tgt), kind="stable")
    return tgt, step, order


def accumulation(codes):
    """Cells upstream of each cell, the cell itself not counted."""
    tgt, _, order = _downstream_first(codes)
    acc = np.zeros(tgt.size)
    for c in order[::-1]:  # every donor before the cell it drains into
        if tgt[c] >= 0:
            acc[tgt[c]] += acc[c] + 1
    return acc.reshape(codes.shape)


def path_length(codes):
    """Length of each cell's downstream walk, 1 per orthogonal and sqrt(2) per diagonal step."""
    tgt, step, order = _downstream_first(codes)
    length = np.zeros(tgt.size)
    for c in order:
        if tgt[c] >= 0:
            length[c] = step[c] + length[tgt[c]]
    return length.reshape(codes.shape)


def terminal(codes):
    """Flat index of the cell where each cell's walk ends."""
    tgt, _, order = _downstream_first(codes)
    end = np.arange(tgt.size)
    for c in order:
        if tgt[c] >= 0:
            end[c] = end[tgt[c]]
    return end


def basins(codes):
    """Every walk's end cell numbered 1, 2, ... in row-major order; each cell takes its end's number."""
    tgt, _ = targets(codes)
    ends = np.flatnonzero(tgt < 0)
    number = np.zeros(tgt.size, np.int64)
    number[ends] = np.arange(1, ends.size + 1)
    return number[terminal(codes)].reshape(codes.shape).astype(np.float64)


def upstream_of(codes, row, col):
    """1 on every cell whose walk passes through (row, col), the cell included; else 0."""
    rows, cols = codes.shape
    tgt, _, order = _downstream_first(codes)
    inside = np.zeros(tgt.size, bool)
    if 0 <= row < rows and 0 <= col < cols:
        inside[row * cols + col] = True
        for c in order:
            if tgt[c] >= 0 and inside[tgt[c]]:
                inside[c] = True
    return inside.reshape(codes.shape).astype(np.float64)


def hand(dem, codes, acc, threshold):
    """Height above the first stream cell (acc >= threshold) on each cell's walk."""
    tgt, _, order = _downstream_first(codes)
    z = dem.ravel()
    stream = acc.ravel() >= threshold
    drain = np.full(tgt.size, np.nan)
    reached = stream.copy()
    drain[stream] = z[stream]
    for c in order:
        if not reached[c] and tgt[c] >= 0 and reached[tgt[c]]:
            reached[c] = True
            drain[c] = drain[tgt[c]]
    with np.errstate(invalid="ignore"):
        out = np.where(reached, np.maximum(z - drain, 0.0), np.nan)
    return out.reshape(dem.shape)
