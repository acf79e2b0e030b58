"""The chunk writer: next_hop, access and property fields, batch sizes and retries."""
from __future__ import annotations

import pytest
from langchain_core.documents import Document

BATCH_WARNING = "get batchsize from embedding failed."


@pytest.mark.parametrize(
    "metadata, point_ids",
    [
        ({"node_id": "A", "child_nodes": ["B", "C"]}, ["A", "B", "C"]),
        ({"child_nodes": ["B"]}, ["B"]),
        ({}, []),
        ({"node_id": "", "child_nodes": []}, [""]),
        ({"node_id": None, "child_nodes": None}, []),
        ({"node_id": "A", "child_nodes": ("B",)}, ["A"]),
        ({"node_id": "A", "child_nodes": "BC"}, ["A"]),
        ({"node_id": 5, "next_hop": [{"old": 1}]}, [5]),
    ],
)
def test_next_hop(vaulton, metadata, point_ids):
    doc = Document(page_content="c", metadata=dict(metadata))
    assert vaulton.set_next_hop("K_document_nodes", doc) is None
    assert doc.metadata["next_hop"] == [{"collection_name": "K_document_nodes", "point_ids": point_ids}]
    assert list(doc.metadata["next_hop"][0]) == ["collection_name", "point_ids"]


class RecordingStore:
    """A store that records each add (the chunks' metadata at that moment) and can fail."""

    def __init__(self, failures: int = 0) -> None:
        self.adds: list[tuple[int, list[dict]]] = []
        self.failures = failures

    def add_documents(self, docs, batch_size):
        self.adds.append((batch_size, [dict(d.metadata) for d in docs]))
        if self.failures:
            self.failures -= 1
            raise RuntimeError(f"add failed at batch size {batch_size}")


def test_access_and_property_fields(vaulton, make_chunk, redis_db):
    shared_org, keyinfo = ["org-1"], {"year": "2024"}
    own = make_chunk("own", org=["o1", "o2", "o3"], tags=["t"], custom_tags=["c"], properties={"old": 1})
    empty = make_chunk("empty", org=[], tags="", custom_tags=0)
    record = {"kb_id": "kb_f", "docs": [own, empty], "vs": [RecordingStore()], "org": shared_org, "tags": None,
              "keyinfo": keyinfo}
    assert vaulton._save_to_vs(record) is record
    assert own.metadata["org"] == ["o1", "o2", "o3"] and own.metadata["tags"] == ["t"]
    assert empty.metadata["org"] is shared_org  # the record's own list, shared by the chunks
    assert empty.metadata["tags"] is None  # present with None: copied as None
    assert empty.metadata["custom_tags"] == []  # absent from the record: a new empty list
    assert own.metadata["properties"] is keyinfo and empty.metadata["properties"] is keyinfo
    assert own.metadata["next_hop"] == [{"collection_name": "kb_f_document_nodes", "point_ids": []}]


@pytest.mark.parametrize("keyinfo", [None, {}, "missing"])
def test_empty_or_missing_keyinfo_leaves_properties(vaulton, make_chunk, redis_db, keyinfo):
    chunk = make_chunk(properties={"kept": True})
    record = {"kb_id": "kb_k", "docs": [chunk], "vs": [RecordingStore()]}
    if keyinfo != "missing":
        record["keyinfo"] = keyinfo
    vaulton._save_to_vs(record)
    assert chunk.metadata["properties"] == {"kept": True}


def test_internal_embedding_adds_in_batches_of_16_with_a_warning_per_store(vaulton, make_chunk, redis_db, logs):
    stores = [RecordingStore(), RecordingStore()]
    record = {"kb_id": "kb_i", "docs": [make_chunk(node_id="A", child_nodes=["B"])], "vs": stores}
    vaulton._save_to_vs(record)
    assert [store.adds[0][0] for store in stores] == [16, 16]
    warnings = logs("warning")
    assert len(warnings) == 2 and all(w.startswith(BATCH_WARNING) for w in warnings)
    # every store receives the chunks with their fields already written
    assert stores[0].adds[0][1][0]["next_hop"] == [{"collection_name": "kb_i_document_nodes", "point_ids": ["A", "B"]}]
    assert record["embedding_id"] == "internal_embedding"
    assert record["docs"][0].metadata["next_hop"] == stores[1].adds[0][1][0]["next_hop"]


