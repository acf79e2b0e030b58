"""LangChain vector store over one collection of the host's vector database.

A point's payload holds ``page_content`` and the nested ``metadata`` (filters address
"metadata.<field>"). Its id is derived from the text and metadata, so writing the same
chunk again (a retried batch) replaces it instead of adding a copy. Stores of several
embedding models share one collection: each writes its own named dense vector into
the chunk's one point and keeps the vectors the others wrote.
"""
from __future__ import annotations

import json
import uuid
from typing import Any, Iterable, Optional, Sequence

from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores import VectorStore

from community.embeddings import SparseEmbedding
from plexa_client import models

PAGE_CONTENT_KEY = "page_content"
METADATA_KEY = "metadata"
SPARSE_VECTOR_NAME = "bm25"
DEFAULT_BATCH_SIZE = 64
_POINT_ID_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "velorin/plexa/point")


def point_id(text: str, metadata: dict) -> str:
    """The stable id of a chunk: the same text and metadata give the same id."""
    key = json.dumps([text, metadata], sort_keys=True, ensure_ascii=False, default=str)
    return str(uuid.uuid5(_POINT_ID_NAMESPACE, key))


def _document(payload: Optional[dict]) -> Document:
    payload = payload or {}
    return Document(page_content=payload.get(PAGE_CONTENT_KEY) or "", metadata=payload.get(METADATA_KEY) or {})


def _check_batch_size(batch_size: Any) -> int:
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive integer, got {batch_size!r}")
    return batch_size


def _batches(count: int, batch_size: int) -> Iterable[slice]:
    for start in range(0, count, batch_size):
        yield slice(start, start + batch_size)


def _merged_points(ids, texts, metadatas, vectors, existing) -> list[models.PointStruct]:
    """New points, keeping the vectors other stores wrote into points that already exist."""
    kept = {str(point.id): point.vector for point in existing}
    points = []
    for pid, text, metadata, vector in zip(ids, texts, metadatas, vectors):
        previous = kept.get(pid)
        merged = {**previous, **vector} if isinstance(previous, dict) else vector
        points.append(models.PointStruct(
            id=pid, vector=merged, payload={PAGE_CONTENT_KEY: text, METADATA_KEY: metadata}))
    return points


