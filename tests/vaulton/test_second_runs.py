"""A storing step run again on the same record, or after a run that failed half-way,
leaves every store as one clean run does: the same chunk, node and full-text points,
the same image identifiers, uploads and OpenSearch document. A host retries the road
of a document after any step failed, so each step must be safe to run again."""
from __future__ import annotations

import uuid

import pytest
from langchain_core.documents import Document
from services import Reply

EMBEDDING_ID = "emb-again"
MODEL_NAMES = ("again-a", "again-b")
INDEX = "velorin_documents"


@pytest.fixture
def new_kb(seed_redis, embedding_server, embedding_record, make_kb):
    """``new_kb()``: a fresh "app" knowledge base bound to a model of two registrations (two stores)."""
    seed_redis({
        "models_register_params": {f"embedding:{name}": embedding_record(
            EMBEDDING_ID, name, embedding_server.base_url, max_chunks=4) for name in MODEL_NAMES},
        "model_version": {"embedding": uuid.uuid4().hex},
    })

    def make() -> str:
        kb_id = make_kb(kb_id=f"app_again_{uuid.uuid4().hex[:8]}", vectors={name: 256 for name in MODEL_NAMES})
        seed_redis({f"knowledge_base:{kb_id}": {"embedding_model": {"embedding_id": EMBEDDING_ID}}})
        return kb_id

    return make


def new_record(kb_id: str, image_text, in_opensearch: bool) -> dict:
    """A document of a title node with two image children; two text chunks and two image
    chunks (one image, two images), as the loader and splitter hand them over."""
    ids = [str(uuid.uuid4()) for _ in range(3)]
    nodes = [Document(page_content="Pump manual", metadata={"node_id": ids[0], "child_nodes": ids[1:],
                                                            "source": "pump.pdf"}),
             Document(page_content="Figure 1", metadata={"node_id": ids[1], "doc_content_type": "image"}),
             Document(page_content="Figure 2", metadata={"node_id": ids[2], "doc_content_type": "image"})]
    text = {"node_id": ids[0], "child_nodes": ids[1:], "doc_content_type": "text"}
    chunks = [Document(page_content="part one", metadata=dict(text)),
              Document(page_content="part two", metadata=dict(text)),
              Document(page_content="Figure 1", metadata={"node_id": ids[1], "doc_content_type": "image",
                                                          "doc_file_id": "file-a", "image": [image_text(b"one")]}),
              Document(page_content="Figure 2", metadata={
                  "node_id": ids[2], "doc_content_type": "image", "doc_file_id": "file-a",
                  "image": [image_text(b"two"), image_text(b"three")]})]
    doc_id = f"doc-{uuid.uuid4().hex[:8]}" if in_opensearch else f"missing-{uuid.uuid4().hex[:8]}"
    return {"kb_id": kb_id, "doc_id": doc_id, "origin_file_name": "pump.pdf", "docs": chunks,
            "loader_result": {"docs": nodes}, "org": ["org-1"], "keyinfo": {"model": "P-1"}, "to_opensearch": True}


def road(vaulton) -> list:
    """The storing steps in the order a host runs them on one record."""
    return [("save_to_minio", vaulton.save_to_minio), ("save_to_vs", vaulton.save_to_vs),
            ("save_to_os", vaulton.save_to_os), ("save_summary", vaulton.save_summary)]


def run_road(vaulton, record, until=None):
    for name, step in road(vaulton):
        step.invoke(record)
        if name == until:
            return


