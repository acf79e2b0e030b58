"""The chunk writer: `save_to_vs` against a Python twin of its steps, beside the bare
store calls, for a small document (8 chunks, the demo's size) and a large one (2,000).

The twin is the storing step written in Python: the node step (`chain` decorator),
`RunnablePassthrough.assign(vs=create_vs)` with `create_vs` composed of the same three
steps, and the chunk step; it makes the same host calls (the binding read, the
collection description, one client of each kind per store, the node collection check
and writes, `add_documents`) and logs the same lines. The bare store calls are what
is left when nothing but the writes is done: the node points upserted and
`Plexa.add_documents` on chunks that already carry their fields; they skip steps the
storing step must take on every call, so they are no floor.

Every side stores fresh documents into a knowledge base of its own whose chunk and
node collections exist, after one untimed document. Sides alternate round after
round, every other round in the reverse order; each figure is CPU time, and each
ratio the median of the per-round ratios.
At 8 chunks most of either side's time is LangChain describing each step when it starts
(`dumpd`: graph, schemas, signatures, reprs), which costs far more for the twin's Python
functions than for native ones; so the small document's headline ratio is taken with
that description left out on both sides (the storing work alone), and the ratio as a
host runs it, description included, is shown beside it.
Goal: save_to_vs / twin <= 1.0 at both sizes.
"""
from __future__ import annotations

import contextlib
import gc
import logging
import statistics
import sys
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import Embeddings  # noqa: E402
from langchain_core.runnables import RunnableLambda, RunnableParallel, RunnablePassthrough  # noqa: E402
from langchain_core.runnables import chain as chain_decorator  # noqa: E402

SIZES = {8: (15, 10), 2_000: (11, 1)}  # chunks -> (rounds, documents per side and round)
CHUNKS_PER_NODE = 2
DIMENSION = 256
BATCH_SIZE = 64
NODE_BATCH = 64
VECTOR_NAME = "bench-embedding"
GOAL = 1.0


class DeterministicEmbeddings(Embeddings):
    """The loopback embedding service's hashed bag of words, without the HTTP round trip."""

    def embed_documents(self, texts):
        from services import embed_text

        return [embed_text(t, DIMENSION) for t in texts]

    def embed_query(self, text):
        return self.embed_documents([text])[0]


# ---------------------------------------------------------------- the Python twin
# Host names are module globals read at call time, as the native module reads its own.

from community.vectorstores.plexa import Plexa  # noqa: E402
from plexa_client.http.models import Distance, VectorParams  # noqa: E402
from utils.connections import get_async_plexa_client, get_plexa_client  # noqa: E402
from utils.dbs import collection_exists, get_collection, get_redis_data, upsert_sparse_vecotr  # noqa: E402
from utils.langfuse_tools import get_langfuse_trace  # noqa: E402
from utils.logger import logger  # noqa: E402
from velorin.embeddings import get_embedding_runnables  # noqa: E402

from bench_runtime import set_next_hop  # noqa: E402  (the chunk link's twin)

vs_configs = {"Plexa": {}}
vector_store_classes = {"Plexa": Plexa}


def kb_id_text(x):
    return str(x["kb_id"])


def get_embedding_by_kb(x):
    kb_id = x.get("kb_id")
    binding = get_redis_data("knowledge_base:" + str(kb_id), "embedding_model", {})
    if kb_id == "API_summary_collection":
        x["embedding_id"] = "internal_embedding"
    elif not binding.get("embedding_id") and not str(kb_id).startswith("app"):
        logger.info("no binding embedding for kb:" + str(kb_id) + " in redis, so use internal_embedding")
        x["embedding_id"] = "internal_embedding"
    else:
        x["embedding_id"] = binding.get("embedding_id", "default_embedding")
    return x


