"""Fixtures of the answer stage's tests: the module with a fixed host clock, the host
logger's records, run configurations and notices as the host makes them, and the
parser run the way the host composes it (an upstream streaming step feeding
`astreaming_parser`)."""
from __future__ import annotations

from typing import Any, Callable

import pytest
from langchain_core.runnables import RunnableGenerator

START = "2024-05-01 09:00:00"
NOW = "2024-05-01 09:00:05"


@pytest.fixture
def relayne(monkeypatch, redis_db):
    """The module, its host clock reading NOW; Redis (thought markers, usage) starts empty."""
    import velorin.relayne as module

    monkeypatch.setattr(module, "get_now_time", lambda: NOW)
    return module


class Notice:
    """A host notice object as RunnableNotice records it."""

    def __init__(self, level: str, message: str = "note", status_code: Any = 200, code: Any = None) -> None:
        self.level = level
        self.status_code = status_code
        self.message = message
        setattr(self, f"{level}_code", code if code is not None else f"{level[0].upper()}1")

    def __call__(self) -> None:
        return None

    def event(self) -> dict:
        """The stream event this notice becomes."""
        code_key = f"{self.level}_code"
        return {"event": self.level,
                "data": {"status_code": self.status_code, code_key: getattr(self, code_key), "message": self.message}}

    def __repr__(self) -> str:
        return f"Notice({self.level}, {self.message})"


@pytest.fixture
def notice() -> type[Notice]:
    return Notice


@pytest.fixture
def make_config() -> Callable[..., dict]:
    """``make_config(session_id="s1", cite=False, metadata=None, **top_level)``: a run
    configuration as the host builds it, its time stamps seeded with the chain start."""

    def make(*, session_id: Any = "s1", cite: bool = False, metadata: dict | None = None, **extra: Any) -> dict:
        config: dict = {"metadata": {"time_stamp": {"chain_start_time": START}} if metadata is None else metadata}
        if session_id is not None:
            config["input"] = {"session_id": session_id}
        if cite:
            config["response_subscript_enabled"] = "true"
        config.update(extra)
        return config

    return make


async def _feed(inputs):
    async for chunks in inputs:
        for chunk in chunks:
            yield chunk


@pytest.fixture
def run_parser(relayne) -> Callable[..., Any]:
    """``await run_parser(chunks, config)``: every item the parser yields for the chunks,
    streamed one by one from an upstream step, as in the host's answer chain."""

    async def run(chunks: list, config: dict) -> list:
        chain = RunnableGenerator(_feed) | relayne.astreaming_parser
        return [item async for item in chain.astream(chunks, config)]

    return run
