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
    ("OPENSEARCH_URL", "https://admin:S3CR3TPW@[::1", "OPENSEARCH_URL: 'https://***@[::1' is not a URL"),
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
    ("http://host:9200/a?sk-T0K3N=&page=2", ["T0K3N"]),  # a bare token written with an "="
    # no scheme (a scheme forgotten), a password holding ";", "?" or "#"
    ("reader:PA55;W0RD@host:6379/0", ["PA55", "W0RD"]),
    ("reader:PA55?W0RD@host:6379/0", ["PA55", "W0RD"]),
    (":PA55#W0RD@host/0", ["PA55", "W0RD"]),
    ("reader:PA55W0RD@host/a?next=http://x&k=v", ["PA55W0RD"]),  # "://" in the query is no scheme's
    # characters NFKC turns into delimiters (urlsplit refuses the address), outside Latin-1, no Unicode text
    ("redis://:S3CR\uff0fB4CK@host:6401/0", ["S3CR", "B4CK", "\uff0f"]),
    ("http://reader:S3CR\uff20B4CK\u2100@host:9200", ["S3CR", "B4CK", "\uff20", "\u2100"]),
    ("http://reader:S3CR\ufe56B4CK@host]:9200", ["S3CR", "B4CK", "\ufe56"]),
    ("http://reader:S3CR\u20acB4CK\u2028@host/", ["S3CR", "B4CK", "\u20ac", "\u2028"]),
    ("redis://:S3CR\udce9B4CK@host:6379/0", ["S3CR", "B4CK", "\udce9"]),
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


# A secret of each form beside "PWA1" and "PWB2", and what the one line says of it.
UNUSABLE_SECRETS = [
    # Unicode NFKC turns the character into "/", "@", "?" or "a/c": urlsplit refuses the
    # address with an error repeating it whole
    ("REDIS_URL", "redis://:PWA1{char}PWB2@127.0.0.1:6401/0", "\uff0f", "percent-encoded as UTF-8"),
    ("REDIS_URL", "redis://reader:PWA1{char}PWB2@127.0.0.1:6401/0", "\u2100", "percent-encoded as UTF-8"),
    # the HTTP client sends a user part in Latin-1 only: anything else fails with the password in its error
    ("OPENSEARCH_URL", "http://admin:PWA1{char}PWB2@127.0.0.1:9", "\uff20", "outside Latin-1"),
    ("OPENSEARCH_URL", "http://admin:PWA1{char}PWB2@127.0.0.1:9", "\u20ac", "outside Latin-1"),
    ("OPENSEARCH_URL", "http://admin:PWA1{char}PWB2@127.0.0.1:9", "%E2%82%AC", "outside Latin-1"),
    ("QDRANT_URL", "http://admin:PWA1{char}PWB2@127.0.0.1:9", "\ufe56", "outside Latin-1"),
    ("QDRANT_URL", "http://admin:PWA1{char}PWB2@127.0.0.1:9", "\u2028", "outside Latin-1"),
    # a byte that is no UTF-8 in the environment: Redis would fail to send it, the password in its error
    ("REDIS_URL", "redis://:PWA1{char}PWB2@127.0.0.1:6401/0", "\udce9", "no Unicode text"),
    # a raw "/" or "?" ends the address there: the password would read as a port
    ("OPENSEARCH_URL", "http://admin:PWA1{char}PWB2@127.0.0.1:9", "/", "write it percent-encoded (%2F"),
    ("REDIS_URL", "redis://:PWA1{char}PWB2@127.0.0.1:6401/0", "?", "write it percent-encoded (%2F, %3F"),
    ("QDRANT_URL", "http://admin:PWA1{char}PWB2@127.0.0.1:9", "[", 'unpaired "[" or "]"'),
]


def secret_pieces(char: str) -> list[str]:
    return ["PWA1", "PWB2", *([char, ascii(char)[1:-1]] if len(char) == 1 and not char.isascii() else [])]


@pytest.mark.parametrize("variable, form, char, says", UNUSABLE_SECRETS,
                         ids=[f"{v}-{ascii(c)}" for v, _, c, _ in UNUSABLE_SECRETS])
def test_an_address_check_describes_the_problem_in_its_own_words_without_the_secret(variable, form, char, says,
                                                                                   elsewhere):
    """The host's checks of the three addresses: one line naming the variable, never a
    parser's own text (it repeats the user part), nothing sent."""
    from service_addresses import (ServiceAddressError, opensearch_problem, qdrant_problem, redis_problem,
                                   require_usable)

    address = form.format(char=char)
    server_problem = {"REDIS_URL": lambda: redis_problem(address), "QDRANT_URL": lambda: qdrant_problem(address, None),
                      "OPENSEARCH_URL": lambda: opensearch_problem(address)}[variable]
    with pytest.raises(ServiceAddressError) as caught:
        require_usable(variable, address, server_problem)
    said = str(caught.value)
    assert said.startswith(f"{variable}: ") and says in said and "***@127.0.0.1" in said and "\n" not in said
    assert not [piece for piece in secret_pieces(char) if piece in said + repr(caught.value)]
    assert "netloc" not in said and "normalization" not in said and "codec" not in said


