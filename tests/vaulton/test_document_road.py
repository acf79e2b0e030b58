"""The road of one document through the storing steps, read back from the real parts:
the vector store, Redis, the upload service and the OpenSearch endpoint."""
from __future__ import annotations

import uuid

import pytest
from langchain_core.documents import Document

EMBEDDING_ID = "emb-road"
MODEL_NAMES = ("road-a", "road-b")
INDEX = "velorin_documents"
EMBEDDING_API_KEY = "test-embedding-key"  # what the loopback embedding service expects


def registration(model_name: str, api_base: str) -> dict:
    """A registered LocalOpenAIEmbeddings model under EMBEDDING_ID, sending 8 texts a batch."""
    return {
        "public_params": {"id": EMBEDDING_ID, "state": True, "default": False, "register_params": {}},
        "special_params": {"class": "LocalOpenAIEmbeddings",
                           "register_params": {"model_name": model_name, "openai_api_base": api_base,
                                               "openai_api_key": EMBEDDING_API_KEY}},
        "model_params": {"content_length": 8192, "model_name": model_name,
                         "model_properties": {"max_chunks": 8}},
    }


@pytest.fixture
def road_kb(seed_redis, embedding_server, make_kb):
    """An "app" knowledge base whose embedding model has two registrations (two stores,
    batches of 8), with its chunk collection."""
    kb_id = make_kb(kb_id=f"app_road_{uuid.uuid4().hex[:6]}", vectors={name: 256 for name in MODEL_NAMES})
    seed_redis({
        "models_register_params": {
            f"embedding:{name}": registration(name, embedding_server.base_url)
            for name in MODEL_NAMES
        },
        # a new version each time, so the process-wide registry is rebuilt for this test
        "model_version": {"embedding": uuid.uuid4().hex},
        f"knowledge_base:{kb_id}": {"embedding_model": {"embedding_id": EMBEDDING_ID}},
    })
    return kb_id


def loaded_document(image_text):
    """A document's nodes (a title with two children: a table and an image) and its
    chunks: nine text chunks, one table chunk and one image chunk with two images."""
    ids = [str(uuid.uuid4()) for _ in range(3)]
    title = Document(page_content="Pump manual", metadata={
        "node_id": ids[0], "child_nodes": ids[1:], "is_title": True, "source": "pump.pdf"})
    table = Document(page_content="unused", metadata={
        "node_id": ids[1], "parent_node": ids[0], "doc_content_type": "table",
        "table_description": "Pressure limits", "html_content": "<table><tr><td>8 bar</td></tr></table>"})
    image = Document(page_content="Figure 1", metadata={
        "node_id": ids[2], "parent_node": ids[0], "doc_content_type": "image"})
    chunks = [Document(page_content=f"Pump manual part {i}: keep the pressure low", metadata={
        "node_id": ids[0], "child_nodes": ids[1:], "doc_content_type": "text", "data_type": "doc-chunk"})
        for i in range(9)]
    chunks.append(Document(page_content="Pressure limits 8 bar", metadata={
        "node_id": ids[1], "doc_content_type": "table", "data_type": "doc-chunk", "org": ["own-org"]}))
    chunks.append(Document(page_content="Figure 1", metadata={
        "node_id": ids[2], "doc_content_type": "image", "data_type": "doc-chunk", "doc_file_id": "file-road",
        "image": [image_text(b"png-one"), image_text(b"png-two")]}))
    return [title, table, image], chunks


