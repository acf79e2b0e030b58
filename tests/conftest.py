"""Shared fixtures: the host's Redis, seeded records, the loopback services, a fresh
vector store per test, and a runner for scenarios that need a fresh interpreter.

The loopback services start when this file is imported, before any test module, and
the environment points host/config.yaml at them (VELORIN_EMBEDDING_URL, ZEL_HOST,
ZEL_API_KEY, OPENSEARCH_URL), so modules that read the configuration at import, in
this process or in a scenario's interpreter, reach them.
"""
from __future__ import annotations

import inspect
import json
import logging
import os
import socket
import subprocess
import sys
import textwrap
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Union

import pytest
import yaml

# Tests run in several processes (pytest-xdist) flush the Redis database between tests:
# each process gets a database of its own on the one server (1 to 15; a process that
# replaces a crashed one counts on, so its number wraps round).
_WORKER = os.environ.get("PYTEST_XDIST_WORKER", "")
if _WORKER.startswith("gw") and os.environ.get("REDIS_URL"):
    os.environ["REDIS_URL"] = f"{os.environ['REDIS_URL'].rpartition('/')[0]}/{int(_WORKER[2:]) % 15 + 1}"

HOST_DIR = Path(__file__).resolve().parent.parent / "host"
if str(HOST_DIR) not in sys.path:  # the .venv .pth normally does this
    sys.path.insert(0, str(HOST_DIR))
TESTS_DIR = Path(__file__).resolve().parent  # helper modules the tests share (stepping.py)
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

from services import (EmbeddingServer, LoopbackServer, OpenSearchServer, UploadServer,  # noqa: E402
                      start_loopback_services)
from services.misbehaving_server import MisbehavingServer  # noqa: E402

EMBEDDING_API_KEY = "test-embedding-key"
ZEL_API_KEY = "test-zel-key"
INTERNAL_MODEL_NAME = "Tessaro_Text_Embedding_Model"
EMBEDDING_DIMENSION = 256

_services = start_loopback_services(embedding_api_key=EMBEDDING_API_KEY, zel_api_key=ZEL_API_KEY,
                                    dimension=EMBEDDING_DIMENSION)
_embedding_server, _upload_server, _opensearch_server = _services.embedding, _services.upload, _services.opensearch


def pytest_unconfigure(config):
    _services.stop()


# --- loopback services ---------------------------------------------------------------

@pytest.fixture
def embedding_server() -> EmbeddingServer:
    """The OpenAI-compatible embedding service the configuration points at
    (``base_url``, ``requests``, ``script(Reply(...))``); recordings start empty."""
    _embedding_server.reset()
    yield _embedding_server
    _embedding_server.reset()


@pytest.fixture
def upload_server() -> UploadServer:
    """The platform's file-upload service of the "zel_service" configuration
    (``uploads``, ``requests``, ``script``)."""
    _upload_server.reset()
    yield _upload_server
    _upload_server.reset()


@pytest.fixture
def opensearch_server() -> OpenSearchServer:
    """The OpenSearch endpoint behind ``utils.connections.opensearch_client``;
    ``add_document(index, id, source)`` seeds it, ``document`` and ``refreshed`` check it."""
    _opensearch_server.reset()
    yield _opensearch_server
    _opensearch_server.reset()


@pytest.fixture
def elsewhere() -> LoopbackServer:
    """Another host, one a service's reply might send a client on to; it records what reaches it."""
    with LoopbackServer() as server:
        yield server


@pytest.fixture
def refused_url() -> str:
    """An address where nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}"


@pytest.fixture
def peer() -> MisbehavingServer:
    """A peer that dribbles, sends too much or stays silent, as ``behave(...)`` tells it."""
    with MisbehavingServer() as server:
        yield server


# --- threads ---------------------------------------------------------------------------

@pytest.fixture
def busy_switching():
    """The interpreter switches threads every microsecond, so races between threads show."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


# --- host logger ---------------------------------------------------------------------

@pytest.fixture
def logs(caplog) -> Callable[..., list[str]]:
    """``logs(level)``: the messages the host logger ("velorin") wrote at that level so far;
    ``logs()``: all of them."""
    caplog.set_level(logging.DEBUG, logger="velorin")

    def at(level: str | None = None) -> list[str]:
        number = logging.getLevelName(level.upper()) if level else None
        return [r.getMessage() for r in caplog.records
                if r.name == "velorin" and (number is None or r.levelno == number)]

    return at


# --- Redis ---------------------------------------------------------------------------