@pytest.mark.parametrize("char", ["\u20ac", "\uff0f", "%E2%82%AC", "\u2028"])
@pytest.mark.parametrize("check", ["opensearch", "qdrant"])
def test_the_http_checks_send_no_user_part_the_http_client_cannot_send(check, char, elsewhere):
    """Called on their own, without the form check first."""
    from service_addresses import opensearch_problem, qdrant_problem

    elsewhere.reset()
    address = f"http://admin:PWA1{char}PWB2@{elsewhere.url.removeprefix('http://')}"
    problem = opensearch_problem(address) if check == "opensearch" else qdrant_problem(address, None)
    assert "outside Latin-1" in problem and not [piece for piece in secret_pieces(char) if piece in problem]
    assert elsewhere.requests == []


@pytest.mark.parametrize("host", ["ho\uff0fst:9200", "127.0.0.1:9\uff03", "[::1:9200"])
@pytest.mark.parametrize("check", ["opensearch", "qdrant", "redis"])
def test_the_server_checks_on_their_own_show_no_password_of_an_address_with_a_host_no_parser_reads(check, host):
    """A host Unicode NFKC would split, or an unpaired bracket: urlsplit's error repeats the user part."""
    from service_addresses import opensearch_problem, qdrant_problem, redis_problem

    address = f"{'redis' if check == 'redis' else 'http'}://admin:PWA1PWB2@{host}/0"
    problem = {"opensearch": opensearch_problem, "qdrant": lambda a: qdrant_problem(a, None),
               "redis": redis_problem}[check](address)
    assert "***@" in problem and "PWA1" not in problem


@pytest.mark.parametrize("variable, value", [
    ("REDIS_URL", "redis://:S3CR\uff0fET@127.0.0.1:6401/0"),
    ("OPENSEARCH_URL", "http://admin:S3CR\uff20ET@127.0.0.1:9"),
    ("QDRANT_URL", "http://admin:S3CR\u2100ET@127.0.0.1:9"),
    ("OPENSEARCH_URL", "http://admin:S3CR\u20acET@127.0.0.1:9"),
], ids=["REDIS_URL", "OPENSEARCH_URL", "QDRANT_URL", "OPENSEARCH_URL, outside Latin-1"])
def test_a_host_script_shows_no_password_nfkc_would_split(variable, value):
    env = {**os.environ, variable: value}
    env.pop("QDRANT_PATH", None)
    result = subprocess.run([sys.executable, "-c", HOST_SCRIPT], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and "connected" not in result.stdout
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith(f"service_addresses.ServiceAddressError: {variable}: "), result.stderr
    assert "S3CR" not in result.stderr and "ET@" not in result.stderr


@pytest.mark.parametrize("check", ["opensearch", "qdrant"])
@pytest.mark.parametrize("tail", ["?sk-T0K3N=", "?sk-T0K3N", "?token=T0K3N", "/?sk-T0K3N=", "#T0K3N"])
@pytest.mark.parametrize("answer", ["none", "refused access", "no JSON"])
def test_the_http_checks_ask_the_services_own_path_and_show_no_token_of_the_query(check, tail, answer, elsewhere,
                                                                                refused_url):
    """The service's path goes before the query (a bare token followed by "=" would read
    as a name once the path stood behind it), and the fragment is no place for it."""
    from service_addresses import opensearch_problem, qdrant_problem
    from services.loopback import Reply

    elsewhere.reset()
    elsewhere.script(Reply(401, {"error": "no"}) if answer == "refused access" else Reply(200, "<html>a page</html>"))
    address = (refused_url if answer == "none" else elsewhere.url) + tail
    problem = opensearch_problem(address) if check == "opensearch" else qdrant_problem(address, None)
    assert problem and "T0K3N" not in problem and "127.0.0.1" in problem
    if answer != "none":
        asked = elsewhere.requests[-1]
        assert asked.path == ("/" if check == "opensearch" else "/collections")
        assert ("T0K3N" in str(asked.query)) == ("?" in tail)


# API keys the HTTP clients cannot send in a header: requests and the Qdrant client
# (httpx) would fail with an error holding the whole key
UNSENDABLE_KEYS = ["K3Y\u20acS3CRET", "K3Y\u00e9S3CRET", " K3YS3CRET", "K3YS3CRET ", "K3Y\nS3CRET", "K3Y\x00S3CRET"]


@pytest.mark.parametrize("key", UNSENDABLE_KEYS, ids=ascii)
def test_an_api_key_the_clients_cannot_send_is_refused_unsent_without_the_key(key, elsewhere):
    from service_addresses import ServiceAddressError, qdrant_problem, require_usable

    elsewhere.reset()
    with pytest.raises(ServiceAddressError) as caught:
        require_usable("QDRANT_URL", elsewhere.url, lambda: qdrant_problem(elsewhere.url, key))
    said = str(caught.value)
    assert said.startswith("QDRANT_URL: ") and "QDRANT_API_KEY" in said and "\n" not in said
    assert "S3CRET" not in said + repr(caught.value) and elsewhere.requests == []


def test_an_api_key_the_clients_can_send_goes_as_it_is(elsewhere):
    from service_addresses import qdrant_problem
    from services.loopback import Reply

    elsewhere.reset()
    elsewhere.script(Reply(200, {"result": {"collections": []}}))
    assert qdrant_problem(elsewhere.url, "K3Y S3CRET-~!") is None
    assert elsewhere.requests[-1].headers["api-key"] == "K3Y S3CRET-~!"


def test_a_database_that_is_no_number_is_shown_without_its_path_parameters():
    from service_addresses import redis_database_problem

    problem = redis_database_problem("redis://127.0.0.1:6379/0;jsessionid=S3SS10N")
    assert "is not a number" in problem and "S3SS10N" not in problem
