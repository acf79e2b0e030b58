"""The full-text collection: a document's text as payload points."""
from __future__ import annotations

import logging
import threading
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
    "a longer text under a number, then under its text": (
        [("kb_num", 5, long_text(3)), ("kb_num", "5", "new text")], {"kb_num": 1}),
    "a longer text under a text, then under its number": (
        [("kb_txt", "5", long_text(3)), ("kb_txt", 5, "new text")], {"kb_txt": 1}),
    "a negative number and its text": ([("kb_neg", -5, long_text(2)), ("kb_neg", "-5", "new text")], {"kb_neg": 1}),
    "05 and 5.0 are other documents than 5": (
        [("kb_zero", 5, long_text(2)), ("kb_zero", "05", "new text"), ("kb_zero", "5.0", "new text")],
        {"kb_zero": 4}),
    **{f"{name}: {first_form} long, then {then_form} short": (
        [("kb_big", first, long_text(3)), ("kb_big", then, "new text")], {"kb_big": 1})
       for name, number in [("2**63", 2**63), ("10**30", 10**30), ("-(2**63)-1", -(2**63) - 1)]
       for first_form, first, then_form, then in [("the number", number, "the number", number),
                                                  ("the number", number, "its text", str(number)),
                                                  ("its text", str(number), "the number", number)]},
    "a large number's other spellings are other documents": (
        [("kb_spelt", 10**30, long_text(2)), ("kb_spelt", f"0{10**30}", "new text"),
         ("kb_spelt", f"+{10**30}", "new text"), ("kb_spelt", "-0", "new text")], {"kb_spelt": 5}),
    "a second and a third save, each of another length": (
        [("kb_3", "f", long_text(3)), ("kb_3", "f", long_text(1)), ("kb_3", "f", long_text(2))], {"kb_3": 2}),
}


@pytest.mark.parametrize("saves, held", SAVE_CASES.values(), ids=SAVE_CASES.keys())
def test_saving_again_replaces_the_documents_points(entiro, vector_db, errors, saves, held):
    for kb_id, file_id, text in saves:
        entiro.save_entiro_as_payload_to_vs(kb_id, file_id, "s", text)
    assert {kb_id: len(points_of(vector_db, kb_id)) for kb_id in held} == held
    assert errors() == []  # a later save finds the collection and does not create it again


class SixtyFourBitClient:
    """The local store, refusing a filter that names an integer beyond 64 bits as a Qdrant server does."""

    def __init__(self, client):
        self.client = client

    def __getattr__(self, name):
        return getattr(self.client, name)

    def delete(self, collection_name, points_selector):
        if any(not -(2**63) <= c.match.value < 2**63 for c in points_selector.filter.should
               if isinstance(c.match.value, int)):
            raise ValueError("data did not match any variant of untagged enum ValueVariants")
        return self.client.delete(collection_name, points_selector=points_selector)


def test_a_store_matching_64_bits_only_still_loses_the_text_forms_tail(entiro, vector_db, monkeypatch, errors):
    monkeypatch.setattr(entiro, "plexa_client", SixtyFourBitClient(vector_db))
    for text in [long_text(3), "new text"]:
        entiro.save_entiro_as_payload_to_vs("kb_64", str(2**63), "s", text)
    assert [p.payload["page_content"] for p in points_of(vector_db, "kb_64")] == ["new text"]
    assert [r.getMessage() for r in errors()] == [
        f"save entiro to vs kept earlier points of file {2**63}: "
        "data did not match any variant of untagged enum ValueVariants"] * 2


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


def texts_of(vector_db, kb_id):
    points = sorted(points_of(vector_db, kb_id), key=lambda p: p.payload["metadata"]["chunk_id"])
    return [p.payload["page_content"] for p in points]


