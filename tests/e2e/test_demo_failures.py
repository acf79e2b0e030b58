"""What a newcomer can get wrong when running ``python -m demo``, run as they would run
it: each failure is one line on stderr and a non-zero status, and leaves nothing behind
(no temporary directory of the run, no vector store held). Each run gets a temporary
directory of its own, so a demo running beside the tests leaves no run directory in it."""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
HOST_CONFIG = EXAMPLES.parent / "host" / "config.yaml"
RUN_DIRECTORY_PREFIX = "velorin-demo-"  # the demo's own files of one run


@pytest.fixture
def temporary(tmp_path) -> Path:
    """The demo's temporary directory (TMPDIR), its own."""
    (tmp_path / "tmp").mkdir()
    return tmp_path / "tmp"


def run_directories(temporary: Path) -> set[str]:
    return {name for name in os.listdir(temporary) if name.startswith(RUN_DIRECTORY_PREFIX)}


def demo(env: dict, temporary: Path, examples: Path = EXAMPLES, **options) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "demo"], cwd=examples,
                            env={**env, "COLUMNS": "120", "TMPDIR": str(temporary)},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)


def assert_store_free(path: Path) -> None:
    """Another process can open the on-disk vector store: nobody holds it."""
    from qdrant_client import QdrantClient

    QdrantClient(path=str(path)).close()


@pytest.fixture
def make_value(tmp_path, request):
    """The value of one case: a value as written, or what a named situation needs."""
    redis_url = os.environ.get("REDIS_URL", "")

    def a_file() -> str:
        (tmp_path / "a-file").write_text("not a directory")
        return str(tmp_path / "a-file")

    def a_held_store() -> str:
        from qdrant_client import QdrantClient

        held = QdrantClient(path=str(tmp_path / "held"))  # this process holds it while the demo runs
        request.addfinalizer(held.close)
        return str(tmp_path / "held")

    def a_configuration(opensearch_line: str) -> str:
        lines = HOST_CONFIG.read_text(encoding="utf-8").splitlines()
        kept = [opensearch_line if line.strip().startswith("opensearch_url:") else line for line in lines]
        (tmp_path / "config.yaml").write_text("\n".join(kept), encoding="utf-8")
        return str(tmp_path / "config.yaml")

    makers = {"a file": a_file, "a held store": a_held_store,
              "under a file": lambda: a_file() + "/vectors",
              "a name too long": lambda: str(tmp_path / ("x" * 300)),
              "a name too long in a new directory": lambda: str(tmp_path / "new" / ("x" * 300)),
              "no opensearch_url": lambda: a_configuration(""),
              "an empty opensearch_url": lambda: a_configuration('  opensearch_url: ""'),
              "a missing file": lambda: str(tmp_path / "missing.yaml"),
              "database 99": lambda: redis_url.rpartition("/")[0] + "/99",
              "database abc": lambda: redis_url.rpartition("/")[0] + "/abc"}
    return lambda value: makers[value]() if value in makers else value


# (variable, its value (or what the fixture makes of it), what the one line says)
FAILURES = [
    ("QDRANT_PATH", "a file", "QDRANT_PATH: '{value}' is a file, not a directory"),
    ("QDRANT_PATH", "a held store", "QDRANT_PATH: the vector store in '{value}' is in use by another process"),
    ("QDRANT_PATH", "under a file", "QDRANT_PATH: '{value}' cannot be made a directory for the vector store "
                                    "(Not a directory)"),
    ("QDRANT_PATH", "a name too long", "QDRANT_PATH: '{value}' cannot be made a directory for the vector store "
                                       "(File name too long)"),
    ("QDRANT_PATH", "a name too long in a new directory", "QDRANT_PATH: '{value}' cannot be made a directory for the "
                                                          "vector store (File name too long)"),
    ("VELORIN_CONFIG", "a missing file", "VELORIN_CONFIG: '{value}' is not a configuration file (no such file)"),
    ("VELORIN_CONFIG", "no opensearch_url", "VELORIN_CONFIG: '{value}' gives no opensearch_url in its connections"),
    ("VELORIN_CONFIG", "an empty opensearch_url", "OPENSEARCH_URL: the configuration {value} gives no opensearch_url"),
    ("LOG_LEVEL", "verbose", "LOG_LEVEL: 'verbose' is not a log level"),
    ("REDIS_URL", "database 99", "has no database 99 (its index is out of range"),
    ("REDIS_URL", "database abc", "names the database 'abc', which is not a number"),
]


@pytest.mark.parametrize("variable, value, says", FAILURES, ids=[f"{v}={a}" for v, a, _ in FAILURES])
def test_a_setting_the_demo_cannot_use_is_one_line_and_a_failure(variable, value, says, make_value, redis_db,
                                                                 temporary, tmp_path):
    if variable == "REDIS_URL" and not os.environ.get("REDIS_URL"):
        pytest.skip("needs the redis-server of make test")
    made = make_value(value)
    before = sorted(tmp_path.rglob("*"))
    process = demo({**os.environ, variable: made}, temporary)
    out, err = process.communicate(timeout=120)
    assert process.returncode == 1, err
    assert err.splitlines() == [err.strip()], err  # one line
    assert err.startswith("python -m demo: ") and says.format(value=made) in err, err
    assert run_directories(temporary) == set()
    assert sorted(tmp_path.rglob("*")) == before  # no directory made for the vector store either
    assert redis_db.dbsize() == 0  # checked before the demo wrote anything


def test_a_missing_sample_file_is_one_line_naming_it(tmp_path, temporary):
    examples = tmp_path / "examples"
    shutil.copytree(EXAMPLES / "demo", examples / "demo", ignore=shutil.ignore_patterns("__pycache__"))
    (examples / "demo" / "samples" / "faq.html").unlink()
    process = demo({**os.environ}, temporary, examples)
    out, err = process.communicate(timeout=120)
    assert process.returncode == 1, err
    assert err.splitlines() == [err.strip()], err
    assert "the sample file demo/samples/faq.html is missing" in err, err


def test_ctrl_c_ends_the_demo_with_one_line_and_status_130_leaving_nothing_behind(tmp_path, temporary):
    store = tmp_path / "vectors"
    process = demo({**os.environ, "QDRANT_PATH": str(store)}, temporary)
    deadline = time.monotonic() + 120
    for line in process.stdout:  # mid-run: the documents are being stored
        if "the road of one document" in line or time.monotonic() > deadline:
            break
    time.sleep(0.5)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert err.splitlines() == ["python -m demo: interrupted"], err
    assert run_directories(temporary) == set()
    assert_store_free(store)
