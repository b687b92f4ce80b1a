"""Remote reading of Cloud-Optimized GeoTIFFs: cog_fetch, cog_fetch_full and
cog_info against files written by GDAL (through rasterio) and by tifffile,
served by a private nginx on 127.0.0.1 over HTTP/1.1 and HTTPS with HTTP/2,
and by the fault-injecting server for the error paths.

rasterio's reading of the same file is the reference for pixels, transform,
CRS and nodata; nginx's access log is the reference for the requests made."""

from __future__ import annotations

import json
import math
import sys
import threading
import time
import urllib.request
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import numpy as np
import pytest

from support import SERVERS, debian_package_files, hv, serving, terra_elev_tif

sys.path.insert(0, str(SERVERS))

from cog_files import (ORIGIN, PIXEL, read_with_rasterio, terrain, write_gdal_cog, write_gdal_gtiff,  # noqa: E402
                       write_tifffile)
from delay_proxy import DelayProxy, round_trips  # noqa: E402
from nginx_server import Nginx, free_port  # noqa: E402

rasterio = pytest.importorskip("rasterio")
tifffile = pytest.importorskip("tifffile")
from rasterio.transform import Affine  # noqa: E402
from rasterio.windows import Window  # noqa: E402

pytestmark = [
    pytest.mark.skipif(not Nginx.available(), reason="nginx and openssl are needed"),
    # rasterio's own use of Affine multiplication, not ours.
    pytest.mark.filterwarnings("ignore::PendingDeprecationWarning"),
]

BATCH = 16  # the most requests in flight, and the tiles per request the count may not exceed
GAP = 4096  # ranges closer than this are read with one request
MAX_REQUEST = 16 << 20  # bytes of one merged request at most
PREFIX = 65536  # bytes fetched first to parse the header and directories


# --- the files ----------------------------------------------------------------

ROWS, COLS = 300, 260  # 64-pixel tiles: 5 x 5, the last row and column partial

# name -> (dtype, write_gdal_cog options). Every one has overviews, so level 1
# can be compared with rasterio's first overview.
GDAL_FILES = {
    "u8_none": ("uint8", dict(compress="NONE")),
    "u8_lzw_p2": ("uint8", dict(compress="LZW", predictor=2)),
    "i16_deflate_p2_nodata": ("int16", dict(compress="DEFLATE", predictor=2, nodata=-9999)),
    "u16_lzw": ("uint16", dict(compress="LZW")),
    "u16_deflate_p2_128": ("uint16", dict(compress="DEFLATE", predictor=2, blocksize=128)),
    "i32_deflate_p2": ("int32", dict(compress="DEFLATE", predictor=2)),
    "u32_lzw_p2": ("uint32", dict(compress="LZW", predictor=2)),
    "f32_none": ("float32", dict(compress="NONE")),
    "f32_deflate_p3": ("float32", dict(compress="DEFLATE", predictor=3)),
    "f32_lzw_p3": ("float32", dict(compress="LZW", predictor=3)),
    "f32_deflate_p2": ("float32", dict(compress="DEFLATE", predictor=2)),
    "f64_deflate_p3": ("float64", dict(compress="DEFLATE", predictor=3)),
    "f64_lzw": ("float64", dict(compress="LZW")),
    "f64_deflate_p2": ("float64", dict(compress="DEFLATE", predictor=2)),
    "f32_sparse_nodata": ("float32", dict(compress="DEFLATE", nodata=-1.0, sparse=True)),
    "u8_zstd": ("uint8", dict(compress="ZSTD")),
    "u16_zstd_p2": ("uint16", dict(compress="ZSTD", predictor=2)),
    "i32_zstd_p2": ("int32", dict(compress="ZSTD", predictor=2)),
    "f32_zstd_p3": ("float32", dict(compress="ZSTD", predictor=3)),
    "f64_zstd_p3": ("float64", dict(compress="ZSTD", predictor=3)),
    # LERC ignores the predictor; MAX_Z_ERROR 0 is lossless, above 0 every
    # value lies within that much of the source.
    "u8_lerc": ("uint8", dict(compress="LERC")),
    "f32_lerc": ("float32", dict(compress="LERC")),
    "i16_lerc_deflate": ("int16", dict(compress="LERC_DEFLATE")),
    "f32_lerc_deflate_lossy": ("float32", dict(compress="LERC_DEFLATE", max_z_error=0.5)),
    "u16_lerc_zstd_lossy": ("uint16", dict(compress="LERC_ZSTD", max_z_error=3)),
    "f64_lerc_zstd": ("float64", dict(compress="LERC_ZSTD")),
    # NaN pixels travel as LERC's mask of invalid pixels.
    "f32_lerc_nan": ("float32", dict(compress="LERC", nodata=float("nan"))),
    "i16_deflate_p2_bigtiff": ("int16", dict(compress="DEFLATE", predictor=2, bigtiff=True)),
    "f32_lzw_p3_bigtiff": ("float32", dict(compress="LZW", predictor=3, bigtiff=True)),
}

# name -> (dtype, write_gdal_gtiff options): plain GeoTIFFs as GDAL's GTiff
# driver writes them, overviews appended behind the pixel data. 32-row strips
# leave a last strip of 12 rows; a mask hides a block and is stored as its
# own directory beside each level.
GTIFF_FILES = {
    "gtiff_strips_i16_p2": ("int16", dict(rows_per_strip=32, predictor=2)),
    "gtiff_strips_u8_none": ("uint8", dict(rows_per_strip=32, compress="NONE")),
    "gtiff_strips_f32_lzw_bigtiff": ("float32", dict(compress="LZW", bigtiff=True)),
    "gtiff_tiled_u16_bigtiff": ("uint16", dict(blocksize=64, bigtiff=True)),
    "gtiff_tiled_i16_mask": ("int16", dict(blocksize=64, mask=True)),
    "gtiff_strips_f32_mask": ("float32", dict(rows_per_strip=32, mask=True)),
}

# name -> (dtype, write_tifffile options): what GDAL's COG driver does not write.
TIFFFILE_FILES = {
    "le_u16_tiny": ("uint16", dict(byteorder="<", tile=(16, 16))),
    "be_u16_tiny": ("uint16", dict(byteorder=">", tile=(16, 16))),
    "le_i32_zlib_p2": ("int32", dict(byteorder="<", tile=(32, 32), compression="zlib", predictor=2)),
    "be_i32_zlib_p2": ("int32", dict(byteorder=">", tile=(32, 32), compression="zlib", predictor=2)),
    "le_f32_zlib_p3": ("float32", dict(byteorder="<", tile=(32, 32), compression="zlib", predictor=3)),
    "be_f32_zlib_p3": ("float32", dict(byteorder=">", tile=(32, 32), compression="zlib", predictor=3)),
    "le_f64_lzw": ("float64", dict(byteorder="<", tile=(48, 48), compression="lzw")),
    "be_f64_lzw": ("float64", dict(byteorder=">", tile=(48, 48), compression="lzw")),
    "be_u8_lzw_p2": ("uint8", dict(byteorder=">", tile=(32, 32), compression="lzw", predictor=2)),
    "directory_last": ("float32", dict(tile=(32, 32), compression="zlib", directory_last=True)),
    "strips": ("float32", dict(tile=None)),
    "be_strips_u16_zlib_p2": ("uint16", dict(byteorder=">", tile=None, rowsperstrip=7, compression="zlib",
                                             predictor=2)),
    "be_bigtiff_f64_lzw": ("float64", dict(byteorder=">", tile=(32, 32), compression="lzw", bigtiff=True)),
    "le_bigtiff_strips_i32": ("int32", dict(tile=None, rowsperstrip=16, bigtiff=True)),
}


def masked_block():
    """The pixels an internal mask hides: a block across tile and strip edges."""
    hidden = np.zeros((ROWS, COLS), dtype=bool)
    hidden[100:150, 30:90] = True
    return hidden


