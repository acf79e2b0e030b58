"""The node collection: node points, their batches, and the collection's creation."""
from __future__ import annotations

import uuid

import pytest


def stored_nodes(vector_db, kb_id):
    points, _ = vector_db.scroll(f"{kb_id}_document_nodes", limit=1000, with_vectors=True)
    return {str(p.id): p for p in points}


def test_node_points_carry_the_payload_format(vaulton, vector_db, make_node):
    text_node = make_node("plain", child_nodes=["c1"], table_description="kept in metadata", extra="dropped",
                          page_number=3, path=["1", "1.2"], is_title=True, image_url=["img-1"])
    table = make_node("ignored", doc_content_type="table", table_description="D", html_content="<td>H</td>")
    table_no_html = make_node("ignored", doc_content_type="table", table_description="D")
    table_empty = make_node("ignored", doc_content_type="table", table_description=None)
    skipped = [make_node("x", node_id=None), make_node("y", node_id=""), make_node("z", node_id=0)]
    vaulton.store_document_nodes("kb_n", "doc-1", "file.pdf",
                                 [text_node, *skipped, table, table_no_html, table_empty], vector_db)

    nodes = stored_nodes(vector_db, "kb_n")
    assert len(nodes) == 4
    point = nodes[text_node.metadata["node_id"]]
    assert point.vector == [1.0]
    assert point.payload == {
        "page_content": "plain",
        "metadata": {
            "doc_id": "doc-1", "doc_name": "file.pdf", "data_type": "doc-chunk",
            "node_id": text_node.metadata["node_id"], "next_node": None, "parent_node": None,
            "sibling_node": None, "child_nodes": ["c1"], "is_title": True, "path": ["1", "1.2"],
            "doc_content_type": "text", "page_number": 3, "reference": [],
            "table_description": "kept in metadata", "html_content": None, "image_url": ["img-1"],
        },
    }
    assert list(point.payload) == ["page_content", "metadata"]
    assert list(point.payload["metadata"]) == [
        "doc_id", "doc_name", "data_type", "node_id", "next_node", "parent_node", "sibling_node", "child_nodes",
        "is_title", "path", "doc_content_type", "page_number", "reference", "table_description", "html_content",
        "image_url"]
    assert nodes[table.metadata["node_id"]].payload["page_content"] == "D<表格><td>H</td></表格>"
    assert nodes[table_no_html.metadata["node_id"]].payload["page_content"] == "D"
    assert nodes[table_empty.metadata["node_id"]].payload["page_content"] == ""
    defaults = nodes[table_empty.metadata["node_id"]].payload["metadata"]
    assert (defaults["child_nodes"], defaults["path"], defaults["reference"], defaults["image_url"],
            defaults["is_title"]) == ([], [], [], [], False)


def test_existing_collection_is_used_unchanged(vaulton, vector_db, make_node):
    from plexa_client import models

    vector_db.create_collection("kb_e_document_nodes", vectors_config=models.VectorParams(
        size=1, distance=models.Distance.COSINE))

    class NoCreation:
        def create_collection(self, **kwargs):
            raise AssertionError("an existing collection may not be created again")

    vaulton.store_document_nodes("kb_e", "doc", None, [make_node()], NoCreation())
    assert vector_db.get_collection("kb_e_document_nodes").config.params.vectors.distance.name == "COSINE"
    assert len(stored_nodes(vector_db, "kb_e")) == 1


def test_batches_of_64_and_a_failed_batch_does_not_stop_the_rest(vaulton, vector_db, make_node, monkeypatch, logs):
    real_upsert = vaulton.upsert_sparse_vecotr
    sizes = []

    def upsert(collection_name, points):
        sizes.append(len(points))
        if len(sizes) == 2:
            raise RuntimeError("store unavailable")
        return real_upsert(collection_name, points)

    monkeypatch.setattr(vaulton, "upsert_sparse_vecotr", upsert)
    vaulton.store_document_nodes("kb_b", "doc", None, [make_node(f"n{i}") for i in range(130)], vector_db)
    assert sizes == [64, 64, 2]
    assert len(stored_nodes(vector_db, "kb_b")) == 66
    assert logs("error") == ["Failed to store document node batch 2, error: store unavailable"]
    assert logs("info")[-2:] == ["=====  Docs in 106 at vaulton: 130", "=====  Points in 143 at vaulton: 130"]


