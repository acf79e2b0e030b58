"""No secret of an address or a credential reaches a log line or an error text of the
clients: passwords in the user part (one holding "@" too), query values, addresses
without a scheme, and credentials the HTTP client would refuse."""
from __future__ import annotations

import traceback
from pathlib import Path

import pytest
import requests
from services.loopback import LoopbackServer, Reply

SAMPLE = str(Path(__file__).resolve().parent.parent / "data" / "sample.txt")
SECRETS = ("s3@cret", "cret@", "SECRET")


@pytest.mark.parametrize("url, shown", [
    ("http://reader:s3cret@host:80/a", "http://reader:***@host:80/a"),
    ("http://reader:s3@cret@host/", "http://reader:***@host/"),  # the user part ends at the last "@"
    ("http://reader@host/a", "http://reader@host/a"),
    ("http://reader:@host/a", "http://reader:@host/a"),
    ("http://host/a?token=SECRET&page=2&flag&empty=", "http://host/a?token=***&page=***&flag&empty="),
    ("http://host/a?sig=x@y#part@z", "http://host/a?sig=***#part@z"),  # "@" after the address is no user part
    ("http://host?k=v", "http://host?k=***"),
    ("http://host/a#k=v", "http://host/a#k=v"),
    ("reader:s3@cret@host:8080/a?k=v", "reader:***@host:8080/a?k=***"),  # no scheme
    ("host/a@b", "host/a@b"),
    ("//reader:s3cret@host/a", "//reader:***@host/a"),  # no scheme, but the address's "//"
    ("reader:s3cret@host/a?next=http://x&k=v", "reader:***@host/a?next=***&k=***"),  # "://" in the query
    # one secret's text inside another's: each value is masked whole
    ("http://host/a?id=5&uid=5f3a9c&x=SECRET&ax=SECRET2", "http://host/a?id=***&uid=***&x=***&ax=***"),
    ("http://reader:pw@host/a?pw=pw@host", "http://reader:***@host/a?pw=***"),
    ("", ""),
])
def test_shown_url(url, shown):
    import _velorin_runtime_probe as probe

    assert probe.shown_url(url) == shown
    assert probe.masked_text(f"failed: {url} (url: {url})", url) == f"failed: {shown} (url: {shown})"


@pytest.fixture(scope="module")
def failing_service():
    """A service that answers every request with 500, so the clients log their errors."""
    server = LoopbackServer().start()
    server.handle = lambda request: Reply(500, {"error": "down"})
    yield server
    server.stop()


# {host} and {path} are filled per client
ADDRESSES = {
    "password holding @": "http://reader:s3@cret@{host}{path}",
    "query value": "http://{host}{path}?token=SECRET&mode=1",
    "@ in query and fragment": "http://{host}{path}?sig=SECRET@x#part@y",
    "no scheme": "reader:s3@cret@{host}{path}?token=SECRET",
    "no scheme, an address in the query": "reader:s3@cret@{host}{path}?next=http://x&token=SECRET",
}


def data_call(address, monkeypatch):
    import velorin.tabrix as tabrix

    template = address.replace("{path}", "/ds/{}/execute")
    tabrix.SelfSQLDatabase("key", template, 2, template).run("SELECT 1", "ds1")


def metric_call(address, monkeypatch):
    import velorin.dialor as dialor

    dialor.SelfMetricService("key", address.replace("{path}", "/base"), 2).metric_time_query("m1")


def upload_call(address, monkeypatch):
    import velorin.vaulton as vaulton

    monkeypatch.setattr(vaulton, "image_upload_timeout", 2)
    monkeypatch.setattr(vaulton, "zel_service_config", {"zel_host": address.replace("{path}", "/upload"),
                                                        "extractor-files-upload": "", "default_token": "key"})
    assert vaulton._upload_image_via_api(b"img", "kb", "doc", 2) == "-1"


