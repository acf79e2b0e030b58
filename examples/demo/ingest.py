"""The road of one document, as the host composes it: ``document_loader`` →
``splitter`` (and its numbering step) → the host stamps the access fields →
``save_to_minio`` → ``save_to_vs`` → ``save_to_os`` → ``save_summary``."""
from __future__ import annotations

from contextlib import nullcontext
from dataclasses import dataclass
from typing import Callable, ContextManager

from demo import settings
from demo.platform_services import Platform

STEPS = ("load", "split", "images", "vectors", "full text", "summary")

StepReporter = Callable[[str], ContextManager]


@dataclass
class StoredDocument:
    document: settings.SampleDocument
    nodes: int  # documents the loader returned
    tree_nodes: int  # of those, nodes with an id, stored in the node collection
    chunks: int
    vector_stores: list[str]  # the vector names the chunks were stored under
    summary: str


def _no_report(step: str) -> ContextManager:
    return nullcontext()


def stamp_access(chunks: list, document: settings.SampleDocument) -> None:
    """What the host writes on every chunk before storing it: switched on, reachable
    through the knowledge base's library path, and which file it came from."""
    for chunk in chunks:
        chunk.metadata.update(enabled=True, ancestors=[settings.KB_ID], doc_id=document.doc_id,
                              doc_file_id=document.doc_id)


def loader_configurable(document: settings.SampleDocument, platform: Platform) -> dict:
    configurable = dict(document.configurable)
    if configurable.get("loader_type") == "external":
        configurable["loader_api_server"] = platform.parser.parse_url
    return configurable


def ingest_document(document: settings.SampleDocument, platform: Platform,
                    step: StepReporter = _no_report) -> StoredDocument:
    """Loads, splits and stores one sample document; ``step(name)`` wraps each step."""
    from velorin import feedwell, splitters, vaulton

    with step("load"):
        loaded = feedwell.document_loader.invoke({"file_path": str(document.path), "urls": []},
                                                 {"configurable": loader_configurable(document, platform)})
    with step("split"):
        split = splitters.splitter.invoke(loaded, {"configurable": settings.SPLITTER_CONFIGURABLE})
        chunks = splitters.post_processes.invoke(split["docs"])
        stamp_access(chunks, document)
    record = {"kb_id": settings.KB_ID, "doc_id": document.doc_id, "origin_file_name": document.file_name,
              "docs": chunks, "loader_result": loaded, "keyinfo": dict(document.properties), "to_opensearch": True}
    with step("images"):
        vaulton.save_to_minio.invoke(record)
    with step("vectors"):
        stored = vaulton.save_to_vs.invoke(record)
    with step("full text"):
        vaulton.save_to_os.invoke(record)
    with step("summary"):
        summary = vaulton.save_summary.invoke(record)
    nodes = loaded["docs"]
    return StoredDocument(
        document=document, nodes=len(nodes), tree_nodes=sum(1 for n in nodes if n.metadata.get("node_id")),
        chunks=len(chunks), vector_stores=[store.vector_name for store in stored["vs"]],
        summary=summary["summary"] if isinstance(summary, dict) else str(summary))


@dataclass
class StoreTotals:
    chunk_points: int
    image_chunks: int  # chunks whose images reached the upload service
    node_points: int
    full_texts: int  # demo documents whose OpenSearch document holds the plain text
    summaries: int


def store_totals() -> StoreTotals:
    """What reached the stores, read back from them."""
    from chains.conversation_chain import saved_summaries
    from utils.connections import config, get_plexa_client, opensearch_client

    client = get_plexa_client()
    index = config.get("opensearch_index")
    full_texts = 0
    for document in settings.DOCUMENTS:
        found = opensearch_client.get(index=index, id=settings.opensearch_id(document), ignore=[404])
        full_texts += bool(found.get("found") and found["_source"].get("document_plaintext"))
    demo_docs = {d.doc_id for d in settings.DOCUMENTS}
    chunks = client.scroll(settings.KB_ID, limit=client.count(settings.KB_ID).count or 1)[0]
    return StoreTotals(
        chunk_points=len(chunks),
        image_chunks=sum(1 for chunk in chunks if chunk.payload["metadata"].get("image_url")),
        node_points=client.count(f"{settings.KB_ID}_document_nodes").count,
        full_texts=full_texts,
        summaries=len({s["doc_id"] for s in saved_summaries if s["doc_id"] in demo_docs}),
    )
