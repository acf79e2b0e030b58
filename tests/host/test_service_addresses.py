"""A host script whose service address is of the wrong form, or points at a server of
another kind, fails when the host's connection helpers make the client: with one line
naming the variable, not a client library's error deep in the first call (one of them
a whole HTML page)."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

# What a host script does first: the host's Redis records and its service clients.
HOST_SCRIPT = "import utils.dbs, utils.connections\nprint('connected')"


HOST_CONFIG = Path(__file__).resolve().parents[2] / "host" / "config.yaml"


@pytest.fixture
def places(elsewhere, tmp_path):
    (tmp_path / "a-file").write_text("not a directory")
    config = HOST_CONFIG.read_text(encoding="utf-8")
    (tmp_path / "config.yaml").write_text(
        "\n".join(line for line in config.splitlines() if "opensearch_url:" not in line), encoding="utf-8")
    return {"plain http": elsewhere.url, "a file": str(tmp_path / "a-file"),
            "no opensearch_url": str(tmp_path / "config.yaml")}


# (variable, its value given the places, what the one line says)
BAD_ADDRESSES = [
    ("REDIS_URL", "localhost:6379", "REDIS_URL: 'localhost:6379' is not a URL (it has no scheme)"),
    ("REDIS_URL", "{plain http}", "REDIS_URL: Redis is reached over redis://, rediss:// or unix://, not http://"),
    ("REDIS_URL", "redis://127.0.0.1:6379/abc", "names the database 'abc', which is not a number"),
    ("QDRANT_URL", "qdrant:6333", "QDRANT_URL: 'qdrant:6333' is not a URL"),
    ("QDRANT_URL", "{plain http}", 'QDRANT_URL: the server at http://127.0.0.1:'),
    ("OPENSEARCH_URL", "{plain http}", 'OPENSEARCH_URL: the server at http://127.0.0.1:'),
    ("OPENSEARCH_URL", "https://admin:S3CR3TPW@[::1", "OPENSEARCH_URL: it is not a URL"),
    # settings of the same services, not addresses
    ("QDRANT_PATH", "{a file}/vectors", "QDRANT_PATH: '{a file}/vectors' cannot be made a directory for the vector "
                                        "store (Not a directory)"),
    ("VELORIN_CONFIG", "{no opensearch_url}", "OPENSEARCH_URL: the configuration {no opensearch_url} gives no "
                                              "opensearch_url in its connections section"),
]


@pytest.mark.parametrize("variable, value, says", BAD_ADDRESSES, ids=[f"{v}={a}" for v, a, _ in BAD_ADDRESSES])
def test_a_host_script_with_an_address_it_cannot_use_fails_with_one_line_naming_it(variable, value, says, places):
    env = {**os.environ, variable: value.format_map(places)}
    if variable == "QDRANT_URL":
        env.pop("QDRANT_PATH", None)
    if variable == "QDRANT_PATH":
        env.pop("QDRANT_URL", None)
    result = subprocess.run([sys.executable, "-c", HOST_SCRIPT], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and "connected" not in result.stdout
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("service_addresses.ServiceAddressError: ") and says.format_map(places) in last, result.stderr
    assert "During handling" not in result.stderr and "<html" not in result.stderr.lower()
    assert "S3CR3TPW" not in result.stderr


def test_a_service_that_does_not_answer_yet_is_left_to_the_clients_own_errors():
    """A server that is down when the host starts may be up by the time it is used."""
    env = {**os.environ, "QDRANT_URL": "http://127.0.0.1:9", "OPENSEARCH_URL": "http://127.0.0.1:9"}
    result = subprocess.run([sys.executable, "-c", HOST_SCRIPT], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "connected" in result.stdout, result.stderr


# (an address, the pieces of it that must never show)
SECRET_FORMS = [
    ("http://reader:S3CR\\B4CK@host:9200/x", ["S3CR", "B4CK"]),
    ("http://reader:9871\\D1G1T@host/", ["9871", "D1G1T"]),
    ("https://us\\er:US3RPW@host", ["US3RPW"]),
    ("http://reader:PW0/PW1@host/a", ["PW0", "PW1"]),
    ("http://reader:PW0:PW1/PW2@host/a", ["PW0", "PW1", "PW2"]),
    ("http://\\B4CKT0KEN@host/a", ["B4CKT0KEN"]),
    ("http://reader:s3@cret@host/", ["s3", "cret"]),
    ("http://T0K3N@host/", ["T0K3N"]),
    ("redis://:S3CR\\B4CK@host:6379/0", ["S3CR", "B4CK"]),
    ("http://host:9200/ds/1/execute;jsessionid=S3SS10N?mode=1", ["S3SS10N"]),
    ("http://host:9200/a;B4RE/b?sk-T0K3N&page=2", ["B4RE", "T0K3N"]),
    ("http://reader:@/SL4SHPW@host/a", ["SL4SHPW"]),  # an "@" with no host behind it
    ("http://host:6333/#access_token=FR4GMENT", ["FR4GMENT"]),
]


@pytest.mark.parametrize("address, secrets", SECRET_FORMS, ids=[address for address, _ in SECRET_FORMS])
def test_shown_addresses_hold_no_password_token_or_session(address, secrets):
    from service_addresses import shown

    assert not [secret for secret in secrets if secret in shown(address)], shown(address)
    assert "host" in shown(address)


def test_the_check_sends_a_password_holding_a_backslash_whole(elsewhere):
    """urllib3 would end the address at the backslash; the check sends the credentials
    as basic authentication instead, as the host's OpenSearch client gets them."""
    import base64

    from service_addresses import opensearch_problem
    from services.loopback import Reply

    elsewhere.script(Reply(200, {"version": {"number": "2.11.0"}}))
    address = f"http://reader:S3CR\\B4CK@{elsewhere.url.removeprefix('http://')}"
    assert opensearch_problem(address) is None
    sent = elsewhere.requests[-1].headers["authorization"]
    assert base64.b64decode(sent.removeprefix("Basic ")) == b"reader:S3CR\\B4CK"
