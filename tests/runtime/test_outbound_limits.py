"""Every outbound call of the clients ends within its time limit and reads no more of a
reply than its size limit, against peers that dribble, send too much or stay silent."""
from __future__ import annotations

import asyncio
import gc
import socket
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import aiohttp
import pytest
import requests
from services.loopback import LoopbackServer, Reply

DEADLINE = 1.0
LIMIT = 64 * 1024
OVERSIZED = 128 * 1024 * 1024
SAMPLE = str(Path(__file__).resolve().parent.parent / "data" / "sample.txt")
ATTEMPTS = 2  # of an image upload


@dataclass
class Client:
    name: str
    call: Callable  # (url, monkeypatch, limit=LIMIT) -> result, the reply read under `limit` bytes
    time_error: type  # what a call past its time limit raises (None: the upload, which logs and returns "-1")
    reply: bytes = b'{"data": {"data": []}, "code": 200}'  # a reply the call takes


def data_call(url, monkeypatch, limit=LIMIT):
    import velorin.tabrix as tabrix

    monkeypatch.setattr(tabrix, "sql_max_reply_bytes", limit)
    return tabrix.SelfSQLDatabase("key", url + "/ds/{}/execute", DEADLINE, url + "/kb/{}").run("SELECT 1", "ds1")


def metric_call(url, monkeypatch, limit=LIMIT):
    import velorin.dialor as dialor

    monkeypatch.setattr(dialor, "metric_max_reply_bytes", limit)
    return dialor.SelfMetricService("key", url, DEADLINE).metric_time_query("m1")


def upload_call(url, monkeypatch, limit=LIMIT):
    import velorin.vaulton as vaulton

    monkeypatch.setattr(vaulton, "image_upload_timeout", DEADLINE)
    monkeypatch.setattr(vaulton, "image_upload_max_reply_bytes", limit)
    monkeypatch.setattr(vaulton, "zel_service_config",
                        {"zel_host": url, "extractor-files-upload": "/upload", "default_token": "key"})
    return vaulton._upload_image_via_api(b"img", "kb", "doc", ATTEMPTS)


def parser_call(url, monkeypatch, limit=LIMIT):
    import velorin.feedwell as feedwell

    # the whole call is bounded by the sum of the two
    monkeypatch.setattr(feedwell, "loader_api_connect_timeout", DEADLINE / 2)
    monkeypatch.setattr(feedwell, "loader_api_read_timeout", DEADLINE / 2)
    monkeypatch.setattr(feedwell, "loader_api_max_reply_bytes", limit)
    return feedwell.call_api({"file_path": SAMPLE}, {"configurable": {"loader_api_server": url + "/parse"}})


def page_limits(monkeypatch, limit):
    import velorin.feedwell as feedwell

    monkeypatch.setattr(feedwell, "web_load_timeout", DEADLINE)
    monkeypatch.setattr(feedwell, "web_page_max_bytes", limit)
    return feedwell


def page_call(url, monkeypatch, limit=LIMIT):
    feedwell = page_limits(monkeypatch, limit)
    return feedwell.loader({"loader_name": "auto", "file_path": None, "urls": [url + "/page"]}, "AsyncHtmlLoader")


# A host may build the exported loader itself, with options of its own: its loads hold the limits all the same.
HAND_BUILT_OPTIONS = {"allow_redirects": True, "raise_for_status": False}


def hand_built_page_load(url, monkeypatch, limit=LIMIT):
    feedwell = page_limits(monkeypatch, limit)
    return feedwell.AsyncHtmlLoader([url + "/page"], requests_kwargs=dict(HAND_BUILT_OPTIONS)).load()


def hand_built_page_aload(url, monkeypatch, limit=LIMIT):
    feedwell = page_limits(monkeypatch, limit)
    loader = feedwell.AsyncHtmlLoader([url + "/page"])
    loader.requests_kwargs = dict(HAND_BUILT_OPTIONS)
    return asyncio.run(loader.aload())


CLIENTS = [
    Client("data", data_call, requests.exceptions.ReadTimeout),
    Client("metric", metric_call, requests.exceptions.ReadTimeout, b'{"data": ["2024-01-01"], "code": 200}'),
    Client("upload", upload_call, None, b'{"data": {"uuid": "image-1"}}'),
    Client("parser", parser_call, requests.exceptions.ReadTimeout, b'[{"page_content": "a", "metadata": {}}]'),
    Client("web page", page_call, aiohttp.ServerTimeoutError),
    Client("web page, built by hand: load()", hand_built_page_load, aiohttp.ServerTimeoutError),
    Client("web page, built by hand: aload()", hand_built_page_aload, aiohttp.ServerTimeoutError),
]
each_client = pytest.mark.parametrize("client", CLIENTS, ids=[c.name for c in CLIENTS])

