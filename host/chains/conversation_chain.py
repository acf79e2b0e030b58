"""Conversation chains of the host service: here, the document summary chain.

The stand-in summary is the opening of the document's text; each saved summary is
kept in ``saved_summaries`` in call order.
"""
from __future__ import annotations

import threading

from langchain_core.runnables import RunnableLambda

SUMMARY_INPUT_KEYS = ("target_doc_id", "target_col_name", "target_doc_entiro")
SUMMARY_LENGTH = 200

saved_summaries: list[dict] = []
_lock = threading.Lock()


def save_document_summary(inputs: dict) -> dict:
    missing = [key for key in SUMMARY_INPUT_KEYS if key not in inputs]
    if missing:
        raise KeyError(f"summary input lacks {', '.join(missing)}")
    text = inputs["target_doc_entiro"]
    if not isinstance(text, str):
        raise TypeError("target_doc_entiro must be a text")
    record = {
        "doc_id": inputs["target_doc_id"],
        "collection_name": inputs["target_col_name"],
        "summary": text[:SUMMARY_LENGTH],
    }
    with _lock:
        saved_summaries.append(record)
    return record


savesummary_chain = RunnableLambda(save_document_summary, name="savesummary_chain")
