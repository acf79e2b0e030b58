"""One page of a web load that fails (an error status, a redirect, a text that does not
decode, no reply within the load's limit): with ignore_load_errors it is an empty page
and the other pages are kept; without, the load fails at once and the pages still
loading are given up."""
from __future__ import annotations

import asyncio
import select
import socket
import threading
from collections import Counter
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import aiohttp
import pytest
from langchain_core.documents import Document

import velorin.feedwell as feedwell_module

GUARD = 20.0  # seconds a test waits for what happens at once; only a fault waits this long
LOAD_LIMIT = 1.0  # the load's limit where a page is held past it
PAGE_LIMIT = 4096  # bytes of a page

HTML = {"Content-Type": "text/html; charset=utf-8"}
PAGE = ('<html lang="en"><head><title>{0}</title><meta name="description" content="About {0}"></head>'
        "<body><p>Check the {0} weekly.</p></body></html>")


class PageSite:
    """Pages by path. "/held" answers only once released and notes when its client hangs
    up; the paths in ``after_held`` answer only once "/held" was asked for."""

    def __init__(self) -> None:
        self.pages: dict[str, tuple[int, dict, bytes]] = {
            "/pumps": (200, HTML, PAGE.format("pumps").encode()),
            "/valves": (200, HTML, PAGE.format("valves").encode()),
            "/held": (200, HTML, PAGE.format("held").encode()),
            "/missing": (404, HTML, b"<p>Not Found</p>"),
            "/moved": (302, {"Location": "/pumps"}, b""),
            # the page of a template that declares UTF-8, saved in GBK
            "/undecodable": (200, HTML, "<p>保持低压。每周检查阀门。</p>".encode("gbk")),
            "/large": (200, HTML, b"<p>" + b"x" * PAGE_LIMIT + b"</p>"),
        }
        self.after_held = {"/missing"}
        self.asked: Counter[str] = Counter()
        self.held_asked, self.held_dropped, self.release = threading.Event(), threading.Event(), threading.Event()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"

    def start(self) -> "PageSite":
        self._thread.start()
        return self

    def stop(self) -> None:
        self.release.set()
        self._server.shutdown()
        self._server.server_close()

    def _handler(self) -> type[BaseHTTPRequestHandler]:
        site = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self) -> None:
                path = urlsplit(self.path).path
                site.asked[path] += 1
                if path == "/held":
                    site.held_asked.set()
                    if not self._held_until_released():
                        site.held_dropped.set()
                        self.close_connection = True
                        return
                if path in site.after_held:
                    site.held_asked.wait(GUARD)
                status, headers, body = site.pages[path]
                self.send_response(status)
                for name, value in {**headers, "Content-Length": str(len(body))}.items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def _held_until_released(self) -> bool:
                """False when the client hangs up first."""
                while not site.release.wait(0.01):
                    if select.select([self.connection], [], [], 0)[0]:
                        try:
                            if self.connection.recv(1, socket.MSG_PEEK) == b"":
                                return False
                        except OSError:
                            return False
                return True

            def log_message(self, *args) -> None:
                pass

        return Handler


@pytest.fixture
def site() -> PageSite:
    site = PageSite().start()
    yield site
    site.stop()


@pytest.fixture
def load_limit(feedwell, monkeypatch):
    monkeypatch.setattr(feedwell, "web_load_timeout", LOAD_LIMIT)
    monkeypatch.setattr(feedwell, "web_page_max_bytes", PAGE_LIMIT)


def load_by_hand(loader, how: str):
    return loader.load() if how == "load" else asyncio.run(loader.aload())


@dataclass
class Failing:
    path: str
    error: type  # what the load raises without ignore_load_errors
    says: str  # what that error and the warning with ignore_load_errors say


FAILING = {
    "404": Failing("/missing", aiohttp.ClientResponseError, "404"),
    "redirect": Failing("/moved", aiohttp.ClientResponseError, "302"),
    "undecodable": Failing("/undecodable", ValueError, "does not decode as utf-8"),
    "too large": Failing("/large", feedwell_module.ResponseTooLarge, f"limit of {PAGE_LIMIT} bytes"),
    "past the load's limit": Failing("/held", aiohttp.ServerTimeoutError, f"time limit of {LOAD_LIMIT:g} s"),
}
each_failing = pytest.mark.parametrize("failing", FAILING.values(), ids=list(FAILING))
each_how = pytest.mark.parametrize("how", ["load", "aload"])


def langchains_documents(feedwell, urls: list[str]) -> list[Document]:
    """The documents LangChain's own loader makes of these (good) pages."""
    return feedwell._AsyncHtmlLoader(urls).load()