class Plexa(VectorStore):
    def __init__(self, *, client: Any, async_client: Any, embeddings: Embeddings, vector_name: str,
                 sparse_vector_name: Optional[str] = None, collection_name: str, trace: Any = None) -> None:
        self.client = client
        self.async_client = async_client
        self._embeddings = embeddings
        self.vector_name = vector_name
        self.sparse_vector_name = sparse_vector_name
        self.collection_name = collection_name
        self.trace = trace
        self._sparse_embeddings = SparseEmbedding(sparse_vector_name) if sparse_vector_name else None

    def __repr__(self) -> str:
        return (f"Plexa(collection_name={self.collection_name!r}, vector_name={self.vector_name!r}, "
                f"sparse_vector_name={self.sparse_vector_name!r})")

    @property
    def embeddings(self) -> Embeddings:
        return self._embeddings

    def _select_relevance_score_fn(self):
        return self._cosine_relevance_score_fn

    # --- writing ---------------------------------------------------------------------

    def _prepare(self, texts, metadatas, ids) -> tuple[list, list, list]:
        texts = list(texts)
        metadatas = [dict(m or {}) for m in metadatas] if metadatas is not None else [{} for _ in texts]
        if len(metadatas) != len(texts):
            raise ValueError(f"got {len(metadatas)} metadatas for {len(texts)} texts")
        ids = [str(i) for i in ids] if ids is not None else [point_id(t, m) for t, m in zip(texts, metadatas)]
        if len(ids) != len(texts):
            raise ValueError(f"got {len(ids)} ids for {len(texts)} texts")
        return texts, metadatas, ids

    def _vectors(self, texts: list[str], dense: list[list[float]]) -> list[dict]:
        if len(dense) != len(texts):
            raise ValueError(f"embedding model returned {len(dense)} vectors for {len(texts)} texts")
        vectors = [{self.vector_name: vector} for vector in dense]
        if self._sparse_embeddings is not None:
            for vector, sparse in zip(vectors, self._sparse_embeddings.embed_documents(texts)):
                vector[SPARSE_VECTOR_NAME] = models.SparseVector(**sparse)
        return vectors

    def add_texts(self, texts: Iterable[str], metadatas: Optional[list[dict]] = None,
                  ids: Optional[Sequence[str]] = None, batch_size: int = DEFAULT_BATCH_SIZE,
                  **kwargs: Any) -> list[str]:
        texts, metadatas, ids = self._prepare(texts, metadatas, ids)
        for part in _batches(len(texts), _check_batch_size(batch_size)):
            vectors = self._vectors(texts[part], self._embeddings.embed_documents(texts[part]))
            existing = self.client.retrieve(self.collection_name, ids=ids[part], with_payload=False, with_vectors=True)
            points = _merged_points(ids[part], texts[part], metadatas[part], vectors, existing)
            self.client.upsert(self.collection_name, points=points)
        return ids

    async def aadd_texts(self, texts: Iterable[str], metadatas: Optional[list[dict]] = None,
                         ids: Optional[Sequence[str]] = None, batch_size: int = DEFAULT_BATCH_SIZE,
                         **kwargs: Any) -> list[str]:
        texts, metadatas, ids = self._prepare(texts, metadatas, ids)
        for part in _batches(len(texts), _check_batch_size(batch_size)):
            vectors = self._vectors(texts[part], await self._embeddings.aembed_documents(texts[part]))
            existing = await self.async_client.retrieve(
                self.collection_name, ids=ids[part], with_payload=False, with_vectors=True)
            points = _merged_points(ids[part], texts[part], metadatas[part], vectors, existing)
            await self.async_client.upsert(self.collection_name, points=points)
        return ids

    def add_documents(self, documents: list[Document], batch_size: int = DEFAULT_BATCH_SIZE, **kwargs: Any) -> list[str]:
        """Embed the documents ``batch_size`` at a time and write them into the collection."""
        return self.add_texts([d.page_content for d in documents], [d.metadata for d in documents],
                              batch_size=batch_size, **kwargs)

    async def aadd_documents(self, documents: list[Document], batch_size: int = DEFAULT_BATCH_SIZE,
                             **kwargs: Any) -> list[str]:
        return await self.aadd_texts([d.page_content for d in documents], [d.metadata for d in documents],
                                     batch_size=batch_size, **kwargs)

    # --- searching -------------------------------------------------------------------

    def _query(self, vector: Any, using: str, k: int, filter: Any, score_threshold: Optional[float]) -> dict:
        return dict(collection_name=self.collection_name, query=vector, using=using, query_filter=filter,
                    limit=k, with_payload=True, score_threshold=score_threshold)

    def _sparse_query(self, sparse_vector: Any) -> models.SparseVector:
        if self.sparse_vector_name is None:
            raise ValueError(f"collection {self.collection_name} has no sparse vector {SPARSE_VECTOR_NAME}")
        return sparse_vector if isinstance(sparse_vector, models.SparseVector) else models.SparseVector(**sparse_vector)

    @staticmethod
    def _results(response: Any) -> list[tuple[Document, float]]:
        return [(_document(point.payload), point.score) for point in response.points]

    def similarity_search_with_score_by_vector(self, embedding: list[float], k: int = 4, filter: Any = None,
                                               score_threshold: Optional[float] = None, **kwargs: Any):
        return self._results(self.client.query_points(**self._query(embedding, self.vector_name, k, filter, score_threshold)))

    async def asimilarity_search_with_score_by_vector(self, embedding: list[float], k: int = 4, filter: Any = None,
                                                      score_threshold: Optional[float] = None, **kwargs: Any):
        return self._results(await self.async_client.query_points(
            **self._query(embedding, self.vector_name, k, filter, score_threshold)))

    def sparse_search_with_score(self, sparse_vector: Any, k: int = 4, filter: Any = None,
                                 score_threshold: Optional[float] = None) -> list[tuple[Document, float]]:
        query = self._query(self._sparse_query(sparse_vector), SPARSE_VECTOR_NAME, k, filter, score_threshold)
        return self._results(self.client.query_points(**query))

    async def asparse_search_with_score(self, sparse_vector: Any, k: int = 4, filter: Any = None,
                                        score_threshold: Optional[float] = None) -> list[tuple[Document, float]]:
        query = self._query(self._sparse_query(sparse_vector), SPARSE_VECTOR_NAME, k, filter, score_threshold)
        return self._results(await self.async_client.query_points(**query))

    def similarity_search_by_vector(self, embedding: list[float], k: int = 4, filter: Any = None, **kwargs: Any) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score_by_vector(embedding, k, filter, **kwargs)]

    async def asimilarity_search_by_vector(self, embedding: list[float], k: int = 4, filter: Any = None,
                                           **kwargs: Any) -> list[Document]:
        return [doc for doc, _ in await self.asimilarity_search_with_score_by_vector(embedding, k, filter, **kwargs)]

    def similarity_search_with_score(self, query: str, k: int = 4, filter: Any = None, **kwargs: Any):
        return self.similarity_search_with_score_by_vector(self._embeddings.embed_query(query), k, filter, **kwargs)

    async def asimilarity_search_with_score(self, query: str, k: int = 4, filter: Any = None, **kwargs: Any):
        embedding = await self._embeddings.aembed_query(query)
        return await self.asimilarity_search_with_score_by_vector(embedding, k, filter, **kwargs)

    def similarity_search(self, query: str, k: int = 4, filter: Any = None, **kwargs: Any) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter, **kwargs)]

    async def asimilarity_search(self, query: str, k: int = 4, filter: Any = None, **kwargs: Any) -> list[Document]:
        return [doc for doc, _ in await self.asimilarity_search_with_score(query, k, filter, **kwargs)]

    @classmethod
    def from_texts(cls, texts: list[str], embedding: Embeddings, metadatas: Optional[list[dict]] = None, *,
                   collection_name: str, vector_name: str, client: Any = None, async_client: Any = None,
                   sparse_vector_name: Optional[str] = None, **kwargs: Any) -> "Plexa":
        """A store over an existing collection, with the texts added."""
        from utils.connections import get_async_plexa_client, get_plexa_client

        store = cls(client=client or get_plexa_client(), async_client=async_client or get_async_plexa_client(),
                    embeddings=embedding, vector_name=vector_name, sparse_vector_name=sparse_vector_name,
                    collection_name=collection_name, trace=kwargs.pop("trace", None))
        store.add_texts(texts, metadatas, **kwargs)
        return store
