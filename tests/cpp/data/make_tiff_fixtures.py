"""Writes the tiled TIFF fixtures of tiff_test.cpp and decode_test.cpp.

Each file exists as a little-endian and a big-endian twin with identical
pixels, written by tifffile (codecs from imagecodecs), an encoder independent
of the library's decoders. The pixel values are formulas the tests recompute:

  f32: (r * 37 + c * 11) % 1000 * 0.25 - 100     (float32)
  u16: (r * 257 + c * 31) % 65536                 (uint16)
  i16: (r * 7 - c * 13) * 3                       (int16)

Run from this directory: python3 make_tiff_fixtures.py
"""
import numpy as np
import tifffile

H, W, TILE = 40, 48, 16  # partial edge tiles on both axes


def grid(f, dtype):
    r, c = np.mgrid[0:H, 0:W]
    return f(r, c).astype(dtype)


f32 = grid(lambda r, c: (r * 37 + c * 11) % 1000 * 0.25 - 100, np.float32)
u16 = grid(lambda r, c: (r * 257 + c * 31) % 65536, np.uint16)
i16 = grid(lambda r, c: (r * 7 - c * 13) * 3, np.int16)

geo = [
    (33550, 12, 3, (10.0, 10.0, 0.0), False),
    (33922, 12, 6, (0.0, 0.0, 0.0, 500000.0, 4100000.0, 0.0), False),
    (34735, 3, 16, (1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633), False),
    (42113, 2, None, "-9999", False),
]

cases = [
    ("f32_lzw_pred3", f32, "lzw", 3),
    ("f32_deflate_pred3", f32, "zlib", 3),
    ("u16_lzw_pred2", u16, "lzw", 2),
    ("u16_deflate_pred2", u16, "zlib", 2),
    ("i16_none", i16, None, None),
]
for name, data, compression, predictor in cases:
    for order, suffix in (("<", "le"), (">", "be")):
        tifffile.imwrite(
            f"{name}_{suffix}.tif",
            data,
            byteorder=order,
            tile=(TILE, TILE),
            compression=compression,
            predictor=predictor,
            extratags=geo,
            photometric="minisblack",
            metadata=None,
        )
