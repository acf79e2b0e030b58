"""The synonym module under test, its Redis records and a record of its Redis reads."""
from __future__ import annotations

import asyncio
from typing import Any, Callable

import pytest

APP_KEY = "app_hash:a1"


@pytest.fixture
def synonyms(redis_db):
    """velorin.synonyms with an empty automaton cache and Redis emptied."""
    import velorin.synonyms as module

    module.build_actree.cache_clear()
    yield module
    module.build_actree.cache_clear()


def as_entry(entry: tuple | dict) -> dict:
    """A synonym entry: ``(word, synonym, ...)``, or a mapping stored as it is."""
    if isinstance(entry, dict):
        return entry
    word, *synonyms = entry
    return {"word": word, "synonyms": synonyms}


@pytest.fixture
def synonym_sets(redis_db) -> Callable[..., None]:
    """``synonym_sets({set_id: [(word, synonym, ...) or mapping, ...]}, chosen=None)``:
    stores the sets and, when ``chosen`` is given, binds that id list to APP_KEY."""
    from app.analysis_records import choose_synonym_sets, save_synonym_set

    def store(sets: dict[Any, list], chosen: list | None = None) -> None:
        for set_id, entries in sets.items():
            save_synonym_set(set_id, [as_entry(e) for e in entries])
        if chosen is not None:
            choose_synonym_sets(APP_KEY, chosen)

    return store


@pytest.fixture
def redis_reads(synonyms, record_redis_reads) -> list[tuple]:
    """Every Redis read the module makes, as (function name, arguments...)."""
    return record_redis_reads(synonyms)


@pytest.fixture
def gather(synonyms) -> Callable[..., dict]:
    """``gather(request, config=None)``: the gathering step's output for a request."""

    def run(request: dict, config: dict | None = None) -> dict:
        return asyncio.run(synonyms.init_synonym_word_actree(request, config or {}))

    return run


def words_of(automaton) -> list[str]:
    """The automaton's words, sorted."""
    return sorted(automaton.keys())


class Trace:
    """A traced run: ``config`` for the step, ``spans()`` as (name, ended) pairs."""

    def __init__(self, trace_id: str) -> None:
        self.trace_id = trace_id
        self.config = {"metadata": {"trace_id": trace_id}}

    def spans(self) -> list[tuple[str, bool]]:
        from utils.langfuse_tools import traces

        return [(s.name, s.ended is not None) for s in traces[self.trace_id].spans]


@pytest.fixture
def trace(request) -> Trace:
    from utils.langfuse_tools import traces

    trace_id = f"synonyms:{request.node.name}"
    traces.pop(trace_id, None)
    yield Trace(trace_id)
    traces.pop(trace_id, None)
