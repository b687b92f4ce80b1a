"""STAC search and asset signing from Python: stac_search and stac_sign_href
against tests/servers/stac_server.py, a scripted STAC API on 127.0.0.1.

pystac-client searching the same scenarios is the reference for the items
found and their order; the server's request log is the reference for the
requests made, their bodies and their timing. Named catalogues point at public
hosts, so they appear only in calls that make no request; no test reaches any
address other than 127.0.0.1."""

from __future__ import annotations

import json
import socket
import threading
import time
import urllib.request

import pytest

from support import hv, serving

pystac_client = pytest.importorskip("pystac_client")

MAX_ITEMS = 100  # items a search collects at most
KEYS = ["id", "collection", "datetime", "bbox", "assets"]


@pytest.fixture(scope="module")
def server():
    with serving("stac_server.py") as base:
        yield base


def requests_of(base, tag):
    """The logged requests whose path starts with /<tag>/, in arrival order."""
    with urllib.request.urlopen(f"{base}/_log", timeout=10) as reply:
        log = json.load(reply)
    return [r for r in log if r["path"].startswith(f"/{tag}/")]


def search_requests(base, tag):
    """(method, path below the root) of the logged search and page requests."""
    below = [(r["method"], r["path"].split("/", 3)[3:]) for r in requests_of(base, tag)]
    return [(method, rest[0]) for method, rest in below if rest not in ([], [""], ["conformance"])]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- items found: the same as pystac-client's -----------------------------------

SEARCHES = {
    # POST "next" links merging a token into the body; the second page
    # reaches 100 items, so the third is not fetched.
    "post_merge_cut": ("pages", {}),
    "post_merge_with_params": ("pages", dict(bbox=(10.0, 45.0, 11.0, 46.0), collections=["sentinel-2-l2a"], limit=60)),
    # A "next" link without a method is followed by GET.
    "get_next": ("getpages", {}),
    # Empty pages with "next" links add nothing.
    "empty_pages": ("empty", {}),
    "bare_item": ("bare", {}),
}


@pytest.mark.parametrize("case", SEARCHES)
def test_items_and_their_order_match_pystac_client(server, case):
    scenario, kwargs = SEARCHES[case]
    got = hv("stac_search")(f"{server}/hv_{case}/{scenario}", **kwargs)

    client = pystac_client.Client.open(f"{server}/ref_{case}/{scenario}")
    ref_kwargs = dict(kwargs)
    if "bbox" in ref_kwargs:
        ref_kwargs["bbox"] = list(ref_kwargs["bbox"])
    ref = [item.id for item in client.search(max_items=MAX_ITEMS, **ref_kwargs).items()]

    assert [d["id"] for d in got] == ref
    # Both clients made the same search requests; the reference also opens
    # the landing page and may read the conformance classes first.
    assert search_requests(server, f"hv_{case}") == search_requests(server, f"ref_{case}")


def test_cut_at_100_items_whatever_the_limit(server):
    got = hv("stac_search")(f"{server}/cut/pages", limit=1000)
    assert [d["id"] for d in got] == [f"p1-{i}" for i in range(60)] + [f"p2-{i}" for i in range(40)]
    assert [json.loads(r["body"] or "{}").get("token") for r in requests_of(server, "cut")] == [None, "page2"]


# --- request bodies ---------------------------------------------------------------

PARAMS = dict(bbox=(10, 45.5, 11.25, 46), datetime=" 2023-01-01 / 2023-12-31", collections=("a", "b"), limit=5)
FIRST_BODY = {
    "bbox": [10.0, 45.5, 11.25, 46.0],
    "datetime": "2023-01-01T00:00:00Z/2023-12-31T00:00:00Z",
    "collections": ["a", "b"],
    "limit": 5,
}


@pytest.mark.parametrize(
    "scenario, second_body",
    [
        # The link's body is written over the search's; keys that are not
        # search parameters ("filter") are dropped.
        ("merge", dict(FIRST_BODY, limit=7, token="t2")),
        # Without merge the link's body replaces the search's.
        ("nomerge", {"token": "t3"}),
    ],
)
def test_post_next_link_bodies(server, scenario, second_body):
    tag = f"body_{scenario}"
    got = hv("stac_search")(f"{server}/{tag}/{scenario}", **PARAMS)
    assert [d["id"] for d in got] == ["m1-0", "m2-0"]
    bodies = [json.loads(r["body"]) for r in requests_of(server, tag)]
    # Compared as lists of pairs, so that key order counts.
    assert [list(b.items()) for b in bodies] == [list(FIRST_BODY.items()), list(second_body.items())]


# --- result dicts -------------------------------------------------------------------