def test_one_document_end_to_end(vaulton, road_kb, image_text, upload_server, opensearch_server, embedding_server,
                                 vector_db, logs):
    from chains.conversation_chain import saved_summaries

    nodes, chunks = loaded_document(image_text)
    opensearch_server.add_document(INDEX, "document_other", {})  # the index exists, this document does not
    record = {"kb_id": road_kb, "doc_id": "doc-road", "origin_file_name": "pump.pdf", "docs": chunks,
              "loader_result": {"docs": nodes}, "org": ["org-1"], "tags": ["tag-1"], "custom_tags": ["c-1"],
              "keyinfo": {"model": "P-100"}, "to_opensearch": True}

    assert vaulton.save_to_minio.invoke(record) is record
    stored = vaulton.save_to_vs.invoke(record)
    assert vaulton.save_to_os.invoke(record) is None
    summary = vaulton.save_summary.invoke(record)

    # images: uploaded once each, identifiers on the image chunk and its node
    uploads = [u.uuid for u in upload_server.uploads]
    assert [u.file.content for u in upload_server.uploads] == [b"png-one", b"png-two"]
    assert chunks[-1].metadata["image_url"] == uploads == nodes[2].metadata["image_url"]

    # stores: one per registration, chunks added in batches of the registered size
    assert sorted(s.vector_name for s in stored["vs"]) == list(MODEL_NAMES)  # Redis hash order varies
    assert stored["embedding_id"] == EMBEDDING_ID and "vs" not in record and "embedding_id" not in record
    assert [len(r.json()["input"]) for r in embedding_server.requests] == [8, 3, 8, 3]
    assert not any(w.startswith("get batchsize") for w in logs("warning"))

    points, _ = vector_db.scroll(road_kb, limit=100, with_vectors=True)
    assert len(points) == len(chunks)  # both stores wrote into the same point of each chunk
    node_collection = f"{road_kb}_document_nodes"
    by_text = {p.payload["page_content"]: p for p in points}
    for point in points:
        assert set(point.vector) == {*MODEL_NAMES, "bm25"}
        meta = point.payload["metadata"]
        assert meta["tags"] == ["tag-1"] and meta["custom_tags"] == ["c-1"] and meta["properties"] == {"model": "P-100"}
        assert meta["next_hop"][0]["collection_name"] == node_collection
    text_meta = by_text["Pump manual part 0: keep the pressure low"].payload["metadata"]
    assert text_meta["next_hop"][0]["point_ids"] == [n.metadata["node_id"] for n in nodes]
    assert text_meta["org"] == ["org-1"]
    assert by_text["Pressure limits 8 bar"].payload["metadata"]["org"] == ["own-org"]
    image_meta = by_text["Figure 1"].payload["metadata"]
    assert image_meta["image_url"] == uploads and "image" not in image_meta

    # nodes, with the table text and the image identifiers
    node_points = {str(p.id): p.payload for p in vector_db.scroll(node_collection, limit=100)[0]}
    assert set(node_points) == {n.metadata["node_id"] for n in nodes}
    assert node_points[nodes[1].metadata["node_id"]]["page_content"] == \
        "Pressure limits<表格><table><tr><td>8 bar</td></tr></table></表格>"
    assert node_points[nodes[2].metadata["node_id"]]["metadata"]["image_url"] == uploads
    assert node_points[nodes[0].metadata["node_id"]]["metadata"]["doc_name"] == "pump.pdf"

    # full text: the update was asked for, the document is missing, so it went to the full-text collection
    full_text = "Pump manualunusedFigure 1"
    assert opensearch_server.requests[0].json() == {"doc": {"document_plaintext": full_text}}
    [entiro_point] = vector_db.scroll(f"{road_kb}_entiro", limit=10)[0]
    assert entiro_point.payload["page_content"] == full_text
    assert entiro_point.payload["metadata"]["source"] == "pump.pdf"
    assert entiro_point.payload["metadata"]["doc_file_id"] == "doc-road"
    assert opensearch_server.refreshed == [INDEX]

    # summary
    assert summary == saved_summaries[-1] == {"doc_id": "doc-road", "collection_name": road_kb,
                                              "summary": full_text}


async def test_storing_steps_in_an_async_run(vaulton, road_kb, vector_db):
    node = Document(page_content="n", metadata={"node_id": str(uuid.uuid4())})
    chunk = Document(page_content="c", metadata={"node_id": node.metadata["node_id"]})
    record = {"kb_id": road_kb, "doc_id": "d", "docs": [chunk], "loader_result": {"docs": [node]}}
    record = await vaulton.save_to_minio.ainvoke(record)
    result = await vaulton.save_to_vs.ainvoke(record)
    assert len(result["vs"]) == 2
    assert len(vector_db.scroll(road_kb, limit=10)[0]) == 1


def test_failing_add_batch_is_retried_one_chunk_per_batch(vaulton, road_kb, embedding_server, vector_db, logs):
    from services import Reply

    chunks = [Document(page_content=f"chunk {i}", metadata={}) for i in range(3)]
    embedding_server.script(Reply(503, {"error": {"message": "overloaded"}}))
    stored = vaulton.save_to_vs.invoke({"kb_id": road_kb, "docs": chunks})
    assert [len(r.json()["input"]) for r in embedding_server.requests] == [3, 1, 1, 1, 3]
    [error] = logs("error")
    assert error.startswith("add documents to vs failed: 503")
    assert len(stored["vs"]) == 2 and len(vector_db.scroll(road_kb, limit=10)[0]) == 3


def test_missing_collection_fails_after_the_nodes(vaulton, seed_redis, vector_db, redis_db):
    node = Document(page_content="n", metadata={"node_id": str(uuid.uuid4())})
    with pytest.raises(ValueError, match="kb not exists:kb_absent"):
        vaulton.save_to_vs.invoke({"kb_id": "kb_absent", "doc_id": "d", "docs": [], "loader_result": {"docs": [node]}})
    assert vector_db.collection_exists("kb_absent_document_nodes")