def sparse_terrain(dtype, nodata):
    """Terrain with a block of nodata over four whole 64-pixel tiles (rows 64-191,
    columns 0-127), which GDAL leaves out of the file, and a few single nodata
    pixels elsewhere, which it keeps."""
    data = terrain(ROWS, COLS, dtype)
    data[64:192, 0:128] = nodata
    data[10, 200] = data[250, 7] = nodata
    return data


def tiff_levels(path):
    """The levels of a TIFF as tifffile reads them: the first image, then the
    reduced-resolution images that are not masks (NewSubfileType bit 0 set,
    bit 2 clear), in chain order; each (width, height, tile width, tile
    height, tile offsets, tile byte counts), a strip being a tile of the
    image's width and RowsPerStrip rows."""
    out = []
    with tifffile.TiffFile(path) as tif:
        for i, page in enumerate(tif.pages):
            if i and (page.subfiletype & 4 or not page.subfiletype & 1):
                continue
            if page.is_tiled:
                tw, th = page.tilewidth, page.tilelength
            else:
                tw, th = page.imagewidth, min(page.rowsperstrip, page.imagelength)
            out.append((page.imagewidth, page.imagelength, tw, th, list(page.dataoffsets),
                        list(page.databytecounts)))
    return out


def u32_le(value):
    return int(value).to_bytes(4, "little")


def directory_offsets(raw):
    """(offset of each directory, offset of its next-directory field) along the
    chain of a little-endian classic TIFF."""
    assert raw[:4] == b"II*\0"
    out, offset = [], int.from_bytes(raw[4:8], "little")
    while offset:
        count = int.from_bytes(raw[offset:offset + 2], "little")
        next_field = offset + 2 + 12 * count
        out.append((offset, next_field))
        offset = int.from_bytes(raw[next_field:next_field + 4], "little")
    return out


def patch_tag_value(raw, directory, tag, value):
    """Overwrites the (inline) value field of `tag` in the directory at `directory`."""
    count = int.from_bytes(raw[directory:directory + 2], "little")
    for i in range(count):
        entry = directory + 2 + 12 * i
        if int.from_bytes(raw[entry:entry + 2], "little") == tag:
            raw[entry + 8:entry + 12] = u32_le(value)
            return
    raise AssertionError(f"tag {tag} not found")


def make_broken_files(root: Path, good_cog: Path):
    """name -> (file bytes, expected message or message prefix ending in '…')."""
    rng = np.random.default_rng(3)
    cases = {}
    cases["seven_bytes"] = (b"II*\0\x08\0\0", "invalid TIFF: header too short")
    garbage = bytearray(rng.integers(0, 256, 5000, dtype=np.uint8).tobytes())
    garbage[0:2] = b"IX"
    cases["garbage"] = (bytes(garbage), "invalid TIFF: invalid byte order marker")
    cases["mixed_order"] = (b"IM*\0\x08\0\0\0" + bytes(100), "invalid TIFF: invalid byte order marker")
    # A directory declaring 65535 entries needs 786426 bytes; only its 4096-byte window is read.
    huge = b"II*\0" + u32_le(8) + b"\xff\xff" + bytes(rng.integers(0, 256, 6000, dtype=np.uint8).tobytes())
    cases["huge_directory"] = (huge, "invalid TIFF: IFD needs 786426 bytes but only 4096 available")

    cases["magic_44"] = (b"II,\0" + u32_le(8) + bytes(100), "invalid TIFF: expected magic 42 or 43, got 44")
    big = root / "bigtiff.tif"
    with tifffile.TiffWriter(big, bigtiff=True) as tif:
        tif.write(terrain(64, 64, "uint16"), tile=(16, 16), photometric="minisblack", metadata=None)
    raw = bytearray(big.read_bytes())
    raw[4:6] = (4).to_bytes(2, "little")  # BigTIFF's offsets are 8 bytes wide
    cases["bigtiff_offset_size"] = (bytes(raw), "invalid TIFF: BigTIFF offset size must be 8, got 4")

    # A COG cut 30 bytes into its first directory.
    raw = good_cog.read_bytes()
    first = int.from_bytes(raw[4:8], "little")
    count = int.from_bytes(raw[first:first + 2], "little")
    cases["cut_in_directory"] = (raw[:first + 30],
                                 f"invalid TIFF: IFD needs {count * 12 + 6} bytes but only 30 available")

    # A file whose directory lies after the data, cut before the directory.
    last = write_tifffile(root / "dirlast_src.tif", terrain(64, 64, "uint16"), directory_last=True)
    raw = last.read_bytes()
    first = int.from_bytes(raw[4:8], "little")
    cases["directory_beyond_end"] = (raw[:first - 8], "invalid TIFF: …")

    # TileWidth 0 would make every tile computation divide by zero.
    tiled = write_tifffile(root / "tiled_src.tif", terrain(64, 64, "uint16"), tile=(16, 16))
    raw = bytearray(tiled.read_bytes())
    patch_tag_value(raw, directory_offsets(raw)[0][0], 322, 0)
    cases["tile_width_zero"] = (bytes(raw), "invalid TIFF: …")

    # Two directories whose chain returns from the second to the first.
    two = root / "two_pages_src.tif"
    with tifffile.TiffWriter(two) as tif:
        for _ in range(2):
            tif.write(terrain(32, 32, "uint8"), tile=(16, 16), photometric="minisblack", metadata=None)
    raw = bytearray(two.read_bytes())
    chain = directory_offsets(raw)
    assert len(chain) == 2
    raw[chain[1][1]:chain[1][1] + 4] = u32_le(chain[0][0])
    cases["directory_loop"] = (bytes(raw), "invalid TIFF: …")
    # ... and a directory whose next offset is itself.
    raw = bytearray(tiled.read_bytes())
    (d0, next0), = directory_offsets(raw)
    raw[next0:next0 + 4] = u32_le(d0)
    cases["directory_self_loop"] = (bytes(raw), "invalid TIFF: …")
    return cases


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Writes every test file into one folder. name -> a small record:
    path, source array, tiff levels, expected nodata."""
    root = tmp_path_factory.mktemp("cogs")
    out = {}
    for name, (dtype, opts) in GDAL_FILES.items():
        opts = dict(opts)
        blocksize = opts.pop("blocksize", 64)
        if opts.get("sparse"):
            data = sparse_terrain(dtype, opts["nodata"])
        elif opts.get("nodata") is not None:
            data = terrain(ROWS, COLS, dtype)
            data[100:140, 30:90] = opts["nodata"]  # nodata pixels inside stored tiles
        else:
            data = terrain(ROWS, COLS, dtype)
        path = write_gdal_cog(root / f"{name}.tif", data, blocksize=blocksize, overviews=True, **opts)
        out[name] = dict(path=path, data=data, levels=tiff_levels(path))
    for name, (dtype, opts) in GTIFF_FILES.items():
        data = terrain(ROWS, COLS, dtype)
        if opts.get("mask"):
            opts = dict(opts, mask=~masked_block())
        path = write_gdal_gtiff(root / f"{name}.tif", data, **opts)
        out[name] = dict(path=path, data=data, levels=tiff_levels(path), masked=opts.get("mask") is not None)
    for name, (dtype, opts) in TIFFFILE_FILES.items():
        data = terrain(ROWS, COLS, dtype)
        path = write_tifffile(root / f"{name}.tif", data, **opts)
        out[name] = dict(path=path, data=data, levels=tiff_levels(path))
    # 400 tiles of 16 x 16: more than the reader's 256-tile cache.
    data = terrain(320, 320, "float32")
    path = write_tifffile(root / "four_hundred_tiles.tif", data, tile=(16, 16))
    out["four_hundred_tiles"] = dict(path=path, data=data, levels=tiff_levels(path))
    # Exactly two levels: 200 x 180 with 128-pixel tiles and one 100 x 90 overview.
    data = terrain(200, 180, "int16")
    path = write_gdal_cog(root / "two_levels.tif", data, blocksize=128, overviews=True)
    out["two_levels"] = dict(path=path, data=data, levels=tiff_levels(path))
    assert len(out["two_levels"]["levels"]) == 2

    # The writers are the reference only if rasterio reads back what they
    # wrote (within the error bound of lossy LERC).
    for name, rec in out.items():
        band, transform, crs, _ = read_with_rasterio(str(rec["path"]))
        bound = GDAL_FILES.get(name, ("", {}))[1].get("max_z_error", 0)
        np.testing.assert_allclose(band, rec["data"].astype(np.float64), rtol=0, atol=bound, err_msg=name)
        if bound:
            assert not np.array_equal(band, rec["data"]), f"{name} is not lossy"
        assert transform == (ORIGIN[0], PIXEL, 0.0, ORIGIN[1], 0.0, -PIXEL), name
        assert crs == "EPSG:32633", name
    sparse = out["f32_sparse_nodata"]["levels"][0]
    assert sum(1 for n in sparse[5] if n == 0) == 4, "GDAL kept the all-nodata tiles"

    broken = {}
    for name, (raw, message) in make_broken_files(root, out["u16_lzw"]["path"]).items():
        (root / f"broken_{name}.tif").write_bytes(raw)
        broken[name] = message
    (root / "empty.tif").write_bytes(b"")
    return dict(root=root, cogs=out, broken=broken)


@pytest.fixture(scope="module")
def server(files):
    with Nginx(files["root"]) as srv:
        yield srv


@pytest.fixture
def https(server, monkeypatch):
    """The client trusts nginx's self-signed certificate for this test."""
    monkeypatch.setenv("SSL_CERT_FILE", str(server.ca_file))
    monkeypatch.setenv("CURL_CA_BUNDLE", str(server.ca_file))
    return server


