"""A real nginx on 127.0.0.1 for the remote-access tests.

Serves one folder over plain HTTP/1.1 and over HTTPS with HTTP/2, with a
self-signed certificate made for the run, and logs every request (method,
path, Range header, protocol, status, bytes sent) to a file the tests read
back to count requests. nginx runs in the foreground as a single process
(no master, no workers of another user), with every path inside the run's
own folder, so nothing on the machine is touched and nothing outlives the
tests.

    with Nginx(root) as server:
        server.http_url("a.tif"), server.https_url("a.tif"), server.ca_file
        server.requests()  # the log so far, one dict per request
"""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

_LOG_FIELDS = ("method", "path", "range", "protocol", "status", "bytes")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(folder: Path) -> tuple[Path, Path]:
    """A self-signed certificate for 127.0.0.1 (and localhost), valid one day."""
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True)
    return cert, key


class Nginx:
    def __init__(self, root: Path):
        self.root = Path(root)
        self.http_port = 0
        self.https_port = 0
        self._dir: Path | None = None
        self._proc: subprocess.Popen | None = None

    @staticmethod
    def available() -> bool:
        return shutil.which("nginx") is not None and shutil.which("openssl") is not None

    @property
    def ca_file(self) -> Path:
        assert self._dir is not None
        return self._dir / "cert.pem"

    def http_url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.http_port}/{name}"

    def https_url(self, name: str) -> str:
        return f"https://127.0.0.1:{self.https_port}/{name}"

    def __enter__(self) -> "Nginx":
        self._dir = Path(tempfile.mkdtemp(prefix="halvorn-nginx-"))
        cert, key = make_certificate(self._dir)
        self.http_port, self.https_port = free_port(), free_port()
        temp = self._dir / "temp"
        temp.mkdir()
        # master_process off keeps one process running as the caller, so it
        # can read the caller's private temporary folders.
        conf = f"""
daemon off;
master_process off;
pid {self._dir}/nginx.pid;
error_log {self._dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    log_format ranges '$request_method\\t$uri\\t$http_range\\t$server_protocol\\t$status\\t$body_bytes_sent';
    access_log {self._dir}/access.log ranges;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    keepalive_requests 10000;
    server {{
        listen 127.0.0.1:{self.http_port};
        root {self.root};
    }}
    server {{
        listen 127.0.0.1:{self.https_port} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {self.root};
    }}
}}
"""
        (self._dir / "nginx.conf").write_text(conf)
        self._proc = subprocess.Popen(
            ["nginx", "-p", str(self._dir), "-c", str(self._dir / "nginx.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            if self._proc.poll() is not None:
                raise RuntimeError("nginx did not start: " + self._proc.stderr.read().decode(errors="replace"))
            try:
                for port in (self.http_port, self.https_port):
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.__exit__(None, None, None)
                    raise RuntimeError("nginx did not open its ports within 10 s")
                time.sleep(0.05)
        return self

    def __exit__(self, *exc) -> None:
        if self._proc is not None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            self._proc.stderr.close()
            self._proc = None
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def requests(self) -> list[dict]:
        """The requests logged so far, oldest first. nginx writes a line when a
        request completes; the log is read as it stands."""
        assert self._dir is not None
        path = self._dir / "access.log"
        if not path.exists():
            return []
        out = []
        for line in path.read_text().splitlines():
            values = line.split("\t")
            entry = dict(zip(_LOG_FIELDS, values))
            if entry.get("range") == "-":
                entry["range"] = None
            out.append(entry)
        return out

    def clear_log(self) -> None:
        """Empties the request log (nginx keeps appending to the same file)."""
        assert self._dir is not None
        path = self._dir / "access.log"
        if path.exists():
            os.truncate(path, 0)
