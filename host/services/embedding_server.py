"""OpenAI-compatible embedding service: ``POST .../embeddings``.

Vectors are deterministic hashed bags of words, normalised to length 1, so texts that
share words are close and the same text always gives the same vector.
"""
from __future__ import annotations

import math
from typing import Any

from community.tokens import token_hash, tokenize
from services.loopback import LoopbackServer, RecordedRequest, Reply

DEFAULT_DIMENSION = 256


def embed_text(text: str, dimension: int = DEFAULT_DIMENSION) -> list[float]:
    vector = [0.0] * dimension
    for token in tokenize(text):
        index, sign = token_hash(token, dimension)
        vector[index] += sign
    norm = math.sqrt(sum(x * x for x in vector))
    return [x / norm for x in vector] if norm else vector


class EmbeddingServer(LoopbackServer):
    def __init__(self, dimension: int = DEFAULT_DIMENSION, api_key: str | None = None) -> None:
        super().__init__()
        self.dimension = dimension
        self._api_key = api_key

    @property
    def base_url(self) -> str:
        """The address a client takes as its API base."""
        return f"{self.url}/v1"

    def handle(self, request: RecordedRequest) -> Reply:
        if request.method != "POST" or not request.path.endswith("/embeddings"):
            return super().handle(request)
        if self._api_key is not None and request.headers.get("authorization") != f"Bearer {self._api_key}":
            return Reply(401, {"error": {"message": "invalid api key", "type": "invalid_request_error"}})
        try:
            body = request.json()
            texts = _input_texts(body.get("input"))
        except (ValueError, AttributeError) as error:
            return Reply(400, {"error": {"message": str(error), "type": "invalid_request_error"}})
        data = [{"object": "embedding", "index": i, "embedding": embed_text(t, self.dimension)}
                for i, t in enumerate(texts)]
        tokens = sum(len(tokenize(t)) for t in texts)
        return Reply(200, {"object": "list", "data": data, "model": body.get("model"),
                           "usage": {"prompt_tokens": tokens, "total_tokens": tokens}})


def _input_texts(value: Any) -> list[str]:
    texts = [value] if isinstance(value, str) else value
    if not isinstance(texts, list) or not all(isinstance(t, str) for t in texts):
        raise ValueError("input must be a text or a list of texts")
    return texts
