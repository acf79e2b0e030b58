"""The host's web-page loader. The platform renders pages in a headless browser; no
browser runs here, so this stand-in fetches each given address as it is served (no
scripts run) and gives back its HTML. It fetches only the addresses it is given:
a redirect is not followed but fails the load, as an error status does, and
certificates are verified. As a browser does, it reads the page in the charset its
reply names, else in the one the page declares, else as UTF-8."""
from __future__ import annotations

from typing import Iterator, List, Optional

import requests
from bs4.dammit import EncodingDetector
from langchain_core.document_loaders import BaseLoader
from langchain_core.documents import Document

DEFAULT_USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) velorin-host"


class AsyncChromiumLoader(BaseLoader):
    """``timeout`` is in milliseconds, as for a browser's page load."""

    def __init__(self, urls: List[str], headless: bool = True, timeout: int = 30000,
                 user_agent: Optional[str] = None) -> None:
        self.urls = list(urls)
        self.headless = headless
        self.timeout = timeout
        self.user_agent = user_agent or DEFAULT_USER_AGENT

    def fetch(self, url: str) -> str:
        response = requests.get(url, timeout=self.timeout / 1000, allow_redirects=False, verify=True,
                                headers={"User-Agent": self.user_agent})
        if response.is_redirect:  # another address: not fetched, and no page of this one
            raise requests.HTTPError(f"{response.status_code} Redirect not followed for url: {url}", response=response)
        response.raise_for_status()
        return page_text(response)

    def lazy_load(self) -> Iterator[Document]:
        for url in self.urls:
            yield Document(page_content=self.fetch(url), metadata={"source": url})


def page_text(response: requests.Response) -> str:
    """The page decoded as a browser would; a page that does not decode fails the load."""
    if "charset" in response.headers.get("Content-Type", "").lower():
        return response.text
    declared = EncodingDetector.find_declared_encoding(response.content, is_html=True)
    return response.content.decode(declared or "utf-8")
