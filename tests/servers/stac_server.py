#!/usr/bin/env python3
"""A scripted STAC API and SAS signing API, for the STAC client's tests.

Usage: stac_server.py

Listens on 127.0.0.1 on a free port, prints that port on the first line of
standard output, then serves until killed. Every path reads
/<tag>/<scenario>/...: the tag is the test's own name, so that one server
serves every test and each finds its requests in the log; the scenario picks
the behaviour. Search scenarios answer POST <prefix>/search, signing
scenarios GET <prefix>/api/sas/v1/sign?href=...

  pages      60 items a page; "next" by POST with a token merged into the body;
             three pages
  getpages   3 items, then a "next" link without a method (GET) to 2 more
  empty      2 items, then "next" links by GET to 50 empty pages
  merge      1 item and a POST "next" link with merge true and a body of
             token, limit and an extra key; the second page ends it
  nomerge    as merge, with the link's body {"token": "t3"} and no merge
  badpage    1 item and a GET "next" link that answers 503
  fail400    400 with a long body;  fail502  502 "upstream down"
  badjson    200 with a body that is not JSON
  badshape   200 with an item that lacks "id"
  slow       waits 2 s before answering
  bare       an item without "collection", "bbox" or geometry, and with a
             start and end datetime in place of "datetime"; then a full one
  sasok      signs: the href without its query, "?", "sv=1&sig=" and a counter
  sas429     429 with a long body;  sas403  403 "denied"
  sasnohref  200 with JSON lacking "href";  sasbadjson  200 with HTML
  sasflaky   503 on the first two requests of its tag, then as sasok

  <prefix> and <prefix>/conformance answer GET, for every scenario, with a
             landing page that conforms to core and item-search and links
             to <prefix>/search by POST, so that other STAC clients can open
             <prefix> as their root

  /_log      every request so far as JSON: method, path (query included, as
             received), body and start (time.monotonic(), the clock of C++
             steady_clock on Linux)
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOG = []
LOCK = threading.Lock()
COUNTS = {}
CONFORMS_TO = [
    "https://api.stacspec.org/v1.0.0/core",
    "https://api.stacspec.org/v1.0.0/item-search",
]


def item(item_id):
    return {
        "type": "Feature",
        "stac_version": "1.0.0",
        "id": item_id,
        "geometry": {"type": "Point", "coordinates": [10.0, 45.0]},
        "bbox": [10.0, 45.0, 10.5, 45.5],
        "properties": {"datetime": "2023-06-01T10:00:00Z", "eo:cloud_cover": 12.5, "s2:tile": "32TMR"},
        "links": [],
        "assets": {
            "B04": {
                "href": f"https://acct.blob.core.windows.net/cont/{item_id}/B04.tif",
                "type": "image/tiff; application=geotiff",
                "roles": ["data"],
                "gsd": 10,
            }
        },
        "collection": "sentinel-2-l2a",
    }


def page(prefix, count, next_link=None):
    return {
        "type": "FeatureCollection",
        "features": [item(f"{prefix}-{i}") for i in range(count)],
        "links": [next_link] if next_link else [],
        "numberReturned": count,
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urlsplit(self.path)
        if url.path == "/_log":
            with LOCK:
                return self.reply(200, json.dumps(LOG))
        with LOCK:
            LOG.append({"method": self.command, "path": self.path, "body": body, "start": time.monotonic()})
        parts = url.path.split("/")
        if len(parts) < 3:
            return self.reply(404, "not found")
        tag, scenario = parts[1], parts[2]
        prefix = f"http://{self.headers['Host']}/{tag}/{scenario}"
        query = {k: v[-1] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        with LOCK:
            COUNTS[tag] = COUNTS.get(tag, 0) + 1
            count = COUNTS[tag]
        params = json.loads(body) if body else {}
        try:
            self.route(scenario, prefix, parts[3:], params, query, count)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def reply(self, status, text, content_type="application/json"):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def json(self, value):
        self.reply(200, json.dumps(value), "application/geo+json")

    def sign(self, query, count):
        href = query.get("href", "")
        self.json({"href": href.split("?")[0] + f"?sv=1&sig={count}", "msft:expiry": "2030-01-01T00:00:00Z"})

    def landing(self, scenario, prefix):
        self.json({
            "type": "Catalog",
            "stac_version": "1.0.0",
            "id": scenario,
            "description": f"scripted scenario {scenario}",
            "conformsTo": CONFORMS_TO,
            "links": [
                {"rel": "self", "href": prefix, "type": "application/json"},
                {"rel": "root", "href": prefix, "type": "application/json"},
                {"rel": "conformance", "href": f"{prefix}/conformance", "type": "application/json"},
                {"rel": "search", "href": f"{prefix}/search", "type": "application/geo+json", "method": "POST"},
            ],
        })

    def route(self, scenario, prefix, rest, params, query, count):
        if self.command == "GET" and rest in ([], [""]):
            return self.landing(scenario, prefix)
        if self.command == "GET" and rest == ["conformance"]:
            return self.json({"conformsTo": CONFORMS_TO})
        token = params.get("token")
        if scenario == "pages":
            n = {None: 1, "page2": 2, "page3": 3}.get(token, 99)
            link = None
            if n < 3:
                link = {"rel": "next", "href": f"{prefix}/search", "method": "POST",
                        "body": {"token": f"page{n + 1}"}, "merge": True}
            return self.json(page(f"p{n}", 60, link))
        if scenario == "getpages":
            if rest == ["search"]:
                return self.json(page("g1", 3, {"rel": "next", "href": f"{prefix}/page?n=2"}))
            return self.json(page("g2", 2, {"rel": "self", "href": f"{prefix}/page?n=2"}))
        if scenario == "empty":
            if rest == ["search"]:
                return self.json(page("e", 2, {"rel": "next", "href": f"{prefix}/page?n=1"}))
            n = int(query.get("n", "1"))
            # Bounded, so that a client without a guard fails its test
            # instead of hanging it.
            link = {"rel": "next", "href": f"{prefix}/page?n={n + 1}"} if n < 50 else None
            return self.json(page("e", 0, link))
        if scenario in ("merge", "nomerge"):
            if token is None:
                link = {"rel": "next", "href": f"{prefix}/search", "method": "post"}
                if scenario == "merge":
                    link.update(body={"token": "t2", "limit": 7, "filter": {"op": "x"}}, merge=True)
                else:
                    link.update(body={"token": "t3"})
                return self.json(page("m1", 1, link))
            return self.json(page("m2", 1))
        if scenario == "badpage":
            if rest == ["search"]:
                return self.json(page("b", 1, {"rel": "next", "href": f"{prefix}/page", "method": "GET"}))
            return self.reply(503, "busy", "text/plain")
        if scenario == "fail400":
            return self.reply(400, "bad query: " + "x" * 600, "text/plain")
        if scenario == "fail502":
            return self.reply(502, "upstream down", "text/plain")
        if scenario == "badjson":
            return self.reply(200, "{not json")
        if scenario == "badshape":
            return self.json({"type": "FeatureCollection", "features": [{"type": "Feature"}]})
        if scenario == "bare":
            bare = {"type": "Feature", "stac_version": "1.0.0", "id": "bare", "geometry": None,
                    "properties": {"start_datetime": "2023-01-01T00:00:00Z", "end_datetime": "2023-02-01T00:00:00Z"},
                    "links": [], "assets": {}}
            return self.json({"type": "FeatureCollection", "features": [bare, item("full")]})
        if scenario == "slow":
            time.sleep(2.0)
            return self.json(page("s", 1))
        if scenario == "sasok":
            return self.sign(query, count)
        if scenario == "sas429":
            return self.reply(429, "slow down! " * 40, "text/plain")
        if scenario == "sas403":
            return self.reply(403, "denied", "text/plain")
        if scenario == "sasnohref":
            return self.json({"msft:expiry": "2030-01-01T00:00:00Z"})
        if scenario == "sasbadjson":
            return self.reply(200, "<html>maintenance</html>", "text/html")
        if scenario == "sasflaky":
            if count <= 2:
                return self.reply(503, "warming up", "text/plain")
            return self.sign(query, count)
        self.reply(404, "not found", "text/plain")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # Clients hang up on purpose here (timeouts).
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
