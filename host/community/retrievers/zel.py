"""Retrievers over a knowledge base's vector store, and the external-knowledge retriever.

``VectorStoreRetriever`` searches one store with the query vectors a request carries:
the dense vector under ``embedding``, the sparse "bm25" vector under ``bm25``, or both,
fused by reciprocal rank. ``VectorStoreRecommender`` searches for chunks near the
query and away from a negative query. Every hit carries its score in the metadata
("score"), scaled by the post-processing ``weight``.

``ExternalRetriever`` answers from the knowledge base's external knowledge: records of
the Redis hash "external_knowledge:<kb_id>" (field = entry id, value = JSON with
"content" and optional "title" and "url"), ranked by how many of the query's tokens
they hold.
"""
from __future__ import annotations

from typing import Any, Dict, List, Optional

from langchain_core.documents import Document
from langchain_core.pydantic_v1 import Field
from langchain_core.runnables import RunnableConfig, RunnableSerializable

from community.tokens import tokenize
from plexa_client import models

SPARSE_VECTOR_NAME = "bm25"
SCORE_KEY = "score"
EXTERNAL_PREFIX = "external_knowledge:"
# search_type values: the first keeps only hits at or above the score threshold.
THRESHOLD_SEARCH = "similarity_score_threshold"
PLAIN_SEARCH = "similarity"
SEARCH_TYPES = (THRESHOLD_SEARCH, PLAIN_SEARCH)


def _document(point: Any, weight: float) -> Document:
    payload = point.payload or {}
    metadata = dict(payload.get("metadata") or {})
    metadata[SCORE_KEY] = point.score * weight
    return Document(page_content=payload.get("page_content") or "", metadata=metadata)


def _sparse(vector: Any) -> Any:
    return vector if isinstance(vector, models.SparseVector) else models.SparseVector(**vector)


class VectorStoreRetriever(RunnableSerializable[Dict[str, Any], List[Document]]):
    """Searches one vector store; invoked with ``query``, ``embedding``, ``bm25``,
    ``vs`` and ``user_dict`` (the platform's segmenter dictionary, unused here: the
    sparse query vector arrives ready)."""

    vectorstore: Any
    search_type: str = PLAIN_SEARCH
    search_kwargs: Dict[str, Any] = Field(default_factory=dict)
    post_process_kwargs: Dict[str, Any] = Field(default_factory=dict)

    class Config:
        arbitrary_types_allowed = True

    def _query(self, x: Dict[str, Any]) -> Dict[str, Any]:
        if self.search_type not in SEARCH_TYPES:
            raise ValueError(f"unknown search_type {self.search_type!r}; expected one of {SEARCH_TYPES}")
        dense, sparse = x.get("embedding"), x.get("bm25")
        if dense is None and sparse is None:
            raise ValueError("a vector-store search needs a dense or a sparse query vector")
        store = self.vectorstore
        if sparse is not None and not store.sparse_vector_name:
            raise ValueError(f"collection {store.collection_name} has no sparse vector {SPARSE_VECTOR_NAME}")
        k = self.search_kwargs.get("k", 4)
        search_filter = self.search_kwargs.get("filter")
        threshold = self.search_kwargs.get("score_threshold") if self.search_type == THRESHOLD_SEARCH else None
        legs = []
        if dense is not None:
            legs.append(models.Prefetch(query=dense, using=store.vector_name, filter=search_filter, limit=k,
                                        score_threshold=threshold))
        if sparse is not None:
            legs.append(models.Prefetch(query=_sparse(sparse), using=SPARSE_VECTOR_NAME, filter=search_filter,
                                        limit=k, score_threshold=threshold))
        query = dict(collection_name=store.collection_name, limit=k, with_payload=True)
        if len(legs) == 1:
            leg = legs[0]
            return {**query, "query": leg.query, "using": leg.using, "query_filter": search_filter,
                    "score_threshold": threshold}
        return {**query, "prefetch": legs, "query": models.FusionQuery(fusion=models.Fusion.RRF)}

    def _post_process(self, points: list) -> List[Document]:
        weight = float(self.post_process_kwargs.get("weight", 1.0))
        docs = [_document(point, weight) for point in points]
        if self.post_process_kwargs.get("deduplicate"):
            seen, unique = set(), []
            for doc in docs:
                if doc.page_content not in seen:
                    seen.add(doc.page_content)
                    unique.append(doc)
            docs = unique
        return docs

    def invoke(self, input: Dict[str, Any], config: Optional[RunnableConfig] = None, **kwargs: Any) -> List[Document]:
        return self._call_with_config(
            lambda x: self._post_process(self.vectorstore.client.query_points(**self._query(x)).points),
            input, config, run_type="retriever")

    async def ainvoke(self, input: Dict[str, Any], config: Optional[RunnableConfig] = None,
                      **kwargs: Any) -> List[Document]:
        async def search(x):
            response = await self.vectorstore.async_client.query_points(**self._query(x))
            return self._post_process(response.points)

        return await self._acall_with_config(search, input, config, run_type="retriever")


