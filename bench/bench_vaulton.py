"""Chunk writer throughput: a 2,000-chunk document with its nodes stored by
`save_to_vs` into the in-memory vector store, against writing the same chunks and
nodes straight through `Plexa.add_documents` and `upsert_sparse_vecotr`.

Both sides use the same in-process deterministic embedder and batch size, so the
ratio shows what the storing step itself costs. Prints chunks per second for both.
"""
from __future__ import annotations

import logging
import sys
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import Embeddings  # noqa: E402

CHUNKS = 2_000
CHUNKS_PER_NODE = 2
DIMENSION = 256
BATCH_SIZE = 64
NODE_BATCH = 64
ROUNDS = 3
VECTOR_NAME = "bench-embedding"


class DeterministicEmbeddings(Embeddings):
    """The loopback embedding service's hashed bag of words, without the HTTP round trip."""

    def embed_documents(self, texts):
        from services import embed_text

        return [embed_text(t, DIMENSION) for t in texts]

    def embed_query(self, text):
        return self.embed_documents([text])[0]


def document() -> tuple[list[Document], list[Document]]:
    node_ids = [str(uuid.uuid4()) for _ in range(CHUNKS // CHUNKS_PER_NODE)]
    nodes = [Document(page_content=f"Section {i} of the pump manual", metadata={
        "node_id": node_id, "parent_node": node_ids[0] if i else None, "child_nodes": [],
        "path": ["1", str(i)], "page_number": i // 10}) for i, node_id in enumerate(node_ids)]
    chunks = [Document(page_content=f"Chunk {i}: keep the pump pressure below {i % 9} bar and check valve {i}",
                       metadata={"node_id": node_ids[i // CHUNKS_PER_NODE], "child_nodes": [],
                                 "chunk_id": str(uuid.UUID(int=i)), "data_type": "doc-chunk",
                                 "doc_content_type": "text", "source": "pump.pdf"})
              for i in range(CHUNKS)]
    return nodes, chunks


def new_kb() -> str:
    from utils.dbs import create_kb_collection

    kb_id = f"bench_{uuid.uuid4().hex[:8]}"
    create_kb_collection(kb_id, {VECTOR_NAME: DIMENSION}, sparse=True)
    return kb_id


def drop(kb_id: str) -> None:
    from utils.connections import get_plexa_client

    client = get_plexa_client()
    for name in (kb_id, f"{kb_id}_document_nodes"):
        if client.collection_exists(name):
            client.delete_collection(name)


def direct_write(embeddings: Embeddings) -> float:
    """Nodes and chunks written straight through the host's functions; the chunks
    already carry the fields the storing step would add."""
    from community.vectorstores.plexa import Plexa
    from plexa_client import models
    from utils.connections import get_async_plexa_client, get_plexa_client
    from utils.dbs import upsert_sparse_vecotr

    kb_id = new_kb()
    nodes, chunks = document()
    node_collection = f"{kb_id}_document_nodes"
    for chunk in chunks:
        chunk.metadata.update(next_hop=[{"collection_name": node_collection, "point_ids": [chunk.metadata["node_id"]]}],
                              org=[], tags=[], custom_tags=[])
    started = time.perf_counter()
    get_plexa_client().create_collection(collection_name=node_collection, shard_number=3, vectors_config=(
        models.VectorParams(size=1, distance=models.Distance.DOT, on_disk=False)))
    points = [{"id": n.metadata["node_id"], "payload": {"page_content": n.page_content, "metadata": n.metadata},
               "vector": [1.0]} for n in nodes]
    for start in range(0, len(points), NODE_BATCH):
        upsert_sparse_vecotr(node_collection, points[start:start + NODE_BATCH])
    store = Plexa(client=get_plexa_client(), async_client=get_async_plexa_client(), embeddings=embeddings,
                  vector_name=VECTOR_NAME, sparse_vector_name="bm25", collection_name=kb_id, trace=None)
    store.add_documents(chunks, batch_size=BATCH_SIZE)
    elapsed = time.perf_counter() - started
    drop(kb_id)
    return elapsed


def through_save_to_vs(vaulton) -> float:
    kb_id = new_kb()
    nodes, chunks = document()
    record = {"kb_id": kb_id, "doc_id": "bench-doc", "origin_file_name": "pump.pdf", "docs": chunks,
              "loader_result": {"docs": nodes}, "org": ["org-1"], "tags": [], "custom_tags": []}
    started = time.perf_counter()
    vaulton.save_to_vs.invoke(record)
    elapsed = time.perf_counter() - started
    drop(kb_id)
    return elapsed


def main() -> None:
    import velorin.vaulton as vaulton

    logging.getLogger("velorin").setLevel(logging.WARNING)

    embeddings = DeterministicEmbeddings()
    entry = {"model_name": VECTOR_NAME, "embeddings": embeddings, "dimension": DIMENSION,
             "model_id": "internal_embedding", "batch_size": BATCH_SIZE}
    registry = {"internal_embedding": [entry], "default_embedding": [entry]}
    # The stores of a knowledge base without a binding use this registry's one entry.
    vaulton.get_embedding_runnables = lambda: registry

    direct, stored = float("inf"), float("inf")
    for _ in range(ROUNDS):  # interleaved, so warm-up favours neither side
        direct = min(direct, direct_write(embeddings))
        stored = min(stored, through_save_to_vs(vaulton))
    print(f"bench_vaulton: {CHUNKS} chunks, {CHUNKS // CHUNKS_PER_NODE} nodes, best of {ROUNDS}")
    print(f"  direct Plexa.add_documents + upsert_sparse_vecotr: {CHUNKS / direct:9.1f} chunks/s ({direct:.3f} s)")
    print(f"  save_to_vs:                                        {CHUNKS / stored:9.1f} chunks/s ({stored:.3f} s)")
    print(f"  ratio save_to_vs / direct (throughput):            {direct / stored:9.3f}")


if __name__ == "__main__":
    main()
