"""A real STAC API on 127.0.0.1 for the STAC client's tests: the reference
server stac-fastapi-pgstac under uvicorn, on a throw-away PostgreSQL cluster
with PostGIS and the pgstac schema.

Everything lives in one temporary folder: the cluster's data, its log and the
API's working directory. PostgreSQL listens on 127.0.0.1 only and has no Unix
socket; it runs as the `postgres` user when the caller is root (PostgreSQL
refuses root), as the caller otherwise. Leaving the block stops the API, then
the cluster (fast shutdown), and removes the folder.

    with PgStac(collections, items) as api:
        api.url                # the API's root, e.g. http://127.0.0.1:PORT
        api.startup_seconds    # initdb to the first answer of the API
"""

from __future__ import annotations

import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from nginx_server import free_port

_START_TIMEOUT = 60.0


def postgres_bindir() -> Path | None:
    """The folder of initdb and postgres of the newest PostgreSQL that has
    PostGIS. Debian keeps each major version's programs outside PATH
    (/usr/lib/postgresql/N/bin) and its extensions in
    /usr/share/postgresql/N/extension."""
    root = Path("/usr/lib/postgresql")
    versions = sorted((int(p.name) for p in root.glob("*") if p.name.isdigit()), reverse=True)
    for version in versions:
        bindir = root / str(version) / "bin"
        if (bindir / "initdb").exists() and Path(f"/usr/share/postgresql/{version}/extension/postgis.control").exists():
            return bindir
    return None


def missing() -> str | None:
    """Why the server cannot run here, or None."""
    if postgres_bindir() is None:
        return "PostgreSQL with PostGIS is not installed (postgresql-15, postgresql-15-postgis-3)"
    if os.geteuid() == 0:
        try:
            pwd.getpwnam("postgres")
        except KeyError:
            return "PostgreSQL refuses root, and there is no user postgres to run it as"
    for module in ("pypgstac", "stac_fastapi.pgstac", "uvicorn", "psycopg"):
        try:
            __import__(module)
        except ImportError:
            return f"the Python module {module} is not installed"
    return None


class PgStac:
    def __init__(self, collections: list[dict], items: list[dict]):
        self.collections = collections
        self.items = items
        self.url = ""
        self.startup_seconds = 0.0
        self._dir: Path | None = None
        self._postgres: subprocess.Popen | None = None
        self._api: subprocess.Popen | None = None

    def _owner(self) -> dict:
        """Popen arguments that run a PostgreSQL program as a user it accepts."""
        if os.geteuid() != 0:
            return {}
        return {"user": "postgres", "group": pwd.getpwnam("postgres").pw_gid, "extra_groups": []}

    def _log_tail(self, name: str) -> str:
        path = self._dir / name if self._dir else None
        return path.read_text(errors="replace")[-2000:] if path and path.exists() else ""

    def __enter__(self) -> "PgStac":
        start = time.monotonic()
        self._dir = Path(tempfile.mkdtemp(prefix="halvorn-pgstac-"))
        try:
            self._start(start)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self, start: float) -> None:
        bindir = postgres_bindir()
        owner = self._owner()
        if owner:
            os.chown(self._dir, pwd.getpwnam("postgres").pw_uid, owner["group"])
        data = self._dir / "data"
        done = subprocess.run([str(bindir / "initdb"), "-D", str(data), "-U", "postgres", "-A", "trust", "-E", "UTF8",
                               "--no-sync", "--no-instructions"], capture_output=True, text=True, cwd=self._dir, **owner)
        if done.returncode != 0:
            raise RuntimeError("initdb failed: " + done.stderr[-2000:])

        # A cluster that is thrown away after the run needs no durability.
        pg_port = free_port()
        settings = {"listen_addresses": "127.0.0.1", "port": pg_port, "unix_socket_directories": "",
                    "fsync": "off", "synchronous_commit": "off", "full_page_writes": "off"}
        argv = [str(bindir / "postgres"), "-D", str(data)]
        for key, value in settings.items():
            argv += ["-c", f"{key}={value}"]
        with open(self._dir / "postgres.log", "wb") as log:
            self._postgres = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, cwd=self._dir, **owner)
        dsn = f"postgresql://postgres@127.0.0.1:{pg_port}/postgres"
        self._wait_for_postgres(dsn, start)

        # The API spends seconds importing its modules; it starts now and
        # imports them while the schema is made and the items loaded. Its
        # connection pool needs the cluster only, not the schema.
        api_port = free_port()
        env = {**os.environ, "PGUSER": "postgres", "PGPASSWORD": "", "PGHOST": "127.0.0.1", "PGPORT": str(pg_port),
               "PGDATABASE": "postgres"}
        with open(self._dir / "api.log", "wb") as log:
            self._api = subprocess.Popen(
                [sys.executable, "-m", "uvicorn", "--factory", "stac_fastapi.pgstac.app:create_app",
                 "--host", "127.0.0.1", "--port", str(api_port), "--log-level", "warning"],
                stdout=log, stderr=subprocess.STDOUT, cwd=self._dir, env=env)
        from pypgstac.db import PgstacDB
        from pypgstac.load import Loader, Methods
        from pypgstac.migrate import Migrate

        with PgstacDB(dsn=dsn) as db:
            Migrate(db).run_migration()
            loader = Loader(db)
            loader.load_collections(iter(self.collections), insert_mode=Methods.insert)
            loader.load_items(iter(self.items), insert_mode=Methods.insert)

        self.url = f"http://127.0.0.1:{api_port}"
        self._wait_for_api(start)
        self.startup_seconds = time.monotonic() - start

    def _wait_for_postgres(self, dsn: str, start: float) -> None:
        import psycopg

        while True:
            if self._postgres.poll() is not None:
                raise RuntimeError("PostgreSQL did not start: " + self._log_tail("postgres.log"))
            try:
                psycopg.connect(dsn, connect_timeout=2).close()
                return
            except psycopg.OperationalError:
                if time.monotonic() - start > _START_TIMEOUT:
                    raise RuntimeError("PostgreSQL did not accept connections: " + self._log_tail("postgres.log"))
                time.sleep(0.05)

    def _wait_for_api(self, start: float) -> None:
        while True:
            if self._api.poll() is not None:
                raise RuntimeError("the STAC API did not start: " + self._log_tail("api.log"))
            try:
                with urllib.request.urlopen(self.url + "/", timeout=2) as reply:
                    if reply.status == 200:
                        return
            except OSError:
                pass
            if time.monotonic() - start > _START_TIMEOUT:
                raise RuntimeError("the STAC API did not answer: " + self._log_tail("api.log"))
            time.sleep(0.05)

    def __exit__(self, *exc) -> None:
        # The API first, so that its connections close before the cluster
        # goes; SIGINT asks PostgreSQL for its fast shutdown.
        _stop(self._api, signal.SIGTERM)
        _stop(self._postgres, signal.SIGINT)
        self._api = self._postgres = None
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None


def _stop(proc: subprocess.Popen | None, sig: int) -> None:
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
