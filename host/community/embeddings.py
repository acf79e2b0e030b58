"""Embedding, sparse-embedding and reranker clients of the host service.

API keys are kept out of every repr (and so out of logs and error texts).
"""
from __future__ import annotations

import math
from collections import Counter
from typing import Any, Sequence

import requests
from langchain_core.embeddings import Embeddings

from community.tokens import token_hash, tokenize

REQUEST_TIMEOUT_SECONDS = 60.0
SPARSE_BUCKETS = 2**31 - 1
BM25_K1 = 1.2
BM25_B = 0.75
BM25_AVERAGE_LENGTH = 256.0


class LocalOpenAIEmbeddings(Embeddings):
    """Client of an OpenAI-compatible embedding service (``POST {base}/embeddings``)."""

    def __init__(self, model_name: str, openai_api_base: str, openai_api_key: str,
                 timeout: float = REQUEST_TIMEOUT_SECONDS) -> None:
        self.model_name = model_name
        self.openai_api_base = str(openai_api_base).rstrip("/")
        self._openai_api_key = openai_api_key
        self.timeout = timeout

    def __repr__(self) -> str:
        return f"LocalOpenAIEmbeddings(model_name={self.model_name!r}, openai_api_base={self.openai_api_base!r})"

    def _request(self, texts: list[str]) -> list[list[float]]:
        response = requests.post(
            f"{self.openai_api_base}/embeddings",
            json={"model": self.model_name, "input": texts},
            headers={"Authorization": f"Bearer {self._openai_api_key}"},
            timeout=self.timeout,
        )
        response.raise_for_status()
        data = response.json().get("data")
        if not isinstance(data, list) or len(data) != len(texts):
            raise ValueError(
                f"embedding service returned {len(data) if isinstance(data, list) else 'no'} "
                f"vectors for {len(texts)} texts"
            )
        return [item["embedding"] for item in sorted(data, key=lambda item: item["index"])]

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        texts = list(texts)
        return self._request(texts) if texts else []

    def embed_query(self, text: str) -> list[float]:
        return self._request([text])[0]

    def compute_similarity(self, queries: Sequence[str], sentences: Sequence[Sequence[str]]) -> dict:
        """Cosine scores of each query against its own group of sentences."""
        if len(queries) != len(sentences):
            raise ValueError("compute_similarity needs one sentence group per query")
        matrix, best = [], []
        for query, group in zip(queries, sentences):
            group = list(group)
            if not group:
                raise ValueError("compute_similarity got an empty sentence group")
            query_vector, *sentence_vectors = self.embed_documents([query, *group])
            scores = [_cosine(query_vector, vector) for vector in sentence_vectors]
            matrix.append(scores)
            best.append(max(range(len(scores)), key=scores.__getitem__))
        return {"similarity_score_matrix": matrix, "max_sim_index": best}


def _cosine(a: Sequence[float], b: Sequence[float]) -> float:
    norm = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return sum(x * y for x, y in zip(a, b)) / norm if norm else 0.0


def _sparse(weights: dict[int, float]) -> dict:
    indices = sorted(weights)
    return {"indices": indices, "values": [weights[i] for i in indices]}


class SparseEmbedding(Embeddings):
    """Local bm25-style sparse vectors over hashed tokens: documents get saturated term
    frequencies, queries one per distinct term; the store applies the IDF weighting."""

    SUPPORTED = ("bm25",)

    def __init__(self, model_name: str = "bm25") -> None:
        if model_name not in self.SUPPORTED:
            raise ValueError(f"unsupported sparse embedding model: {model_name}")
        self.model_name = model_name

    def __repr__(self) -> str:
        return f"SparseEmbedding({self.model_name!r})"

    def embed_documents(self, texts: list[str]) -> list[dict]:
        return [self._document_vector(text) for text in texts]

    def embed_query(self, text: str) -> dict:
        return _sparse({token_hash(token, SPARSE_BUCKETS)[0]: 1.0 for token in set(tokenize(text))})

    @staticmethod
    def _document_vector(text: str) -> dict:
        tokens = tokenize(text)
        norm = BM25_K1 * (1 - BM25_B + BM25_B * len(tokens) / BM25_AVERAGE_LENGTH)
        weights: dict[int, float] = {}
        for token, frequency in Counter(tokens).items():
            index = token_hash(token, SPARSE_BUCKETS)[0]
            weights[index] = weights.get(index, 0.0) + frequency * (BM25_K1 + 1) / (frequency + norm)
        return _sparse(weights)


class _Reranker:
    """Settings of a rerank model service; the key stays out of the repr."""

    def __init__(self, model_name: str, api_base: str, api_key: str, rerank_input_point_num: Any) -> None:
        self.model_name = model_name
        self.api_base = api_base
        self._api_key = api_key
        self.rerank_input_point_num = rerank_input_point_num

    def __repr__(self) -> str:
        return f"{type(self).__name__}(model_name={self.model_name!r}, api_base={self.api_base!r})"


class LocalRerankEmbeddings(_Reranker):
    def __init__(self, model_name: str, openai_api_base: str, openai_api_key: str, rerank_input_point_num: Any) -> None:
        super().__init__(model_name, openai_api_base, openai_api_key, rerank_input_point_num)


class XinferenceReranker(_Reranker):
    def __init__(self, model_name: str, xinference_api_base: str, xinference_api_key: str, rerank_input_point_num: Any) -> None:
        super().__init__(model_name, xinference_api_base, xinference_api_key, rerank_input_point_num)
