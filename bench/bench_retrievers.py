"""Retrieval routing's own cost beside the store search it accompanies.

1. The access filter for 1 to 16 tag groups (`make_user_filter`, the vector client's
   `Filter` model included; one clause per non-empty combination of groups): its
   CPU time to build and its size as JSON (what a request to a vector-database
   server carries), beside a bare search of the 2,000 chunks (no filter) and the
   search with that filter, which the in-memory store evaluates in Python.
2. The paragraph-tree rebuild of 10 hits whose trees hold 50 nodes each
   (`check_paragraphed`): its own time is the rebuild's time less the time spent in
   the store's node reads; it is set against the bare search that found the 10 hits
   (with a one-group access filter, as every routed search carries one; the search
   without any filter is shown too). The same steps written in Python run beside it
   as the interpreter's baseline.

Prints the times and the ratios of velorin's own time to the search time (the
rebuild's goal: 0.10 at most).
"""
from __future__ import annotations

import asyncio
import gc
import logging
import random
import re
import statistics
import sys
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

from langchain_core.documents import Document  # noqa: E402

CHUNKS = 2_000
DIMENSION = 256
VECTOR_NAME = "Tessaro_Text_Embedding_Model"
TAG_GROUPS = (1, 4, 8, 12, 16)
FILTER_ROUNDS = 7
HITS = 10
NODES_PER_TREE = 50
FAN_OUT = 7
ROUNDS = 15
GOAL = 0.10


def best(samples: list[float]) -> float:
    return statistics.median(samples)


def vector(seed: int) -> list[float]:
    rng = random.Random(seed)
    return [rng.uniform(-1, 1) for _ in range(DIMENSION)]


def seed_chunks(client, kb_id: str) -> None:
    from utils.dbs import create_kb_collection

    create_kb_collection(kb_id, {VECTOR_NAME: DIMENSION}, sparse=True)
    rng = random.Random(7)
    points = []
    for i in range(CHUNKS):
        tags = rng.sample(range(1, 13), rng.randint(1, 3)) if i % 5 else [-1]
        metadata = {"data_type": "doc-chunk", "tags": tags, "org": [-1], "ancestors": ["lib", str(i % 20)],
                    "enabled": True, "doc_id": f"doc-{i}"}
        points.append({"id": i, "vector": {VECTOR_NAME: vector(i)}, "payload": {"page_content": f"chunk {i}",
                                                                               "metadata": metadata}})
    for start in range(0, CHUNKS, 500):
        client.upsert(kb_id, points=points[start:start + 500])


def search(client, kb_id: str, search_filter, limit: int = HITS):
    return client.query_points(collection_name=kb_id, query=vector(123_456), using=VECTOR_NAME,
                               query_filter=search_filter, limit=limit, with_payload=True)


def cpu_time(fn, collector: bool = True) -> float:
    """CPU seconds of one call. The build runs as in a service, with the collector on
    (the collections its allocations set off are its cost); a search runs with it off,
    as timeit has it, so that a large filter kept alive does not charge it for its
    traversal."""
    gc.collect()
    if not collector:
        gc.disable()
    try:
        started = time.process_time()
        fn()
        return time.process_time() - started
    finally:
        gc.enable()


def bench_filters(retrievers, client, kb_id: str) -> list[dict]:
    """Per tag-group count: the filter's build time and JSON size, the bare and the filtered search."""
    rows = []
    for groups in TAG_GROUPS:
        arguments = ([[g] for g in range(1, groups + 1)], [-1], [[-1]], {}, ["lib"], ["lib/3"], None)
        search_filter = retrievers.make_user_filter(*arguments)
        size = len(search_filter.json().encode())
        samples: dict[str, list[float]] = {"build": [], "bare": [], "filtered": []}
        for _ in range(FILTER_ROUNDS):
            samples["build"].append(cpu_time(lambda: retrievers.make_user_filter(*arguments)))
            samples["bare"].append(cpu_time(lambda: search(client, kb_id, None), collector=False))
            samples["filtered"].append(cpu_time(lambda: search(client, kb_id, search_filter), collector=False))
        rows.append({"groups": groups, "size": size, **{label: best(values) for label, values in samples.items()}})
    return rows


