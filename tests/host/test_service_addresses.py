"""A host script whose service address is of the wrong form, or points at a server of
another kind, fails when the host's connection helpers make the client: with one line
naming the variable, not a client library's error deep in the first call (one of them
a whole HTML page)."""
from __future__ import annotations

import os
import subprocess
import sys

import pytest

# What a host script does first: the host's Redis records and its service clients.
HOST_SCRIPT = "import utils.dbs, utils.connections\nprint('connected')"


@pytest.fixture
def places(elsewhere):
    return {"plain http": elsewhere.url}


# (variable, its value given the places, what the one line says)
BAD_ADDRESSES = [
    ("REDIS_URL", "localhost:6379", "REDIS_URL: 'localhost:6379' is not a URL (it has no scheme)"),
    ("REDIS_URL", "{plain http}", "REDIS_URL: Redis is reached over redis://, rediss:// or unix://, not http://"),
    ("REDIS_URL", "redis://127.0.0.1:6379/abc", "names the database 'abc', which is not a number"),
    ("QDRANT_URL", "qdrant:6333", "QDRANT_URL: 'qdrant:6333' is not a URL"),
    ("QDRANT_URL", "{plain http}", 'QDRANT_URL: the server at http://127.0.0.1:'),
    ("OPENSEARCH_URL", "{plain http}", 'OPENSEARCH_URL: the server at http://127.0.0.1:'),
    ("OPENSEARCH_URL", "https://admin:secret@[::1", "OPENSEARCH_URL: it is not a URL"),
]


@pytest.mark.parametrize("variable, value, says", BAD_ADDRESSES, ids=[f"{v}={a}" for v, a, _ in BAD_ADDRESSES])
def test_a_host_script_with_an_address_it_cannot_use_fails_with_one_line_naming_it(variable, value, says, places):
    env = {**os.environ, variable: value.format_map(places)}
    if variable == "QDRANT_URL":
        env.pop("QDRANT_PATH", None)
    result = subprocess.run([sys.executable, "-c", HOST_SCRIPT], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and "connected" not in result.stdout
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith(f"service_addresses.ServiceAddressError: {variable}: ") and says in last, result.stderr
    assert "During handling" not in result.stderr and "<html" not in result.stderr.lower()
    assert "secret" not in result.stderr


def test_a_service_that_does_not_answer_yet_is_left_to_the_clients_own_errors():
    """A server that is down when the host starts may be up by the time it is used."""
    env = {**os.environ, "QDRANT_URL": "http://127.0.0.1:9", "OPENSEARCH_URL": "http://127.0.0.1:9"}
    result = subprocess.run([sys.executable, "-c", HOST_SCRIPT], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "connected" in result.stdout, result.stderr
