"""Fixtures of the retrieval tests: the module, knowledge bases with hand-placed chunk
vectors, node trees, and a runner that takes a chain through ainvoke and astream."""
from __future__ import annotations

import uuid
from typing import Any, Callable

import pytest
from langchain_core.documents import Document

INTERNAL_MODEL_NAME = "Tessaro_Text_Embedding_Model"
DIMENSION = 256


@pytest.fixture
def retrievers():
    import velorin.retrievers as module

    return module


@pytest.fixture
def constructions(retrievers, monkeypatch) -> Callable[[str], list[dict]]:
    """``constructions(name)``: from now on, the keyword arguments of every construction
    of the module's host class ``name`` (the real class still builds the object)."""

    def spy_on(name: str) -> list[dict]:
        built: list[dict] = []
        real = getattr(retrievers, name)

        def build(**settings: Any):
            built.append(settings)
            return real(**settings)

        monkeypatch.setattr(retrievers, name, build)
        return built

    return spy_on


class KnowledgeBase:
    """A chunk collection whose points are written with explicit vectors."""

    def __init__(self, client, kb_id: str, vector_names: list[str]) -> None:
        self.client, self.kb_id, self.vector_names = client, kb_id, vector_names

    def add(self, text: str, dense: list[float] | None = None, bm25: dict | None = None, **metadata: Any) -> str:
        vector: dict = {}
        if dense is not None:
            vector = {name: dense for name in self.vector_names}
        if bm25 is not None:
            vector["bm25"] = bm25
        point_id = str(uuid.uuid4())
        self.client.upsert(self.kb_id, points=[{"id": point_id, "vector": vector,
                                                "payload": {"page_content": text, "metadata": metadata}}])
        return point_id

    def stores(self) -> list:
        from community.vectorstores.plexa import Plexa
        from utils.connections import get_async_plexa_client, get_plexa_client

        return [Plexa(client=get_plexa_client(), async_client=get_async_plexa_client(), embeddings=None,
                      vector_name=name, sparse_vector_name="bm25", collection_name=self.kb_id)
                for name in self.vector_names]

    def visible(self, search_filter) -> set[str]:
        """The texts of the chunks the store lets through ``search_filter``."""
        points, _ = self.client.scroll(self.kb_id, scroll_filter=search_filter, limit=1000)
        return {point.payload["page_content"] for point in points}


@pytest.fixture
def knowledge_base(vector_db) -> Callable[..., KnowledgeBase]:
    """``knowledge_base(vector_names=[INTERNAL_MODEL_NAME])``: a fresh chunk collection
    with those dense vectors (256 dimensions, cosine) and "bm25"."""
    from utils.dbs import create_kb_collection

    def make(vector_names: list[str] | None = None, kb_id: str | None = None) -> KnowledgeBase:
        names = vector_names or [INTERNAL_MODEL_NAME]
        kb_id = kb_id or f"kb_{uuid.uuid4().hex[:10]}"
        create_kb_collection(kb_id, {name: DIMENSION for name in names}, sparse=True)
        return KnowledgeBase(vector_db, kb_id, names)

    return make


@pytest.fixture
def node_tree(vector_db) -> Callable[[str, dict], str]:
    """``node_tree(kb_id, {node_id: (text, [child ids], [image ids])})`` stores the nodes
    in the knowledge base's node collection as the document store writes them."""
    from plexa_client import models

    def store(kb_id: str, nodes: dict) -> str:
        name = f"{kb_id}_document_nodes"
        if not vector_db.collection_exists(name):
            vector_db.create_collection(name, vectors_config=models.VectorParams(size=1, distance=models.Distance.DOT))
        points = []
        for node_id, (text, children, images) in nodes.items():
            metadata = {"doc_id": "doc-1", "node_id": node_id, "child_nodes": children, "image_url": images,
                        "doc_content_type": "text"}
            points.append({"id": node_id, "vector": [1.0], "payload": {"page_content": text, "metadata": metadata}})
        vector_db.upsert(name, points=points)
        return name

    return store


@pytest.fixture
def run_both() -> Callable:
    """``await run_both(chain, request, config=None)``: the chain's result through ainvoke,
    after checking that astream yields the same documents."""

    async def run(chain, request, config=None):
        streamed = []
        async for piece in chain.astream(request, config=config):
            streamed.extend(piece)
        result = await chain.ainvoke(request, config=config)
        assert [(d.page_content, d.metadata) for d in streamed] == [(d.page_content, d.metadata) for d in result]
        return result

    return run


class RecordingRetriever:
    """Stands in for the host's vector-store retriever: records each construction's
    settings and each input, and returns copies of ``hits``."""

    def __init__(self, hits: list[Document] | None = None) -> None:
        self.hits = hits or []
        self.settings: list[dict] = []
        self.inputs: list[dict] = []

    def __call__(self, **settings: Any):
        from langchain_core.runnables import RunnableLambda

        self.settings.append(settings)

        def search(x):
            self.inputs.append(x)
            return [Document(page_content=d.page_content, metadata=dict(d.metadata)) for d in self.hits]

        return RunnableLambda(search)


@pytest.fixture
def recording_retriever(retrievers, monkeypatch) -> RecordingRetriever:
    fake = RecordingRetriever()
    monkeypatch.setattr(retrievers, "ZELRetriever", fake)
    return fake


class Store:
    """A vector store as the routing step sees it: only its ``vector_name`` is read."""

    def __init__(self, vector_name: str = INTERNAL_MODEL_NAME) -> None:
        self.vector_name = vector_name

    def __repr__(self) -> str:
        return f"Store({self.vector_name!r})"


@pytest.fixture
def route(retrievers) -> Callable:
    """``await route(request, stores=[Store()], key="vs_retriever")``: the routing step and
    the output step run on a route input built by hand (no store lookup)."""

    async def run(request: dict, stores: list | None = None, key: str = "vs_retriever", **configurable: Any):
        chain = retrievers.retriever_route | retrievers.make_output
        route_input = {"key": key, "input": request, **configurable}
        if stores is not False:
            route_input["vs"] = stores if stores is not None else [Store()]
        return await chain.ainvoke(route_input)

    return run