@each_how
@each_failing
def test_with_ignore_load_errors_a_failing_page_is_empty_and_the_others_are_kept(feedwell, site, load_limit, logs,
                                                                                 how, failing):
    site.after_held = set()
    good = [site.url + "/pumps", site.url + "/valves"]
    failing_url = site.url + failing.path + "?token=S3CRET"
    loader = feedwell.AsyncHtmlLoader([good[0], failing_url, good[1]], ignore_load_errors=True)
    first, second = langchains_documents(feedwell, good)
    assert first.metadata["title"] == "pumps" and second.metadata["description"] == "About valves"

    for round_ in range(1, 3):  # a loader loads again as it did
        docs = load_by_hand(loader, how)
        assert docs == [first, Document(page_content="", metadata={"source": failing_url}), second]
        warned = logs("warning")
        assert len(warned) == round_
        assert "loaded as an empty page" in warned[-1] and failing.says in warned[-1]
        assert "token=***" in warned[-1] and "S3CRET" not in warned[-1]


@each_how
@each_failing
def test_without_ignore_load_errors_a_failing_page_fails_the_load(feedwell, site, load_limit, how, failing):
    site.after_held = set()
    loader = feedwell.AsyncHtmlLoader([site.url + "/pumps", site.url + failing.path + "?token=S3CRET"])

    for _ in range(2):
        with pytest.raises(failing.error, match=failing.says) as caught:
            load_by_hand(loader, how)
        assert "S3CRET" not in str(caught.value)


@pytest.mark.parametrize("paths", [["/pumps", "/held", "/missing"], ["/pumps", "/missing", "/held"]],
                         ids=["held page first", "failing page first"])
def test_a_failing_page_gives_up_the_pages_still_loading(feedwell, site, monkeypatch, paths):
    """The load fails as soon as one page fails, whatever its place: a page still loading
    is given up (its connection dropped), not waited for up to the load's limit."""
    monkeypatch.setattr(feedwell, "web_load_timeout", 3 * GUARD)
    loader = feedwell.AsyncHtmlLoader([site.url + path for path in paths], requests_per_second=3)

    for _ in range(2):
        site.held_asked.clear(), site.held_dropped.clear()
        outcome = []
        loading = threading.Thread(target=lambda: outcome.append(pytest.raises(Exception, loader.load)))
        loading.start()
        try:
            dropped = site.held_dropped.wait(GUARD)
        finally:
            site.release.set()  # a load that waits for the held page ends all the same
            loading.join(GUARD)
            site.release.clear()
        assert dropped, "the load kept the held page loading after another page failed"
        (caught,) = outcome
        assert caught.type is aiohttp.ClientResponseError and "404" in str(caught.value)


def test_one_loader_loads_from_two_threads_at_once(feedwell, site, logs):
    site.after_held = set()
    good = [site.url + "/pumps", site.url + "/valves"]
    failing = [site.url + path for path in ("/missing", "/moved", "/undecodable")]
    loader = feedwell.AsyncHtmlLoader([good[0], *failing, good[1]], ignore_load_errors=True)
    first, second = langchains_documents(feedwell, good)
    expected = [first, *[Document(page_content="", metadata={"source": url}) for url in failing], second]

    results = []

    def load_twice() -> None:
        results.extend(loader.load() for _ in range(2))

    threads = [threading.Thread(target=load_twice) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(GUARD)
    assert results == [expected] * 4
    assert len(logs("warning")) == 4 * len(failing)


def test_a_page_past_the_time_limit_of_its_request_options_is_warned_with_its_reason(feedwell, site, logs):
    """aiohttp's time-out of a whole request has no text of its own: the warning still
    says why the page is empty."""
    site.after_held = set()
    loader = feedwell.AsyncHtmlLoader([site.url + "/held", site.url + "/pumps"], ignore_load_errors=True,
                                      requests_kwargs={"timeout": aiohttp.ClientTimeout(total=0.2)})

    docs = loader.load()
    assert docs[0] == Document(page_content="", metadata={"source": site.url + "/held"})
    (warned,) = logs("warning")
    assert warned.endswith("loaded as an empty page: TimeoutError")
    assert site.held_dropped.wait(GUARD), "the page's connection was kept open"


@pytest.mark.parametrize("ignore_load_errors", [False, True])
def test_a_loader_that_may_fetch_no_page_at_a_time_is_refused_before_waiting(feedwell, site, monkeypatch,
                                                                              ignore_load_errors):
    monkeypatch.setattr(feedwell, "web_load_timeout", 3 * GUARD)
    loader = feedwell.AsyncHtmlLoader([site.url + "/pumps"], requests_per_second=0,
                                      ignore_load_errors=ignore_load_errors)

    for how in ("load", "aload"):
        with pytest.raises(ValueError, match="requests_per_second must be at least 1, not 0"):
            load_by_hand(loader, how)
    assert site.asked["/pumps"] == 0
