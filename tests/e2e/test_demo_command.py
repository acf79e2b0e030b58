"""``python -m demo``, the command behind ``make demo``: twice in a row against the same
Redis and the same on-disk vector store, so the second run must start clean."""
from __future__ import annotations

import os
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest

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
        assert "about 4 hours with the standard 4 A charger.[1]" in out
        assert "WHERE s.agent_id = 'north' AND" in out and "| Aero helmet | accessory | 26 |" in out
        assert "Revenue    2024-01-07    11020.0" in out
        assert "chat models: scripted" in out and "no-answer phrase" in out
        assert "Traceback" not in result.stderr


@pytest.fixture
def places(elsewhere, opensearch_server):
    """Addresses that answer, but not as the service a variable names, and one that does not answer."""
    with socket.socket() as closed:  # a loopback port nobody listens on
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
    return {"plain http": elsewhere.url, "opensearch": opensearch_server.url, "closed port": closed_port}


# (variable, its value given the places, what the one line says)
BAD_ADDRESSES = [
    ("REDIS_URL", "localhost:6379", "'localhost:6379' is not a URL (it has no scheme)"),
    ("REDIS_URL", "redis://127.0.0.1:{closed port}/0", "Redis did not answer at redis://127.0.0.1:"),
    ("REDIS_URL", "{plain http}", "Redis is reached over redis://, rediss:// or unix://, not http://"),
    ("REDIS_URL", "redis://127.0.0.1:{closed port}/0?password=secret", "Redis did not answer at redis://127.0.0.1:"),
    ("REDIS_URL", "redis://default:secret@[::1/0", "is not a URL"),
    ("QDRANT_URL", "qdrant", "'qdrant' is not a URL (it has no scheme)"),
    ("QDRANT_URL", "ftp://127.0.0.1:21", "Qdrant is reached over http:// or https://, not ftp://"),
    ("QDRANT_URL", "redis://127.0.0.1:6379/0", "Qdrant is reached over http:// or https://, not redis://"),
    ("QDRANT_URL", "http://127.0.0.1:port", "has a port that is not a number"),
    ("QDRANT_URL", "http://127.0.0.1:65536", "has a port that is not a number from 0 to 65535"),
    ("QDRANT_URL", "http://[::1", "is not a URL"),
    ("QDRANT_URL", "{plain http}", 'is not Qdrant (its GET /collections holds no "result")'),
    ("QDRANT_URL", "{opensearch}", 'is not Qdrant (its GET /collections holds no "result")'),
    ("QDRANT_URL", "http://127.0.0.1:{closed port}", "Qdrant did not answer at http://127.0.0.1:"),
    ("OPENSEARCH_URL", "{plain http}", 'is not OpenSearch (its GET / holds no "version")'),
    ("OPENSEARCH_URL", "https://admin:secret@127.0.0.1:{closed port}", "OpenSearch did not answer at https://***@127.0.0.1:"),
]


@pytest.mark.parametrize("variable, value, says", BAD_ADDRESSES, ids=[f"{v}={a}" for v, a, _ in BAD_ADDRESSES])
def test_an_address_the_demo_cannot_use_is_one_line_and_nothing_is_written(variable, value, says, places, redis_db):
    address = value.format_map(places)
    result = run_demo({**os.environ, variable: address})
    assert result.returncode == 1
    assert result.stderr.splitlines() == [result.stderr.strip()], result.stderr  # one line
    assert result.stderr.startswith(f"python -m demo: {variable}: "), result.stderr
    assert says in result.stderr
    assert "secret" not in result.stderr
    assert redis_db.dbsize() == 0  # checked before the demo wrote its records


# (variable, an address whose secret lies around its one odd character, what the one line says)
SECRET_ADDRESSES = [
    ("REDIS_URL", "redis://:PWA1\uff0fPWB2@127.0.0.1:{closed port}/0", "NFKC turns into"),
    ("REDIS_URL", "redis://:PWA1\udce9PWB2@127.0.0.1:{closed port}/0", "no Unicode text"),
    ("REDIS_URL", "redis://127.0.0.1:{closed port}/0?PWA1-PWB2=", "Redis did not answer at redis://127.0.0.1:"),
    ("QDRANT_URL", "http://admin:PWA1\u2100PWB2@127.0.0.1:{closed port}", "outside Latin-1"),
    ("QDRANT_URL", "http://admin:PWA1\u2028PWB2@127.0.0.1:{closed port}", "outside Latin-1"),
    ("OPENSEARCH_URL", "http://admin:PWA1\u20acPWB2@127.0.0.1:{closed port}", "outside Latin-1"),
    ("OPENSEARCH_URL", "http://admin:PWA1%E2%82%ACPWB2@127.0.0.1:{closed port}", "outside Latin-1"),
    ("OPENSEARCH_URL", "http://admin:PWA1\uff20PWB2@127.0.0.1:{closed port}", "outside Latin-1"),
    ("OPENSEARCH_URL", "http://admin:PWA1/PWB2@127.0.0.1:{closed port}", "write it percent-encoded (%2F"),
    # a bare token written with "=": the service's path goes before the query, not behind the token
    ("QDRANT_URL", "http://127.0.0.1:{closed port}?PWA1-PWB2=", "Qdrant did not answer at http://127.0.0.1:"),
    ("OPENSEARCH_URL", "http://127.0.0.1:{closed port}/?PWA1-PWB2=", "OpenSearch did not answer at http://127.0.0.1:"),
]


