"""``python -m demo``, the command behind ``make demo``: twice in a row against the same
Redis and the same on-disk vector store, so the second run must start clean."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_demo(env: dict) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "demo"], cwd=EXAMPLES, env=env, capture_output=True, text=True,
                          timeout=300)


def test_demo_runs_both_roads_and_starts_clean_the_second_time(tmp_path):
    env = {**os.environ, "QDRANT_PATH": str(tmp_path / "vectors"), "COLUMNS": "120"}
    env.pop("OPENSEARCH_URL", None)  # the demo starts its own
    for _ in range(2):
        result = run_demo(env)
        assert result.returncode == 0, result.stderr
        out = result.stdout
        assert "23 chunks in kb_orbel (1 with its image uploaded), 3 paragraph nodes" in out, out
        assert "rewritten  How many annual leave days does a new employee get?" in out
        assert "product = 'Volt 2' (single)" in out
        assert "about 4 hours with the standard 4 A charger.<sup>1</sup>" in out
        assert "WHERE agent_id = 'north' AND" in out and "| Aero helmet | 26 |" in out
        assert "Revenue    2024-01-07    11020.0" in out
        assert "Traceback" not in result.stderr


def test_a_service_that_does_not_answer_is_named_without_a_traceback():
    import socket

    with socket.socket() as closed:  # a loopback port nobody listens on
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    result = run_demo({**os.environ, "REDIS_URL": f"redis://127.0.0.1:{port}/0"})
    assert result.returncode == 1
    assert result.stderr.startswith("python -m demo: Redis did not answer at the address in REDIS_URL:"), result.stderr
    assert "Traceback" not in result.stderr
