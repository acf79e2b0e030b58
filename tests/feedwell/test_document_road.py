"""The road of one document: a real file loaded, split, numbered and stored in the
knowledge base's stores, then read back from the vector store and the upload service."""
from __future__ import annotations

import uuid

import pytest

EMBEDDING_ID = "emb-ingest"
MODEL_NAME = "ingest-model"


@pytest.fixture
def ingest_kb(seed_redis, embedding_server, make_kb):
    kb_id = make_kb(kb_id=f"kb_ingest_{uuid.uuid4().hex[:6]}", vectors={MODEL_NAME: 256})
    seed_redis({
        "models_register_params": {f"embedding:{MODEL_NAME}": {
            "public_params": {"id": EMBEDDING_ID, "state": True, "default": False, "register_params": {}},
            "special_params": {"class": "LocalOpenAIEmbeddings",
                               "register_params": {"model_name": MODEL_NAME,
                                                   "openai_api_base": embedding_server.base_url,
                                                   "openai_api_key": "test-embedding-key"}},
            "model_params": {"content_length": 8192, "model_name": MODEL_NAME}}},
        "model_version": {"embedding": uuid.uuid4().hex},
        f"knowledge_base:{kb_id}": {"embedding_model": {"embedding_id": EMBEDDING_ID}},
    })
    return kb_id


def test_a_word_file_from_loader_to_stored_chunks(feedwell, sample, ingest_kb, upload_server, vector_db):
    from velorin import splitters, vaulton

    path = sample("sample.docx")
    loaded = feedwell.document_loader.invoke({"file_path": path, "urls": []},
                                             {"configurable": {"loader_name": "docx(doc)图文混合解析器"}})
    chunks = splitters.post_processes.invoke(
        splitters.splitter.invoke(loaded, {"configurable": {"chunk_size": 20, "chunk_overlap": 0}})["docs"])
    record = {"kb_id": ingest_kb, "doc_id": "doc-ingest", "origin_file_name": "sample.docx", "docs": chunks,
              "loader_result": loaded, "tags": ["t1"]}
    vaulton.save_to_minio.invoke(record)
    vaulton.save_to_vs.invoke(record)

    nodes = loaded["docs"]
    assert [c.page_content for c in chunks] == [
        "Quarterly Report", "Revenue grew in the north region.", "Costs stayed flat in the south.",
        "Region\tRevenue\nNorth\t1200", "image1.png"]
    assert [n.metadata["doc_content_type"] for n in nodes] == ["text"] * 3 + ["table", "image"]
    # the image went to the upload service; its identifier is on the image chunk and its node
    (upload,) = upload_server.uploads
    assert chunks[-1].metadata["image_url"] == [upload.uuid] == nodes[-1].metadata["image_url"]

    points = {p.payload["page_content"]: p.payload["metadata"] for p in vector_db.scroll(ingest_kb, limit=50)[0]}
    assert set(points) == {c.page_content for c in chunks}
    for index, chunk in enumerate(chunks):
        meta = points[chunk.page_content]
        assert meta["chunk_id"] == meta["groupby_id"] == f"00000000-0000-0000-0000-{index:012x}"
        assert meta["source"] == path and meta["tags"] == ["t1"] and meta["data_type"] == "doc-chunk"
        assert meta["next_hop"][0]["point_ids"] == [chunk.metadata["node_id"]]
    assert points["Region\tRevenue\nNorth\t1200"]["doc_content_type"] == "table"

    stored_nodes = {str(p.id) for p in vector_db.scroll(f"{ingest_kb}_document_nodes", limit=50)[0]}
    assert stored_nodes == {n.metadata["node_id"] for n in nodes}