def create_vs_by_yaml(inputs, config):
    trace = get_langfuse_trace(config)
    stores = []
    collection = get_collection(inputs["kb_id"])
    if not collection:
        logger.error("kb not exists:" + str(inputs["kb_id"]))
        raise ValueError("kb not exists:" + str(inputs["kb_id"]))
    sparse_vectors = collection["config"]["params"].get("sparse_vectors")
    sparse = "bm25" if sparse_vectors and "bm25" in sparse_vectors else None
    registry = get_embedding_runnables()
    for class_name in vs_configs:
        if not inputs["embedding_id"]:
            inputs["embedding_id"] = "default_embedding"
        for entry in registry[inputs["embedding_id"]]:
            stores.append(vector_store_classes[class_name](
                client=get_plexa_client(), async_client=get_async_plexa_client(), embeddings=entry["embeddings"],
                vector_name=entry["model_name"], sparse_vector_name=sparse, collection_name=str(inputs["kb_id"]),
                trace=trace))
    return stores


def node_text(doc, meta):
    if meta.get("doc_content_type", "text") != "table":
        return doc.page_content
    text = meta.get("table_description") or ""
    if meta.get("html_content"):
        text = text + "<表格>" + meta["html_content"] + "</表格>"
    return text


def node_point(doc, doc_id, doc_name):
    meta = doc.metadata
    return {"id": meta.get("node_id"), "payload": {"page_content": node_text(doc, meta), "metadata": {
        "doc_id": doc_id, "doc_name": doc_name, "data_type": meta.get("data_type", "doc-chunk"),
        "node_id": meta.get("node_id"), "next_node": meta.get("next_node"), "parent_node": meta.get("parent_node"),
        "sibling_node": meta.get("sibling_node"), "child_nodes": meta.get("child_nodes", []),
        "is_title": meta.get("is_title", False), "path": meta.get("path", []),
        "doc_content_type": meta.get("doc_content_type", "text"), "page_number": meta.get("page_number"),
        "reference": meta.get("reference", []), "table_description": meta.get("table_description"),
        "html_content": meta.get("html_content"), "image_url": meta.get("image_url", [])}}, "vector": [1.0]}


def store_document_nodes(kb_id, doc_id, origin_file_name, docs, client):
    collection_name = str(kb_id) + "_document_nodes"
    if not collection_exists(collection_name):
        try:
            client.create_collection(collection_name=collection_name, vectors_config=VectorParams(
                size=1, distance=Distance.DOT, on_disk=False), shard_number=3)
        except Exception as e:
            logger.error("create document_node collection failed: " + str(e))
            return
    logger.info("=====  Docs in 106 at vaulton: " + str(len(docs)))
    points = [node_point(doc, doc_id, origin_file_name) for doc in docs if doc.metadata.get("node_id")]
    logger.info("=====  Points in 143 at vaulton: " + str(len(points)))
    for start in range(0, len(points), NODE_BATCH):
        try:
            upsert_sparse_vecotr(collection_name, points[start:start + NODE_BATCH])
        except Exception as e:
            logger.error(f"Failed to store document node batch {start // NODE_BATCH + 1}, error: {e}")


def check_and_store_nodes(x, config):
    loader_result = x.get("loader_result", {})
    if not loader_result:
        return x
    node_docs = [doc for doc in loader_result.get("docs", []) if doc.metadata.get("node_id")]
    doc_id = x.get("doc_id")
    if node_docs and doc_id:
        store_document_nodes(x.get("kb_id"), doc_id, x.get("origin_file_name"), node_docs, get_plexa_client())
    return x


def _save_to_vs(x):
    collection_name = str(x.get("kb_id")) + "_document_nodes"
    for vs in x["vs"]:
        for doc in x["docs"]:
            set_next_hop(collection_name, doc)
            for key in ("org", "tags", "custom_tags"):
                if not doc.metadata.get(key):
                    doc.metadata[key] = x.get(key, [])
            if x.get("keyinfo"):
                doc.metadata["properties"] = x["keyinfo"]
        get_embedding_by_kb(x)
        try:
            batch_size = get_embedding_runnables()[x["embedding_id"]][0]["batch_size"]
        except Exception:
            logger.warning("get batchsize from embedding failed." + str(get_embedding_runnables().get(x["embedding_id"])))
            batch_size = 16
        try:
            vs.add_documents(x["docs"], batch_size=batch_size)
        except Exception as e:
            logger.error("add documents to vs failed: " + str(e))
            vs.add_documents(x["docs"], batch_size=1)
    return x


