"""Fixtures for document loading: the module, the sample documents, the
remote parser service and a loopback web site."""
from __future__ import annotations

from pathlib import Path
from typing import Callable

import pytest

import community.feedwell  # noqa: F401  (prepares the partitioner before any loader imports it)
from services.loopback import LoopbackServer, RecordedRequest, Reply
from services.parser_server import ParserServer

DATA_DIR = Path(__file__).resolve().parent.parent / "data"


@pytest.fixture
def feedwell():
    import velorin.feedwell as module

    return module


@pytest.fixture
def sample() -> Callable[[str], str]:
    """``sample("sample.pdf")``: the path of a sample document, as text."""
    return lambda name: str(DATA_DIR / name)


@pytest.fixture(scope="session")
def _parser_server():
    server = ParserServer().start()
    yield server
    server.stop()


@pytest.fixture
def parser_server(_parser_server) -> ParserServer:
    """The remote parser (``parse_url``, ``files``, ``requests``, ``script``); recordings start empty."""
    _parser_server.reset()
    yield _parser_server
    _parser_server.reset()


class WebSite(LoopbackServer):
    """Serves the pages it is given by path, as HTML."""

    def __init__(self) -> None:
        super().__init__()
        self.pages: dict[str, str] = {}

    def handle(self, request: RecordedRequest) -> Reply:
        if request.method == "GET" and request.path in self.pages:
            return Reply(200, self.pages[request.path], headers={"Content-Type": "text/html; charset=utf-8"})
        return super().handle(request)


@pytest.fixture
def web_site() -> WebSite:
    site = WebSite().start()
    yield site
    site.stop()
