"""An OpenSearch endpoint for the calls the document stores make through opensearch-py:
partial update of a document, refresh of an index, and indexing/reading documents to
seed and check them. Errors come back in OpenSearch's shape and status codes, so the
client raises the same exception classes as against a cluster."""
from __future__ import annotations

import re
import threading
from typing import Any

from services.loopback import LoopbackServer, RecordedRequest, Reply

# OpenSearch accepts a time value only with a unit ("30s", "1m"), or exactly "0" / "-1".
_TIME_VALUE = re.compile(r"^\d+(nanos|micros|ms|s|m|h|d)$")
_TIME_PARAMETERS = ("timeout", "master_timeout", "cluster_manager_timeout")


def error_reply(status: int, error_type: str, reason: str, **extra: Any) -> Reply:
    cause = {"type": error_type, "reason": reason, **extra}
    return Reply(status, {"error": {"root_cause": [cause], **cause}, "status": status})


def _check_time_value(name: str, value: str) -> Reply | None:
    text = value.strip().lower()
    if text in ("0", "-1") or _TIME_VALUE.match(text):
        return None
    return error_reply(400, "parse_exception",
                       f"failed to parse setting [{name}] with value [{value}] as a time value: "
                       "unit is missing or unrecognized")


def _merge(target: dict, changes: dict) -> bool:
    changed = False
    for key, value in changes.items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            changed |= _merge(target[key], value)
        elif target.get(key, object()) != value:
            target[key] = value
            changed = True
    return changed


class OpenSearchServer(LoopbackServer):
    def __init__(self) -> None:
        super().__init__()
        self.indices: dict[str, dict[str, dict]] = {}
        self.versions: dict[tuple[str, str], int] = {}
        self.refreshed: list[str] = []
        self._data_lock = threading.Lock()

    def add_document(self, index: str, doc_id: str, source: dict) -> None:
        with self._data_lock:
            self.indices.setdefault(index, {})[doc_id] = source
            self.versions[(index, doc_id)] = self.versions.get((index, doc_id), 0) + 1

    def document(self, index: str, doc_id: str) -> dict | None:
        with self._data_lock:
            return self.indices.get(index, {}).get(doc_id)

    def reset(self) -> None:
        super().reset()
        with self._data_lock:
            self.indices.clear()
            self.versions.clear()
            self.refreshed.clear()

    def handle(self, request: RecordedRequest) -> Reply:
        for name in _TIME_PARAMETERS:
            value = request.query_value(name)
            if value is not None and (bad := _check_time_value(name, value)):
                return bad
        segments = [s for s in request.path.split("/") if s]
        method = request.method
        if not segments and method in ("GET", "HEAD"):
            return Reply(200, {"name": "loopback", "cluster_name": "velorin",
                               "version": {"distribution": "opensearch", "number": "2.11.0"}})
        if len(segments) == 3 and segments[1] == "_update" and method == "POST":
            return self._update(segments[0], segments[2], request)
        if segments[-1:] == ["_refresh"] and len(segments) <= 2 and method in ("POST", "GET"):
            return self._refresh(segments[0] if len(segments) == 2 else None)
        if len(segments) == 3 and segments[1] == "_doc":
            return self._document_call(segments[0], segments[2], request)
        if len(segments) == 1 and method in ("PUT", "HEAD"):
            return self._index_call(segments[0], method)
        return error_reply(405, "illegal_argument_exception", f"no handler for {method} {request.path}")

    def _update(self, index: str, doc_id: str, request: RecordedRequest) -> Reply:
        try:
            body = request.json()
        except ValueError:
            return error_reply(400, "parse_exception", "request body is required")
        if not isinstance(body, dict) or not isinstance(body.get("doc"), dict):
            return error_reply(400, "action_request_validation_exception",
                               "Validation Failed: 1: script or doc is missing;")
        with self._data_lock:
            if index not in self.indices:
                return error_reply(404, "index_not_found_exception", f"no such index [{index}]", index=index)
            source = self.indices[index].get(doc_id)
            if source is None:
                return error_reply(404, "document_missing_exception", f"[{doc_id}]: document missing",
                                   index=index, shard="0")
            changed = _merge(source, body["doc"])
            version = self.versions[(index, doc_id)] = self.versions[(index, doc_id)] + int(changed)
        return Reply(200, {"_index": index, "_id": doc_id, "_version": version,
                           "result": "updated" if changed else "noop",
                           "_shards": {"total": 1, "successful": 1, "failed": 0},
                           "_seq_no": version, "_primary_term": 1})

    def _refresh(self, index: str | None) -> Reply:
        with self._data_lock:
            names = [index] if index is not None else list(self.indices)
            if index is not None and index not in self.indices:
                return error_reply(404, "index_not_found_exception", f"no such index [{index}]", index=index)
            self.refreshed.extend(names)
        return Reply(200, {"_shards": {"total": len(names), "successful": len(names), "failed": 0}})

    def _document_call(self, index: str, doc_id: str, request: RecordedRequest) -> Reply:
        if request.method in ("PUT", "POST"):
            self.add_document(index, doc_id, request.json())
            return Reply(201, {"_index": index, "_id": doc_id, "_version": self.versions[(index, doc_id)],
                               "result": "created"})
        if request.method == "GET":
            source = self.document(index, doc_id)
            if source is None:
                return Reply(404, {"_index": index, "_id": doc_id, "found": False})
            return Reply(200, {"_index": index, "_id": doc_id, "found": True, "_source": source})
        return error_reply(405, "illegal_argument_exception", f"{request.method} is not supported here")

    def _index_call(self, index: str, method: str) -> Reply:
        with self._data_lock:
            exists = index in self.indices
            if method == "HEAD":
                return Reply(200 if exists else 404)
            if exists:
                return error_reply(400, "resource_already_exists_exception", f"index [{index}] already exists",
                                   index=index)
            self.indices[index] = {}
        return Reply(200, {"acknowledged": True, "shards_acknowledged": True, "index": index})
