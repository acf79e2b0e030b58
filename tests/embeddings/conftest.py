"""Helpers of the velorin.embeddings tests.

The module reads its configuration and Redis once, at import, so every import
scenario runs in a fresh interpreter: a prelude seeds Redis there (fakeredis lives
in the child; a real redis-server is shared and emptied), collects what the host
logger receives in ``messages`` and counts the registration scans in ``scans``.
"""
from __future__ import annotations

import inspect
import json
import textwrap
from typing import Any, Callable

import pytest

PRELUDE = '''
import asyncio, json, logging, os
from utils import dbs
from utils.logger import logger

dbs.redis_client.flushdb()
for _name, _fields in json.loads(os.environ["EMBEDDINGS_SEED"]).items():
    for _field, _value in _fields.items():
        dbs.set_redis_data(_name, _field, _value)


class _Messages(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append([record.levelname, record.getMessage()])


messages = _Messages()
logger.addHandler(messages)

scans = []
_scan = dbs.hscan_redis_data


def _counting_scan(name, pattern):
    scans.append([name, pattern])
    return _scan(name, pattern)


dbs.hscan_redis_data = _counting_scan  # before the module imports it
'''


@pytest.fixture
def embeddings_scenario(run_scenario, redis_db) -> Callable[..., Any]:
    """``embeddings_scenario(body, records=None, config=None)``: runs the function
    ``body`` (it may use ``dbs``, ``messages.records`` and ``scans``, and prints its
    result as JSON) after the prelude in a fresh interpreter; returns that result."""

    def run(body: Callable, records: dict | None = None, config: dict | None = None) -> Any:
        source = PRELUDE + "\n\n" + textwrap.dedent(inspect.getsource(body)) + f"\n\n{body.__name__}()\n"
        env = {"EMBEDDINGS_SEED": json.dumps(records or {})}
        return run_scenario(source, env=env, config=config).json()

    return run


@pytest.fixture
def embeddings(redis_db):
    """velorin.embeddings imported in this process (with no registration version stored)."""
    import velorin.embeddings

    return velorin.embeddings


def _registration(model_id: Any, model_name: str | None = None, cls: str = "LocalOpenAIEmbeddings", *,
                  state: Any = True, dimension: Any = None, model_params: Any = None, **register_params: Any) -> dict:
    record = {
        "public_params": {"id": model_id, "state": state, "default": False,
                          "register_params": {} if dimension is None else {"dimension": dimension}},
        "special_params": {"class": cls, "register_params": register_params},
    }
    if model_params is not None:
        record["model_params"] = model_params
    elif model_name is not None:
        record["model_params"] = {"content_length": 512, "model_name": model_name}
    return record


@pytest.fixture
def registration() -> Callable[..., dict]:
    """``registration(model_id, model_name=None, cls="LocalOpenAIEmbeddings", *, state=True,
    dimension=None, model_params=None, **register_params)``: one record of the hash
    "models_register_params"; a model name without model_params gives model_params
    holding that name."""
    return _registration