def url_for(server, scheme, name):
    return server.https_url(name) if scheme == "https" else server.http_url(name)


def settled_log(server):
    """nginx's log once it has stopped growing (a line is written as each
    request completes, just after its last byte is sent)."""
    before = server.requests()
    for _ in range(40):
        time.sleep(0.025)
        after = server.requests()
        if after == before:
            return after
        before = after
    return before


# --- expectations from the file's own layout ----------------------------------

def level_pixel(rec, level):
    """Pixel width and height of `level`: level 0's scaled by the size ratio."""
    w0, h0 = rec["levels"][0][:2]
    w, h = rec["levels"][level][:2]
    return PIXEL * w0 / w, PIXEL * h0 / h


def bbox_of(rec, level, c0, r0, c1, r1):
    """The map bounding box (min_x, min_y, max_x, max_y) of level pixel columns
    c0..c1 and rows r0..r1."""
    px, py = level_pixel(rec, level)
    return (ORIGIN[0] + c0 * px, ORIGIN[1] - r1 * py, ORIGIN[0] + c1 * px, ORIGIN[1] - r0 * py)


def window_tiles(level, col_off, row_off, width, height):
    """Row-major tile indices of a level that a pixel window touches."""
    w, h, tw, th = level[:4]
    across = math.ceil(w / tw)
    rows = range(row_off // th, math.ceil((row_off + height) / th))
    cols = range(col_off // tw, math.ceil((col_off + width) / tw))
    return [r * across + c for r in rows for c in cols]


def expected_nan(level, col_off, row_off, width, height):
    """True over the pixels of a window that lie in tiles absent from the file
    (byte count 0)."""
    mask = np.zeros((height, width), dtype=bool)
    w, h, tw, th, offsets, counts = level
    across = math.ceil(w / tw)
    for index in window_tiles(level, col_off, row_off, width, height):
        if counts[index] == 0:
            r, c = divmod(index, across)
            r0, c0 = r * th - row_off, c * tw - col_off
            mask[max(r0, 0):max(r0 + th, 0), max(c0, 0):max(c0 + tw, 0)] = True
    return mask


def expected_tile_ranges(level, col_off, row_off, width, height):
    """The Range headers of a read's tile requests: the window's stored tiles in
    offset order, a tile joining the current request while it starts within
    4096 bytes of the request's end and the request stays within 8 MiB."""
    _, _, _, _, offsets, counts = level
    planned = sorted((offsets[i], counts[i]) for i in window_tiles(level, col_off, row_off, width, height)
                     if counts[i] != 0)
    merged = []
    for start, length in planned:
        if merged and start <= merged[-1][1] + GAP and max(merged[-1][1], start + length) - merged[-1][0] <= MAX_REQUEST:
            merged[-1][1] = max(merged[-1][1], start + length)
        else:
            merged.append([start, start + length])
    return [f"bytes={s}-{e - 1}" for s, e in merged], len(planned)


def hidden_by_mask(path, window, level):
    """Where the file's internal mask hides pixels, as GDAL reads the mask."""
    with rasterio.open(path, **({"overview_level": level - 1} if level else {})) as src:
        return src.read_masks(1, window=window) == 0


def assert_like_rasterio(got, meta, rec, level, col_off, row_off, width, height, what):
    """Pixels equal to rasterio's (NaN exactly over absent tiles, where rasterio
    gives the fill value, where rasterio reads NaN, and under an internal
    mask), and the same transform, CRS and nodata."""
    window = Window(col_off, row_off, width, height)
    ref, transform, crs, nodata = read_with_rasterio(str(rec["path"]), window=window, overview=level)
    assert got.dtype == np.float64 and got.shape == (height, width), what
    nan = np.isnan(got)
    want_nan = expected_nan(rec["levels"][level], col_off, row_off, width, height) | np.isnan(ref)
    if rec.get("masked"):
        want_nan |= hidden_by_mask(rec["path"], window, level)
    np.testing.assert_array_equal(nan, want_nan, err_msg=what)
    np.testing.assert_array_equal(got[~nan], ref[~nan], err_msg=what)
    if nodata is not None and nan.any():
        assert np.all((ref[nan] == nodata) | np.isnan(nodata)), what
    assert list(meta) == ["transform", "crs", "nodata", "width", "height"], what
    assert meta["transform"] == pytest.approx(transform, rel=1e-15, abs=1e-9), what
    assert meta["crs"] == crs, what
    both_nan = nodata is not None and math.isnan(nodata) and math.isnan(meta["nodata"])
    assert meta["nodata"] == nodata or both_nan, what
    assert (meta["width"], meta["height"]) == (width, height), what


# Windows in level pixels (c0, r0, c1, r1) as functions of the level size, and
# the pixel window they select after clipping (col_off, row_off, width, height).
WINDOWS = {
    "straddling_tiles": (lambda w, h: (50, 60, 120, 130), lambda w, h: (50, 60, 70, 70)),
    "inside_one_tile": (lambda w, h: (3, 70, 20, 90), lambda w, h: (3, 70, 17, 20)),
    "partly_outside_top_left": (lambda w, h: (-30, -20, 40, 30), lambda w, h: (0, 0, 40, 30)),
    "partial_edge_tiles": (lambda w, h: (w - 60, h - 45, w + 50, h + 40), lambda w, h: (w - 60, h - 45, 60, 45)),
    "fractional_edges": (lambda w, h: (10.5, 20.25, 30.2, 41.9), lambda w, h: (10, 20, 21, 22)),
    "one_pixel": (lambda w, h: (7, 9, 8, 10), lambda w, h: (7, 9, 1, 1)),
}


# --- pixels, transforms, CRS and nodata against rasterio ----------------------

# Level 2 of the GTiff files lies behind a mask directory in the chain; its
# full extent is read.
READ_CASES = ([(name, 0) for name in [*GDAL_FILES, *GTIFF_FILES, *TIFFFILE_FILES]]
              + [(name, 1) for name in [*GDAL_FILES, *GTIFF_FILES]] + [(name, 2) for name in GTIFF_FILES])


@pytest.mark.parametrize("name,level", READ_CASES, ids=[f"{n}-L{l}" for n, l in READ_CASES])
def test_windows_and_full_extent_match_rasterio(server, files, name, level):
    rec = files["cogs"][name]
    url = server.http_url(rec["path"].name)
    overview = None if level == 0 else level
    w, h = rec["levels"][level][:2]

    got, meta = hv("cog_fetch_full")(url, overview)
    assert_like_rasterio(got, meta, rec, level, 0, 0, w, h, f"{name} full")
    if level == 2:
        return  # 75 x 65: smaller than the windows below

    for label, (pixels, expected) in WINDOWS.items():
        c0, r0, c1, r1 = pixels(w, h)
        got, meta = hv("cog_fetch")(url, bbox_of(rec, level, c0, r0, c1, r1), overview)
        assert_like_rasterio(got, meta, rec, level, *expected(w, h), f"{name} {label}")

    # Minimum and maximum given the wrong way round select the same window.
    min_x, min_y, max_x, max_y = bbox_of(rec, level, 50, 60, 120, 130)
    got, meta = hv("cog_fetch")(url, (max_x, max_y, min_x, min_y), overview)
    assert_like_rasterio(got, meta, rec, level, 50, 60, 70, 70, f"{name} swapped")


def test_overview_one_has_doubled_pixels(server, files):
    """Level 1 of a 300 x 260 file is 150 x 130: pixel sizes double, the origin stays."""
    url = server.http_url("f32_deflate_p3.tif")
    got, meta = hv("cog_fetch_full")(url, 1)
    assert got.shape == (150, 130)
    assert meta["transform"] == (ORIGIN[0], 2 * PIXEL, 0.0, ORIGIN[1], 0.0, -2 * PIXEL)
    got, meta = hv("cog_fetch")(url, (ORIGIN[0], ORIGIN[1] - 400.0, ORIGIN[0] + 400.0, ORIGIN[1]), 1)
    assert got.shape == (20, 20) and meta["transform"][1] == 2 * PIXEL


def test_overview_zero_is_full_resolution(server, files):
    url = server.http_url("i32_deflate_p2.tif")
    a, meta_a = hv("cog_fetch_full")(url)
    b, meta_b = hv("cog_fetch_full")(url, 0)
    np.testing.assert_array_equal(a, b)
    assert meta_a == meta_b and a.shape == (ROWS, COLS)


@pytest.mark.parametrize("dtype_name", ["u16_tiny", "i32_zlib_p2", "f32_zlib_p3", "f64_lzw"])
def test_big_endian_files_read_like_their_little_endian_twins(server, files, dtype_name):
    le, _ = hv("cog_fetch_full")(server.http_url(f"le_{dtype_name}.tif"))
    be, _ = hv("cog_fetch_full")(server.http_url(f"be_{dtype_name}.tif"))
    assert not np.isnan(le).any()
    np.testing.assert_array_equal(be, le)
    np.testing.assert_array_equal(le, files["cogs"][f"le_{dtype_name}"]["data"].astype(np.float64))


@pytest.mark.parametrize("name,dtype,opts", [
    ("f32_zstd_p3", "float32", dict(compress="ZSTD", predictor=3)),
    ("i16_zstd_p2", "int16", dict(compress="ZSTD", predictor=2)),
    ("i16_lerc", "int16", dict(compress="LERC")),
    ("f32_lerc_zstd_lossy", "float32", dict(compress="LERC_ZSTD", max_z_error=0.5)),
])
def test_big_endian_gdal_codecs_match_rasterio(server, files, name, dtype, opts):
    """GDAL's big-endian files: LERC values travel in the file's byte order as
    the other codecs' samples do."""
    path = write_gdal_cog(files["root"] / f"be_gdal_{name}.tif", terrain(ROWS, COLS, dtype), blocksize=64,
                          big_endian=True, **opts)
    assert path.read_bytes()[:2] == b"MM"
    rec = dict(path=path, levels=tiff_levels(path))
    got, meta = hv("cog_fetch_full")(server.http_url(path.name))
    assert_like_rasterio(got, meta, rec, 0, 0, 0, COLS, ROWS, name)


def test_window_of_more_tiles_than_the_cache_holds(server, files):
    """400 tiles of 16 pixels in one read: the reader caches 256 tiles, and the
    first fetched must still be placed."""
    rec = files["cogs"]["four_hundred_tiles"]
    got, meta = hv("cog_fetch_full")(server.http_url(rec["path"].name))
    assert got.shape == (320, 320) and not np.isnan(got).any()
    np.testing.assert_array_equal(got, rec["data"].astype(np.float64))
    # A window of 19 x 19 tiles (361), starting mid-tile.
    got, _ = hv("cog_fetch")(server.http_url(rec["path"].name), bbox_of(rec, 0, 8, 8, 300, 300))
    np.testing.assert_array_equal(got, rec["data"][8:300, 8:300].astype(np.float64))


def test_strips_are_tiles_of_the_image_width(server, files):
    """A strip-organised level reads as tiles of the full width and RowsPerStrip
    rows, the last one shorter (300 rows in 32-row strips: 9 strips and 12 rows)."""
    rec = files["cogs"]["gtiff_strips_i16_p2"]
    w, h, tw, th, offsets, _ = rec["levels"][0]
    assert (tw, th, len(offsets)) == (COLS, 32, 10)
    info = hv("cog_info")(server.http_url(rec["path"].name))
    assert (info["width"], info["height"], info["num_overviews"]) == (COLS, ROWS, 2)
    got, _ = hv("cog_fetch")(server.http_url(rec["path"].name), bbox_of(rec, 0, 0, 280, COLS, ROWS))
    np.testing.assert_array_equal(got, rec["data"][280:].astype(np.float64))


@pytest.mark.parametrize("name", ["gtiff_tiled_i16_mask", "gtiff_strips_f32_mask"])
def test_pixels_under_an_internal_mask_read_as_nan(server, files, name):
    """GDAL's mask semantics, at every level: a pixel its mask hides has no
    data, whatever value is stored under it."""
    rec = files["cogs"][name]
    url = server.http_url(rec["path"].name)
    got, meta = hv("cog_fetch_full")(url)
    np.testing.assert_array_equal(np.isnan(got), masked_block())
    np.testing.assert_array_equal(got[~masked_block()], rec["data"][~masked_block()].astype(np.float64))
    for level in (1, 2):
        got, _ = hv("cog_fetch_full")(url, level)
        hidden = hidden_by_mask(rec["path"], None, level)
        assert hidden.any() and not hidden.all()
        np.testing.assert_array_equal(np.isnan(got), hidden)


@pytest.fixture(scope="module")
def terra_elev(files):
    """terra's elev.tif as its Debian package ships it, served beside the test files."""
    tif = terra_elev_tif(files["root"])
    path = files["root"] / "terra_elev.tif"
    path.write_bytes(tif.read_bytes())
    return dict(path=path, levels=tiff_levels(path))


def test_a_striped_dem_as_distributed(server, terra_elev):
    """A GeoTIFF nobody here wrote: striped, geographic, with nodata all round."""
    rec = terra_elev
    w, h, tw, th, offsets, _ = rec["levels"][0]
    assert tw == w and len(offsets) > 1
    got, meta = hv("cog_fetch_full")(server.http_url(rec["path"].name))
    assert_like_rasterio(got, meta, rec, 0, 0, 0, w, h, "elev.tif")
    assert meta["crs"] == "EPSG:4326" and meta["nodata"] is not None
    assert (got == meta["nodata"]).any() and (got != meta["nodata"]).sum() > 4000


# --- georeferencing: rotation, PixelIsPoint, CRS keys, pixel edges ------------

# x = 1.5 c - 5 r + x0, y = -5 c - 1.5 r + y0 (rasterio's a, b, c, d, e, f):
# the rotated and sheared grid of the GeoTIFF sample geomatrix.tif.
ROTATED = (1.5, -5.0, 1841001.75, -5.0, -1.5, 1144003.25)
# A Landsat scene's 28.5 m grid as GDAL stored it: pixel edges recomputed
# from it land a few ulps either side of whole pixels.
LANDSAT = (28.49999999927454, 0.0, 288776.25000080315, 0.0, -28.49999999927454, 9120760.750028737)
NORTH_UP = (PIXEL, 0.0, ORIGIN[0], 0.0, -PIXEL, ORIGIN[1])


def custom_tm_on_wgs84():
    """A transverse Mercator without an EPSG code on the WGS 84 datum: GDAL
    writes ProjectedCSTypeGeoKey 32767 (user-defined) after
    GeographicTypeGeoKey 4326."""
    from rasterio.crs import CRS

    return (f'PROJCS["custom TM",{CRS.from_epsg(4326).to_wkt()},PROJECTION["Transverse_Mercator"],'
            'PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",17.5],PARAMETER["scale_factor",1],'
            'PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1],'
            'AXIS["Easting",EAST],AXIS["Northing",NORTH]]')


# name -> (transform, AREA_OR_POINT, CRS given to GDAL, the CRS cog_info reports).
GEOREF_FILES = {
    "rotated": (ROTATED, "Area", "EPSG:32611", "EPSG:32611"),
    "rotated_point": (ROTATED, "Point", "EPSG:32611", "EPSG:32611"),
    "point": (NORTH_UP, "Point", "EPSG:32633", "EPSG:32633"),
    "landsat_grid": (LANDSAT, "Area", "EPSG:31985", "EPSG:31985"),
    "user_projection_wgs84": (NORTH_UP, "Area", custom_tm_on_wgs84, None),
    # GeographicTypeGeoKey 32767: a sphere of radius 6371 km.
    "user_geographic": ((0.01, 0.0, 10.0, 0.0, -0.01, 50.0), "Area", "+proj=longlat +R=6371000 +no_defs", None),
}
GRID_FILES = ["rotated", "rotated_point", "point", "landsat_grid"]


@pytest.fixture(scope="module")
def georef(files):
    """The GEOREF_FILES, written by GDAL beside the other files (64-pixel tiles,
    with overviews). name -> path, data, tiff levels."""
    out = {}
    for name, (transform, area_or_point, crs, _) in GEOREF_FILES.items():
        data = terrain(ROWS, COLS, "float32")
        path = write_gdal_cog(files["root"] / f"georef_{name}.tif", data, blocksize=64, overviews=True,
                              transform=transform, crs=crs() if callable(crs) else crs,
                              area_or_point=area_or_point)
        with rasterio.open(path) as src:
            assert src.transform[:6] == transform and src.tags()["AREA_OR_POINT"] == area_or_point, name
        out[name] = dict(path=path, data=data, levels=tiff_levels(path))
    return out


def level_affine(path, level):
    """rasterio's transform of `level` (0 full resolution, k overview k)."""
    with rasterio.open(path, **({"overview_level": level - 1} if level else {})) as src:
        return src.transform


def corner_box(t, c0, r0, c1, r1):
    """The map box of the four corners of pixels [c0, c1) x [r0, r1) under the affine `t`."""
    xs, ys = zip(*(t * (c, r) for c in (c0, c1) for r in (r0, r1)))
    return min(xs), min(ys), max(xs), max(ys)


def touched_window(t, box, width, height):
    """(col_off, row_off, width, height) of the pixels a map box reaches: the
    extreme columns and rows of its four corners under rasterio's inverse,
    widened to whole pixels (where a corner is a pixel edge up to rounding, the
    edge) and clipped to the level."""
    cols, rows = zip(*(~t * (x, y) for x in (box[0], box[2]) for y in (box[1], box[3])))
    c0, r0 = max(math.floor(round(min(cols), 6)), 0), max(math.floor(round(min(rows), 6)), 0)
    c1, r1 = min(math.ceil(round(max(cols), 6)), width), min(math.ceil(round(max(rows), 6)), height)
    return c0, r0, c1 - c0, r1 - r0


GRID_CASES = [(name, level) for name in GRID_FILES for level in (0, 1)]


@pytest.mark.parametrize("name,level", GRID_CASES, ids=[f"{n}-L{l}" for n, l in GRID_CASES])
def test_rotated_point_and_snapped_grids_match_rasterio(server, georef, name, level):
    """Full reads and windows of rotated, PixelIsPoint and 28.49999999927454 m
    grids: same pixels, shape and transform as rasterio, overviews included.
    A box drawn around pixels reaches every pixel any of its four corners
    reaches; on a north-up grid, the box of a window gives back exactly that
    window, the window's own returned bounds included."""
    rec = georef[name]
    url = server.http_url(rec["path"].name)
    overview = level or None
    w, h = rec["levels"][level][:2]
    t = level_affine(rec["path"], level)

    got, meta = hv("cog_fetch_full")(url, overview)
    assert_like_rasterio(got, meta, rec, level, 0, 0, w, h, f"{name} full")

    for label, (pixels, expected) in WINDOWS.items():
        box = corner_box(t, *pixels(w, h))
        window = touched_window(t, box, w, h)
        got, meta = hv("cog_fetch")(url, box, overview)
        assert_like_rasterio(got, meta, rec, level, *window, f"{name} {label}")
        if t.b == t.d == 0:
            assert window == expected(w, h), label
            own = corner_box(Affine(*(meta["transform"][i] for i in (1, 2, 0, 4, 5, 3))), 0, 0, *got.shape[::-1])
            again, again_meta = hv("cog_fetch")(url, own, overview)
            assert again.shape == got.shape and again_meta == meta, f"{name} {label} fed back"


def test_crs_from_geokeys(server, georef):
    """The projected key names the CRS before its geographic base; a
    user-defined CRS (32767) has no EPSG code: none, as rasterio says."""
    for name, (*_, want) in GEOREF_FILES.items():
        info = hv("cog_info")(server.http_url(georef[name]["path"].name))
        with rasterio.open(georef[name]["path"]) as src:
            epsg = src.crs.to_epsg()
        assert info["crs"] == want == (f"EPSG:{epsg}" if epsg else None), name


# GeoTIFFs shipped in Debian's R packages -> the CRS cog_info reports.
DEBIAN_FILES = {
    ("r-cran-terra", "elev.tif"): "EPSG:4326",
    # A user-defined projection on WGS 84: GeographicTypeGeoKey 4326 before
    # ProjectedCSTypeGeoKey 32767.
    ("r-cran-terra", "meuse.tif"): None,
    # A user-defined Albers projection on NAD83 (GeographicTypeGeoKey 4269).
    ("r-cran-stars", "lc.tif"): None,
    # Every CRS key user-defined.
    ("r-cran-stars", "olinda_dem_utm25s.tif"): None,
    # A rotated ModelTransformation, PixelIsPoint.
    ("r-cran-stars", "geomatrix.tif"): "EPSG:32611",
}


@pytest.fixture(scope="module")
def debian_geotiffs(files, tmp_path_factory):
    """The DEBIAN_FILES, copied beside the other files as debian_<name>."""
    out = {}
    for package in sorted({package for package, _ in DEBIAN_FILES}):
        unpacked = debian_package_files(package, tmp_path_factory.mktemp(package))
        for name in (n for p, n in DEBIAN_FILES if p == package):
            (source,) = unpacked.rglob(name)
            out[name] = files["root"] / f"debian_{name}"
            out[name].write_bytes(source.read_bytes())
    return out


@pytest.mark.parametrize("package,name", list(DEBIAN_FILES), ids=[n for _, n in DEBIAN_FILES])
def test_debian_geotiffs_georeferenced_like_rasterio(server, debian_geotiffs, package, name):
    """Metadata and the full read's shape and transform as rasterio reads them,
    and the CRS the GeoKeys name. These files are striped; pixels are compared
    where the read returned any."""
    path = debian_geotiffs[name]
    url = server.http_url(path.name)
    info = hv("cog_info")(url)
    got, meta = hv("cog_fetch_full")(url)
    ref, transform, _, _ = read_with_rasterio(str(path))
    with rasterio.open(path) as src:
        assert (info["width"], info["height"]) == (src.width, src.height)
    assert info["transform"] == pytest.approx(transform, rel=1e-15, abs=1e-9)
    assert info["crs"] == DEBIAN_FILES[(package, name)]
    assert got.shape == ref.shape
    assert meta["transform"] == pytest.approx(transform, rel=1e-15, abs=1e-9)
    read = ~np.isnan(got)
    np.testing.assert_array_equal(got[read], ref[read])


# --- requests -----------------------------------------------------------------

REQUEST_CASES = [
    # (file, level, pixel window or None for the full extent)
    ("f32_deflate_p3", 0, None),
    ("f32_deflate_p3", 1, None),
    ("u8_none", 0, None),
    ("f32_sparse_nodata", 0, None),
    ("f64_lzw", 0, (50, 60, 90, 70)),
    ("le_u16_tiny", 0, None),
    ("four_hundred_tiles", 0, None),
    ("strips", 0, None),
    ("be_strips_u16_zlib_p2", 0, (50, 60, 90, 70)),
    ("i16_deflate_p2_bigtiff", 1, None),
]


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("name,level,window", REQUEST_CASES,
                         ids=[f"{n}-L{l}-{'full' if w is None else 'window'}" for n, l, w in REQUEST_CASES])
def test_request_count_and_ranges(https, files, scheme, name, level, window):
    """One prefix GET (no HEAD: its Content-Range tells the length), then the
    stored tiles of the window with neighbouring ranges merged: at most
    ceil(tiles / 16) GETs."""
    server = https
    rec = files["cogs"][name]
    lv = rec["levels"][level]
    url = url_for(server, scheme, rec["path"].name)
    overview = level or None
    server.clear_log()
    if window is None:
        got, meta = hv("cog_fetch_full")(url, overview)
        window = (0, 0, lv[0], lv[1])
    else:
        c, r, w, h = window
        got, meta = hv("cog_fetch")(url, bbox_of(rec, level, c, r, c + w, r + h), overview)
    assert_like_rasterio(got, meta, rec, level, *window, name)

    log = settled_log(server)
    protocol = "HTTP/2.0" if scheme == "https" else "HTTP/1.1"
    assert {r["protocol"] for r in log} == {protocol}
    assert all(r["path"] == "/" + rec["path"].name for r in log)
    assert all(r["method"] == "GET" for r in log)
    assert log[0]["range"] == f"bytes=0-{PREFIX - 1}"
    assert all(r["status"] == "206" for r in log)

    ranges, stored = expected_tile_ranges(lv, *window)
    tile_requests = [r["range"] for r in log[1:]]
    assert sorted(tile_requests) == sorted(ranges)
    if window == (0, 0, lv[0], lv[1]):
        # A full read: at most one request per 16 stored tiles; a level's tiles
        # lie one after another, so a small level is one request.
        assert len(tile_requests) <= math.ceil(stored / BATCH)
        if rec["path"].stat().st_size < MAX_REQUEST:
            assert len(tile_requests) == 1


def test_cog_info_reads_only_the_header(server, files):
    server.clear_log()
    hv("cog_info")(server.http_url("f64_deflate_p3.tif"))
    log = settled_log(server)
    assert [(r["method"], r["range"]) for r in log] == [("GET", f"bytes=0-{PREFIX - 1}")]


def test_directory_after_the_data_is_fetched_separately(server, files):
    """The directory of this file lies behind the pixel data, beyond the 64 KiB
    prefix: it costs its own request(s), and the pixels still match."""
    rec = files["cogs"]["directory_last"]
    assert rec["path"].stat().st_size > PREFIX
    server.clear_log()
    got, meta = hv("cog_fetch_full")(server.http_url(rec["path"].name))
    assert_like_rasterio(got, meta, rec, 0, 0, 0, COLS, ROWS, "directory_last")
    log = settled_log(server)
    first = int.from_bytes(rec["path"].read_bytes()[4:8], "little")
    assert any(r["range"] and int(r["range"][6:].split("-")[0]) == first for r in log[1:])


@pytest.mark.parametrize("name", GTIFF_FILES)
def test_directories_behind_the_pixel_data_cost_one_request(server, files, name):
    """GDAL appends overview (and mask) directories behind the pixel data, close
    together with their arrays: the window read for the first of them holds
    the rest, so opening costs the prefix and that one window."""
    rec = files["cogs"][name]
    raw = rec["path"].read_bytes()
    assert len(raw) > PREFIX
    with tifffile.TiffFile(rec["path"]) as tif:
        behind = [page.offset for page in tif.pages if page.offset >= PREFIX]
    assert len(behind) >= 2
    server.clear_log()
    hv("cog_info")(server.http_url(rec["path"].name))
    log = settled_log(server)
    assert [r["method"] for r in log] == ["GET", "GET"]
    assert log[1]["range"].startswith(f"bytes={min(behind)}-")


ROUND_TRIP_CASES = [
    # function, file, pixel window (None: the call takes no box), round trips
    ("cog_info", "two_levels", None, 1),
    ("cog_fetch_full", "f32_deflate_p3", None, 2),
    ("cog_fetch", "f32_deflate_p3", (70, 70, 200, 230), 2),
    ("cog_fetch_full", "four_hundred_tiles", None, 2),
    # Directories behind the pixel data: the prefix, then their one window.
    ("cog_info", "gtiff_strips_i16_p2", None, 2),
]


@pytest.mark.parametrize("function,name,window,expected", ROUND_TRIP_CASES,
                         ids=[f"{f}-{n}" for f, n, _, _ in ROUND_TRIP_CASES])
def test_round_trips_under_latency(server, files, function, name, window, expected):
    """Behind a proxy that answers every request 300 ms late, as an object
    store does, the requests of a read that depend on an earlier answer form
    chains no longer than `expected`: the prefix alone opens the file, and a
    window's tile requests all go out together once the directories are in."""
    rec = files["cogs"][name]
    with DelayProxy(server.http_port, 0.3) as proxy:
        url = proxy.url(rec["path"].name)
        if window is None:
            hv(function)(url)
        else:
            hv(function)(url, bbox_of(rec, 0, *window))
        log = proxy.requests()
    assert round_trips(log) == expected
    if window is not None:
        # The window spans three rows of tiles, one merged request each,
        # all sent in the second round.
        assert len(log) == 4


# --- cog_info -----------------------------------------------------------------

@pytest.mark.parametrize("name", ["u8_none", "i16_deflate_p2_nodata", "f64_deflate_p3", "two_levels",
                                  "be_f32_zlib_p3", "strips", "f32_sparse_nodata", "f32_lzw_p3_bigtiff",
                                  "gtiff_tiled_i16_mask", "gtiff_strips_f32_mask", "gtiff_strips_f32_lzw_bigtiff"])
def test_cog_info_matches_rasterio(server, files, name):
    rec = files["cogs"][name]
    info = hv("cog_info")(server.http_url(rec["path"].name))
    assert list(info) == ["transform", "crs", "nodata", "width", "height", "num_overviews", "bits_per_sample"]
    with rasterio.open(rec["path"]) as src:
        t = src.transform
        assert info["transform"] == (t.c, t.a, t.b, t.f, t.d, t.e)
        assert info["crs"] == src.crs.to_string()
        assert info["nodata"] == src.nodata
        assert (info["width"], info["height"]) == (src.width, src.height)
        assert info["num_overviews"] == len(src.overviews(1))
        assert info["bits_per_sample"] == np.dtype(src.dtypes[0]).itemsize * 8
    assert isinstance(info["width"], int) and isinstance(info["num_overviews"], int)


def test_cog_info_nodata_and_levels(server, files):
    info = hv("cog_info")(server.http_url("i16_deflate_p2_nodata.tif"))
    assert info["nodata"] == -9999.0 and info["bits_per_sample"] == 16
    # Level 0's size even though the file holds three smaller levels.
    assert (info["width"], info["height"], info["num_overviews"]) == (COLS, ROWS, 3)
    info = hv("cog_info")(server.http_url("two_levels.tif"))
    assert (info["width"], info["height"], info["num_overviews"]) == (180, 200, 1)
    info = hv("cog_info")(server.http_url("le_u16_tiny.tif"))
    assert info["num_overviews"] == 0 and info["nodata"] is None and info["crs"] == "EPSG:32633"


@pytest.mark.parametrize("compress,dtype,message", [
    ("JPEG", "uint8", "unsupported compression: 7 (JPEG)"),
    ("LZMA", "uint16", "unsupported compression: 34925 (LZMA)"),
    ("PACKBITS", "uint8", "unsupported compression: 32773 (PACKBITS)"),
])
def test_codecs_without_a_decoder_are_named(server, files, compress, dtype, message):
    """The header reads as usual; pixels fail with the codec's code and name."""
    name = f"unsupported_{compress.lower()}.tif"
    write_gdal_cog(files["root"] / name, terrain(ROWS, COLS, dtype), compress=compress, blocksize=64)
    url = server.http_url(name)
    info = hv("cog_info")(url)
    assert list(info) == ["transform", "crs", "nodata", "width", "height", "num_overviews", "bits_per_sample"]
    assert (info["width"], info["height"]) == (COLS, ROWS)
    with pytest.raises(ValueError) as err:
        hv("cog_fetch_full")(url)
    assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        hv("cog_fetch")(url, bbox_of(files["cogs"]["u8_none"], 0, 0, 0, 10, 10))
    assert str(err.value) == message


# --- diagnostics --------------------------------------------------------------

def test_debug_switch_reports_skipped_sparse_tiles(server, files, monkeypatch, capfd):
    url = server.http_url("f32_sparse_nodata.tif")
    monkeypatch.delenv("HALVORN_COG_DEBUG", raising=False)
    hv("cog_fetch_full")(url)
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("HALVORN_COG_DEBUG", "")  # set, even empty, is on
    got, _ = hv("cog_fetch_full")(url)
    err = capfd.readouterr().err
    valid = int((~np.isnan(got)).sum())
    total = ROWS * COLS
    line = (f"    [cog] assembled: 25 tiles (21+4 skip), output={COLS}x{ROWS}, tw=64 th=64, "
            f"valid={valid}/{total} ({100.0 * valid / total:.0f}%)")
    assert line in err.splitlines()
    assert valid == total - 128 * 128


# --- threads ------------------------------------------------------------------

@pytest.fixture(scope="module")
def fault(files):
    """The fault-injecting server over the uint16 LZW file; yields (base URL, log reader)."""
    with serving("fault_server.py", files["cogs"]["u16_lzw"]["path"]) as base:
        def log(tag):
            with urllib.request.urlopen(base + "/_log", timeout=5) as reply:
                return [r for r in json.loads(reply.read())
                        if parse_qs(urlsplit(r["path"]).query).get("t") == [tag]]

        yield base, log


def test_threads_read_at_once(server, files, fault):
    """A read held up by a slow server does not hold the interpreter: another
    thread starts and finishes a whole read meanwhile."""
    base, log = fault
    slow_url = f"{base}/slow?ms=3000&t=threads"
    results, finished = {}, {}

    def run(key, fn, *args):
        try:
            results[key] = fn(*args)
        except BaseException as exc:  # reported below
            results[key] = exc
        finished[key] = time.monotonic()

    slow = threading.Thread(target=run, args=("slow", hv("cog_info"), slow_url))
    start = time.monotonic()
    slow.start()
    deadline = time.monotonic() + 5
    while not log("threads") and time.monotonic() < deadline:
        time.sleep(0.02)
    assert log("threads"), "the slow read never reached the server"
    fast = threading.Thread(target=run, args=("fast", hv("cog_fetch_full"), server.http_url("f32_deflate_p3.tif")))
    fast.start()
    fast.join(20)
    slow.join(20)
    assert not isinstance(results["fast"], BaseException), results["fast"]
    assert not isinstance(results["slow"], BaseException), results["slow"]
    assert finished["fast"] < finished["slow"]
    assert finished["slow"] - start >= 3.0  # the prefix alone waits 3 s
    assert results["slow"]["width"] == COLS
    np.testing.assert_array_equal(results["fast"][0], files["cogs"]["f32_deflate_p3"]["data"].astype(np.float64))


def test_reads_tolerate_short_replies_and_missing_length(files, fault):
    """Ranges answered with fewer bytes than asked are read again one by one;
    a prefix reply whose Content-Range does not tell the length ("/*") leaves
    the length unknown, and the read goes on."""
    base, log = fault
    rec = files["cogs"]["u16_lzw"]
    want = rec["data"].astype(np.float64)
    largest_tile = max(rec["levels"][0][5])
    got, meta = hv("cog_fetch_full")(f"{base}/short?max={largest_tile + 16}&t=short")
    np.testing.assert_array_equal(got, want)
    assert meta["crs"] == "EPSG:32633"
    got, _ = hv("cog_fetch_full")(f"{base}/nolength?t=nolength")
    np.testing.assert_array_equal(got, want)
    prefix = [r["range"] for r in log("nolength") if r["method"] == "GET"][0]
    assert prefix == f"bytes=0-{PREFIX - 1}"


# --- errors -------------------------------------------------------------------

@pytest.mark.parametrize("route,expected", [
    ("missing", "network error: HTTP 404 Not Found fetching {url}"),
    ("full", "server does not support Range requests for {url}"),
    ("unsatisfiable", "network error: bytes 0-{last} of {url} lie past the end of the file ({size} bytes)"),
    ("busy", "network error: HTTP 503 Service Unavailable fetching {url}"),
])
@pytest.mark.parametrize("function", ["cog_info", "cog_fetch_full", "cog_fetch"])
def test_http_status_errors(files, fault, route, expected, function):
    """Statuses are not retried: the one prefix GET reaches the server."""
    base, log = fault
    size = files["cogs"]["u16_lzw"]["path"].stat().st_size
    tag = f"{route}-{function}"
    url = f"{base}/{route}?t={tag}"
    args = (url, (ORIGIN[0], ORIGIN[1] - 100, ORIGIN[0] + 100, ORIGIN[1])) if function == "cog_fetch" else (url,)
    with pytest.raises(ValueError) as info:
        hv(function)(*args)
    assert type(info.value) is ValueError
    assert str(info.value) == expected.format(url=url, size=size, last=PREFIX - 1)
    assert [r["method"] for r in log(tag)] == ["GET"]


def test_body_cut_short_is_an_http_error(fault):
    base, _ = fault
    with pytest.raises(ValueError, match=r"^HTTP error: "):
        hv("cog_info")(f"{base}/cut?t=cut")


def test_refused_connection_is_retried_then_an_http_error():
    """Nothing listens on the port: four attempts, 100 + 200 + 400 ms apart."""
    url = f"http://127.0.0.1:{free_port()}/x.tif"
    start = time.monotonic()
    with pytest.raises(ValueError, match=r"^HTTP error: ") as info:
        hv("cog_fetch_full")(url)
    elapsed = time.monotonic() - start
    assert type(info.value) is ValueError
    assert 0.65 <= elapsed < 10.0


# A reply slower than the 30 s request timeout would also end in "HTTP error: …";
# waiting that long is out of proportion for this file, so it is not exercised.


@pytest.mark.parametrize("name", [
    "seven_bytes", "garbage", "mixed_order", "huge_directory", "magic_44", "bigtiff_offset_size", "cut_in_directory",
    "directory_beyond_end", "tile_width_zero", "directory_loop", "directory_self_loop"])
@pytest.mark.parametrize("function", ["cog_info", "cog_fetch_full"])
def test_broken_files_are_invalid_tiff(server, files, name, function):
    expected = files["broken"][name]
    start = time.monotonic()
    with pytest.raises(ValueError) as info:
        hv(function)(server.http_url(f"broken_{name}.tif"))
    assert type(info.value) is ValueError
    if expected.endswith("…"):
        assert str(info.value).startswith(expected[:-1]), str(info.value)
    else:
        assert str(info.value) == expected
    assert time.monotonic() - start < 10


def test_empty_file_fails_cleanly(server, files):
    """nginx answers the prefix request of an empty file with 200 and no body."""
    url = server.http_url("empty.tif")
    with pytest.raises(ValueError) as info:
        hv("cog_info")(url)
    assert str(info.value) == f"network error: bytes 0-{PREFIX - 1} of {url} lie past the end of the file (0 bytes)"


@pytest.fixture(scope="module")
def multiband(files):
    """name -> (path, bands, planar configuration): pixel- and band-interleaved
    files from GDAL, separate planes from tifffile."""
    root, data = files["root"], terrain(64, 48, "uint16")
    planes = root / "planes_tifffile.tif"
    tifffile.imwrite(planes, np.stack([data] * 4), planarconfig="separate", photometric="minisblack",
                     tile=(16, 16), metadata=None)
    return {
        "gdal_pixel_interleaved": (write_gdal_gtiff(root / "rgb_pixel.tif", data, bands=3), 3, 1),
        "gdal_band_interleaved": (write_gdal_gtiff(root / "two_band.tif", data, bands=2, interleave="BAND"), 2, 2),
        "tifffile_separate_planes": (planes, 4, 2),
    }


@pytest.mark.parametrize("name", ["gdal_pixel_interleaved", "gdal_band_interleaved", "tifffile_separate_planes"])
@pytest.mark.parametrize("function", ["cog_info", "cog_fetch_full", "cog_fetch"])
def test_multiband_files_fail_at_open(server, multiband, name, function):
    path, bands, planar = multiband[name]
    url = server.http_url(path.name)
    args = (url, (ORIGIN[0], ORIGIN[1] - 100, ORIGIN[0] + 100, ORIGIN[1])) if function == "cog_fetch" else (url,)
    settled_log(server)
    server.clear_log()
    with pytest.raises(ValueError) as info:
        hv(function)(*args)
    assert str(info.value) == (f"unsupported band layout: {bands} bands with planar configuration {planar} "
                               "(only single-band files are read)")
    # Refused at the first directory: no pixel data is asked for.
    assert [r["method"] for r in settled_log(server)] == ["GET"]


@pytest.fixture(scope="module")
def cut_files(files, server):
    """Uncompressed and DEFLATE COGs cut 100 bytes into the last tile stored in
    the file (the bottom-right tile of level 0), and the uncompressed one cut
    just before that tile. name -> (path, index of the tile, its offset and
    byte count)."""
    out = {}
    for name in ["u8_none", "f32_deflate_p3"]:
        rec = files["cogs"][name]
        offsets, counts = rec["levels"][0][4:6]
        last = max(range(len(offsets)), key=offsets.__getitem__)
        raw = rec["path"].read_bytes()
        assert offsets[last] == max(o for lv in rec["levels"] for o in lv[4])
        for cut, end in [("in", offsets[last] + 100), ("before", offsets[last])]:
            if cut == "before" and name != "u8_none":
                continue
            path = files["root"] / f"cut_{cut}_tile_{name}.tif"
            path.write_bytes(raw[:end])
            out[f"{name}_{cut}"] = (path, last, offsets[last], counts[last])
    return out


@pytest.mark.parametrize("name", ["u8_none_in", "u8_none_before", "f32_deflate_p3_in"])
def test_file_shorter_than_its_header_says(server, cut_files, name):
    """The prefix's Content-Range told the length: a tile lying past it fails the read with
    what happened, before it is asked for. The levels before the cut are whole."""
    path, last, offset, count = cut_files[name]
    url = server.http_url(path.name)
    with pytest.raises(ValueError) as info:
        hv("cog_fetch_full")(url)
    assert str(info.value) == (f"invalid TIFF: the file is shorter than its header says: tile {last} of level 0 "
                               f"lies at bytes {offset}-{offset + count - 1}, the file has "
                               f"{path.stat().st_size} bytes")
    got, _ = hv("cog_fetch_full")(url, 1)
    assert not np.isnan(got).any()


def test_cut_file_of_unknown_length(cut_files, capfd):
    """Without a Content-Length the ranges are asked for: a tile wholly past the
    end is refused by the server (416, said as such); a tile cut short comes
    back short, is asked for again alone, and fails the read with the FATAL
    line rather than leaving a stripe."""
    path, last, offset, count = cut_files["u8_none_before"]
    with serving("fault_server.py", path) as base:
        url = f"{base}/nolength"
        with pytest.raises(ValueError) as info:
            hv("cog_fetch_full")(url)
    assert str(info.value) == (f"network error: bytes {offset}-{offset + count - 1} of {url} lie past the end of "
                               f"the file ({path.stat().st_size} bytes)")
    path, last, _, _ = cut_files["u8_none_in"]
    with serving("fault_server.py", path) as base:
        with pytest.raises(ValueError) as info:
            hv("cog_fetch_full")(f"{base}/nolength")
    assert str(info.value) == ("decompression failed: tile decode produced 100 samples, expected 4096 "
                               "(bps=8 sf=1 tw=64 th=64 raw_len=100)")
    err = capfd.readouterr().err
    assert f"    [cog] FATAL tile(4,4) idx={last} decoded 100 px, expected 4096 " in err


def test_bbox_outside_and_overview_past_the_last_level(server, files):
    url = server.http_url("two_levels.tif")
    outside = (ORIGIN[0] - 1000.0, ORIGIN[1] + 10.0, ORIGIN[0] - 10.0, ORIGIN[1] + 1000.0)
    with pytest.raises(ValueError) as info:
        hv("cog_fetch")(url, outside)
    assert type(info.value) is ValueError and str(info.value) == "bbox does not intersect raster extent"
    # Touching the extent along an edge covers no pixel either.
    edge = (ORIGIN[0] + 1800.0, ORIGIN[1] - 500.0, ORIGIN[0] + 1900.0, ORIGIN[1])
    with pytest.raises(ValueError, match="^bbox does not intersect raster extent$"):
        hv("cog_fetch")(url, edge)
    inside = (ORIGIN[0], ORIGIN[1] - 100.0, ORIGIN[0] + 100.0, ORIGIN[1])
    for call in (lambda: hv("cog_fetch")(url, inside, 2), lambda: hv("cog_fetch_full")(url, 2)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "invalid TIFF: IFD index 2 out of range (have 2)"
    got, _ = hv("cog_fetch_full")(url, 1)
    assert got.shape == (100, 90)


@pytest.mark.parametrize("call,exc,needle", [
    (lambda url: hv("cog_fetch")(url, [ORIGIN[0], ORIGIN[1] - 100, ORIGIN[0] + 100, ORIGIN[1]]), TypeError, "'bbox'"),
    (lambda url: hv("cog_fetch")(url, (ORIGIN[0], ORIGIN[1] - 100, ORIGIN[0] + 100)), TypeError, "'bbox'"),
    (lambda url: hv("cog_fetch")(url, (ORIGIN[0], ORIGIN[1], ORIGIN[0], ORIGIN[1], 0.0)), TypeError, "'bbox'"),
    (lambda url: hv("cog_fetch")(url, (ORIGIN[0], "a", ORIGIN[0] + 100, ORIGIN[1])), TypeError, "'bbox'"),
    (lambda url: hv("cog_fetch")(url, (ORIGIN[0], ORIGIN[1] - 100, ORIGIN[0] + 100, ORIGIN[1]), -1),
     OverflowError, None),
    (lambda url: hv("cog_fetch_full")(url, -1), OverflowError, None),
    (lambda url: hv("cog_fetch_full")(url, 2 ** 64), OverflowError, None),
    (lambda url: hv("cog_fetch_full")(url, 1.0), TypeError, "'overview'"),
    (lambda url: hv("cog_info")(url, 1), TypeError, None),
], ids=["bbox_list", "bbox_3_tuple", "bbox_5_tuple", "bbox_text_item", "fetch_overview_negative",
        "full_overview_negative", "overview_too_large", "overview_float", "info_extra_argument"])
def test_argument_errors_before_any_request(server, files, call, exc, needle):
    settled_log(server)  # the previous test's last requests are logged before the log is cleared
    server.clear_log()
    with pytest.raises(exc) as info:
        call(server.http_url("u8_none.tif"))
    assert type(info.value) is exc
    if needle is not None:
        assert needle in str(info.value)
    assert settled_log(server) == []