@pytest.fixture
def redis_db():
    """The host's Redis client (redis-server when REDIS_URL is set, else the in-process
    fakeredis), emptied before and after the test."""
    from utils import dbs

    dbs.redis_client.flushdb()
    yield dbs.redis_client
    dbs.redis_client.flushdb()


@pytest.fixture
def seed_redis(redis_db) -> Callable[[dict], None]:
    """Writes records as the host does: ``seed_redis({"hash": {"field": value}})``,
    every value stored as JSON."""
    from utils.dbs import set_redis_data

    def seed(records: dict[str, dict[str, Any]]) -> None:
        for name, fields in records.items():
            for field, value in fields.items():
                set_redis_data(name, field, value)

    return seed


def embedding_registration(model_id: str, model_name: str, api_base: str, *, api_key: str = EMBEDDING_API_KEY,
                           state: bool = True, dimension: int = EMBEDDING_DIMENSION,
                           max_chunks: int | None = None) -> dict:
    """One record of the hash "models_register_params" for a LocalOpenAIEmbeddings model."""
    record = {
        "public_params": {"id": model_id, "state": state, "default": False,
                          "register_params": {"dimension": dimension}},
        "special_params": {"class": "LocalOpenAIEmbeddings",
                           "register_params": {"model_name": model_name, "openai_api_base": api_base,
                                               "openai_api_key": api_key}},
        "model_params": {"content_length": 8192, "model_name": model_name},
    }
    if max_chunks is not None:
        record["model_params"]["model_properties"] = {"max_chunks": max_chunks}
    return record


@pytest.fixture
def embedding_record() -> Callable[..., dict]:
    """``embedding_record(model_id, model_name, api_base, *, max_chunks=None, ...)``: one
    record of the hash "models_register_params" (``embedding_registration``)."""
    return embedding_registration


SAMPLE_KB_ID = "kb_sample"
SAMPLE_MODEL_ID = "emb-sample"
SAMPLE_MODEL_NAME = "sample-embedding"


@pytest.fixture
def seeded_records(seed_redis, embedding_server) -> dict:
    """A registered embedding model (id "emb-sample", served by the loopback embedding
    service, batches of 8), its registration version, and the knowledge base
    "kb_sample" bound to it. Returns the records written."""
    records = {
        "models_register_params": {
            f"embedding:{SAMPLE_MODEL_ID}": embedding_registration(
                SAMPLE_MODEL_ID, SAMPLE_MODEL_NAME, embedding_server.base_url, max_chunks=8),
        },
        "model_version": {"embedding": 1},
        f"knowledge_base:{SAMPLE_KB_ID}": {"embedding_model": {"embedding_id": SAMPLE_MODEL_ID}},
    }
    seed_redis(records)
    return records


# --- vector database -----------------------------------------------------------------

@pytest.fixture(autouse=True)
def _fresh_vector_store():
    """Collections a test creates are dropped after it, so every test starts clean."""
    from utils.connections import get_plexa_client

    client = get_plexa_client()
    before = {c.name for c in client.get_collections().collections}
    yield
    for collection in client.get_collections().collections:
        if collection.name not in before:
            client.delete_collection(collection.name)


@pytest.fixture
def vector_db():
    """The host's synchronous vector-database client (the shared local store by default)."""
    from utils.connections import get_plexa_client

    return get_plexa_client()


@pytest.fixture
def make_kb() -> Callable[..., str]:
    """Creates a knowledge base's chunk collection and returns its id:
    ``make_kb(kb_id=None, vectors={INTERNAL_MODEL_NAME: 256}, sparse=True)``."""
    from utils.dbs import create_kb_collection

    def make(kb_id: str | None = None, vectors: dict[str, int] | None = None, sparse: bool = True) -> str:
        kb_id = kb_id or f"kb_{uuid.uuid4().hex[:10]}"
        create_kb_collection(kb_id, vectors or {INTERNAL_MODEL_NAME: EMBEDDING_DIMENSION}, sparse=sparse)
        return kb_id

    return make


@pytest.fixture
def local_embeddings(embedding_server):
    """A LocalOpenAIEmbeddings client of the loopback embedding service."""
    from community.embeddings import LocalOpenAIEmbeddings

    return LocalOpenAIEmbeddings(model_name=INTERNAL_MODEL_NAME, openai_api_base=embedding_server.base_url,
                                 openai_api_key=EMBEDDING_API_KEY)