def test_failed_add_is_retried_once_with_one_chunk_per_batch(vaulton, make_chunk, redis_db, logs):
    flaky, steady = RecordingStore(failures=1), RecordingStore()
    vaulton._save_to_vs({"kb_id": "kb_r", "docs": [make_chunk(), make_chunk()], "vs": [flaky, steady]})
    assert [size for size, _ in flaky.adds] == [16, 1]
    assert [size for size, _ in steady.adds] == [16]  # the fallback does not carry over
    assert logs("error") == ["add documents to vs failed: add failed at batch size 16"]


def test_failed_retry_ends_the_run_and_later_stores_stay_unwritten(vaulton, make_chunk, redis_db):
    broken, later = RecordingStore(failures=2), RecordingStore()
    with pytest.raises(RuntimeError, match="batch size 1"):
        vaulton._save_to_vs({"kb_id": "kb_r", "docs": [make_chunk()], "vs": [broken, later]})
    assert later.adds == []


class SecretClient:
    def __repr__(self) -> str:
        return "SecretClient(api_key='sk-live-secret')"


@pytest.mark.parametrize(
    "registry",
    [
        pytest.param(lambda: {"internal_embedding": [{"model_name": "m", "model_id": "internal_embedding",
                                                      "embeddings": SecretClient(), "runnable": SecretClient()}]},
                     id="entry-without-batch-size"),
        pytest.param(lambda: {}, id="no-entry-list"),
        pytest.param(None, id="registry-call-fails"),
    ],
)
def test_batch_size_warning_never_fails_and_shows_no_secret(vaulton, monkeypatch, make_chunk, redis_db, logs,
                                                          registry):
    def failing_registry():
        raise ConnectionError("redis down")

    monkeypatch.setattr(vaulton, "get_embedding_runnables", registry or failing_registry)
    store = RecordingStore()
    vaulton._save_to_vs({"kb_id": "kb_w", "docs": [make_chunk()], "vs": [store]})
    assert store.adds[0][0] == 16
    [warning] = logs("warning")
    assert warning.startswith(BATCH_WARNING)
    assert "secret" not in warning and "SecretClient" not in warning


ENTRY = {"model_name": "m", "model_id": "internal_embedding", "dimension": 64, "embeddings": SecretClient()}
SHOWN_ENTRY = "[{'model_name': 'm', 'model_id': 'internal_embedding', 'dimension': 64}]"


@pytest.mark.parametrize(
    "registries, shown",
    [
        ([{"internal_embedding": [ENTRY]}], SHOWN_ENTRY),
        # the warning reads the registry afresh: a failed read is followed by a good one
        ([ConnectionError("redis down"), {"internal_embedding": [ENTRY]}], SHOWN_ENTRY),
        ([{}, {"internal_embedding": [ENTRY]}], SHOWN_ENTRY),
        ([{}], "None"),
        ([ConnectionError("redis down")], "<unreadable entries>"),
    ],
    ids=["no-batch-size", "failed-read-then-entries", "rebuilt-meanwhile", "no-entry-list", "unreadable"],
)
def test_warning_names_the_entries_without_their_clients(vaulton, monkeypatch, make_chunk, redis_db, logs,
                                                         registries, shown):
    calls = []

    def registry():
        answer = registries[min(len(calls), len(registries) - 1)]
        calls.append(answer)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(vaulton, "get_embedding_runnables", registry)
    vaulton._save_to_vs({"kb_id": "kb_w", "docs": [make_chunk()], "vs": [RecordingStore()]})
    assert logs("warning") == [BATCH_WARNING + shown]
    assert len(calls) == 2


def test_empty_store_list_changes_nothing_but_nodes_are_stored(vaulton, monkeypatch, make_node, make_chunk,
                                                               redis_db, make_kb):
    kb_id = make_kb()
    monkeypatch.setattr(vaulton, "vs_configs", {})
    node = make_node()
    chunk = make_chunk(node=node)
    record = {"kb_id": kb_id, "doc_id": "d", "docs": [chunk], "loader_result": {"docs": [node]}}
    result = vaulton.save_to_vs.invoke(record)
    assert result["vs"] == [] and "embedding_id" not in result
    assert "next_hop" not in chunk.metadata
    assert vaulton.collection_exists(f"{kb_id}_document_nodes")


def test_record_without_docs_fails_at_the_first_store(vaulton, make_kb, redis_db, embedding_server):
    with pytest.raises(KeyError, match="docs"):
        vaulton.save_to_vs.invoke({"kb_id": make_kb()})
