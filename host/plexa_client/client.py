"""Vector-database clients on qdrant-client.

Without a server URL every client works on one process-wide local store (in memory,
or on disk under a path). The asynchronous client is then a facade over that same
store: a second local qdrant client would hold a store of its own and see none of
the data. Points, filters and collection settings may be given as plain mappings.
"""
from __future__ import annotations

import contextlib
import functools
import inspect
import threading
from collections.abc import Mapping
from typing import Any, Callable

import numpy as np
from qdrant_client import AsyncQdrantClient, QdrantClient
from qdrant_client.http import models

MEMORY = ":memory:"


# --- plain mappings to qdrant models -------------------------------------------------

def _float(value: Any) -> Any:
    return float(value) if isinstance(value, int) and not isinstance(value, bool) else value


def _floats(vector: Any) -> Any:
    """qdrant's dense vectors are strict floats; accept integers as the caller wrote them."""
    if isinstance(vector, list):
        return [_floats(item) if isinstance(item, list) else _float(item) for item in vector]
    if isinstance(vector, Mapping) and not {"indices", "values"} <= set(vector):
        return {name: _floats(item) for name, item in vector.items()}
    return vector


def _model(cls, value: Any) -> Any:
    return cls.parse_obj(value) if isinstance(value, Mapping) else value


def _to_filter(value: Any) -> Any:
    return _model(models.Filter, value)


def _point_mapping(value: Mapping) -> dict:
    point = dict(value)
    if "vector" in point:
        point["vector"] = _floats(point["vector"])
    return point


def _to_points(value: Any) -> Any:
    if isinstance(value, (list, tuple)):
        return [models.PointStruct.parse_obj(_point_mapping(p)) if isinstance(p, Mapping) else p for p in value]
    return _model(models.Batch, value)


def _to_point_vectors(value: Any) -> Any:
    return [models.PointVectors.parse_obj(_point_mapping(p)) if isinstance(p, Mapping) else p for p in value]


def _to_vectors_config(value: Any) -> Any:
    if isinstance(value, Mapping):
        if "size" in value:
            return models.VectorParams.parse_obj(value)
        return {name: _model(models.VectorParams, params) for name, params in value.items()}
    return value


def _to_sparse_vectors_config(value: Any) -> Any:
    if isinstance(value, Mapping):
        return {name: _model(models.SparseVectorParams, params or {}) for name, params in value.items()}
    return value


def _to_points_selector(value: Any) -> Any:
    if isinstance(value, Mapping):
        if "points" in value:
            return models.PointIdsList.parse_obj(value)
        if "filter" in value:
            return models.FilterSelector.parse_obj(value)
        return models.Filter.parse_obj(value)
    return value


_COERCIONS: dict[str, Callable[[Any], Any]] = {
    "points": _to_points,
    "scroll_filter": _to_filter,
    "query_filter": _to_filter,
    "count_filter": _to_filter,
    "filter": _to_filter,
    "vectors_config": _to_vectors_config,
    "sparse_vectors_config": _to_sparse_vectors_config,
    "points_selector": _to_points_selector,
}
_METHOD_COERCIONS: dict[tuple[str, str], Callable[[Any], Any]] = {
    ("update_vectors", "points"): _to_point_vectors,
}


@functools.lru_cache(maxsize=None)
def _signature(cls: type, name: str) -> inspect.Signature | None:
    try:
        signature = inspect.signature(getattr(cls, name))
    except (TypeError, ValueError):
        return None
    return signature.replace(parameters=list(signature.parameters.values())[1:])


def _coerce(cls: type, name: str, args: tuple, kwargs: dict) -> tuple[tuple, dict]:
    signature = _signature(cls, name)
    if signature is None:
        return args, kwargs
    try:
        bound = signature.bind_partial(*args, **kwargs)
    except TypeError:
        return args, kwargs  # let the client report the bad call itself
    for parameter, value in list(bound.arguments.items()):
        convert = _METHOD_COERCIONS.get((name, parameter)) or _COERCIONS.get(parameter)
        if convert is not None and value is not None:
            bound.arguments[parameter] = convert(value)
    return bound.args, bound.kwargs


# --- the process-wide local stores ---------------------------------------------------

_GROWING_CALLS = frozenset({"upsert", "upload_points", "upload_collection", "batch_update_points"})


