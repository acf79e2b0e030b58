"""Run tracing: a run whose configuration metadata carries a "trace_id" is traced.

Traces are kept in ``traces`` by id, so a caller can read back the spans a run opened.
"""
from __future__ import annotations

import threading
import time
from typing import Any

TRACE_ID_KEY = "trace_id"

traces: dict[str, "Trace"] = {}
_lock = threading.Lock()


class Span:
    def __init__(self, name: str, **attributes: Any) -> None:
        self.name = name
        self.attributes = dict(attributes)
        self.started = time.time()
        self.ended: float | None = None
        self.output: dict = {}

    def end(self, **output: Any) -> None:
        self.output.update(output)
        self.ended = time.time()

    def __repr__(self) -> str:
        return f"Span(name={self.name!r}, ended={self.ended is not None})"


class Trace:
    def __init__(self, trace_id: str) -> None:
        self.id = trace_id
        self.spans: list[Span] = []
        self._lock = threading.Lock()

    def span(self, name: str, **attributes: Any) -> Span:
        span = Span(name, **attributes)
        with self._lock:
            self.spans.append(span)
        return span

    def __repr__(self) -> str:
        return f"Trace(id={self.id!r}, spans={len(self.spans)})"


def get_langfuse_trace(config: Any) -> Trace | None:
    """The trace of the run whose configuration is given, or None when it is not traced."""
    metadata = (config or {}).get("metadata") or {}
    trace_id = metadata.get(TRACE_ID_KEY)
    if not trace_id:
        return None
    with _lock:
        trace = traces.get(trace_id)
        if trace is None:
            trace = traces[trace_id] = Trace(str(trace_id))
        return trace
