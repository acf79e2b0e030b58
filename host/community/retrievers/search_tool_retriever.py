"""Web-search tools: one wrapper per search service and the retriever over them.

No outside network is used: every wrapper searches the offline web of this module
(``web_pages``: mappings with "title", "url", "content" and an ISO "published" date),
ranking pages by the share of the query's tokens they hold, so results are
deterministic. ``count`` limits the results of one tool, ``freshness`` keeps pages
published within the period it names (in the service's own words), counted back from
``current_date()``.
"""
from __future__ import annotations

import datetime
from typing import Any, Dict, List, Optional

from langchain_core.documents import Document
from langchain_core.runnables import RunnableConfig, RunnableSerializable

from community.tokens import tokenize

web_pages: List[Dict[str, Any]] = []


def current_date() -> datetime.date:
    return datetime.date.today()


class _SearchAPIWrapper:
    """Settings of one search service, from its stored record; the key stays out of reprs."""

    default_count = 10
    # the service's freshness words (lower case) → maximum age in days, None: no limit
    freshness_days: Dict[str, Optional[int]] = {}

    def __init__(self, type: str, api_key: str = "", **settings: Any) -> None:
        self.type = type
        self._api_key = api_key
        self.settings = settings

    def __repr__(self) -> str:
        return f"{type(self).__name__}(type={self.type!r}, settings={sorted(self.settings)!r})"

    def _max_age(self, freshness: Optional[str]) -> Optional[int]:
        if freshness is None:
            return None
        word = str(freshness).lower()
        if word not in self.freshness_days:
            raise ValueError(f"{type(self).__name__} does not know the freshness {freshness!r}; "
                             f"expected one of {sorted(self.freshness_days)}")
        return self.freshness_days[word]

    def results(self, query: str, count: Optional[int] = None, freshness: Optional[str] = None) -> List[Dict]:
        """At most ``count`` pages (the service's default when None), best first."""
        max_age = self._max_age(freshness)
        limit = self.default_count if count is None else int(count)
        today = current_date()
        query_tokens = set(tokenize(query))
        ranked = []
        for page in web_pages:
            if max_age is not None and (today - datetime.date.fromisoformat(page["published"])).days > max_age:
                continue
            score = len(query_tokens & set(tokenize(page["content"]))) / len(query_tokens) if query_tokens else 0.0
            if score > 0:
                ranked.append({**page, "score": score})
        ranked.sort(key=lambda page: (-page["score"], page["url"]))
        return ranked[:limit]


class BingSearchAPIWrapper(_SearchAPIWrapper):
    freshness_days = {"day": 1, "week": 7, "month": 31}


class TavilySearchAPIWrapper(_SearchAPIWrapper):
    default_count = 5
    freshness_days = {"day": 1, "week": 7, "month": 31, "year": 366}


class AliSearchAPIWrapper(_SearchAPIWrapper):
    freshness_days = {"oneday": 1, "oneweek": 7, "onemonth": 31, "oneyear": 366, "nolimit": None}


class SearchToolRetriever(RunnableSerializable[Dict[str, Any], List[Document]]):
    """Runs every wrapper with its own parameters (``search_kwargs[i]`` belongs to
    ``search_tools[i]``: a mapping with ``count`` and ``freshness``, or None) on the
    request's ``query`` and returns their pages as documents, tool by tool."""

    search_tools: List[Any] = []
    search_kwargs: List[Any] = []

    class Config:
        arbitrary_types_allowed = True

    def _search(self, request: Dict[str, Any]) -> List[Document]:
        if len(self.search_tools) != len(self.search_kwargs):
            raise ValueError(f"{len(self.search_tools)} search tools but {len(self.search_kwargs)} parameter entries")
        docs = []
        for tool, parameters in zip(self.search_tools, self.search_kwargs):
            parameters = parameters or {}
            for page in tool.results(request["query"], parameters.get("count"), parameters.get("freshness")):
                metadata = {"data_type": "web_search", "search_tool": tool.type, "title": page["title"],
                            "url": page["url"], "source": page["url"], "published": page["published"],
                            "score": page["score"]}
                docs.append(Document(page_content=page["content"], metadata=metadata))
        return docs

    def invoke(self, input: Dict[str, Any], config: Optional[RunnableConfig] = None, **kwargs: Any) -> List[Document]:
        return self._call_with_config(self._search, input, config, run_type="retriever")
