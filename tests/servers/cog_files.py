"""Cloud-Optimized GeoTIFF test files written by independent writers.

GDAL's COG driver (through the rasterio wheel) writes the usual layouts:
every sample type, no compression, LZW, DEFLATE, ZSTD and LERC (bare, and
LERC_DEFLATE and LERC_ZSTD, lossless or with a MAX_Z_ERROR), predictors 1 to 3,
overviews, nodata and sparse tiles, on any grid (rotated, PixelIsPoint) and
CRS (user-defined ones included). tifffile writes what GDAL does not:
big-endian files, directories placed after the pixel data, tiny tiles and
strip-organised files. `read_with_rasterio` is the reference reading of any
of them.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

# A projected CRS and a north-up transform with whole-metre pixels.
EPSG = 32633
ORIGIN = (500000.0, 4100000.0)
PIXEL = 10.0


def terrain(rows: int, cols: int, dtype, seed: int = 5) -> np.ndarray:
    """A smooth field with noise, scaled into the range of `dtype`."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    field = np.sin(x / 17.0) * np.cos(y / 23.0) + 0.3 * np.sin((x + 2 * y) / 7.0)
    field += 0.05 * rng.standard_normal((rows, cols))
    field = (field - field.min()) / (field.max() - field.min())
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return (field * 2000.0 - 100.0).astype(dtype)
    info = np.iinfo(dtype)
    lo, hi = max(info.min, -30000), min(info.max, 60000)
    return np.round(lo + field * (hi - lo)).astype(dtype)


def write_gdal_cog(path: Path, data: np.ndarray, *, compress: str = "DEFLATE", predictor: int = 1,
                   blocksize: int = 256, overviews: bool = False, nodata=None, sparse: bool = False,
                   transform=None, crs: str = f"EPSG:{EPSG}", area_or_point: str = "Area",
                   max_z_error: float | None = None, big_endian: bool = False) -> Path:
    """A COG written by GDAL's COG driver. `sparse` leaves all-nodata tiles out
    of the file (their offsets and byte counts are 0). `transform` (an affine
    (a, b, c, d, e, f) as rasterio orders it, rotations allowed) and `crs`
    default to the north-up grid at ORIGIN in EPSG; area_or_point "Point"
    writes a PixelIsPoint file. `max_z_error` is the error bound of the LERC
    compressions. `big_endian` writes a tiled big-endian GeoTIFF through GDAL's
    GTiff driver instead (the COG driver writes little-endian files only),
    without overviews."""
    import rasterio
    from rasterio.transform import Affine, from_origin

    rows, cols = data.shape
    profile = {
        "driver": "COG",
        "width": cols,
        "height": rows,
        "count": 1,
        "dtype": data.dtype.name,
        "crs": crs,
        "transform": Affine(*transform) if transform else from_origin(ORIGIN[0], ORIGIN[1], PIXEL, PIXEL),
        "compress": compress,
    }
    if big_endian:
        profile.update(driver="GTiff", tiled=True, blockxsize=blocksize, blockysize=blocksize, endianness="BIG")
    else:
        profile.update(blocksize=blocksize, overviews="AUTO" if overviews else "NONE")
    if predictor != 1:
        profile["predictor"] = predictor
    if nodata is not None:
        profile["nodata"] = nodata
    if sparse:
        profile["sparse_ok"] = True
    if max_z_error is not None:
        profile["max_z_error"] = max_z_error
    with rasterio.open(path, "w", **profile) as dst:
        dst.update_tags(AREA_OR_POINT=area_or_point)
        dst.write(data, 1)
    return Path(path)


def write_tifffile(path: Path, data: np.ndarray, *, byteorder: str = "<", tile: tuple[int, int] | None = (16, 16),
                   compression=None, predictor=None, directory_last: bool = False) -> Path:
    """A GeoTIFF written by tifffile with the same georeferencing tags.

    byteorder '>' writes a big-endian file; tile None writes strips;
    directory_last moves the first directory behind the pixel data, the
    layout of TIFF writers that are not cloud-optimised."""
    import tifffile

    extratags = [
        (33550, 12, 3, (PIXEL, PIXEL, 0.0), True),
        (33922, 12, 6, (0.0, 0.0, 0.0, ORIGIN[0], ORIGIN[1], 0.0), True),
        # GeoKeyDirectory: version 1.1.0, one key: ProjectedCSTypeGeoKey = EPSG.
        (34735, 3, 8, (1, 1, 0, 1, 3072, 0, 1, EPSG), True),
    ]
    kwargs = {}
    if tile is not None:
        kwargs["tile"] = tile
    if compression is not None:
        kwargs["compression"] = compression
    if predictor is not None:
        kwargs["predictor"] = predictor
    with tifffile.TiffWriter(path, byteorder=byteorder) as tif:
        tif.write(data, extratags=extratags, photometric="minisblack", metadata=None, **kwargs)
    if directory_last:
        move_first_directory_to_end(Path(path))
    return Path(path)


def move_first_directory_to_end(path: Path) -> None:
    """Copies the first directory's table (count, entries, next offset) to the
    end of the file and points the header at the copy. Its out-of-line values
    stay where they are, so every offset in it remains valid."""
    raw = bytearray(path.read_bytes())
    order = "<" if raw[:2] == b"II" else ">"
    first = int.from_bytes(raw[4:8], "little" if order == "<" else "big")
    count = int.from_bytes(raw[first:first + 2], "little" if order == "<" else "big")
    table = raw[first:first + 2 + 12 * count + 4]
    end = len(raw) + (len(raw) % 2)  # directories start on a word boundary
    raw.extend(b"\0" * (end - len(raw)))
    raw.extend(table)
    raw[4:8] = end.to_bytes(4, "little" if order == "<" else "big")
    path.write_bytes(bytes(raw))


def read_with_rasterio(path_or_url: str, window=None, overview: int | None = None):
    """(array as float64 with NaN where GDAL reports no data, transform tuple,
    crs text, nodata) as rasterio reads them."""
    import rasterio

    kwargs = {}
    if overview:
        kwargs["overview_level"] = overview - 1
    with rasterio.open(path_or_url, **kwargs) as src:
        band = src.read(1, window=window, masked=False).astype(np.float64)
        t = src.window_transform(window) if window is not None else src.transform
        crs = src.crs.to_string() if src.crs else None
        return band, (t.c, t.a, t.b, t.f, t.d, t.e), crs, src.nodata
