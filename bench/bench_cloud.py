"""Benchmark of remote COG reading: halvorn against rasterio (GDAL's /vsicurl/).

One float32 COG (DEFLATE, floating-point predictor, 256-pixel tiles, no
overviews) is written into a temporary folder and served by a private nginx on
127.0.0.1 (tests/servers/nginx_server.py), over HTTPS with HTTP/2 and over
plain HTTP/1.1. Both libraries read the same URL: the full extent and a
1024 x 1024 window in the middle (it straddles tile boundaries). For each case
the table gives the median wall time of the repeats and the number of requests
nginx logged for one read.

GDAL keeps downloaded blocks between opens of the same URL; the URL is listed
in CPL_VSIL_CURL_NON_CACHED so that every repeat starts cold, as every halvorn
call does (each call opens its own reader, connections and tile cache).

The decode section reads the same pixels stored four ways (no compression,
DEFLATE, LZW and ZSTD, all three with the floating-point predictor) in full over
HTTP/1.1 on loopback, and gives the decoded bytes per second of the whole read
and an estimate of the decoder alone: decoded bytes / (time of the compressed
read - time of the uncompressed read). rasterio's local-file reads of the same
files are shown beside it.

The latency section puts a proxy in front of nginx that answers every request
DELAY ms late (tests/servers/delay_proxy.py, HTTP/1.1), as an object store
does, and reads three files through it: the DEFLATE file, the same pixels as
BigTIFF, and the ZSTD file. Cases: open and metadata (cog_info against
rasterio.open and its profile), the window and the full read. rasterio gets
GDAL's usual cloud settings: no directory listing on open, parallel range
requests with consecutive ranges merged. Besides time and requests it gives
the round trips: the longest chain of requests each sent after the previous
one's answer, i.e. the delays paid one after the other.

    python3 bench/bench_cloud.py [--size N] [--window N] [--repeat K] [--delay MS]
                                 [--only loopback|decode|latency]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "servers"))

import halvorn  # noqa: E402
import rasterio  # noqa: E402
from rasterio.windows import Window  # noqa: E402

from cog_files import ORIGIN, PIXEL, terrain, write_gdal_cog  # noqa: E402
from delay_proxy import DelayProxy, round_trips  # noqa: E402
from nginx_server import Nginx  # noqa: E402


def median_time(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def gdal_env(url, ca_file, http2):
    env = dict(
        CPL_VSIL_CURL_ALLOWED_EXTENSIONS=".tif",
        GDAL_DISABLE_READDIR_ON_OPEN="EMPTY_DIR",
        CPL_VSIL_CURL_NON_CACHED="/vsicurl/" + url,
        GDAL_HTTP_VERSION="2" if http2 else "1.1",
    )
    if ca_file is not None:
        env.update(CURL_CA_BUNDLE=str(ca_file), GDAL_CURL_CA_BUNDLE=str(ca_file))
    return env


def rasterio_read(url, env, window):
    with rasterio.Env(**env):
        with rasterio.open(url) as src:
            return src.read(1, window=window)


def rasterio_info(url, env):
    with rasterio.Env(**env):
        with rasterio.open(url) as src:
            return src.profile


def count_requests(server, fn):
    server.clear_log()
    fn()
    time.sleep(0.2)  # nginx logs a request as it completes
    log = server.requests()
    return len(log), {r["protocol"] for r in log}


def latency(server, args, window, bbox):
    """Every request answered args.delay ms late: open, window and full read of
    three files, halvorn against rasterio, with requests and round trips."""
    w = args.window
    rows = []
    with DelayProxy(server.http_port, args.delay / 1000.0) as proxy:
        for name in ("deflate.tif", "bigtiff.tif", "zstd.tif"):
            url = proxy.url(name)
            env = gdal_env(url, None, False)
            env.update(GDAL_HTTP_MULTIRANGE="YES", GDAL_HTTP_MERGE_CONSECUTIVE_RANGES="YES")
            for case, hv_call, rio_call in (
                ("open + info", lambda: halvorn.cog_info(url), lambda: rasterio_info(url, env)),
                (f"window {w}", lambda: halvorn.cog_fetch(url, bbox)[0], lambda: rasterio_read(url, env, window)),
                ("full", lambda: halvorn.cog_fetch_full(url)[0], lambda: rasterio_read(url, env, None)),
            ):
                a, b = hv_call(), rio_call()
                same = "-" if isinstance(a, dict) else str(np.array_equal(a, b.astype(np.float64)))
                counts = []
                for call in (hv_call, rio_call):
                    proxy.requests(clear=True)
                    call()
                    log = proxy.requests(clear=True)
                    counts.append((len(log), round_trips(log)))
                t_hv, _ = median_time(hv_call, args.repeat)
                t_rio, _ = median_time(rio_call, args.repeat)
                rows.append((name, case, t_hv, t_rio, counts[0], counts[1], same))
    print()
    print(f"latency: every request answered {args.delay:.0f} ms late by a proxy in front of nginx, HTTP/1.1; "
          f"rasterio with GDAL_HTTP_MULTIRANGE=YES, GDAL_HTTP_MERGE_CONSECUTIVE_RANGES=YES; "
          f"round trips = delays paid in sequence")
    print(f"{'file':<12} {'read':<12} {'halvorn s':>10} {'rasterio s':>11} {'speed-up':>9} "
          f"{'req hv':>7} {'req rio':>8} {'rt hv':>6} {'rt rio':>7}  same pixels")
    for name, case, t_hv, t_rio, (req_hv, rt_hv), (req_rio, rt_rio), same in rows:
        print(f"{name:<12} {case:<12} {t_hv:>10.3f} {t_rio:>11.3f} {t_rio / t_hv:>8.2f}x "
              f"{req_hv:>7} {req_rio:>8} {rt_hv:>6} {rt_rio:>7}  {same}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--window", type=int, default=1024)
    parser.add_argument("--tile", type=int, default=256)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--delay", type=float, default=50.0, help="the latency section's delay per request, ms")
    parser.add_argument("--only", choices=("loopback", "decode", "latency"), default=None)
    args = parser.parse_args()
    run = {args.only} if args.only else {"loopback", "decode", "latency"}
    n, w = args.size, args.window

    for name in ("cog_fetch", "cog_fetch_full"):
        if not hasattr(halvorn, name):
            sys.exit(f"halvorn has no function {name!r}: build and install the module first")

    print(f"grid {n} x {n} float32, tiles {args.tile}, window {w} x {w}, median of {args.repeat} repeats; "
          f"{os.cpu_count()} cores; halvorn drives its requests on the calling thread; "
          f"GDAL {rasterio.__gdal_version__} (rasterio {rasterio.__version__}), GDAL_NUM_THREADS unset")

    with tempfile.TemporaryDirectory(prefix="halvorn-bench-cloud-") as tmp:
        folder = Path(tmp)
        t0 = time.perf_counter()
        data = terrain(n, n, "float32")
        files = {
            "deflate": write_gdal_cog(folder / "deflate.tif", data, compress="DEFLATE", predictor=3,
                                      blocksize=args.tile),
            "lzw": write_gdal_cog(folder / "lzw.tif", data, compress="LZW", predictor=3, blocksize=args.tile),
            "zstd": write_gdal_cog(folder / "zstd.tif", data, compress="ZSTD", predictor=3, blocksize=args.tile),
            "none": write_gdal_cog(folder / "none.tif", data, compress="NONE", blocksize=args.tile),
            "bigtiff": write_gdal_cog(folder / "bigtiff.tif", data, compress="DEFLATE", predictor=3,
                                      blocksize=args.tile, bigtiff=True),
        }
        print(f"files written in {time.perf_counter() - t0:.1f} s: " +
              ", ".join(f"{k} {p.stat().st_size / 2**20:.1f} MiB" for k, p in files.items()))

        c0 = (n - w) // 2 + 7  # off the tile grid, so the window straddles tiles
        window = Window(c0, c0, w, w)
        bbox = (ORIGIN[0] + c0 * PIXEL, ORIGIN[1] - (c0 + w) * PIXEL,
                ORIGIN[0] + (c0 + w) * PIXEL, ORIGIN[1] - c0 * PIXEL)

        rows = []
        with Nginx(folder) as server:
            os.environ["SSL_CERT_FILE"] = str(server.ca_file)
            os.environ["CURL_CA_BUNDLE"] = str(server.ca_file)
            for label, http2 in (("HTTP/2 (https)", True), ("HTTP/1.1 (http)", False)):
                if "loopback" not in run:
                    break
                url = server.https_url("deflate.tif") if http2 else server.http_url("deflate.tif")
                env = gdal_env(url, server.ca_file if http2 else None, http2)
                for case, hv_call, rio_call in (
                    ("full", lambda: halvorn.cog_fetch_full(url)[0], lambda: rasterio_read(url, env, None)),
                    (f"window {w}", lambda: halvorn.cog_fetch(url, bbox)[0], lambda: rasterio_read(url, env, window)),
                ):
                    a = hv_call()
                    b = rio_call()
                    same = np.array_equal(a, b.astype(np.float64))
                    t_hv, _ = median_time(hv_call, args.repeat)
                    t_rio, _ = median_time(rio_call, args.repeat)
                    req_hv, proto_hv = count_requests(server, hv_call)
                    req_rio, proto_rio = count_requests(server, rio_call)
                    rows.append((label, case, t_hv, t_rio, req_hv, req_rio, same,
                                 "/".join(sorted(proto_hv | proto_rio))))

            if rows:
                print()
                print(f"{'protocol':<16} {'read':<12} {'halvorn s':>10} {'rasterio s':>11} {'speed-up':>9} "
                      f"{'req hv':>7} {'req rio':>8}  same pixels  logged as")
            for label, case, t_hv, t_rio, req_hv, req_rio, same, proto in rows:
                print(f"{label:<16} {case:<12} {t_hv:>10.3f} {t_rio:>11.3f} {t_rio / t_hv:>8.2f}x "
                      f"{req_hv:>7} {req_rio:>8}  {str(same):<11}  {proto}")

            if "latency" in run:
                latency(server, args, window, bbox)

            if "decode" not in run:
                return
            # Decoding: the same pixels stored four ways, full reads over HTTP/1.1.
            decoded_mb = n * n * 4 / 1e6
            times = {}
            for kind in ("none", "deflate", "lzw", "zstd"):
                url = server.http_url(files[kind].name)
                times[kind], _ = median_time(lambda: halvorn.cog_fetch_full(url), args.repeat)
            local = {}
            for kind in times:
                def read_local(p=files[kind]):
                    with rasterio.open(p) as src:
                        return src.read(1)
                local[kind], _ = median_time(read_local, args.repeat)

        print()
        print(f"decode: full read of {decoded_mb:.0f} MB of float32 pixels; halvorn over HTTP/1.1 on loopback, "
              f"rasterio from the local file")
        print(f"{'storage':<10} {'halvorn s':>10} {'MB/s':>8} {'decoder alone MB/s':>19} {'rasterio local s':>17} "
              f"{'MB/s':>8}")
        for kind in times:
            extra = times[kind] - times["none"]
            alone = f"{decoded_mb / extra:>19.0f}" if kind != "none" and extra > 0 else f"{'-':>19}"
            print(f"{kind:<10} {times[kind]:>10.3f} {decoded_mb / times[kind]:>8.0f} {alone} "
                  f"{local[kind]:>17.3f} {decoded_mb / local[kind]:>8.0f}")


if __name__ == "__main__":
    main()