def seed_trees(client, kb_id: str) -> list[Document]:
    """HITS node trees of NODES_PER_TREE nodes (fan-out FAN_OUT), and one hit per tree."""
    from plexa_client import models

    nodes = f"{kb_id}_document_nodes"
    client.create_collection(nodes, vectors_config=models.VectorParams(size=1, distance=models.Distance.DOT))
    hits = []
    for tree in range(HITS):
        ids = [str(uuid.uuid4()) for _ in range(NODES_PER_TREE)]
        points = []
        for i, node_id in enumerate(ids):
            children = ids[i * FAN_OUT + 1:(i + 1) * FAN_OUT + 1]
            text = f"Paragraph {i} of document {tree}: the valve is checked monthly." + (
                "<图片>diagram</图片>" if i % 10 == 0 else "")
            metadata = {"node_id": node_id, "child_nodes": children, "image_url": [f"img-{tree}-{i}"] if i % 10 == 0
                        else [], "doc_content_type": "text", "doc_id": f"doc-{tree}"}
            points.append({"id": node_id, "vector": [1.0], "payload": {"page_content": text, "metadata": metadata}})
        client.upsert(nodes, points=points)
        hits.append(Document(page_content=f"chunk of document {tree}", metadata={
            "doc_id": f"doc-{tree}", "next_hop": [{"collection_name": nodes, "point_ids": [ids[0], *ids[1:FAN_OUT + 1]]}]}))
    return hits


class TimedClient:
    """The module's client, with the time spent in its node reads added up."""

    def __init__(self, client) -> None:
        self.client, self.spent = client, 0.0

    def scroll(self, **kwargs):
        started = time.perf_counter()
        try:
            return self.client.scroll(**kwargs)
        finally:
            self.spent += time.perf_counter() - started


def rebuild_step(retrievers):
    """The rebuild step the routing step composes after every retriever."""
    captured = []

    class Capture:
        def __init__(self, **settings):
            pass

        def __or__(self, step):
            captured.append(step)
            from langchain_core.runnables import RunnableLambda

            return RunnableLambda(lambda x: [])

    real = retrievers.ZELRetriever
    retrievers.ZELRetriever = Capture
    try:
        store = type("Store", (), {"vector_name": VECTOR_NAME})()
        chain = retrievers.retriever_route | retrievers.make_output
        asyncio.run(chain.ainvoke({"key": "vs_retriever", "input": {"kb_id": "bench"}, "vs": [store]}))
    finally:
        retrievers.ZELRetriever = real
    return captured[0].afunc


def run_to_end(coroutine):
    """The result of a coroutine that never suspends (the rebuild awaits nothing)."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the rebuild suspended")


IMAGE_TAG = re.compile(r"<图片>.*?</图片>", re.S)


def python_rebuild(client, hits, logger):
    """The interpreter's baseline: the same reads, walk and logging, written in Python."""
    def read(collection, node_ids):
        points, _ = client.scroll(collection_name=collection, limit=2 * len(node_ids), scroll_filter={
            "must": [{"key": "metadata.node_id", "match": {"any": node_ids}}]})
        return {p.payload["metadata"]["node_id"]: {
            "id": p.id, "enabled": p.payload["metadata"].get("enabled"), "page_content": p.payload["page_content"],
            "image_url": p.payload["metadata"].get("image_url", []),
            "doc_content_type": p.payload["metadata"].get("doc_content_type"), "raw": p}
            for p in points if p.payload["metadata"].get("node_id")}

    def children(record):
        return record["raw"].payload.get("metadata", {}).get("child_nodes") or []

    for position, doc in enumerate(hits, 1):
        logger.info(f"[Doc {position}/{len(hits)}] 处理文档 ID: {doc.metadata.get('doc_id', 'unknown')}")
        hop = doc.metadata["next_hop"][0]
        cache, seen, queue = {}, set(hop["point_ids"]), list(hop["point_ids"])
        while queue:
            found = read(hop["collection_name"], queue[:50])
            queue = queue[50:]
            cache.update(found)
            for record in found.values():
                for child in children(record):
                    if child and child not in seen:
                        seen.add(child)
                        queue.append(child)
        contents, images, processed, stack = [], [], set(), list(reversed(hop["point_ids"]))
        while stack:
            node = stack.pop()
            if node in processed or node not in cache:
                processed.add(node)
                continue
            processed.add(node)
            record = cache[node]
            text, urls = record["page_content"], record["image_url"]
            logger.debug(f"page content: {text}")
            if text:
                tags = len(IMAGE_TAG.findall(text))
                if tags and isinstance(urls, list) and urls:
                    kept = min(tags, len(urls))
                    images.extend(urls[:kept])
                    logger.debug(f"matched {kept} images: {urls[:kept]}")
                contents.append(text)
            stack.extend(reversed([child for child in children(record) if child]))
        doc.page_content = "\n".join(contents)
        if images:
            doc.metadata["image_url"] = images
        logger.info(f"[Doc {position}/{len(hits)}] 文档处理完成，最终内容长度: {len(doc.page_content)} 字符")
    return hits