class PausingClient:
    """The host's client, with `after_upsert(points)` run between a save's upsert and what follows it."""

    def __init__(self, client, after_upsert):
        self.client, self.after_upsert = client, after_upsert

    def __getattr__(self, name):
        return getattr(self.client, name)

    def upsert(self, collection_name, points):
        result = self.client.upsert(collection_name, points=points)
        self.after_upsert(points)
        return result


def saving(entiro, kb_id, file_id, text):
    thread = threading.Thread(target=entiro.save_entiro_as_payload_to_vs, args=(kb_id, file_id, "s", text))
    thread.start()
    return thread


def test_concurrent_saves_of_one_document_leave_one_whole_text(entiro, vector_db, monkeypatch):
    long = long_text(3)
    long_upserted, other_save = threading.Event(), []

    def after_upsert(points):
        if len(points) > 1:
            long_upserted.set()
        elif not other_save:
            # The short save is between its writes: the long one starts now, and this save
            # goes on once that one wrote (or, while it waits for its turn, a while later).
            other_save.append(saving(entiro, "kb_race", "f", long))
            long_upserted.wait(timeout=2)

    monkeypatch.setattr(entiro, "plexa_client", PausingClient(vector_db, after_upsert))
    entiro.save_entiro_as_payload_to_vs("kb_race", "f", "s", "short text")
    other_save[0].join()
    assert texts_of(vector_db, "kb_race") == [c.page_content for c in entiro.split_entiro(long)]


def test_a_save_between_its_writes_holds_back_no_other_document(entiro, vector_db, monkeypatch):
    others_done = []

    def after_upsert(points):
        if points[0]["payload"]["page_content"] == "paused" and not others_done:
            others = [saving(entiro, kb_id, file_id, "other") for kb_id, file_id in
                      [("kb_paused", "f2"), ("kb_paused", "f3"), ("kb_elsewhere", "f1"), ("kb_elsewhere", "f2")]]
            for thread in others:
                thread.join(timeout=30)
            others_done.extend(not thread.is_alive() for thread in others)

    monkeypatch.setattr(entiro, "plexa_client", PausingClient(vector_db, after_upsert))
    entiro.save_entiro_as_payload_to_vs("kb_paused", "f1", "s", "paused")
    assert others_done == [True] * 4
    assert sorted(texts_of(vector_db, "kb_paused")) == ["other", "other", "paused"]


