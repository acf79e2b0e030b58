"""Every step that logs a failure and carries on lets an interrupt, an exit or a
cancellation through instead: one row per such place in vaulton and entiro."""
from __future__ import annotations

import asyncio

import pytest
from langchain_core.documents import Document

INTERRUPTS = [KeyboardInterrupt, SystemExit, asyncio.CancelledError]


def raising(exc_type):
    def fail(*args, **kwargs):
        raise exc_type()

    return fail


class Raises:
    """A client or store whose every method raises `exc_type`."""

    def __init__(self, exc_type):
        self.exc_type = exc_type

    def __getattr__(self, name):
        return raising(self.exc_type)


class Store:
    def add_documents(self, docs, batch_size):
        return None


def save_to_vs(vaulton, monkeypatch, store, chunk):
    monkeypatch.setattr(vaulton, "get_embedding_by_kb", lambda x: x)
    record = {"kb_id": "kb", "embedding_id": "emb", "vs": [store], "docs": [chunk]}
    return lambda: vaulton._save_to_vs(record)


def batch_size_read(vaulton, entiro, monkeypatch, chunk, exc_type):
    monkeypatch.setattr(vaulton, "get_embedding_runnables", raising(exc_type))
    return save_to_vs(vaulton, monkeypatch, Store(), chunk)


def entries_read_for_the_warning(vaulton, entiro, monkeypatch, chunk, exc_type):
    reads = iter([raising(KeyError), raising(exc_type)])  # the batch size fails, then the warning's read
    monkeypatch.setattr(vaulton, "get_embedding_runnables", lambda: next(reads)())
    return save_to_vs(vaulton, monkeypatch, Store(), chunk)


class FailsOnce(Store):
    """A store whose first add_documents raises `exc_type` (a retry would succeed)."""

    def __init__(self, exc_type):
        self.failures = [exc_type]

    def add_documents(self, docs, batch_size):
        if self.failures:
            raise self.failures.pop()()


def add_documents(vaulton, entiro, monkeypatch, chunk, exc_type):
    monkeypatch.setattr(vaulton, "get_embedding_runnables", lambda: {"emb": [{"batch_size": 4}]})
    return save_to_vs(vaulton, monkeypatch, FailsOnce(exc_type), chunk)


def node_collection_creation(vaulton, entiro, monkeypatch, chunk, exc_type):
    monkeypatch.setattr(vaulton, "collection_exists", lambda name: False)
    return lambda: vaulton.store_document_nodes("kb", "doc", "file.pdf", [chunk], Raises(exc_type))


def second_look_for_the_node_collection(vaulton, entiro, monkeypatch, chunk, exc_type):
    looks = iter([lambda: False, raising(exc_type)])  # the creation fails, then the second look
    monkeypatch.setattr(vaulton, "collection_exists", lambda name: next(looks)())
    return lambda: vaulton.store_document_nodes("kb", "doc", "file.pdf", [chunk], Raises(RuntimeError))


def node_batch_upsert(vaulton, entiro, monkeypatch, chunk, exc_type):
    monkeypatch.setattr(vaulton, "collection_exists", lambda name: True)
    monkeypatch.setattr(vaulton, "upsert_sparse_vecotr", raising(exc_type))
    return lambda: vaulton.store_document_nodes("kb", "doc", "file.pdf", [chunk], Raises(exc_type))


def image_upload_attempt(vaulton, entiro, monkeypatch, chunk, exc_type):
    monkeypatch.setattr(vaulton, "requests", Raises(exc_type))
    return lambda: vaulton._upload_image_via_api(b"img", "kb", "doc")


def full_text_collection_creation(vaulton, entiro, monkeypatch, chunk, exc_type):
    monkeypatch.setattr(entiro, "collection_exists", lambda name: False)
    monkeypatch.setattr(entiro, "plexa_client", Raises(exc_type))
    return lambda: entiro.save_entiro_as_payload_to_vs("kb", "file", "file.pdf", "text")


def full_text_upsert(vaulton, entiro, monkeypatch, chunk, exc_type):
    monkeypatch.setattr(entiro, "collection_exists", lambda name: True)
    monkeypatch.setattr(entiro, "split_entiro", lambda text: [Document(page_content=text)])
    monkeypatch.setattr(entiro, "plexa_client", Raises(exc_type))
    return lambda: entiro.save_entiro_as_payload_to_vs("kb", "file", "file.pdf", "text")


def full_text_delete(vaulton, entiro, monkeypatch, chunk, exc_type):
    from utils.connections import get_plexa_client

    class DeleteRaises:
        def __getattr__(self, name):
            return raising(exc_type) if name == "delete" else getattr(get_plexa_client(), name)

    monkeypatch.setattr(entiro, "plexa_client", DeleteRaises())
    return lambda: entiro.save_entiro_as_payload_to_vs("kb", "file", "file.pdf", "text")


@pytest.mark.parametrize("exc_type", INTERRUPTS)
@pytest.mark.parametrize("place", [batch_size_read, entries_read_for_the_warning, add_documents,
                                   node_collection_creation, second_look_for_the_node_collection,
                                   node_batch_upsert, image_upload_attempt, full_text_collection_creation,
                                   full_text_upsert, full_text_delete])
def test_interrupts_pass_through_log_and_carry_on_steps(vaulton, monkeypatch, make_chunk, place, exc_type):
    import velorin.entiro as entiro

    chunk = make_chunk(node_id="n-1")
    step = place(vaulton, entiro, monkeypatch, chunk, exc_type)
    with pytest.raises(exc_type):
        step()
