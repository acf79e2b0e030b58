"""Redis records and vector-database helpers of the host service.

Every Redis value is stored as JSON. With no Redis URL configured (REDIS_URL unset),
records live in one in-process fakeredis server shared by the whole process.
"""
from __future__ import annotations

import json
from typing import Any

import fakeredis
import redis

from configs import get_configs
from service_addresses import redis_database_problem, require_usable
from utils.connections import get_plexa_client

THOUGHT_PREFIX = "thought:"

_fake_server = fakeredis.FakeServer()


def connect_redis(url: str | None = None) -> redis.Redis:
    url = url if url is not None else get_configs("connections").get("redis_url")
    if url:
        require_usable("REDIS_URL", url, lambda: redis_database_problem(url))
        return redis.Redis.from_url(url, decode_responses=True)
    return fakeredis.FakeRedis(server=_fake_server, decode_responses=True)


redis_client = connect_redis()


def _decode(name: str, field: str, raw: str) -> Any:
    try:
        return json.loads(raw)
    except json.JSONDecodeError as error:
        raise ValueError(f"Redis hash {name} field {field} does not hold JSON: {error}") from None


def get_redis_data(name: str, field: str, default: Any = None) -> Any:
    """The decoded value of ``field`` in hash ``name``; ``default`` when it holds nothing."""
    raw = redis_client.hget(name, field)
    if raw is None or raw == "":
        return default
    return _decode(name, field, raw)


def set_redis_data(name: str, field: str, value: Any) -> None:
    redis_client.hset(name, field, json.dumps(value, ensure_ascii=False))


def delete_redis_data(name: str, field: str | None = None) -> None:
    """Remove one field of hash ``name``, or the whole key when no field is given."""
    if field is None:
        redis_client.delete(name)
    else:
        redis_client.hdel(name, field)


def getall_redis_data(name: str) -> dict[str, str]:
    """The whole hash ``name``, field to stored text (not decoded)."""
    return dict(redis_client.hgetall(name))


def hscan_redis_data(name: str, pattern: str) -> dict[str, Any]:
    """A new mapping of every field of hash ``name`` matching the glob ``pattern``, decoded."""
    return {
        field: _decode(name, field, raw)
        for field, raw in redis_client.hscan_iter(name, match=pattern)
    }


def redis_key_exists(key: str) -> bool:
    return bool(redis_client.exists(key))


def set_thought(session_id: Any, key: str, value: Any) -> None:
    set_redis_data(f"{THOUGHT_PREFIX}{session_id}", key, value)


USAGE_PREFIX = "usage:"
TOKEN_COUNTS = ("total_tokens", "prompt_tokens", "completion_tokens")


def record_token_usage(session_id: Any, model_id: str, prompt_tokens: int, completion_tokens: int) -> dict:
    """Adds one model call's tokens to the session's usage record (hash "usage:" + session
    id, one field per model id); returns the model's counts so far."""
    name = f"{USAGE_PREFIX}{session_id}"
    with redis_client.pipeline() as pipe:
        while True:
            try:
                pipe.watch(name)
                raw = pipe.hget(name, model_id)
                entry = _decode(name, model_id, raw) if raw else dict.fromkeys(TOKEN_COUNTS, 0)
                entry["prompt_tokens"] += prompt_tokens
                entry["completion_tokens"] += completion_tokens
                entry["total_tokens"] += prompt_tokens + completion_tokens
                pipe.multi()
                pipe.hset(name, model_id, json.dumps(entry))
                pipe.execute()
                return entry
            except redis.WatchError:
                continue


def get_collection(name: str) -> dict | bool:
    """The collection's description as plain nested mappings, or False when it is missing."""
    client = get_plexa_client()
    if not client.collection_exists(name):
        return False
    return json.loads(client.get_collection(name).json())


def collection_exists(name: str) -> bool:
    return bool(get_plexa_client().collection_exists(name))


def upsert_sparse_vecotr(collection_name: str, points: list) -> Any:
    """Insert or replace point mappings (``id``, ``payload``, ``vector``) by id."""
    return get_plexa_client().upsert(collection_name, points=points)


def create_kb_collection(
    kb_id: Any, vectors: dict[str, int], sparse: bool = True, shard_number: int | None = None
) -> None:
    """Create a knowledge base's chunk collection: one named dense vector per model name
    (cosine), plus the sparse vector "bm25" when asked."""
    from plexa_client import models

    get_plexa_client().create_collection(
        collection_name=str(kb_id),
        vectors_config={
            name: models.VectorParams(size=size, distance=models.Distance.COSINE)
            for name, size in vectors.items()
        },
        sparse_vectors_config=(
            {"bm25": models.SparseVectorParams(modifier=models.Modifier.IDF)} if sparse else None
        ),
        shard_number=shard_number,
    )


def get_document_nodes_from_vs(collection_name: str, node_ids: list, limit: int | None = None) -> list[dict]:
    """The node points of ``node_ids`` in a knowledge base's node collection, as mappings
    with ``id`` and ``payload``; ids the collection does not hold are left out."""
    if not node_ids:
        return []
    points, _ = get_plexa_client().scroll(
        collection_name=collection_name,
        limit=limit or 2 * len(node_ids),
        scroll_filter={"must": [{"key": "metadata.node_id", "match": {"any": list(node_ids)}}]},
    )
    return [{"id": point.id, "payload": point.payload} for point in points]