def parser_call(address, monkeypatch):
    import velorin.feedwell as feedwell

    feedwell.call_api({"file_path": SAMPLE}, {"configurable": {"loader_api_server": address.replace("{path}", "/parse")}})


CALLS = {"data": data_call, "metric": metric_call, "upload": upload_call, "parser": parser_call}


def error_texts(error: BaseException) -> str:
    """All a host could show of an error: its text, its repr and its whole traceback."""
    return "\n".join([str(error), repr(error), *traceback.format_exception(type(error), error, error.__traceback__)])


@pytest.mark.parametrize("client", CALLS)
@pytest.mark.parametrize("address", ADDRESSES.values(), ids=list(ADDRESSES))
@pytest.mark.parametrize("target", ["failing service", "refused connection"])
def test_no_secret_of_an_address_in_logs_or_errors(client, address, target, failing_service, refused_url,
                                                    monkeypatch, logs):
    host = (failing_service.url if target == "failing service" else refused_url).removeprefix("http://")
    shown = ""
    try:
        CALLS[client](address.replace("{host}", host), monkeypatch)
    except Exception as error:
        shown = error_texts(error)
    shown += "\n".join(logs())
    assert shown, "the call logs or raises"
    for secret in SECRETS:
        assert secret not in shown


TOKENS = {
    "line break": "good\r\nX-Injected: SECRET",
    "line feed": "SECRET\nx",
    "leading blank": " SECRET",
    "outside Latin-1": "SECRET秘密",
    "bytes with a line break": b"SECRET\r\nx",
    "not text": 123456789,
}


@pytest.mark.parametrize("token", TOKENS.values(), ids=list(TOKENS))
@pytest.mark.parametrize("as_cookie", [False, True], ids=["token", "cookie"])
def test_a_credential_the_client_cannot_send_is_refused_before_sending(failing_service, logs, token, as_cookie):
    import velorin.dialor as dialor
    import velorin.tabrix as tabrix

    calls = [
        lambda: dialor.SelfMetricService("key", failing_service.url, 2).metric_time_query("m1", cookie=token)
        if as_cookie else dialor.SelfMetricService(token, failing_service.url, 2).metric_time_query("m1"),
        lambda: tabrix.SelfSQLDatabase("key" if as_cookie else token, failing_service.url + "/{}", 2,
                                       failing_service.url).run("SELECT 1", "ds1", cookie=token if as_cookie else None),
    ]
    failing_service.reset()
    for call in calls:
        with pytest.raises(requests.exceptions.InvalidHeader) as caught:
            call()
        text = error_texts(caught.value)
        assert "***" in str(caught.value) and ("cookie" if as_cookie else "zel-api-key") in str(caught.value)
        assert "SECRET" not in text and "123456789" not in text
    assert failing_service.requests == []
    assert not any("SECRET" in line for line in logs())


def test_an_upload_token_the_client_cannot_send_fails_before_any_attempt(upload_server, monkeypatch, logs):
    import velorin.vaulton as vaulton

    monkeypatch.setitem(vaulton.zel_service_config, "default_token", "good\r\nX-Injected: SECRET")
    with pytest.raises(requests.exceptions.InvalidHeader) as caught:
        vaulton._upload_image_via_api(b"img", "kb", "doc")
    assert "SECRET" not in error_texts(caught.value)
    assert upload_server.requests == [] and logs("warning") == []


@pytest.mark.parametrize("token", ["", "token with inner blanks ", b"bytes-token"])
def test_credentials_the_client_can_send_go_as_they_are(failing_service, token):
    import velorin.dialor as dialor

    failing_service.reset()
    with pytest.raises(Exception):  # the service answers 500
        dialor.SelfMetricService(token, failing_service.url, 2).metric_time_query("m1")
    sent = token.decode() if isinstance(token, bytes) else token
    assert failing_service.requests[0].headers["zel-api-key"] == sent
