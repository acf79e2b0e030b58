"""The full-text collection: a document's text as payload points."""
from __future__ import annotations

import logging
import uuid

import pytest

LOGGER_NAME = "velorin"
# The id of the first point of document "file-1" in knowledge base "kb_stable": ids stored by
# an earlier process (or release) must be the ones a later save writes.
STABLE_POINT_ID = "ed480c60-979f-57fc-95ab-08771c8ba1b8"


@pytest.fixture
def entiro():
    import velorin.entiro as module

    return module


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    return lambda: [r for r in caplog.records if r.name == LOGGER_NAME and r.levelno == logging.ERROR]


def points_of(vector_db, kb_id):
    return vector_db.scroll(f"{kb_id}_entiro", limit=1000, with_vectors=True)[0]


def long_text(paragraphs: int) -> str:
    # 1,500 tokens per paragraph: two paragraphs never fit in one 2,048-token chunk
    return "\n\n".join(" ".join(f"p{n}w{i}" for i in range(1500)) for n in range(paragraphs))


def test_split_entiro_cuts_at_2048_tokens(entiro):
    chunks = entiro.split_entiro(long_text(3))
    assert [c.page_content.split()[0] for c in chunks] == ["p0w0", "p1w0", "p2w0"]
    assert entiro.split_entiro(text="short")[0].page_content == "short"


def test_first_save_creates_the_collection_and_stores_one_point_per_chunk(entiro, vector_db, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    result = entiro.save_entiro_as_payload_to_vs(42, "file-1", "src.pdf", long_text(3))
    params = vector_db.get_collection("42_entiro").config.params.vectors
    assert (params.size, params.distance.name) == (1, "DOT")
    points = sorted(points_of(vector_db, 42), key=lambda p: p.payload["metadata"]["chunk_id"])
    assert [p.payload["metadata"]["chunk_id"] for p in points] == [str(uuid.UUID(int=i)) for i in range(3)]
    assert all(p.payload["metadata"]["doc_file_id"] == "file-1" and p.payload["metadata"]["source"] == "src.pdf"
               for p in points)
    assert all(p.vector == pytest.approx([0.1]) for p in points)
    assert len({str(p.id) for p in points}) == 3 and all(uuid.UUID(str(p.id)).version == 5 for p in points)
    assert f"save entiro to vs result: {result}" in caplog.messages


# Saves in order, as (kb_id, file_id, text); then the points each knowledge base holds.
SAVE_CASES = {
    "the same document twice": ([("kb_again", "f", "one text")] * 2, {"kb_again": 1}),
    "a retry with the longer text": (
        [("kb_long", "f", long_text(1)), ("kb_long", "f", long_text(3))], {"kb_long": 3}),
    "a save of a shorter text": ([("kb_short", "f", long_text(3)), ("kb_short", "f", long_text(1))], {"kb_short": 1}),
    "a save of an empty text": ([("kb_empty", "f", long_text(2)), ("kb_empty", "f", "")], {"kb_empty": 0}),
    "one of two documents saved shorter": (
        [("kb_keep", "f1", long_text(2)), ("kb_keep", "f2", long_text(2)), ("kb_keep", "f1", "one text")],
        {"kb_keep": 3}),
    "two documents": ([("kb_two", "f1", "one text"), ("kb_two", "f2", "one text")], {"kb_two": 2}),
    "one document in two knowledge bases": (
        [("kb_a", "f", "one text"), ("kb_b", "f", "one text")], {"kb_a": 1, "kb_b": 1}),
    "a number and its text": ([(7, 3, "one text"), ("7", "3", "one text")], {7: 1}),
}


@pytest.mark.parametrize("saves, held", SAVE_CASES.values(), ids=SAVE_CASES.keys())
def test_saving_again_replaces_the_documents_points(entiro, vector_db, errors, saves, held):
    for kb_id, file_id, text in saves:
        entiro.save_entiro_as_payload_to_vs(kb_id, file_id, "s", text)
    assert {kb_id: len(points_of(vector_db, kb_id)) for kb_id in held} == held
    assert errors() == []  # a later save finds the collection and does not create it again


def test_point_ids_are_the_same_in_every_process(entiro, vector_db):
    entiro.save_entiro_as_payload_to_vs("kb_stable", "file-1", "s", "one text")
    [point] = points_of(vector_db, "kb_stable")
    assert str(point.id) == STABLE_POINT_ID


def test_eleventh_chunk_id(entiro, vector_db, monkeypatch):
    from langchain_core.documents import Document

    monkeypatch.setattr(entiro, "split_entiro", lambda text: [Document(page_content=str(i)) for i in range(11)])
    entiro.save_entiro_as_payload_to_vs("kb_ids", "f", "s", "ignored")
    ids = {p.payload["page_content"]: p.payload["metadata"]["chunk_id"] for p in points_of(vector_db, "kb_ids")}
    assert ids["10"] == "00000000-0000-0000-0000-00000000000a"


class RecordingClient:
    def __init__(self, create_error=None, upsert_error=None, delete_error=None):
        self.create_error, self.upsert_error, self.delete_error = create_error, upsert_error, delete_error
        self.upserts, self.deletes = [], []

    def create_collection(self, **kwargs):
        if self.create_error:
            raise self.create_error

    def upsert(self, collection_name, points):
        self.upserts.append((collection_name, points))
        if self.upsert_error:
            raise self.upsert_error
        return "ok"

    def delete(self, collection_name, points_selector):
        self.deletes.append(collection_name)
        if self.delete_error:
            raise self.delete_error


def test_failed_creation_is_logged_and_the_save_goes_on(entiro, monkeypatch, errors):
    client = RecordingClient(create_error=RuntimeError("create refused"))
    monkeypatch.setattr(entiro, "plexa_client", client)
    assert entiro.save_entiro_as_payload_to_vs("kb_c", "f", "s", "text") == "ok"
    assert [r.msg for r in errors()] == [client.create_error]
    assert len(client.upserts) == 1


# The upsert, or the removal after it of the points an earlier save left, is refused.
@pytest.mark.parametrize("refused", ["upsert", "delete"])
def test_failed_upsert_gives_none(entiro, monkeypatch, errors, caplog, refused):
    client = RecordingClient(**{f"{refused}_error": RuntimeError(f"{refused} refused")})
    monkeypatch.setattr(entiro, "plexa_client", client)
    assert entiro.save_entiro_as_payload_to_vs("kb_u", "f", "s", "text") is None
    assert [str(r.msg) for r in errors()] == [f"{refused} refused"]
    assert not any(m.startswith("save entiro to vs result") for m in caplog.messages)


def test_empty_text_still_makes_one_upsert(entiro, monkeypatch):
    client = RecordingClient()
    monkeypatch.setattr(entiro, "plexa_client", client)
    entiro.save_entiro_as_payload_to_vs("kb_e", "f", "s", "")
    assert client.upserts == [("kb_e_entiro", [])]