TIME_LIMIT_TEXT = f"time limit of {DEADLINE:g} s"
SIZE_LIMIT_TEXT = f"limit of {LIMIT} bytes"

MISBEHAVIOURS = {
    # every wait is short, the reply never ends in time
    "dribbled reply": dict(behaviour="dribble", interval=0.1),
    "dribbled body": dict(behaviour="dribble_body", interval=0.1),
    "silent peer": dict(behaviour="silent"),
    "oversized reply": dict(behaviour="oversized", size=OVERSIZED),
    "oversized reply, length announced": dict(behaviour="oversized", size=OVERSIZED, announce_length=True),
}


@each_client
@pytest.mark.parametrize("misbehaviour", MISBEHAVIOURS, ids=list(MISBEHAVIOURS))
def test_a_misbehaving_peer_costs_a_bounded_time_and_memory(client, peer, monkeypatch, logs, misbehaviour):
    settings = dict(MISBEHAVIOURS[misbehaviour])
    peer.behave(settings.pop("behaviour"), **settings)
    oversized = misbehaviour.startswith("oversized")
    limit_text = SIZE_LIMIT_TEXT if oversized else TIME_LIMIT_TEXT
    attempts = ATTEMPTS if client.time_error is None else 1

    started = time.monotonic()
    if client.time_error is None:  # the upload logs each failed attempt and gives "-1"
        assert client.call(peer.url, monkeypatch) == "-1"
        failures = [line for line in logs("warning") if "图片上传失败" in line]
        assert len(failures) == ATTEMPTS and all(limit_text in line for line in failures)
    else:
        expected = client.time_error if not oversized else _too_large()
        with pytest.raises(expected, match=limit_text):
            client.call(peer.url, monkeypatch)
    elapsed = time.monotonic() - started

    assert elapsed < attempts * 2.5 * DEADLINE
    assert peer.requests == attempts
    assert peer.sent < OVERSIZED / 8  # read piece by piece and refused, never taken whole


@each_client
@pytest.mark.parametrize("announce_length", [False, True], ids=["streamed", "length announced"])
def test_a_reply_of_exactly_the_size_limit_is_read_and_one_byte_more_is_refused(client, peer, monkeypatch, logs,
                                                                              announce_length):
    size = len(client.reply)
    peer.behave("whole", body=client.reply, announce_length=announce_length)
    result = client.call(peer.url, monkeypatch, size)
    assert result == "image-1" if client.time_error is None else result is not None

    peer.behave("whole", body=client.reply, announce_length=announce_length)
    if client.time_error is None:
        assert client.call(peer.url, monkeypatch, size - 1) == "-1"
        assert all(f"limit of {size - 1} bytes" in line for line in logs("warning") if "图片上传失败" in line)
    else:
        with pytest.raises(_too_large(), match=f"limit of {size - 1} bytes"):
            client.call(peer.url, monkeypatch, size - 1)


def connections_to(url):
    """The sockets of this process still connected to the server at `url`."""
    port = int(url.rsplit(":", 1)[1])

    def client_end(sock):
        try:
            return sock.getsockname()[1] != port and sock.getpeername()[1] == port
        except OSError:  # not connected, or closed meanwhile (the server's threads close their ends)
            return False

    return [s for s in gc.get_objects()
            if isinstance(s, socket.socket) and s.fileno() != -1 and s.type == socket.SOCK_STREAM and client_end(s)]


@pytest.mark.parametrize("client", [c for c in CLIENTS if c.name in ("data", "metric", "parser")],
                         ids=["data", "metric", "parser"])
@pytest.mark.parametrize("announce_length", [False, True], ids=["streamed", "length announced"])
def test_a_refused_reply_leaves_no_connection_open_while_its_error_is_kept(client, peer, monkeypatch,
                                                                           announce_length):
    """A host may keep the errors it catches (to report them later): the connection of a
    refused reply is closed when the call ends, not when its error is collected."""
    peer.behave("oversized", size=OVERSIZED, announce_length=announce_length)
    kept = []
    for _ in range(3):
        with pytest.raises(_too_large()) as caught:
            client.call(peer.url, monkeypatch)
        kept.append(caught.value)
    assert connections_to(peer.url) == []


def _too_large():
    import velorin.dialor  # the class is made by the first client module imported

    return velorin.dialor.ResponseTooLarge


def test_the_size_error_is_one_class_of_the_http_client_named_by_every_client():
    import velorin
    import velorin.dialor
    import velorin.feedwell
    import velorin.tabrix
    import velorin.vaulton

    assert issubclass(velorin.ResponseTooLarge, requests.exceptions.RequestException)
    assert all(module.ResponseTooLarge is velorin.ResponseTooLarge
               for module in (velorin.dialor, velorin.feedwell, velorin.tabrix, velorin.vaulton))