@pytest.mark.parametrize("variable, value, says", SECRET_ADDRESSES, ids=[ascii(v) for _, v, _ in SECRET_ADDRESSES])
def test_an_address_whose_secret_no_client_can_take_is_one_line_without_it(variable, value, says, places, redis_db):
    result = run_demo({**os.environ, variable: value.format_map(places)})
    assert result.returncode == 1
    assert result.stderr.splitlines() == [result.stderr.strip()], result.stderr
    assert result.stderr.startswith(f"python -m demo: {variable}: ") and says in result.stderr, result.stderr
    odd = value.split("PWA1")[1].split("PWB2")[0]
    pieces = ["PWA1", "PWB2"] + ([odd, ascii(odd)[1:-1]] if not odd.isascii() else [])
    assert not [piece for piece in pieces if piece in result.stderr]
    assert redis_db.dbsize() == 0


def test_an_api_key_no_client_can_send_is_one_line_without_it(places, redis_db):
    result = run_demo({**os.environ, "QDRANT_URL": f"http://127.0.0.1:{places['closed port']}",
                       "QDRANT_API_KEY": "PWA1\u20acPWB2"})
    assert result.returncode == 1
    assert result.stderr.splitlines() == [result.stderr.strip()], result.stderr
    assert result.stderr.startswith("python -m demo: QDRANT_URL: ") and "(QDRANT_API_KEY)" in result.stderr
    assert not [piece for piece in ("PWA1", "PWB2", "\u20ac", "u20ac") if piece in result.stderr]
    assert redis_db.dbsize() == 0


def problems_within(env: dict, seconds: float) -> list[str]:
    """The demo's address check, failed when it takes longer than `seconds`."""
    from demo import addresses

    found: list = []
    worker = threading.Thread(target=lambda: found.extend(addresses.problems(env)), daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), f"the check of {env} took more than {seconds} s"
    return found


@pytest.mark.parametrize("password", ["s3@cret", "s3/cret", "s3?cret", "s3#cret", "s3\\cret"])
def test_the_address_check_shows_no_password_and_follows_no_redirect(password, elsewhere, opensearch_server):
    from services.loopback import Reply

    elsewhere.script(Reply(302, "", headers={"Location": opensearch_server.url + "/"}))
    found = problems_within({"OPENSEARCH_URL": f"http://admin:{password}@{elsewhere.url.removeprefix('http://')}"}, 10)
    assert len(found) == 1 and "s3" not in found[0] and "cret" not in found[0], found
    assert "http://***@127.0.0.1:" in found[0]
    if password in ("s3@cret", "s3\\cret"):  # a redirect is the server's answer: it is not OpenSearch
        assert "is not OpenSearch (it answered GET with status 302, not JSON)" in found[0]
    assert opensearch_server.requests == []


# (variable, what the peer does, the address's form, what the one line says)
MISBEHAVING_SERVERS = [
    ("REDIS_URL", dict(behaviour="silent"), "redis://127.0.0.1:{port}/0", "Redis did not answer at redis://"),
    ("QDRANT_URL", dict(behaviour="silent"), "http://127.0.0.1:{port}", "Qdrant did not answer at http://"),
    ("QDRANT_URL", dict(behaviour="dribble", interval=0.05), "http://127.0.0.1:{port}",
     "Qdrant did not answer at http://"),
    ("OPENSEARCH_URL", dict(behaviour="dribble_body", interval=0.05), "http://127.0.0.1:{port}",
     "OpenSearch did not answer at http://"),
    ("OPENSEARCH_URL", dict(behaviour="oversized", size=256 * 1024 * 1024), "http://127.0.0.1:{port}",
     "is not OpenSearch"),
]


@pytest.mark.parametrize("variable, behaviour, form, says", MISBEHAVING_SERVERS,
                         ids=[f"{v}, {b['behaviour']}" for v, b, _, _ in MISBEHAVING_SERVERS])
def test_a_server_that_never_finishes_its_answer_costs_the_check_a_bounded_time(variable, behaviour, form, says,
                                                                                 peer, monkeypatch):
    import service_addresses
    from demo import addresses

    monkeypatch.setattr(service_addresses, "TIMEOUT_SECONDS", 0.3)
    monkeypatch.setattr(addresses, "CHECK_SECONDS", 1.0, raising=False)
    peer.behave(**behaviour, body=b'{"version": {"number": "2.11.0"}, ' + b" " * 4096 + b"}")
    port = peer.url.rpartition(":")[2]
    found = problems_within({variable: form.format(port=port)}, 10)
    assert len(found) == 1 and found[0].startswith(f"{variable}: ") and says in found[0], found
    assert peer.sent < 8 * 1024 * 1024  # an answer without end is not read whole


def test_the_scripted_models_no_answer_is_explained_where_it_is_shown():
    import io

    from rich.console import Console

    from community.models.scripted_chat import NO_ANSWER
    from demo import settings
    from demo.ask import Answer
    from demo.console import Report

    shown = io.StringIO()
    Report(Console(file=shown, width=120)).answered(Answer(settings.QUESTIONS[0], record={"answer": NO_ANSWER}))
    assert "sources    none cited" in shown.getvalue()
    assert "the scripted model's no-answer: no retrieved passage shares enough words" in shown.getvalue()