class Stores:
    """What the stores hold for one record, read back from the real parts."""

    def __init__(self, vector_db, upload_server, opensearch_server):
        self.vector_db, self.upload_server, self.opensearch_server = vector_db, upload_server, opensearch_server

    def points(self, collection):
        if not self.vector_db.collection_exists(collection):
            return []
        return self.vector_db.scroll(collection, limit=1000)[0]

    def exact(self, record) -> dict:
        """Every id and identifier, for a second run over the same record."""
        from chains.conversation_chain import saved_summaries

        kb_id, doc_id = record["kb_id"], record["doc_id"]
        return {
            "chunk points": sorted((str(p.id), p.payload["page_content"], tuple(p.payload["metadata"].get(
                "image_url", ()))) for p in self.points(kb_id)),
            "node points": sorted((str(p.id), tuple(p.payload["metadata"]["image_url"]))
                                  for p in self.points(f"{kb_id}_document_nodes")),
            "full-text points": sorted(str(p.id) for p in self.points(f"{kb_id}_entiro")),
            "uploads": sorted(u.uuid for u in self.upload_server.uploads if u.fields["knowledgeBaseId"] == kb_id),
            "image ids on chunks": [d.metadata.get("image_url") for d in record["docs"]],
            "image ids on nodes": [d.metadata.get("image_url") for d in record["loader_result"]["docs"]],
            "opensearch document": (self.opensearch_server.document(INDEX, f"document_{doc_id}"),
                                    self.opensearch_server.versions.get((INDEX, f"document_{doc_id}"))),
            "summaries": [s for s in saved_summaries if s["doc_id"] == doc_id],
        }

    def shape(self, record) -> dict:
        """The same, with each store's own ids left out, for runs over two records."""
        exact = self.exact(record)
        chunk_images = sorted((text, len(images)) for _, text, images in exact["chunk points"])
        uploaded = set(exact["uploads"])
        return {
            "chunk points": chunk_images,
            "node points": sorted(len(images) for _, images in exact["node points"]),
            "full-text points": len(exact["full-text points"]),
            "uploads": len(exact["uploads"]),
            "every stored image id was uploaded": all(
                set(images) <= uploaded for _, _, images in exact["chunk points"]),
            "image ids on chunks": [None if ids is None else len(ids) for ids in exact["image ids on chunks"]],
            "image ids on nodes": [None if ids is None else len(ids) for ids in exact["image ids on nodes"]],
            "opensearch document": exact["opensearch document"][0],
            "summaries": len(exact["summaries"]),
        }


@pytest.fixture
def stores(vector_db, upload_server, opensearch_server):
    opensearch_server.add_document(INDEX, "document_seed", {})  # the index exists
    return Stores(vector_db, upload_server, opensearch_server)


@pytest.fixture
def road_record(new_kb, image_text, stores):
    def make(in_opensearch: bool) -> dict:
        record = new_record(new_kb(), image_text, in_opensearch)
        if in_opensearch:
            stores.opensearch_server.add_document(INDEX, f"document_{record['doc_id']}", {"title": "kept"})
        return record

    return make


# Each step run a second time after the whole road ran once, the OpenSearch document
# present or missing (then the text goes to the full-text collection). Expected: what
# changes in the stores. Only the host's summary chain is handed the same text again.
SECOND_RUN_CASES = [
    ("save_to_minio", True, {}),
    ("save_to_vs", True, {}),
    ("save_to_os", True, {}),
    ("save_to_os", False, {}),
    ("save_summary", True, {"summaries": "handed again"}),
]


@pytest.mark.parametrize("step_name, in_opensearch, changes", SECOND_RUN_CASES,
                         ids=[f"{name}-{'document' if present else 'fallback'}"
                              for name, present, _ in SECOND_RUN_CASES])
def test_a_step_run_again_leaves_the_stores_as_they_were(vaulton, stores, road_record, step_name, in_opensearch,
                                                         changes):
    record = road_record(in_opensearch)
    run_road(vaulton, record)
    once = stores.exact(record)
    assert len(once["chunk points"]) == 4 and len(once["node points"]) == 3 and len(once["uploads"]) == 3
    assert len(once["full-text points"]) == (0 if in_opensearch else 1)
    dict(road(vaulton))[step_name].invoke(record)
    again = stores.exact(record)
    if changes.get("summaries") == "handed again":
        assert again.pop("summaries") == once.pop("summaries") * 2
    assert again == once


def fail_an_upload_half_way(vaulton, monkeypatch, stores):
    """The upload of the second chunk's first image ends the step with an error."""
    upload = vaulton._upload_image_via_api
    calls = []

    def failing_second_upload(*args, **kwargs):
        calls.append(None)
        if len(calls) == 2:
            raise RuntimeError("connection reset while uploading")
        return upload(*args, **kwargs)

    monkeypatch.setattr(vaulton, "_upload_image_via_api", failing_second_upload)


def fail_the_second_store(vaulton, monkeypatch, stores):
    """The second store's add fails, and so does its retry with one chunk per batch."""
    from community.vectorstores.plexa import Plexa

    add = Plexa.add_documents

    def failing_add(self, documents, batch_size=64, **kwargs):
        if self.vector_name == MODEL_NAMES[1]:
            raise RuntimeError("store unavailable")
        return add(self, documents, batch_size=batch_size, **kwargs)

    monkeypatch.setattr(Plexa, "add_documents", failing_add)


def fail_a_node_batch(vaulton, monkeypatch, stores):
    """The node batch fails: the step logs it and carries on without the nodes."""
    monkeypatch.setattr(vaulton, "upsert_sparse_vecotr", lambda name, points: 1 / 0)


def fail_the_refresh(vaulton, monkeypatch, stores):
    """The update succeeds, the refresh after it fails."""
    server = stores.opensearch_server
    server.script(server.handle, Reply(500, {"error": "refresh failed", "status": 500}))


