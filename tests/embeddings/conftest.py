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
    """``embeddings_scenario(body, records=None, config=None, helpers=(), check=True)``:
    runs the function ``body`` (it may use ``dbs``, ``messages.records``, ``scans`` and
    the functions in ``helpers``, and prints its result as JSON) after the prelude in a
    fresh interpreter; returns that result, or with ``check=False`` the scenario's
    exit code and output."""

    def run(body: Callable, records: dict | None = None, config: dict | None = None, helpers: tuple = (),
            check: bool = True) -> Any:
        functions = [textwrap.dedent(inspect.getsource(f)) for f in (*helpers, body)]
        source = "\n\n".join([PRELUDE, *functions, f"{body.__name__}()\n"])
        env = {"EMBEDDINGS_SEED": json.dumps(records or {})}
        result = run_scenario(source, env=env, config=config, check=check)
        return result.json() if check else result

    return run


@pytest.fixture
def embeddings(redis_db):
    """velorin.embeddings, imported in this process once Redis was emptied."""
    import velorin.embeddings

    return velorin.embeddings


def _registration(model_id: Any, name: str | None = None, cls: str = "LocalOpenAIEmbeddings", *,
                  state: Any = True, dimension: Any = None, model_params: Any = None, **register_params: Any) -> dict:
    record = {
        "public_params": {"id": model_id, "state": state, "default": False,
                          "register_params": {} if dimension is None else {"dimension": dimension}},
        "special_params": {"class": cls, "register_params": register_params},
    }
    if model_params is not None:
        record["model_params"] = model_params
    elif name is not None:
        record["model_params"] = {"content_length": 512, "model_name": name}
    return record


@pytest.fixture
def registration() -> Callable[..., dict]:
    """``registration(model_id, name=None, cls="LocalOpenAIEmbeddings", *, state=True,
    dimension=None, model_params=None, **register_params)``: one record of the hash
    "models_register_params"; a name without model_params gives model_params holding
    it as the model name."""
    return _registration


@pytest.fixture
def registry_restored(embeddings, monkeypatch):
    """The in-process module with clients that are plain objects; its registry content and
    version are restored after the test."""
    registry = embeddings.embedding_runnables
    content = dict(registry)
    monkeypatch.setattr(embeddings, "version", embeddings.version)
    monkeypatch.setattr(embeddings, "get_embedding_instance_by_class", lambda cls, params: object())
    yield embeddings
    registry.clear()
    registry.update(content)


@pytest.fixture
def registration_params() -> Callable[[str], dict]:
    """``registration_params(model_id)``: the normalised settings of one registration, as
    fetch_embedding_params gives them."""
    return lambda model_id: {"class": "LocalOpenAIEmbeddings", "model_name": model_id, "model_id": model_id,
                             "batch_size": 16, "dimension": 8}