def test_result_dicts(server):
    bare, full = hv("stac_search")(f"{server}/dicts/bare/")  # a trailing slash on the root
    assert list(bare) == KEYS and list(full) == KEYS
    assert bare == {"id": "bare", "collection": None, "datetime": None, "bbox": None, "assets": {}}
    assert full == {
        "id": "full",
        "collection": "sentinel-2-l2a",
        "datetime": "2023-06-01T10:00:00Z",
        "bbox": [10.0, 45.0, 10.5, 45.5],
        "assets": {"B04": "https://acct.blob.core.windows.net/cont/full/B04.tif"},
    }
    assert all(isinstance(v, float) for v in full["bbox"])
    assert [r["path"] for r in requests_of(server, "dicts")] == ["/dicts/bare/search"]


# --- retries --------------------------------------------------------------------------


def test_client_error_ends_at_once_and_server_errors_are_retried(server):
    with pytest.raises(ValueError) as bad:
        hv("stac_search")(f"{server}/r400/fail400")
    # The body is cut to its first 500 characters.
    assert str(bad.value) == "network error: STAC search returned HTTP 400 Bad Request: " + ("bad query: " + "x" * 600)[:500]
    assert len(requests_of(server, "r400")) == 1

    with pytest.raises(ValueError, match=r"^network error: STAC search returned HTTP 502 Bad Gateway: upstream down$"):
        hv("stac_search")(f"{server}/r502/fail502")
    starts = [r["start"] for r in requests_of(server, "r502")]
    assert len(starts) == 4
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    for gap, wait in zip(gaps, [0.5, 1.0, 2.0]):
        assert wait - 0.05 <= gap <= wait + 0.4, gaps


# --- failures -----------------------------------------------------------------------------

ARGUMENT_ERRORS = {
    "collections_str": (dict(collections="abc"), TypeError, "collections"),
    "collections_of_int": (dict(collections=["a", 5]), TypeError, "collections"),
    "bbox_list": (dict(bbox=[0, 0, 1, 1]), TypeError, "bbox"),
    "bbox_three": (dict(bbox=(0, 0, 1)), TypeError, "bbox"),
    "datetime_int": (dict(datetime=5), TypeError, "datetime"),
    "limit_negative": (dict(limit=-1), OverflowError, None),
    "limit_over_u32": (dict(limit=2**32), OverflowError, None),
}


@pytest.mark.parametrize("case", ARGUMENT_ERRORS)
def test_argument_errors_come_before_any_request(server, case):
    kwargs, error, name = ARGUMENT_ERRORS[case]
    with pytest.raises(error) as raised:
        hv("stac_search")(f"{server}/arg_{case}/pages", **kwargs)
    if name:
        assert name in str(raised.value)
    assert requests_of(server, f"arg_{case}") == []


@pytest.mark.parametrize(
    "scenario, prefix",
    [
        ("badjson", "network error: parsing STAC response: "),
        ("badshape", "network error: parsing STAC response: "),
        ("badpage", "network error: STAC pagination returned HTTP 503 Service Unavailable: busy"),
    ],
)
def test_faulty_replies_raise_value_error(server, scenario, prefix):
    with pytest.raises(ValueError) as raised:
        hv("stac_search")(f"{server}/fault_{scenario}/{scenario}")
    assert str(raised.value).startswith(prefix)
    # Neither a bad reply nor a failed page is retried.
    assert len(requests_of(server, f"fault_{scenario}")) == (2 if scenario == "badpage" else 1)


def test_unreachable_host_raises_after_the_retries():
    start = time.monotonic()
    with pytest.raises(ValueError, match=r"^network error: STAC search request failed: "):
        hv("stac_search")(f"http://127.0.0.1:{closed_port()}/x")
    assert 3.4 <= time.monotonic() - start < 8.0


def test_signing_with_other_catalogues_returns_the_href_unchanged(server):
    href = "https://acct.blob.core.windows.net/cont/a/B04.tif?old=1"
    sign = hv("stac_sign_href")
    assert sign(href, "any", "es") == href
    assert sign(href, "sentinel-2-l2a", catalog="EARTH-SEARCH") == href
    assert sign(href, "any", f"{server}/signcustom/sasok") == href
    assert requests_of(server, "signcustom") == []


# --- the interpreter lock ----------------------------------------------------------------


def test_other_threads_run_during_a_search(server):
    result = {}
    worker = threading.Thread(target=lambda: result.update(items=hv("stac_search")(f"{server}/gil/slow")))
    worker.start()
    deadline = time.monotonic() + 5
    while not requests_of(server, "gil") and time.monotonic() < deadline:
        time.sleep(0.01)
    assert requests_of(server, "gil"), "the slow search never reached the server"
    start = time.monotonic()
    total = sum(i * i for i in range(200_000))  # pure Python: needs the lock
    elapsed = time.monotonic() - start
    search_still_running = worker.is_alive()
    worker.join(timeout=10)
    assert total > 0 and elapsed < 1.0 and search_still_running
    assert [d["id"] for d in result["items"]] == ["s-0"]
