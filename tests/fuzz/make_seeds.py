"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

Run from this directory: python3 make_seeds.py  (needs numpy, tifffile and
imagecodecs). Inputs found by fuzzing are kept beside these seeds.
"""
import os
import struct

import imagecodecs
import numpy as np
import tifffile


def write(target, name, data):
    os.makedirs(f"corpus/{target}", exist_ok=True)
    with open(f"corpus/{target}/{name}", "wb") as f:
        f.write(data)


def tiff(order, entries, next_ifd=0):
    """A header and one directory at offset 8; values <= 4 bytes inline."""
    e = "<" if order == "II" else ">"
    out = order.encode() + struct.pack(e + "HI", 42, 8)
    data_at = 8 + 2 + 12 * len(entries) + 4
    tail = b""
    body = struct.pack(e + "H", len(entries))
    for tag, typ, count, payload in entries:
        if len(payload) <= 4:
            body += struct.pack(e + "HHI", tag, typ, count) + payload.ljust(4, b"\0")
        else:
            body += struct.pack(e + "HHII", tag, typ, count, data_at + len(tail))
            tail += payload
    return out + body + struct.pack(e + "I", next_ifd) + tail


# --- fuzz_tiff -------------------------------------------------------------
rng = np.random.default_rng(1)
for order, name in (("<", "le"), (">", "be")):
    import io

    buf = io.BytesIO()
    data = (rng.random((20, 24)) * 1000).astype(np.float32)
    tifffile.imwrite(buf, data, byteorder=order, tile=(16, 16), compression="zlib", predictor=3,
                     extratags=[(33550, 12, 3, (10.0, 10.0, 0.0), False),
                                (33922, 12, 6, (0, 0, 0, 500000.0, 4100000.0, 0), False),
                                (34735, 3, 8, (1, 1, 0, 1, 3072, 0, 1, 32633), False),
                                (42113, 2, None, "-9999", False)],
                     metadata=None, photometric="minisblack")
    write("fuzz_tiff", f"tifffile_{name}.tif", buf.getvalue())
    write("fuzz_tiff", f"tifffile_{name}_truncated.tif", buf.getvalue()[:200])

for order in ("II", "MM"):
    e = "<" if order == "II" else ">"
    sh = lambda *v: struct.pack(e + "H" * len(v), *v)
    lo = lambda *v: struct.pack(e + "I" * len(v), *v)
    entries = [(256, 3, 1, sh(64)), (257, 3, 1, sh(48)), (258, 3, 1, sh(16)), (259, 3, 1, sh(5)),
               (317, 3, 1, sh(2)), (322, 3, 1, sh(32)), (323, 3, 1, sh(32)),
               (324, 4, 4, lo(1000, 2000, 3000, 4000)), (325, 3, 4, sh(10, 20, 30, 40)),
               (339, 3, 1, sh(1)), (42113, 2, 2, b"0\0")]
    write("fuzz_tiff", f"handmade_{order}.tif", tiff(order, entries))
    # A chain that loops back to its own directory.
    write("fuzz_tiff", f"loop_{order}.tif", tiff(order, entries[:3], next_ifd=8))
    # Counts far larger than the file.
    huge = [(256, 3, 1, sh(64)), (257, 3, 1, sh(64)), (324, 16, 0x7FFFFFFF, b"\0" * 8),
            (325, 4, 0xFFFFFFFF, b"\0" * 8), (34735, 3, 0xFFFF, b"\0" * 8)]
    write("fuzz_tiff", f"huge_counts_{order}.tif", tiff(order, huge))
    # A zero tile width.
    write("fuzz_tiff", f"zero_tile_{order}.tif", tiff(order, [(256, 3, 1, sh(64)), (322, 3, 1, sh(0))]))
write("fuzz_tiff", "bigtiff.tif", b"II+\0\x08\0\0\0\0\0\0\0\x10\0\0\0")
# BigTIFF and strips, each with a reduced-resolution level and a 1-bit mask
# behind the full image, as GDAL lays out overviews and internal masks.
for order, name in (("<", "le"), (">", "be")):
    for layout, kwargs in (("bigtiff_tiled", dict(bigtiff=True, tile=(16, 16))),
                           ("bigtiff_strips", dict(bigtiff=True, rowsperstrip=7)),
                           ("strips", dict(bigtiff=False, rowsperstrip=7))):
        buf = io.BytesIO()
        data = (np.random.default_rng(7).random((20, 24)) * 1000).astype(np.float32)
        big = kwargs.pop("bigtiff")
        with tifffile.TiffWriter(buf, byteorder=order, bigtiff=big) as tif:
            tif.write(data, compression="zlib", predictor=3, photometric="minisblack", metadata=None,
                      extratags=[(42113, 2, None, "-9999", False)], **kwargs)
            tif.write(np.ones((20, 24), bool), subfiletype=4, photometric="mask", metadata=None, **kwargs)
            tif.write(data[::2, ::2], subfiletype=1, compression="zlib", photometric="minisblack", metadata=None,
                      **kwargs)
        write("fuzz_tiff", f"{layout}_{name}.tif", buf.getvalue())
# A BigTIFF directory whose 64-bit entry count and value counts are absurd.
write("fuzz_tiff", "bigtiff_huge_counts.tif",
      b"II+\0\x08\0\0\0" + struct.pack("<QQ", 16, 2**62) + struct.pack("<HHQQ", 324, 16, 2**61, 8) * 2)
write("fuzz_tiff", "short_header", b"II*\0\x08\0\0")
write("fuzz_tiff", "garbage", bytes(rng.integers(0, 256, 300, dtype=np.uint8)))

# --- fuzz_lzw: two bytes of expected size / 16, then the stream -------------
terrain = (800 + 40 * np.sin(np.arange(4096) / 17.0)).astype(np.float32).tobytes()
write("fuzz_lzw", "terrain", struct.pack(">H", len(terrain) // 16) + imagecodecs.lzw_encode(terrain))
rnd = rng.integers(0, 256, 20000, dtype=np.uint8).tobytes()
write("fuzz_lzw", "random_resets", struct.pack(">H", len(rnd) // 16) + imagecodecs.lzw_encode(rnd))
runs = b"a" * 3000 + b"ab" * 500
write("fuzz_lzw", "kwkwk", struct.pack(">H", len(runs) // 16) + imagecodecs.lzw_encode(runs))
enc = imagecodecs.lzw_encode(terrain)
write("fuzz_lzw", "no_eoi", struct.pack(">H", len(terrain) // 16) + enc[: len(enc) // 2])
write("fuzz_lzw", "bomb", b"\0\x01" + imagecodecs.lzw_encode(b"\0" * 200000))
write("fuzz_lzw", "garbage", b"\0\x10" + bytes(rng.integers(0, 256, 200, dtype=np.uint8)))

# --- fuzz_samples: [bits/format] [predictor | be<<2] [tile width] [bps] [spp] data
def params(bits_index, fmt, predictor, be, width, bps, spp):
    return bytes([bits_index | (fmt << 3), predictor | (be << 2), width, bps, spp])


f32 = np.linspace(-5, 5, 64, dtype=np.float32)
write("fuzz_samples", "f32_le", params(5, 3, 1, 0, 16, 4, 1) + f32.astype("<f4").tobytes())
write("fuzz_samples", "f32_be_pred3", params(5, 3, 3, 1, 16, 4, 1) + f32.astype(">f4").tobytes())
write("fuzz_samples", "u16_pred2", params(3, 1, 2, 0, 8, 2, 1) + np.arange(32, dtype="<u2").tobytes())
write("fuzz_samples", "i16_be_pred2", params(3, 2, 2, 1, 8, 2, 1) + np.arange(-8, 24, dtype=">i2").tobytes())
write("fuzz_samples", "u15", params(2, 1, 1, 0, 8, 2, 1) + bytes(range(30)))
write("fuzz_samples", "f64_odd", params(6, 3, 3, 0, 3, 8, 2) + bytes(range(50)))
write("fuzz_samples", "u64", params(6, 1, 1, 0, 3, 8, 1) + bytes(16))

# --- fuzz_codecs: [codec: 0 DEFLATE, 1 ZSTD, 2 LERC] [expected size / 16] data
def codec_seed(codec, expected, payload):
    return bytes([codec]) + struct.pack(">H", expected // 16) + payload


heights = (800 + 40 * np.sin(np.arange(64 * 64) / 17.0)).astype(np.float32).reshape(64, 64)
raw = heights.tobytes()
write("fuzz_codecs", "deflate", codec_seed(0, len(raw), imagecodecs.zlib_encode(raw)))
write("fuzz_codecs", "zstd", codec_seed(1, len(raw), imagecodecs.zstd_encode(raw)))
write("fuzz_codecs", "zstd_cut", codec_seed(1, len(raw), imagecodecs.zstd_encode(raw)[:100]))
write("fuzz_codecs", "zstd_bomb", codec_seed(1, 16, imagecodecs.zstd_encode(b"\0" * 4000000)))
for wrap in (None, "deflate", "zstd"):
    blob = imagecodecs.lerc_encode(heights, level=0.0, compression=wrap)
    write("fuzz_codecs", f"lerc_{wrap or 'bare'}", codec_seed(2, len(raw), blob))
lossy = imagecodecs.lerc_encode(heights.astype(np.int16), level=2.0)
write("fuzz_codecs", "lerc_i16_lossy", codec_seed(2, len(raw) // 2, lossy))
masked = np.ma.masked_array(heights, mask=heights > 830).filled(np.nan)
write("fuzz_codecs", "lerc_nan_mask", codec_seed(2, len(raw), imagecodecs.lerc_encode(masked, level=0.0)))
blob = imagecodecs.lerc_encode(heights, level=0.0)
write("fuzz_codecs", "lerc_cut", codec_seed(2, len(raw), blob[: len(blob) // 2]))
write("fuzz_codecs", "lerc_too_large", codec_seed(2, 16, imagecodecs.lerc_encode(np.zeros((2048, 2048), np.uint8))))
