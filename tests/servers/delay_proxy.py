#!/usr/bin/env python3
"""A proxy on 127.0.0.1 that answers every request a fixed delay late, as an
object store does.

Usage: delay_proxy.py UPSTREAM_PORT DELAY_MS

Listens on a free port of 127.0.0.1, prints it on the first line of standard
output, and forwards each GET and HEAD to the plain-HTTP server on
127.0.0.1:UPSTREAM_PORT (the test nginx) after holding it DELAY_MS
milliseconds. Method, path and Range go upstream verbatim, so whatever the
upstream does with ranges (one range, several, none) is what the client sees.
Loopback answers in microseconds; a store in the same region takes tens of
milliseconds to its first byte, and it is that wait, paid once per sequential
request, that decides a range reader's time.

  /_log            the requests so far as JSON: method, path, Range, start
                   and answered (time.monotonic(): arrival, and the moment the
                   answer began to go out) and the client's port
  /_log?clear=1    the same, then the log is emptied

`round_trips` reads such a log: the longest chain of requests each of which
arrived after the one before it had been answered, i.e. the delays a client
paid one after the other.

    with DelayProxy(nginx.http_port, 0.05) as proxy:
        proxy.url("a.tif"); proxy.requests(clear=True)
"""

from __future__ import annotations

import http.client
import json
import subprocess
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

LOG: list[dict] = []
LOG_LOCK = threading.Lock()
UPSTREAM_PORT = 0
DELAY = 0.0

# Headers of the upstream answer that describe the body; hop-by-hop ones
# (Connection, Keep-Alive, Transfer-Encoding) are the proxy's own.
_RELAYED = ("Content-Type", "Content-Range", "Accept-Ranges", "Last-Modified", "ETag")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # One upstream connection per client connection, kept alive with it.
        self.upstream = http.client.HTTPConnection("127.0.0.1", UPSTREAM_PORT, timeout=60)

    def finish(self):
        self.upstream.close()
        super().finish()

    def do_HEAD(self):
        self.forward(head=True)

    def do_GET(self):
        self.forward(head=False)

    def forward(self, head):
        if self.path.startswith("/_log"):
            with LOG_LOCK:
                body = json.dumps(LOG).encode()
                if "clear=1" in self.path:
                    LOG.clear()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            return
        record = {"method": self.command, "path": self.path, "range": self.headers.get("Range"),
                  "start": time.monotonic(), "answered": None, "client_port": self.client_address[1]}
        # Logged on arrival: the client may ask for the log as soon as the
        # answer is in, before this thread has come back from writing it.
        with LOG_LOCK:
            LOG.append(record)
        try:
            time.sleep(DELAY)
            headers = {"Range": record["range"]} if record["range"] else {}
            self.upstream.request(self.command, self.path, headers=headers)
            reply = self.upstream.getresponse()
            body = reply.read()
            # Taken before the first byte goes out, so that a request the
            # answer made possible can never seem to have come before it.
            record["answered"] = time.monotonic()
            self.send_response(reply.status)
            for name in _RELAYED:
                if (value := reply.getheader(name)) is not None:
                    self.send_header(name, value)
            self.send_header("Content-Length", reply.getheader("Content-Length", str(len(body))))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        finally:
            if record["answered"] is None:
                record["answered"] = time.monotonic()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass


def round_trips(log: list[dict]) -> int:
    """The longest chain of requests each arriving after the previous one's
    answer: the number of delays paid in sequence."""
    depth: list[int] = []
    for i, r in enumerate(log):
        depth.append(1 + max((depth[j] for j, q in enumerate(log[:i]) if q["answered"] is not None and q["answered"] <= r["start"]), default=0))
    return max(depth, default=0)


class DelayProxy:
    def __init__(self, upstream_port: int, delay_s: float):
        self.upstream_port = upstream_port
        self.delay_s = delay_s
        self.port = 0
        self._proc: subprocess.Popen | None = None

    def url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/{name}"

    def __enter__(self) -> "DelayProxy":
        self._proc = subprocess.Popen(
            [sys.executable, str(Path(__file__).resolve()), str(self.upstream_port), str(self.delay_s * 1000)],
            stdout=subprocess.PIPE, text=True)
        line = self._proc.stdout.readline()
        if not line.strip():
            self.__exit__(None, None, None)
            raise RuntimeError("the delaying proxy did not start")
        self.port = int(line)
        return self

    def __exit__(self, *exc) -> None:
        if self._proc is not None:
            self._proc.terminate()
            self._proc.wait(timeout=10)
            self._proc.stdout.close()
            self._proc = None

    def requests(self, clear: bool = False) -> list[dict]:
        """The requests logged so far in order of arrival (optionally emptying the log)."""
        with urllib.request.urlopen(self.url("_log" + ("?clear=1" if clear else "")), timeout=10) as r:
            return sorted(json.loads(r.read()), key=lambda rec: rec["start"])


def main():
    global UPSTREAM_PORT, DELAY
    UPSTREAM_PORT = int(sys.argv[1])
    DELAY = float(sys.argv[2]) / 1000.0
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
