"""stac_search against a real STAC API: stac-fastapi-pgstac on a throw-away
PostgreSQL cluster (tests/servers/pgstac_server.py), with pystac-client
searching the same server as the reference.

The scripted server of test_stac.py plays faults; this one speaks the protocol
as deployed catalogues do: opaque "next:" tokens in POST bodies, the server's
own default page size, its bbox and datetime semantics, open intervals."""

from __future__ import annotations

import sys
from datetime import datetime, timedelta, timezone

import pytest

from support import SERVERS, hv

sys.path.insert(0, str(SERVERS))

import pgstac_server  # noqa: E402

pystac_client = pytest.importorskip("pystac_client")

MAX_ITEMS = 100  # items a search collects at most
EPOCH = datetime(2023, 1, 1, tzinfo=timezone.utc)


def stamp(moment: datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def collection(cid, bbox, start):
    return {"type": "Collection", "stac_version": "1.0.0", "id": cid, "description": cid, "license": "CC0-1.0",
            "extent": {"spatial": {"bbox": [bbox]}, "temporal": {"interval": [[start, None]]}}, "links": []}


def item(iid, cid, box, properties):
    west, south, east, north = box
    ring = [[west, south], [east, south], [east, north], [west, north], [west, south]]
    return {"type": "Feature", "stac_version": "1.0.0", "id": iid, "collection": cid,
            "geometry": {"type": "Polygon", "coordinates": [ring]}, "bbox": list(box), "properties": properties,
            "links": [], "assets": {"data": {"href": f"http://127.0.0.1/{cid}/{iid}.tif", "roles": ["data"]},
                                    "meta": {"href": f"http://127.0.0.1/{cid}/{iid}.json"}}}


def catalogue():
    """Two collections, 300 items. "tiles": a 20 x 12 grid of half-degree
    tiles whose edges touch, one every 36 hours through 2023, so that every
    other one falls on a midnight that a range can start or end on. "scenes":
    60 larger footprints over the tiles in 2022, every tenth with a start and
    end in place of a datetime."""
    tiles = [item(f"tile-{i:03d}", "tiles", (i % 20 * 0.5, 40 + i // 20 * 0.5, i % 20 * 0.5 + 0.5, 40.5 + i // 20 * 0.5),
                  {"datetime": stamp(EPOCH + timedelta(hours=36 * i))}) for i in range(240)]
    scenes = []
    for j in range(60):
        moment = datetime(2022, 1, 1, 9, 30, tzinfo=timezone.utc) + timedelta(days=5 * j)
        when = ({"datetime": None, "start_datetime": stamp(moment), "end_datetime": stamp(moment + timedelta(days=3))}
                if j % 10 == 0 else {"datetime": stamp(moment)})
        scenes.append(item(f"scene-{j:02d}", "scenes", (3 + j % 6, 41 + j // 6 * 0.4, 5 + j % 6, 42.5 + j // 6 * 0.4),
                           {**when, "eo:cloud_cover": j % 7 * 10}))
    collections = [collection("tiles", [0, 40, 10, 46], "2023-01-01T00:00:00Z"),
                   collection("scenes", [3, 41, 10, 46.1], "2022-01-01T00:00:00Z")]
    return collections, tiles + scenes


@pytest.fixture(scope="module")
def api():
    why = pgstac_server.missing()
    if why:
        pytest.skip(why)
    collections, items = catalogue()
    with pgstac_server.PgStac(collections, items) as server:
        yield server.url


def as_result(feature):
    """What stac_search returns for one item, read from the item's JSON."""
    return {"id": feature["id"], "collection": feature.get("collection"),
            "datetime": feature["properties"].get("datetime"), "bbox": feature.get("bbox"),
            "assets": {key: asset["href"] for key, asset in feature["assets"].items()}}


SEARCHES = {
    # The server's default page size (10): ten pages, the tenth reaching 100.
    "everything": {},
    "pages_of_7": dict(limit=7),
    "one_page_of_100": dict(limit=100),
    "limit_over_max_items": dict(limit=1000),
    "bbox": dict(bbox=(2.2, 41.1, 4.9, 43.3)),
    # Tiles whose edges touch the box count as intersecting.
    "bbox_on_tile_edges": dict(bbox=(1.0, 41.0, 2.0, 42.0)),
    "bbox_and_collection": dict(bbox=(2.2, 41.1, 4.9, 43.3), collections=["scenes"]),
    "collection_with_start_end_items": dict(collections=["scenes"], limit=25),
    "two_collections": dict(collections=["scenes", "tiles"], limit=30),
    "unknown_collection": dict(collections=["nowhere"]),
    "nothing_in_bbox": dict(bbox=(-60.0, -10.0, -50.0, 0.0)),
    # Both ends fall on an item's datetime, and both are inside.
    "closed_range": dict(datetime="2023-03-02T00:00:00Z/2023-04-01T00:00:00Z"),
    "open_end": dict(datetime="2023-11-01T00:00:00Z/.."),
    "open_start": dict(datetime="../2022-03-01T00:00:00Z"),
    "open_end_date_only": dict(datetime="2023-11-01/.."),
    "empty_start": dict(datetime="/2022-02-01T00:00:00Z"),
    "instant": dict(datetime="2023-01-02T12:00:00Z"),
    # Times without a zone are UTC; RFC 3339's lower-case separators.
    "zoneless_times": dict(datetime="2023-01-02T12:00:00/2023-01-10T00:00:00"),
    "lower_case_separators": dict(datetime="2023-01-02t12:00:00z/2023-01-20T00:00:00Z"),
    # A year or a month starting a range starts on its first day.
    "year_start": dict(datetime="2023/2023-01-20T00:00:00Z"),
    "month_start": dict(datetime="2023-02/2023-03-01T00:00:00Z"),
    "range_within_start_end_items": dict(datetime="2022-01-02T00:00:00Z/2022-01-02T12:00:00Z"),
    "all_together": dict(bbox=(0.0, 40.0, 6.0, 44.0), datetime="2022-06-01T00:00:00Z/2023-02-15T00:00:00Z",
                         collections=["tiles", "scenes"], limit=9),
}


@pytest.mark.parametrize("case", SEARCHES)
def test_search_matches_pystac_client(api, case):
    kwargs = SEARCHES[case]
    got = hv("stac_search")(api, **kwargs)

    ref_kwargs = {key: list(value) if key == "bbox" else value for key, value in kwargs.items()}
    search = pystac_client.Client.open(api).search(max_items=MAX_ITEMS, **ref_kwargs)
    ref = [as_result(feature) for feature in search.items_as_dicts()]

    assert got == ref