@pytest.mark.parametrize("timeout, bound", [
    (0.6, 0.6),  # a number bounds the whole call
    ((0.3, 0.5), 0.8),  # a pair: the connection by the first, the whole call by the sum
])
def test_the_time_out_setting_bounds_the_whole_call(peer, timeout, bound):
    import velorin.dialor as dialor

    peer.behave("dribble", interval=0.05)
    started = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout, match=f"time limit of {bound:g} s"):
        dialor.SelfMetricService("key", peer.url, timeout).metric_time_query("m1")
    assert bound <= time.monotonic() - started < bound + 1.0


def metric_within(url, monkeypatch, timeout):
    import velorin.dialor as dialor

    dialor.SelfMetricService("key", url, timeout).metric_time_query("m1")


def data_within(url, monkeypatch, limit):
    import velorin.tabrix as tabrix

    monkeypatch.setattr(tabrix, "sql_max_reply_bytes", limit)
    tabrix.SelfSQLDatabase("key", url + "/{}", 5, url + "/{}").run("SELECT 1", "ds1")


def page_within(setting):
    def load(url, monkeypatch, value):
        import velorin.feedwell as feedwell

        monkeypatch.setattr(feedwell, setting, value)
        feedwell.loader({"loader_name": "auto", "file_path": None, "urls": [url + "/page"]}, "AsyncHtmlLoader")

    return load


@pytest.mark.parametrize("call", [metric_within, page_within("web_load_timeout")], ids=["metric", "web load"])
@pytest.mark.parametrize("timeout", [0, -1, "5", (1, 2, 3), [1, 2], float("nan"), (1, "2"), True, (True, 5),
                                     1e12, (1, 1e12), (1e9, 1), float("inf")])
def test_a_time_out_that_is_no_time_is_refused_before_sending(peer, monkeypatch, call, timeout):
    with pytest.raises(ValueError, match="time limit"):
        call(peer.url, monkeypatch, timeout)
    assert peer.requests == 0


@pytest.mark.parametrize("timeout, seconds", [
    (None, 300), ((None, 2), 302), ((2, None), 302), (0.5, 0.5), ((0.5, 1), 1.5),
    (1e9, 1e9), ((5e8, 5e8), 1e9),  # the longest a call may take
])
def test_the_whole_call_a_time_out_gives(timeout, seconds):
    import _velorin_runtime_probe as probe

    assert probe.whole_call_seconds(timeout) == seconds


@pytest.mark.parametrize("call", [data_within, page_within("web_page_max_bytes")], ids=["data", "web page"])
@pytest.mark.parametrize("limit, error", [(0, ValueError), (-5, ValueError), (1.5, TypeError), ("big", TypeError),
                                          (None, TypeError), (True, TypeError)])
def test_a_size_limit_that_is_no_size_is_refused_before_sending(peer, monkeypatch, call, limit, error):
    with pytest.raises(error, match="reply size limit"):
        call(peer.url, monkeypatch, limit)
    assert peer.requests == 0


def test_bounded_calls_from_several_threads_leave_the_others_untouched(peer, monkeypatch):
    """Calls to a healthy and to a dribbling service side by side, several times over: each
    healthy one gets its whole reply, each bounded one ends at its own limit."""
    import velorin.dialor as dialor

    peer.behave("dribble", interval=0.05)
    with LoopbackServer() as healthy:
        rounds = 3
        healthy.script(*[Reply(200, {"data": ["2024-01-01"] * 2000})] * (rounds * 3))
        outcomes: dict[str, list] = {"healthy": [], "bounded": []}

        def call(kind, url, timeout):
            for _ in range(rounds):
                started = time.monotonic()
                try:
                    result = dialor.SelfMetricService("key", url, timeout).metric_time_query("m1")
                except requests.exceptions.ReadTimeout as error:
                    result = error
                outcomes[kind].append((result, time.monotonic() - started))

        threads = [threading.Thread(target=call, args=("bounded", peer.url, 0.5)) for _ in range(3)]
        threads += [threading.Thread(target=call, args=("healthy", healthy.url, 5)) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)

    assert len(outcomes["healthy"]) == len(outcomes["bounded"]) == 9
    assert all(result == ["2024-01-01"] * 2000 for result, _ in outcomes["healthy"])
    assert all(isinstance(result, requests.exceptions.ReadTimeout) and elapsed < 1.5
               for result, elapsed in outcomes["bounded"])


def test_one_time_limit_covers_every_attempt_of_a_web_load(refused_url, monkeypatch):
    """LangChain's loader retries a page it cannot reach, pausing 2 s and then 3 s: the
    load's one limit ends it all the same."""
    started = time.monotonic()
    with pytest.raises(aiohttp.ServerTimeoutError, match=TIME_LIMIT_TEXT):
        page_call(refused_url, monkeypatch)
    assert time.monotonic() - started < 2 * DEADLINE