class VectorStoreRecommender(RunnableSerializable[Dict[str, Any], List[Document]]):
    """Chunks near the query vector (``embedding``) and away from the negative query
    vector (``negative_embedding``), with the search filter, ``k`` and score threshold."""

    vectorstore: Any
    search_kwargs: Dict[str, Any] = Field(default_factory=dict)

    class Config:
        arbitrary_types_allowed = True

    def _query(self, x: Dict[str, Any]) -> Dict[str, Any]:
        positive, negative = x.get("embedding"), x.get("negative_embedding")
        if positive is None:
            raise ValueError("a recommendation needs the query's dense vector")
        store = self.vectorstore
        recommend = models.RecommendInput(positive=[positive], negative=[negative] if negative is not None else None,
                                          strategy=models.RecommendStrategy.AVERAGE_VECTOR)
        return dict(collection_name=store.collection_name, query=models.RecommendQuery(recommend=recommend),
                    using=store.vector_name, query_filter=self.search_kwargs.get("filter"),
                    limit=self.search_kwargs.get("k", 4), score_threshold=self.search_kwargs.get("score_threshold"),
                    with_payload=True)

    def invoke(self, input: Dict[str, Any], config: Optional[RunnableConfig] = None, **kwargs: Any) -> List[Document]:
        return self._call_with_config(
            lambda x: [_document(p, 1.0) for p in self.vectorstore.client.query_points(**self._query(x)).points],
            input, config, run_type="retriever")

    async def ainvoke(self, input: Dict[str, Any], config: Optional[RunnableConfig] = None,
                      **kwargs: Any) -> List[Document]:
        async def search(x):
            response = await self.vectorstore.async_client.query_points(**self._query(x))
            return [_document(p, 1.0) for p in response.points]

        return await self._acall_with_config(search, input, config, run_type="retriever")


def _overlap(query_tokens: set, text: str) -> float:
    if not query_tokens:
        return 0.0
    return len(query_tokens & set(tokenize(text))) / len(query_tokens)


class ExternalRetriever(RunnableSerializable[Dict[str, Any], List[Document]]):
    """The knowledge base's external knowledge; ``search_kwargs`` holds ``kb_id``, ``k``
    (None: no limit) and ``score_threshold`` (None: no threshold)."""

    search_kwargs: Dict[str, Any] = Field(default_factory=dict)

    def _search(self, request: Dict[str, Any]) -> List[Document]:
        from utils.dbs import hscan_redis_data

        kb_id = self.search_kwargs["kb_id"]
        query_tokens = set(tokenize(str(request.get("query") or "")))
        threshold = self.search_kwargs.get("score_threshold")
        hits = []
        for entry_id, record in sorted(hscan_redis_data(f"{EXTERNAL_PREFIX}{kb_id}", "*").items()):
            score = _overlap(query_tokens, record.get("content", ""))
            if threshold is None or score >= threshold:
                hits.append((score, entry_id, record))
        hits.sort(key=lambda hit: -hit[0])
        k = self.search_kwargs.get("k")
        docs = []
        for score, entry_id, record in hits[:k] if k is not None else hits:
            metadata = {"data_type": "external", "kb_id": kb_id, "external_id": entry_id, SCORE_KEY: score,
                        "title": record.get("title", ""), "url": record.get("url")}
            docs.append(Document(page_content=record.get("content", ""), metadata=metadata))
        return docs

    def invoke(self, input: Dict[str, Any], config: Optional[RunnableConfig] = None, **kwargs: Any) -> List[Document]:
        return self._call_with_config(self._search, input, config, run_type="retriever")