def bench_rebuild(retrievers, client, kb_id: str) -> dict[str, float]:
    hits = seed_trees(client, kb_id)
    check_paragraphed = rebuild_step(retrievers)
    timed = TimedClient(client)
    retrievers.client = timed
    logger = logging.getLogger("velorin")
    access_filter = retrievers.make_user_filter([[1]], [-1], [[-1]], {}, ["lib"], [], None)
    samples: dict[str, list[float]] = {"own": [], "python": [], "reads": [], "search": [], "unfiltered": []}

    def copies():
        return [Document(page_content=h.page_content, metadata=dict(h.metadata)) for h in hits]

    for _ in range(ROUNDS):
        # As timeit does, the collector stays off while a rebuild runs: the store's reads
        # allocate heavily, and their collections would land in either side's own time.
        gc.collect()
        gc.disable()
        try:
            timed.spent = 0.0
            started = time.perf_counter()
            run_to_end(check_paragraphed(copies()))
            samples["own"].append(time.perf_counter() - started - timed.spent)
            samples["reads"].append(timed.spent)
            timed.spent = 0.0
            started = time.perf_counter()
            python_rebuild(timed, copies(), logger)
            samples["python"].append(time.perf_counter() - started - timed.spent)
        finally:
            gc.enable()
        for label, search_filter in (("search", access_filter), ("unfiltered", None)):
            started = time.perf_counter()
            search(client, kb_id, search_filter)
            samples[label].append(time.perf_counter() - started)
    return {label: best(values) for label, values in samples.items()}


def main() -> None:
    import velorin.retrievers as retrievers
    from utils.connections import get_plexa_client

    logging.getLogger("velorin").setLevel(logging.WARNING)
    client = get_plexa_client()
    kb_id = f"bench_{uuid.uuid4().hex[:8]}"
    seed_chunks(client, kb_id)
    try:
        filters = bench_filters(retrievers, client, kb_id)
        rebuild = bench_rebuild(retrievers, client, kb_id)
    finally:
        for name in (kb_id, f"{kb_id}_document_nodes"):
            if client.collection_exists(name):
                client.delete_collection(name)

    print(f"bench_retrievers: {CHUNKS} chunks in the in-memory store")
    print(f"  access filter per tag-group count, CPU time, median of {FILTER_ROUNDS}:")
    for row in filters:
        build, bare, filtered = row["build"], row["bare"], row["filtered"]
        print(f"    {row['groups']:2d} groups ({2 ** row['groups'] - 1:5d} clauses): build {build * 1e3:9.3f} ms, "
              f"JSON {row['size'] / 1e3:10.1f} kB | bare search {bare * 1e3:7.3f} ms, build / bare {build / bare:8.3f}"
              f" | filtered search {filtered * 1e3:8.3f} ms, build / filtered {build / filtered:6.3f}")
    print(f"  paragraph-tree rebuild, median of {ROUNDS}; goal ratio <= {GOAL}:")
    ms = {label: value * 1e3 for label, value in rebuild.items()}
    print(f"    {HITS} hits x {NODES_PER_TREE} nodes: own {ms['own']:8.3f} ms (the same steps in Python "
          f"{ms['python']:.3f} ms) | node reads {ms['reads']:8.3f} ms")
    print(f"      search of the hits {ms['search']:8.3f} ms | ratio {rebuild['own'] / rebuild['search']:6.3f}"
          f"  (against a search without any filter, {ms['unfiltered']:.3f} ms: {rebuild['own'] / rebuild['unfiltered']:.3f})")


if __name__ == "__main__":
    main()
