"""Cloud-Optimized GeoTIFF test files written by independent writers.

GDAL's COG driver (through the rasterio wheel) writes the usual layouts:
every sample type, no compression, LZW, DEFLATE, ZSTD and LERC (bare, and
LERC_DEFLATE and LERC_ZSTD, lossless or with a MAX_Z_ERROR), predictors 1 to 3,
overviews, nodata and sparse tiles, on any grid (rotated, PixelIsPoint) and
CRS (user-defined ones included); its GTiff driver writes plain GeoTIFFs,
striped or tiled, classic or BigTIFF, with overviews added at the end of the
file and internal masks. tifffile writes what GDAL does not:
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
                   max_z_error: float | None = None, big_endian: bool = False, bigtiff: bool = False) -> Path:
    """A COG written by GDAL's COG driver. `sparse` leaves all-nodata tiles out
    of the file (their offsets and byte counts are 0). `transform` (an affine
    (a, b, c, d, e, f) as rasterio orders it, rotations allowed) and `crs`
    default to the north-up grid at ORIGIN in EPSG; area_or_point "Point"
    writes a PixelIsPoint file. `max_z_error` is the error bound of the LERC
    compressions. `big_endian` writes a tiled big-endian GeoTIFF through GDAL's
    GTiff driver instead (the COG driver writes little-endian files only),
    without overviews. `bigtiff` writes BigTIFF (64-bit offsets), as GDAL does
    by itself for large files."""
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
    if bigtiff:
        profile["BIGTIFF"] = "YES"
    with rasterio.open(path, "w", **profile) as dst:
        dst.update_tags(AREA_OR_POINT=area_or_point)
        dst.write(data, 1)
    return Path(path)


def write_gdal_gtiff(path: Path, data: np.ndarray, *, blocksize: int | None = None, rows_per_strip: int | None = None,
                     compress: str = "DEFLATE", predictor: int = 1, bigtiff: bool = False,
                     mask: np.ndarray | None = None, bands: int = 1, interleave: str = "PIXEL") -> Path:
    """A plain GeoTIFF written by GDAL's GTiff driver, then given overviews of
    2 and 4 (which GDAL appends behind the pixel data). blocksize None writes
    strips (of `rows_per_strip` rows, else GDAL's choice); `mask` (True =
    valid) is stored as an internal mask, with one mask per overview;
    `bands` > 1 repeats the data in every band."""
    import rasterio
    from rasterio.enums import Resampling
    from rasterio.transform import from_origin

    rows, cols = data.shape
    profile = {
        "driver": "GTiff",
        "width": cols,
        "height": rows,
        "count": bands,
        "dtype": data.dtype.name,
        "crs": f"EPSG:{EPSG}",
        "transform": from_origin(ORIGIN[0], ORIGIN[1], PIXEL, PIXEL),
        "compress": compress,
        "BIGTIFF": "YES" if bigtiff else "NO",
        "interleave": interleave,
    }
    if blocksize is not None:
        profile.update(tiled=True, blockxsize=blocksize, blockysize=blocksize)
    elif rows_per_strip is not None:
        profile["blockysize"] = rows_per_strip
    if predictor != 1:
        profile["predictor"] = predictor
    with rasterio.Env(GDAL_TIFF_INTERNAL_MASK=True):
        with rasterio.open(path, "w", **profile) as dst:
            for band in range(1, bands + 1):
                dst.write(data, band)
            if mask is not None:
                dst.write_mask(np.where(mask, 255, 0).astype(np.uint8))
            dst.build_overviews([2, 4], Resampling.nearest)
    return Path(path)


def write_tifffile(path: Path, data: np.ndarray, *, byteorder: str = "<", tile: tuple[int, int] | None = (16, 16),
                   compression=None, predictor=None, directory_last: bool = False, bigtiff: bool = False,
                   rowsperstrip: int | None = None) -> Path:
    """A GeoTIFF written by tifffile with the same georeferencing tags.

    byteorder '>' writes a big-endian file; tile None writes strips (of
    `rowsperstrip` rows); bigtiff writes BigTIFF;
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
    if rowsperstrip is not None:
        kwargs["rowsperstrip"] = rowsperstrip
    with tifffile.TiffWriter(path, byteorder=byteorder, bigtiff=bigtiff) as tif:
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
