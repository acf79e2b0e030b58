"""Builders for the document stores' tests: nodes, chunks and ingestion records as the
loader and splitter hand them over, and the module under test."""
from __future__ import annotations

import base64
import uuid
from typing import Any, Callable

import pytest
from langchain_core.documents import Document


@pytest.fixture
def vaulton():
    import velorin.vaulton as module

    return module


@pytest.fixture
def make_node() -> Callable[..., Document]:
    """A paragraph node with a fresh UUID ``node_id`` unless one is given."""

    def make(text: str = "node text", **metadata: Any) -> Document:
        metadata.setdefault("node_id", str(uuid.uuid4()))
        return Document(page_content=text, metadata=metadata)

    return make


@pytest.fixture
def make_chunk() -> Callable[..., Document]:
    """A chunk pointing at ``node`` (its id and children), with chunk metadata."""

    def make(text: str = "chunk text", node: Document | None = None, **metadata: Any) -> Document:
        if node is not None:
            metadata.setdefault("node_id", node.metadata["node_id"])
            metadata.setdefault("child_nodes", list(node.metadata.get("child_nodes") or []))
        metadata.setdefault("data_type", "doc-chunk")
        metadata.setdefault("doc_content_type", "text")
        return Document(page_content=text, metadata=metadata)

    return make


@pytest.fixture
def image_text() -> Callable[[bytes], str]:
    return lambda content: base64.b64encode(content).decode("ascii")