def test_collection_created_by_another_save_meanwhile_still_gets_the_nodes(vaulton, vector_db, make_node,
                                                                         monkeypatch, logs):
    # Another document's save creates the collection between our check and our creation.
    from plexa_client import models

    checks = []
    real_exists = vaulton.collection_exists

    def exists_after_race(name):
        checks.append(name)
        if len(checks) == 1:
            vector_db.create_collection(name, vectors_config=models.VectorParams(size=1, distance=models.Distance.DOT))
            return False
        return real_exists(name)

    monkeypatch.setattr(vaulton, "collection_exists", exists_after_race)
    node = make_node()
    vaulton.store_document_nodes("kb_race", "doc", None, [node], vector_db)
    assert list(stored_nodes(vector_db, "kb_race")) == [node.metadata["node_id"]]
    assert logs("error") == []


def test_failed_creation_stays_a_logged_failure_when_the_second_look_fails(vaulton, make_node, monkeypatch, logs):
    # the creation times out, and the look whether another save created it meanwhile fails too
    class Refusing:
        def create_collection(self, **kwargs):
            raise RuntimeError("creation timed out")

    looks = []

    def exists(name):
        looks.append(name)
        if len(looks) > 1:
            raise ConnectionError("vector database unreachable")
        return False

    monkeypatch.setattr(vaulton, "collection_exists", exists)
    monkeypatch.setattr(vaulton, "upsert_sparse_vecotr", lambda *a: pytest.fail("nothing may be written"))
    assert vaulton.store_document_nodes("kb_f", "doc", None, [make_node()], Refusing()) is None
    assert logs("error") == ["create document_node collection failed: creation timed out"]


def test_failed_creation_is_logged_and_stores_nothing(vaulton, make_node, monkeypatch, logs):
    class Refusing:
        def create_collection(self, **kwargs):
            raise RuntimeError("no space left")

    monkeypatch.setattr(vaulton, "upsert_sparse_vecotr", lambda *a: pytest.fail("nothing may be written"))
    assert vaulton.store_document_nodes("kb_f", "doc", None, [make_node()], Refusing()) is None
    assert logs("error") == ["create document_node collection failed: no space left"]


def test_new_collection_settings(vaulton, vector_db, make_node):
    vaulton.store_document_nodes(7, "doc", None, [make_node()], vector_db)
    params = vector_db.get_collection("7_document_nodes").config.params
    assert (params.vectors.size, params.vectors.distance.name, params.vectors.on_disk) == (1, "DOT", False)


@pytest.mark.parametrize(
    "record_keys",
    [
        {"doc_id": None},  # nodes but no document id
        {"loader_result": None},
        {"loader_result": {"docs": []}},
    ],
)
def test_check_and_store_nodes_stores_nothing_without_nodes_or_doc_id(vaulton, make_node, monkeypatch, record_keys):
    monkeypatch.setattr(vaulton, "get_plexa_client", lambda: pytest.fail("no client may be taken"))
    record = {"kb_id": "kb_c", "doc_id": "doc", "loader_result": {"docs": [make_node()]}, **record_keys}
    assert vaulton.check_and_store_nodes.invoke(record) is record


def test_check_and_store_nodes_passes_only_nodes_with_an_id(vaulton, make_node, monkeypatch):
    calls = []
    monkeypatch.setattr(vaulton, "store_document_nodes", lambda *args: calls.append(args))
    kept = make_node("kept")
    record = {"kb_id": "kb_c", "doc_id": "doc", "origin_file_name": "f.docx",
              "loader_result": {"docs": [make_node(node_id=None), kept, make_node(node_id="")]}}
    vaulton.check_and_store_nodes.invoke(record)
    [(kb_id, doc_id, name, docs, client)] = calls
    assert (kb_id, doc_id, name, docs) == ("kb_c", "doc", "f.docx", [kept])


def test_same_document_twice_replaces_its_nodes(vaulton, vector_db, make_node):
    nodes = [make_node(f"n{i}", node_id=str(uuid.UUID(int=i + 1))) for i in range(3)]
    vaulton.store_document_nodes("kb_t", "doc", None, nodes, vector_db)
    vaulton.store_document_nodes("kb_t", "doc", None, nodes, vector_db)
    assert len(stored_nodes(vector_db, "kb_t")) == 3