def test_saves_of_several_documents_from_several_threads(entiro, vector_db):
    texts = [long_text(3), long_text(1), long_text(2)]  # each document's second and third save

    def save_three_times(file_id):
        for text in texts:
            entiro.save_entiro_as_payload_to_vs("kb_threads", file_id, "s", text)

    threads = [threading.Thread(target=save_three_times, args=(f"f{i}",)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    by_document = {}
    for p in points_of(vector_db, "kb_threads"):
        by_document.setdefault(p.payload["metadata"]["doc_file_id"], []).append(p.payload["page_content"])
    expected = sorted(c.page_content for c in entiro.split_entiro(texts[-1]))
    assert {f: sorted(t) for f, t in by_document.items()} == {f"f{i}": expected for i in range(4)}


class TwoOperationClient:
    """A client offering only the collection's creation and the upsert."""

    def __init__(self, create_error=None, upsert_error=None):
        self.create_error, self.upsert_error = create_error, upsert_error
        self.upserts = []

    def create_collection(self, **kwargs):
        if self.create_error:
            raise self.create_error

    def upsert(self, collection_name, points):
        self.upserts.append((collection_name, points))
        if self.upsert_error:
            raise self.upsert_error
        return "ok"


class RecordingClient(TwoOperationClient):
    def __init__(self, delete_error=None, **errors):
        super().__init__(**errors)
        self.delete_error, self.deletes = delete_error, []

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


def test_failed_upsert_gives_none(entiro, monkeypatch, errors, caplog):
    client = RecordingClient(upsert_error=RuntimeError("upsert refused"))
    monkeypatch.setattr(entiro, "plexa_client", client)
    assert entiro.save_entiro_as_payload_to_vs("kb_u", "f", "s", "text") is None
    assert [str(r.msg) for r in errors()] == ["upsert refused"]
    assert not any(m.startswith("save entiro to vs result") for m in caplog.messages)
    assert client.deletes == []


# A client that cannot remove an earlier save's points, or refuses to -> the error logged
DELETE_CASES = {
    "no delete": (TwoOperationClient, "'TwoOperationClient' object has no attribute 'delete'"),
    "delete refused": (lambda: RecordingClient(delete_error=RuntimeError("refused")), "refused"),
}


@pytest.mark.parametrize("file_id", [5, 2**63])
@pytest.mark.parametrize("make_client, error", DELETE_CASES.values(), ids=DELETE_CASES.keys())
def test_text_stored_without_removing_earlier_points_is_a_save(entiro, monkeypatch, errors, caplog, make_client,
                                                               error, file_id):
    monkeypatch.setattr(entiro, "plexa_client", make_client())
    for _ in range(2):
        assert entiro.save_entiro_as_payload_to_vs("kb_d", file_id, "s", "text") == "ok"
    assert [r.getMessage() for r in errors()] == [
        f"save entiro to vs kept earlier points of file {file_id}: {error}"] * 2
    assert caplog.messages.count("save entiro to vs result: ok") == 2


def test_empty_text_still_makes_one_upsert(entiro, monkeypatch):
    client = RecordingClient()
    monkeypatch.setattr(entiro, "plexa_client", client)
    entiro.save_entiro_as_payload_to_vs("kb_e", "f", "s", "")
    assert client.upserts == [("kb_e_entiro", [])]


def test_a_save_of_the_document_from_within_its_own_save_fails_instead_of_waiting_forever(entiro, vector_db,
                                                                                          monkeypatch, errors):
    inner = []

    def after_upsert(points):
        if not inner:
            try:
                inner.append(entiro.save_entiro_as_payload_to_vs("kb_reenter", "f", "s", "inner text"))
            except RuntimeError as error:
                inner.append(error)

    monkeypatch.setattr(entiro, "plexa_client", PausingClient(vector_db, after_upsert))
    outer = threading.Thread(target=entiro.save_entiro_as_payload_to_vs, args=("kb_reenter", "f", "s", "outer"),
                             daemon=True)
    outer.start()
    outer.join(timeout=10)
    assert not outer.is_alive()
    assert isinstance(inner[0], RuntimeError) and "kb_reenter" not in str(inner[0])
    assert texts_of(vector_db, "kb_reenter") == ["outer"]
    # the turn is free again for later saves
    assert entiro.save_entiro_as_payload_to_vs("kb_reenter", "f", "s", "later") is not None
    assert texts_of(vector_db, "kb_reenter") == ["later"]


def test_an_interrupt_while_waiting_for_the_turn_ends_the_wait_and_keeps_no_turn(entiro, vector_db, monkeypatch):
    import _thread

    upserted, release = threading.Event(), threading.Event()

    def after_upsert(points):
        if points and points[0]["payload"]["page_content"] == "held":
            upserted.set()
            release.wait(timeout=10)

    monkeypatch.setattr(entiro, "plexa_client", PausingClient(vector_db, after_upsert))
    holder = saving(entiro, "kb_interrupt", "f", "held")
    assert upserted.wait(timeout=10)
    threading.Timer(0.2, _thread.interrupt_main).start()
    try:
        with pytest.raises(KeyboardInterrupt):
            entiro.save_entiro_as_payload_to_vs("kb_interrupt", "f", "s", "waiting")
        assert holder.is_alive()  # ended while the other save still held the turn
    finally:
        release.set()
        holder.join()
    entiro.save_entiro_as_payload_to_vs("kb_interrupt", "f", "s", "after")
    assert texts_of(vector_db, "kb_interrupt") == ["after"]