def _grow_dense_vectors(client: QdrantClient, collection_name: str) -> None:
    """qdrant-client's local mode does not grow a named vector's array when a new point
    lacks that vector, and a later write of that vector then fails or is lost. Grow the
    arrays after every write (the rows stay marked deleted, as the add meant them)."""
    collection = getattr(client._client, "collections", {}).get(collection_name)
    if collection is None:
        return
    needed = len(collection.ids_inv)
    for name, array in collection.vectors.items():
        if array.shape[0] < needed:
            grown = np.ones((needed * 2 + 1, array.shape[1]), dtype=array.dtype)
            grown[: array.shape[0]] = array
            collection.vectors[name] = grown


class _LocalStore:
    def __init__(self, location: str) -> None:
        self.client = QdrantClient(location=MEMORY) if location == MEMORY else QdrantClient(path=location)
        # qdrant's local mode is not thread-safe; runnables call it from worker threads.
        self.lock = threading.RLock()


_local_stores: dict[str, _LocalStore] = {}
_local_stores_lock = threading.Lock()


def _local_store(path: str | None) -> _LocalStore:
    location = path or MEMORY
    with _local_stores_lock:
        store = _local_stores.get(location)
        if store is None:
            store = _local_stores[location] = _LocalStore(location)
        return store


@functools.lru_cache(maxsize=None)
def _server_client(url: str, api_key: str | None) -> QdrantClient:
    # one connection pool per server: the modules ask for a client on every store they build
    return QdrantClient(url=url, api_key=api_key)


# --- clients -------------------------------------------------------------------------

class PlexaClient:
    """Synchronous client: a Qdrant server when ``url`` is given, else the shared local store."""

    def __init__(self, url: str | None = None, api_key: str | None = None, path: str | None = None, **kwargs: Any) -> None:
        if url:
            self._client = (QdrantClient(url=url, api_key=api_key or None, **kwargs) if kwargs
                            else _server_client(url, api_key or None))
            self._lock = contextlib.nullcontext()
            self._shared = False
        else:
            store = _local_store(path)
            self._client, self._lock, self._shared = store.client, store.lock, True

    @property
    def is_local(self) -> bool:
        return self._shared

    def close(self, **kwargs: Any) -> None:
        """Clients share their store or server connection for the life of the process."""

    def __copy__(self) -> "PlexaClient":
        return self  # a handle on a shared store: copies must reach the same data

    def __deepcopy__(self, memo: dict) -> "PlexaClient":
        return self

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        attribute = getattr(self._client, name)
        if not callable(attribute):
            return attribute
        client, lock, grows = self._client, self._lock, self._shared and name in _GROWING_CALLS

        def call(*args: Any, **kwargs: Any) -> Any:
            args, kwargs = _coerce(type(client), name, args, kwargs)
            with lock:
                result = attribute(*args, **kwargs)
                if grows:
                    _grow_dense_vectors(client, kwargs.get("collection_name", args[0] if args else None))
                return result

        call.__name__ = name
        return call

    def __repr__(self) -> str:
        return f"PlexaClient(local={self._shared})"


class AsyncPlexaClient:
    """Asynchronous client: a Qdrant server when ``url`` is given, else a facade whose
    coroutines run the calls on the shared local store."""

    def __init__(self, url: str | None = None, api_key: str | None = None, path: str | None = None, **kwargs: Any) -> None:
        if url:
            self._client = AsyncQdrantClient(url=url, api_key=api_key or None, **kwargs)
            self._local = None
        else:
            self._client = None
            self._local = PlexaClient(path=path)

    @property
    def is_local(self) -> bool:
        return self._local is not None

    async def close(self, **kwargs: Any) -> None:
        if self._client is not None:
            await self._client.close(**kwargs)

    def __copy__(self) -> "AsyncPlexaClient":
        return self

    def __deepcopy__(self, memo: dict) -> "AsyncPlexaClient":
        return self

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        if self._local is not None:
            return self._local_call(name)
        attribute = getattr(self._client, name)
        if not inspect.iscoroutinefunction(attribute):
            return attribute
        client_type = type(self._client)

        async def call(*args: Any, **kwargs: Any) -> Any:
            args, kwargs = _coerce(client_type, name, args, kwargs)
            return await attribute(*args, **kwargs)

        call.__name__ = name
        return call

    def _local_call(self, name: str) -> Any:
        attribute = getattr(self._local, name)
        if not callable(attribute):
            return attribute

        async def call(*args: Any, **kwargs: Any) -> Any:
            return attribute(*args, **kwargs)

        call.__name__ = name
        return call

    def __repr__(self) -> str:
        return f"AsyncPlexaClient(local={self._local is not None})"
