"""The records the platform keeps for question analysis, written as its admin side does.

Synonym sets live in the hash "synonyms" (set id -> list of {"word", "synonyms"}); an
application's chosen sets in its own hash (field "synonym_ids"). An application's
knowledge bases are in "app:<id>" (field "kb_ids"); "kb:<id>" links each document to
its extractors; "extractors" holds each extractor's property definitions.
"""
from __future__ import annotations

from typing import Any, Iterable

from utils.dbs import set_redis_data

SYNONYMS_HASH = "synonyms"
EXTRACTORS_HASH = "extractors"


def synonym_entry(word: str, *synonyms: str) -> dict:
    return {"word": word, "synonyms": list(synonyms)}


def save_synonym_set(set_id: Any, entries: Iterable[dict]) -> None:
    """Stores a set; ids starting with "kb" are application-level, others tenant-level."""
    set_redis_data(SYNONYMS_HASH, str(set_id), list(entries))


def choose_synonym_sets(app_key: str, set_ids: Iterable[Any]) -> None:
    """Binds the sets to the application whose hash is ``app_key`` (-1: every set)."""
    set_redis_data(app_key, "synonym_ids", list(set_ids))


def save_app_knowledge_bases(app_id: Any, kb_ids: Iterable[Any]) -> None:
    set_redis_data(f"app:{app_id}", "kb_ids", list(kb_ids))


def link_extractors(kb_id: Any, doc_id: Any, extractor_ids: Iterable[Any]) -> None:
    """Links a document of a knowledge base to the extractors that apply to it."""
    set_redis_data(f"kb:{kb_id}", str(doc_id), list(extractor_ids))


def property_definition(name: str, conversation_prompt: str, type: str | None = None,
                        fields: Iterable[dict] | None = None) -> dict:
    """One property of an extractor; a "group" holds its member definitions in ``fields``."""
    definition = {"name": name, "conversation_prompt": conversation_prompt}
    if type is not None:
        definition["type"] = type
    if fields is not None:
        definition["fields"] = list(fields)
    return definition


def save_extractor(extractor_id: Any, definitions: Iterable[dict]) -> None:
    set_redis_data(EXTRACTORS_HASH, str(extractor_id), list(definitions))
