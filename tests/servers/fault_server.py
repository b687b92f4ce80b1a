#!/usr/bin/env python3
"""A small HTTP server with injectable faults, for the range client's tests.

Usage: fault_server.py FILE

Listens on 127.0.0.1 on a free port, prints that port on the first line of
standard output, then serves FILE under the routes below until killed. The
query string only selects parameters; tests add their own (``?t=name``) so
that their requests can be told apart in the log.

  /file             byte ranges done right (206, 416 beyond the end, 200 without Range)
  /full             ignores Range: 200 with the whole file
  /missing          404
  /unsatisfiable    416
  /busy             503
  /cut              206 announcing the whole range, sending half of it, then closing
  /slow?ms=N        waits N milliseconds, then answers as /file
  /short?max=N      answers ranges longer than N bytes with their first N bytes
  /nolength         HEAD answered without Content-Length; GET as /file with
                    "Content-Range: bytes a-b/*" (length unknown)
  /length?value=V   HEAD answered with "Content-Length: V" verbatim
  /_log             the requests so far as JSON: method, path, Range and
                    Authorization headers, start and end (time.monotonic(), the
                    clock of C++ steady_clock on Linux) and the client port;
                    /_log?format=tsv gives the same fields tab-separated, one
                    request a line, "-" for a missing header

Optional arguments "--tls CERT KEY" serve HTTPS instead.
"""

import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOG = []
LOG_LOCK = threading.Lock()
DATA = b""


def parse_range(header, size):
    """(first, last) of a single "bytes=a-b" range, "unsatisfiable", or None."""
    if not header or not header.startswith("bytes="):
        return None
    first, _, last = header[len("bytes="):].partition("-")
    try:
        first = int(first)
        last = int(last) if last else size - 1
    except ValueError:
        return None
    if first >= size or last < first:
        return "unsatisfiable"
    return first, min(last, size - 1)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; with Nagle's algorithm the
    # body would wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.dispatch(head=True)

    def do_GET(self):
        self.dispatch(head=False)

    def dispatch(self, head):
        url = urlsplit(self.path)
        query = {k: v[-1] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        record = {
            "method": self.command,
            "path": self.path,
            "range": self.headers.get("Range"),
            "authorization": self.headers.get("Authorization"),
            "start": time.monotonic(),
            "end": None,
            "client_port": self.client_address[1],
        }
        try:
            if url.path == "/_log":
                with LOG_LOCK:
                    records = [dict(r) for r in LOG]
                if query.get("format") == "tsv":
                    fields = ("method", "path", "range", "authorization", "start", "end", "client_port")
                    body = "".join(
                        "\t".join("-" if r[f] is None else str(r[f]) for f in fields) + "\n" for r in records
                    ).encode()
                else:
                    body = json.dumps(records).encode()
                return self.reply(200, body, head)
            with LOG_LOCK:
                LOG.append(record)
            self.route(url.path, query, head)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        finally:
            record["end"] = time.monotonic()

    def reply(self, status, body, head, headers=(), length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length is not False:
            self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def serve_range(self, head, cap=None, told_size=True):
        size = len(DATA)
        rng = parse_range(self.headers.get("Range"), size)
        if rng is None:
            return self.reply(200, DATA, head)
        if rng == "unsatisfiable":
            return self.reply(416, b"", head, [("Content-Range", f"bytes */{size}")])
        first, last = rng
        if cap is not None and last - first + 1 > cap:
            last = first + cap - 1
        self.reply(206, DATA[first:last + 1], head,
                   [("Content-Range", f"bytes {first}-{last}/{size if told_size else '*'}")])

    def route(self, path, query, head):
        if path == "/file":
            self.serve_range(head)
        elif path == "/full":
            self.reply(200, DATA, head)
        elif path == "/unsatisfiable":
            self.reply(416, b"", head, [("Content-Range", f"bytes */{len(DATA)}")])
        elif path == "/busy":
            self.reply(503, b"busy", head)
        elif path == "/cut":
            rng = parse_range(self.headers.get("Range"), len(DATA))
            first, last = rng if isinstance(rng, tuple) else (0, len(DATA) - 1)
            body = DATA[first:last + 1]
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(DATA)}")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/slow":
            time.sleep(int(query.get("ms", "1000")) / 1000.0)
            self.serve_range(head)
        elif path == "/short":
            self.serve_range(head, cap=int(query.get("max", "1024")))
        elif path == "/nolength" and head:
            self.reply(200, b"", head, length=False)
        elif path == "/nolength":
            self.serve_range(head, told_size=False)
        elif path == "/length" and head:
            self.send_response(200)
            self.send_header("Content-Length", query.get("value", ""))
            self.end_headers()
        else:
            self.reply(404, b"not found", head)


class Server(ThreadingHTTPServer):
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # Clients hang up on purpose here (timeouts, abandoned requests).
        pass


def main():
    global DATA
    with open(sys.argv[1], "rb") as f:
        DATA = f.read()
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 5 and sys.argv[2] == "--tls":
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