def fail_the_full_text_save(vaulton, monkeypatch, stores):
    """The full-text collection refuses the upsert: logged there, and the step must not report success."""
    refuse_the_full_text_upsert(monkeypatch)


def fail_the_summary_chain(vaulton, monkeypatch, stores):
    import chains.conversation_chain as conversation
    from langchain_core.runnables import RunnableLambda

    monkeypatch.setattr(conversation, "savesummary_chain", RunnableLambda(lambda inputs: 1 / 0))


# The first run of the road fails half-way through a step; the host runs the road again
# once the failure is gone. Each case: (step that fails, OpenSearch document present,
# the failure, whether the failed run raises).
FAILED_FIRST_RUN_CASES = [
    ("save_to_minio", True, fail_an_upload_half_way, True),
    ("save_to_vs", True, fail_the_second_store, True),
    ("save_to_vs", True, fail_a_node_batch, False),
    ("save_to_os", True, fail_the_refresh, True),
    ("save_to_os", False, fail_the_full_text_save, True),
    ("save_summary", True, fail_the_summary_chain, True),
]


@pytest.mark.parametrize("step_name, in_opensearch, failure, raises", FAILED_FIRST_RUN_CASES,
                         ids=[f"{name}-{failure.__name__}" for name, _, failure, _ in FAILED_FIRST_RUN_CASES])
def test_a_road_run_again_after_a_failure_half_way_stores_as_one_clean_run(
        vaulton, stores, road_record, monkeypatch, step_name, in_opensearch, failure, raises):
    clean = road_record(in_opensearch)
    run_road(vaulton, clean)
    expected = stores.shape(clean)

    record = road_record(in_opensearch)
    with monkeypatch.context() as patch:
        failure(vaulton, patch, stores)
        if raises:
            with pytest.raises(Exception):
                run_road(vaulton, record, until=step_name)
        else:
            run_road(vaulton, record, until=step_name)
    run_road(vaulton, record)
    assert stores.shape(record) == expected


def store_nodes(vaulton, vector_db, kb_id, nodes):
    vaulton.store_document_nodes(kb_id, "doc", "f.pdf", nodes, vector_db)


def save_full_text(vaulton, vector_db, kb_id, nodes):
    import velorin.entiro as entiro

    entiro.save_entiro_as_payload_to_vs(kb_id, "doc", "f.pdf", "\n\n".join(n.page_content for n in nodes))


def fail_the_second_node_batch(monkeypatch):
    import velorin.vaulton as vaulton

    upsert, batches = vaulton.upsert_sparse_vecotr, []

    def failing(collection_name, points):
        batches.append(None)
        if len(batches) == 2:
            raise RuntimeError("batch refused")
        return upsert(collection_name, points)

    monkeypatch.setattr(vaulton, "upsert_sparse_vecotr", failing)


def refuse_the_full_text_upsert(monkeypatch):
    import velorin.entiro as entiro

    class Refusing:
        def upsert(self, collection_name, points):
            raise RuntimeError("upsert refused")

    monkeypatch.setattr(entiro, "plexa_client", Refusing())


# The writers behind the steps, called by the host directly: (writer, its collection's
# suffix, a failure that loses part of a first run, the points one run stores).
WRITER_CASES = [
    (store_nodes, "_document_nodes", fail_the_second_node_batch, 70),
    (save_full_text, "_entiro", refuse_the_full_text_upsert, 1),
]


@pytest.mark.parametrize("writer, suffix, failure, count", WRITER_CASES, ids=[w.__name__ for w, *_ in WRITER_CASES])
def test_a_writer_run_again_stores_each_point_once(vaulton, vector_db, make_node, monkeypatch, writer, suffix,
                                                   failure, count):
    nodes = [make_node(f"paragraph {i}") for i in range(70)]

    def ids(kb_id):
        if not vector_db.collection_exists(f"{kb_id}{suffix}"):
            return []
        return sorted(str(p.id) for p in vector_db.scroll(f"{kb_id}{suffix}", limit=1000)[0])

    writer(vaulton, vector_db, "kb_twice", nodes)
    once = ids("kb_twice")
    writer(vaulton, vector_db, "kb_twice", nodes)
    assert len(once) == count and ids("kb_twice") == once

    with monkeypatch.context() as patch:
        failure(patch)
        writer(vaulton, vector_db, "kb_retried", nodes)
    assert len(ids("kb_retried")) < count
    writer(vaulton, vector_db, "kb_retried", nodes)
    assert len(ids("kb_retried")) == count