@pytest.fixture
def plexa_store(make_kb, local_embeddings):
    """A Plexa store over a fresh collection with a dense vector and "bm25"."""
    from community.vectorstores.plexa import Plexa
    from utils.connections import get_async_plexa_client, get_plexa_client

    return Plexa(client=get_plexa_client(), async_client=get_async_plexa_client(), embeddings=local_embeddings,
                 vector_name=INTERNAL_MODEL_NAME, sparse_vector_name="bm25", collection_name=make_kb(), trace=None)


# --- scenarios in a fresh interpreter ------------------------------------------------

@dataclass
class ScenarioResult:
    returncode: int
    stdout: str
    stderr: str

    def json(self) -> Any:
        """The last non-empty line of the output, decoded from JSON."""
        lines = [line for line in self.stdout.splitlines() if line.strip()]
        if not lines:
            raise AssertionError(f"scenario printed nothing; stderr:\n{self.stderr}")
        return json.loads(lines[-1])


def _merge_config(base: dict, overrides: dict) -> dict:
    merged = dict(base)
    for key, value in overrides.items():
        if value is None:
            merged.pop(key, None)
        elif isinstance(value, dict) and isinstance(merged.get(key), dict):
            merged[key] = _merge_config(merged[key], value)
        else:
            merged[key] = value
    return merged


def _scenario_source(scenario: Union[Callable, str, Path]) -> str:
    if callable(scenario):
        return textwrap.dedent(inspect.getsource(scenario)) + f"\n\n{scenario.__name__}()\n"
    if isinstance(scenario, Path) or (isinstance(scenario, str) and scenario.endswith(".py") and "\n" not in scenario):
        return Path(scenario).read_text(encoding="utf-8")
    return textwrap.dedent(scenario)


@pytest.fixture
def run_scenario(tmp_path) -> Callable[..., ScenarioResult]:
    """Runs a scenario in a fresh interpreter and returns its exit code and output.

    ``run_scenario(scenario, env=None, config=None, timeout=120, check=True)``:
    ``scenario`` is a function (its source is run, then it is called; it must import
    what it uses and may not use closures), a path to a .py file, or Python source.
    ``env`` adds environment variables. ``config`` is merged over host/config.yaml
    (``None`` as a value removes that key) and handed over through VELORIN_CONFIG.
    With ``check`` a non-zero exit fails the test with the scenario's stderr.
    Records in the in-process fakeredis are not visible to the scenario; with
    REDIS_URL set (``make test``) both share the real redis-server.
    """
    counter = iter(range(1_000_000))

    def run(scenario, *, env: dict[str, str] | None = None, config: dict | None = None,
            timeout: float = 120, check: bool = True) -> ScenarioResult:
        number = next(counter)
        script = tmp_path / f"scenario_{number}.py"
        script.write_text(_scenario_source(scenario), encoding="utf-8")
        child_env = {**os.environ, **(env or {})}
        child_env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HOST_DIR), child_env.get("PYTHONPATH")]))
        if config is not None:
            base = yaml.safe_load((HOST_DIR / "config.yaml").read_text(encoding="utf-8"))
            config_file = tmp_path / f"scenario_{number}_config.yaml"
            config_file.write_text(yaml.safe_dump(_merge_config(base, config), allow_unicode=True), encoding="utf-8")
            child_env["VELORIN_CONFIG"] = str(config_file)
        process = subprocess.run([sys.executable, str(script)], env=child_env, cwd=tmp_path,
                                 capture_output=True, text=True, timeout=timeout)
        result = ScenarioResult(process.returncode, process.stdout, process.stderr)
        if check and result.returncode != 0:
            pytest.fail(f"scenario exited with {result.returncode}:\n{result.stderr}", pytrace=False)
        return result

    return run


@pytest.fixture
def record_redis_reads(monkeypatch) -> Callable[[Any], list[tuple]]:
    """``record_redis_reads(module)``: from now on, every call the module makes to its
    ``get_redis_data`` and ``getall_redis_data`` is listed as (function name, arguments...)."""

    def record(module) -> list[tuple]:
        reads: list[tuple] = []
        for name in ("get_redis_data", "getall_redis_data"):
            real = getattr(module, name)

            def recording(*args, _real=real, _name=name):
                reads.append((_name, *args))
                return _real(*args)

            monkeypatch.setattr(module, name, recording)
        return reads

    return record


if _WORKER:
    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(item, call):
        """A worker sends each report to the main process as UTF-8: the captured output of a
        test that logs a lone surrogate (what undecodable bytes of a name become) is sent
        escaped."""
        outcome = yield
        report = outcome.get_result()
        report.sections = [(title, text.encode("utf-8", "backslashreplace").decode("utf-8"))
                           for title, text in report.sections]