def twin_chain():
    """The twin's `save_to_vs`, composed as the native one is."""
    create_vs = (RunnableParallel(kb_id=kb_id_text) | RunnablePassthrough(get_embedding_by_kb)
                 | RunnableLambda(create_vs_by_yaml))
    create_vs.name = "configurable_create_vs"
    return (chain_decorator(check_and_store_nodes) | RunnablePassthrough.assign(vs=create_vs)
            | RunnableLambda(_save_to_vs))


# ---------------------------------------------------------------- documents and sides

def document(chunks: int) -> tuple[list[Document], list[Document]]:
    node_ids = [str(uuid.uuid4()) for _ in range(max(chunks // CHUNKS_PER_NODE, 1))]
    nodes = [Document(page_content=f"Section {i} of the pump manual", metadata={
        "node_id": node_id, "parent_node": node_ids[0] if i else None, "child_nodes": [],
        "path": ["1", str(i)], "page_number": i // 10}) for i, node_id in enumerate(node_ids)]
    docs = [Document(page_content=f"Chunk {i}: keep the pump pressure below {i % 9} bar and check valve {i}",
                     metadata={"node_id": node_ids[i // CHUNKS_PER_NODE], "child_nodes": [],
                               "chunk_id": str(uuid.uuid4()), "data_type": "doc-chunk",
                               "doc_content_type": "text", "source": "pump.pdf"})
            for i in range(chunks)]
    return nodes, docs


def record(kb_id: str, chunks: int) -> dict:
    nodes, docs = document(chunks)
    return {"kb_id": kb_id, "doc_id": f"doc-{uuid.uuid4().hex[:8]}", "origin_file_name": "pump.pdf", "docs": docs,
            "loader_result": {"docs": nodes}, "org": ["org-1"], "tags": [], "custom_tags": [],
            "keyinfo": {"product": "pump"}}


def new_kb() -> str:
    """A knowledge base's chunk collection, and its node collection as the storing step makes it."""
    from utils.dbs import create_kb_collection

    kb_id = f"bench_{uuid.uuid4().hex[:8]}"
    create_kb_collection(kb_id, {VECTOR_NAME: DIMENSION}, sparse=True)
    get_plexa_client().create_collection(collection_name=f"{kb_id}_document_nodes", shard_number=3,
                                         vectors_config=VectorParams(size=1, distance=Distance.DOT, on_disk=False))
    return kb_id


def drop(kb_id: str) -> None:
    client = get_plexa_client()
    for name in (kb_id, f"{kb_id}_document_nodes"):
        if client.collection_exists(name):
            client.delete_collection(name)


def bare_calls(embeddings: Embeddings):
    """Only the writes: node points upserted in batches, chunks (fields already set) added."""
    def store(x) -> None:
        node_collection = f"{x['kb_id']}_document_nodes"
        for chunk in x["docs"]:
            chunk.metadata.update(next_hop=[{"collection_name": node_collection,
                                             "point_ids": [chunk.metadata["node_id"]]}],
                                  org=x["org"], tags=[], custom_tags=[], properties=x["keyinfo"])
        points = [{"id": n.metadata["node_id"], "payload": {"page_content": n.page_content, "metadata": n.metadata},
                   "vector": [1.0]} for n in x["loader_result"]["docs"]]
        for start in range(0, len(points), NODE_BATCH):
            upsert_sparse_vecotr(node_collection, points[start:start + NODE_BATCH])
        Plexa(client=get_plexa_client(), async_client=get_async_plexa_client(), embeddings=embeddings,
              vector_name=VECTOR_NAME, sparse_vector_name="bm25", collection_name=x["kb_id"],
              trace=None).add_documents(x["docs"], batch_size=BATCH_SIZE)
    return store


@contextlib.contextmanager
def serialisation_left_out():
    """LangChain's description of each step at its start (`dumpd`) made free, on both sides."""
    import langchain_core.runnables.base as base

    real = base.dumpd
    base.dumpd = lambda obj: {}
    try:
        yield
    finally:
        base.dumpd = real


def cpu_time(store, kb_id: str, chunks: int, documents: int) -> float:
    records = [record(kb_id, chunks) for _ in range(documents)]
    gc.collect()
    started = time.process_time()
    for x in records:
        store(x)
    return (time.process_time() - started) / documents


def measure(sides: dict, chunks: int, rounds: int, documents: int) -> dict:
    """CPU seconds per document of each side (median), and each side's median ratio to the twin."""
    kbs = {label: new_kb() for label in sides}
    try:
        for label, store in sides.items():  # first calls are not timed
            cpu_time(store, kbs[label], chunks, 1)
        times: dict = {label: [] for label in sides}
        for round_number in range(rounds):
            # every other round in the reverse order, so a machine that slows down or
            # speeds up over a round favours no side
            order = list(sides.items())[::-1 if round_number % 2 else 1]
            for label, store in order:
                times[label].append(cpu_time(store, kbs[label], chunks, documents))
    finally:
        for kb_id in kbs.values():
            drop(kb_id)
    medians = {label: statistics.median(values) for label, values in times.items()}
    ratios = {label: statistics.median(s / t for s, t in zip(values, times["twin"])) for label, values in times.items()}
    return {"cpu": medians, "ratio": ratios}


def report(title: str, chunks: int, result: dict) -> None:
    cpu, ratio = result["cpu"], result["ratio"]
    print(f"  {title}")
    print(f"    save_to_vs       {cpu['save_to_vs'] * 1e3:9.2f} ms | ratio to the twin {ratio['save_to_vs']:6.3f}"
          f"  (goal <= {GOAL})")
    print(f"    Python twin      {cpu['twin'] * 1e3:9.2f} ms")
    if "bare" in cpu:
        print(f"    bare store calls {cpu['bare'] * 1e3:9.2f} ms | save_to_vs / bare "
              f"{cpu['save_to_vs'] / cpu['bare']:6.3f}")
    print(f"    save_to_vs: {chunks / cpu['save_to_vs']:9.1f} chunks per CPU second")


def main() -> None:
    import velorin.vaulton as vaulton

    logging.getLogger("velorin").setLevel(logging.WARNING)
    embeddings = DeterministicEmbeddings()
    entry = {"model_name": VECTOR_NAME, "embeddings": embeddings, "dimension": DIMENSION,
             "model_id": "internal_embedding", "batch_size": BATCH_SIZE}
    registry = {"internal_embedding": [entry], "default_embedding": [entry]}
    # The stores of a knowledge base without a binding use this registry's one entry, on both sides.
    vaulton.get_embedding_runnables = globals()["get_embedding_runnables"] = lambda: registry

    twin = twin_chain()
    sides = {"save_to_vs": vaulton.save_to_vs.invoke, "twin": twin.invoke, "bare": bare_calls(embeddings)}
    print("bench_vaulton: CPU per stored document, sides interleaved, medians")
    small, (rounds, documents) = next(iter(SIZES.items()))
    with serialisation_left_out():
        report(f"{small} chunks, {small // CHUNKS_PER_NODE} nodes ({rounds} rounds of {documents}), the storing work: "
               "LangChain's description of each step left out on both sides", small,
               measure(sides, small, rounds, documents))
    for chunks, (rounds, documents) in SIZES.items():
        described = ", as a host runs it: LangChain's description of each step included" if chunks == small else ""
        report(f"{chunks} chunks, {max(chunks // CHUNKS_PER_NODE, 1)} nodes ({rounds} rounds of {documents}){described}",
               chunks, measure(sides, chunks, rounds, documents))


if __name__ == "__main__":
    main()
