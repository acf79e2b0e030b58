"""No secret of an address or a credential reaches a log line or an error text of the
clients: passwords in the user part (one holding "@", "/", "?", "#" or a backslash too),
query values and bare query tokens, path parameters, addresses without a scheme, and
credentials the HTTP client would refuse."""
from __future__ import annotations

import asyncio
import contextlib
import logging
import traceback
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
import requests
from services.loopback import LoopbackServer, Reply

SAMPLE = str(Path(__file__).resolve().parent.parent / "data" / "sample.txt")


@pytest.mark.parametrize("url, shown", [
    ("http://reader:s3cret@host:80/a", "http://reader:***@host:80/a"),
    ("http://reader:s3@cret@host/", "http://reader:***@host/"),  # the user part ends at the last "@"
    ("http://T0KEN@host/a", "http://***@host/a"),  # a user part without a password is usually a token
    ("http://T0KEN:@host/a", "http://***@host/a"),
    # a password written with a raw "/", "?" or "#": the clients cut the address there
    ("http://reader:pa/ss@host/a?k=v", "http://reader:***@host/a?k=***"),
    ("http://reader:pa?ss@host/a", "http://reader:***@host/a"),
    ("http://reader:pa#ss@host/a#f", "http://reader:***@host/a#***"),
    ("http://reader:p/a?s#s@x@host/a?k=v", "http://reader:***@host/a?k=***"),
    # a raw backslash: the HTTP client ends the address there too, whatever comes before it
    ("http://reader:S3CR\\ET@host/a", "http://reader:***@host/a"),
    ("http://reader:123\\abc@host:80/a", "http://reader:***@host:80/a"),
    ("http://us\\er:pw@host/a", "http://us\\er:***@host/a"),
    ("http://T0K\\EN@host/a", "http://***@host/a"),
    ("http://\\T0KEN@host/a", "http://***@host/a"),
    ("http://reader:\\pw@host/a", "http://reader:***@host/a"),
    ("http://reader:pa:/ss@host/a", "http://reader:***@host/a"),  # a host has one ":" at most
    ("http://reader:/pass@host/a", "http://reader:***@host/a"),  # nor an empty port followed by an "@"
    ("http://reader:@/pass@host/a", "http://reader:***@host/a"),  # nor an empty host
    ("reader:S3CR\\ET@host/a", "reader:***@host/a"),
    # a host and port, then an "@" in the path or query: no user part
    ("http://host:8080/users/a@b?k=v", "http://host:8080/users/a@b?k=***"),
    ("http://[::1]:80/a@b", "http://[::1]:80/a@b"),
    ("http://[::1]/a@b", "http://[::1]/a@b"),
    # an item without a value may be a token: "flag", "empty=" and "sk-T0KEN=" alike
    ("http://host/a?token=SECRET&page=2&flag&empty=", "http://host/a?token=***&page=***&***&***"),
    ("http://host/a?sk-T0KEN", "http://host/a?***"),  # a bare token
    ("http://host/a?sk-T0KEN=", "http://host/a?***"),
    ("http://host/a?sk-T0KEN=&k=v#f", "http://host/a?***&k=***#***"),
    ("http://host?sk-T0KEN&k=v#f", "http://host?***&k=***#***"),
    ("http://host/a?&&", "http://host/a?&&"),
    # parameters of a path segment: a session, a bare token
    ("http://host:80/ds/1/execute;jsessionid=S3SS10N?k=v", "http://host:80/ds/1/execute;jsessionid=***?k=***"),
    ("http://host/a;v=1;T0KEN/b;x=/c;", "http://host/a;v=***;***/b;***/c;"),
    ("http://host/a#b;jsessionid=S3SS10N", "http://host/a#***"),
    ("http://host/a?sig=x@y#part@z", "http://host/a?sig=***#***"),  # "@" after the address is no user part
    ("http://host?k=v", "http://host?k=***"),
    ("http://host/a#access_token=SECRET", "http://host/a#***"),  # a fragment is never sent: nothing of it shows
    ("http://host/a#", "http://host/a#"),
    ("reader:s3@cret@host:8080/a?k=v", "reader:***@host:8080/a?k=***"),  # no scheme
    ("reader:pa/ss@host/a", "reader:***@host/a"),
    ("host/a@b", "host/a@b"),
    ("localhost:8080/a@b", "localhost:8080/a@b"),
    ("//reader:s3cret@host/a", "//reader:***@host/a"),  # no scheme, but the address's "//"
    ("reader:s3cret@host/a?next=http://x&k=v", "reader:***@host/a?next=***&k=***"),  # "://" in the query
    # one secret's text inside another's: each value is masked whole
    ("http://host/a?id=5&uid=5f3a9c&x=SECRET&ax=SECRET2", "http://host/a?id=***&uid=***&x=***&ax=***"),
    ("http://reader:pw@host/a?pw=pw@host", "http://reader:***@host/a?pw=***"),
    # characters outside Latin-1, some of which NFKC turns into delimiters, and a lone surrogate
    ("http://reader:S3CR\uff0fE\uff20T\u2100@host/a", "http://reader:***@host/a"),
    ("http://reader:\u20acS3\u2028CR\udce9ET@host/a", "http://reader:***@host/a"),
    ("http://T0K\ufe56EN\uff03@host/a?k=\u20ac", "http://***@host/a?k=***"),
    ("", ""),
])
def test_shown_url(url, shown):
    import _velorin_runtime_probe as probe

    assert probe.shown_url(url) == shown
    assert probe.masked_text(f"failed: {url} (url: {url})", url) == f"failed: {shown} (url: {shown})"


@pytest.mark.parametrize("text, url, masked", [
    # requests' own text for an address cut short by a raw "/", "?" or "#" in its password
    ("Failed to parse: 'reader:pa' is not a valid host or port", "http://reader:pa/ss@host/a",
     "Failed to parse: 'reader:***' is not a valid host or port"),
    ("Failed to parse: 'reader:pa' is not a valid host or port", "http://reader:pa#ss@host/a",
     "Failed to parse: 'reader:***' is not a valid host or port"),
    ("Failed to parse: 'reader:S3CR' is not a valid host or port", "http://reader:S3CR\\ET@host/a",
     "Failed to parse: 'reader:***' is not a valid host or port"),
])
def test_the_clients_texts_of_an_address_cut_short_are_masked(text, url, masked):
    import _velorin_runtime_probe as probe

    assert probe.masked_text(text, url) == masked


@pytest.mark.parametrize("url, secret", [
    ("host/a?token=T0K\\B4CK", "B4CK"), ("reader:PASS\u00a0W0RD@host/a", "W0RD"), ("reader:PA\tSS@host/a", "SS@"),
    # a quote the repr escapes only because the address holds the other quote too
    ("host/a?q=\"&token=T0K'B4CK", "B4CK"),
])
def test_an_address_repeated_as_its_repr_is_masked(url, secret):
    import _velorin_runtime_probe as probe

    masked = probe.masked_text(f"No connection adapters were found for {url!r}", url)
    assert secret not in masked and "host/a" in masked


def test_a_quote_of_a_secret_escaped_by_the_repr_of_a_text_around_it_is_masked():
    """aiohttp's error for a reply that is no HTTP repeats its first line as bytes, inside
    a message shown as its repr: that text holds both quotes, so the secret's "'" is escaped
    there though the address holds no '"'."""
    import _velorin_runtime_probe as probe

    url = "http://host/page?token=T0K'B4CK&mode=1"
    line = repr(b"NOT HTTP GET /page?token=T0K'B4CK&mode=1 HTTP/1.1")
    masked = probe.masked_text(f"400, message={'Bad status line: ' + line!r}, url={url!r}", url)
    assert "B4CK" not in masked and "/page?token=***&mode=***" in masked


@pytest.mark.parametrize("address, write", [
    ("http://reader:S3CR\\ET@{host}/a", "%5C"), ("http://reader:9871\\D1G1T@{host}/a", "%5C"),
    ("http://{host}\\T0KEN@elsewhere/a", "%5C"), ("http://reader:/S3CR@{host}/a", "%2F"),
])
def test_an_address_cut_before_its_user_part_ends_is_refused_unsent(address, write, failing_service):
    """The HTTP client would cut the address at the backslash or "/" and send the call,
    with its credential, to what stands before it ("reader", port 9871 or no port; the
    failing service)."""
    import velorin.dialor as dialor

    failing_service.reset()
    url = address.format(host=failing_service.url.removeprefix("http://"))
    with pytest.raises(requests.exceptions.InvalidURL) as caught:
        dialor.SelfMetricService("key", url, 2).metric_time_query("m1")
    assert write in str(caught.value) and not any(s in error_texts(caught.value) for s in ("S3CR", "D1G1T", "T0KEN"))
    assert failing_service.requests == []


@pytest.fixture(scope="module")
def failing_service():
    """A service that answers every request with 404, so the clients log their errors; as
    some services do, its answer repeats the request's target, query and all."""
    server = LoopbackServer().start()
    server.handle = lambda request: Reply(404, {"error": f"no such page: {request.method} {request.target}"})
    yield server
    server.stop()


# Characters of a user part the HTTP clients cannot send (they decode its percent-escapes
# as UTF-8 and send it in Latin-1): some of them Unicode NFKC turns into a delimiter
# ("／" into "/", "℀" into "a/c"), a byte that is no UTF-8 ("%E9"), and a lone surrogate
# (what a byte of the environment that is no UTF-8 becomes).
UNSENDABLE = {"／": "\uff0f", "＠": "\uff20", "﹖": "\ufe56", "℀": "\u2100", "＃": "\uff03", "：": "\uff1a",
              "€": "\u20ac", "U+2028": "\u2028", "€ percent-encoded": "%E2%82%AC", "%E9": "%E9",
              "a lone surrogate": "\udce9"}
# Characters beyond ASCII it sends (in Latin-1), and a "%" that starts no escape.
SENDABLE = {"é": "\u00e9", "é percent-encoded": "%C3%A9", "a no-break space": "\u00a0", "ÿ": "\u00ff",
            "a lone %": "%zz"}


def around(char: str, stem: str) -> list[str]:
    """The pieces of a secret "<stem>A1<char><stem>B2" that must never show: its two
    halves, and the character itself as a text may write it (raw, escaped as its repr
    escapes it)."""
    pieces = [f"{stem}A1", f"{stem}B2"]
    return pieces + ([char, ascii(char)[1:-1]] if not char.startswith("%") else [])


# How a secret is written into an address ({host} and {path} are filled per client), and
# the pieces of it that must never show.
ADDRESSES = {
    "token as query value": ("http://{host}{path}?token=QT0KEN5&mode=1", ["QT0KEN5"]),
    # requests writes it percent-encoded into its own texts ("/page?token=BL4NK%20SP4CED")
    "token holding a blank": ("http://{host}{path}?token=BL4NK SP4CED", ["BL4NK", "SP4CED"]),
    "token as user part": ("http://US3RT0KEN@{host}{path}", ["US3RT0KEN"]),
    "password": ("http://reader:PA55W0RD@{host}{path}", ["PA55W0RD"]),
    "password holding @": ("http://reader:s3@cret@{host}{path}", ["s3@cret", "cret@"]),
    "password holding / ? #": ("http://reader:PW0/PW1?PW2#PW3@{host}{path}", ["PW0", "PW1", "PW2", "PW3"]),
    "password holding a backslash": ("http://reader:S3CR\\B4CK@{host}{path}", ["S3CR", "B4CK"]),
    # the client would read "reader:9871" as a host and port, and send the call there
    "password of digits and a backslash": ("http://reader:9871\\D1G1T@{host}{path}",
                                           ["D1G1T", "port=9871", "reader:9871"]),
    "user holding a backslash": ("http://us\\er:US3RPW@{host}{path}", ["US3RPW"]),
    "token behind a backslash": ("http://\\B4CKT0KEN@{host}{path}", ["B4CKT0KEN"]),
    "password holding : and /": ("http://reader:PW0:PW1/PW2@{host}{path}", ["PW0", "PW1", "PW2"]),
    # the client would read "reader:" as a host with no port, and send the call there
    "password starting with /": ("http://reader:/SL4SHPW@{host}{path}", ["SL4SHPW"]),
    "session as path parameter": ("http://{host}{path};jsessionid=S3SS10N?mode=1", ["S3SS10N"]),
    "bare token in the query": ("http://{host}{path}?sk-B4RET0KEN", ["B4RET0KEN"]),
    "token as fragment": ("http://{host}{path}#access_token=FR4GMENT", ["FR4GMENT"]),
    "@ in query and fragment": ("http://{host}{path}?sig=S1GNATURE@x#part@y", ["S1GNATURE"]),
    "no scheme": ("reader:N0SCH3ME@{host}{path}?token=N0SCH3MEQ", ["N0SCH3ME"]),
    "no scheme, an address in the query": ("reader:s3@cret@{host}{path}?next=http://x&token=NEXTT0KEN",
                                           ["s3@cret", "NEXTT0KEN"]),
    # the client's texts may repeat the address as its repr, which escapes these characters
    "no scheme, a password holding a no-break space": ("reader:PASS\u00a0W0RD@{host}{path}", ["PASS", "W0RD"]),
    "no scheme, a token holding a backslash": ("{host}{path}?token=T0K\\B4CK", ["B4CK"]),
    # aiohttp writes it percent-encoded ("S3CR%5CB4CK"), the masking of the form as given must not spoil it
    "no scheme, a password holding a backslash": ("reader:S3CR\\B4CK@{host}{path}", ["B4CK"]),
    "no host, a token holding a tab": ("http://reader:pw@{path}?token=T0K\tB4CK", ["B4CK"]),
    "bare token followed by =": ("http://{host}{path}?sk-B4RET0KEN=&mode=1", ["B4RET0KEN"]),
    **{f"password holding {name}": (f"http://reader:PWA1{char}PWB2@{{host}}{{path}}", around(char, "PW"))
       for name, char in {**UNSENDABLE, **SENDABLE}.items()},
    **{f"token as user part holding {name}": (f"http://TKA1{char}TKB2@{{host}}{{path}}", around(char, "TK"))
       for name, char in UNSENDABLE.items() if name in ("＠", "€", "a lone surrogate")},
}
# The forms the HTTP clients can send: each reaches the server as the client sends it
# when called on its own.
HONEST = ["token as query value", "token holding a blank", "token as user part", "password", "password holding @",
          "session as path parameter", "bare token in the query", "token as fragment", "@ in query and fragment",
          "bare token followed by =", *(f"password holding {name}" for name in SENDABLE)]
DEADLINE = 0.3
# Where the deadline itself ends the call (a silent peer, a web page's pause before it tries
# again), a shorter one tells as much.
WAITED_OUT = 0.1
LIMIT = 1024


def data_call(address, monkeypatch, deadline=DEADLINE):
    import velorin.tabrix as tabrix

    monkeypatch.setattr(tabrix, "sql_max_reply_bytes", LIMIT)
    template = address.replace("{path}", "/ds/{}/execute")
    tabrix.SelfSQLDatabase("key", template, deadline, template).run("SELECT 1", "ds1")


def metric_call(address, monkeypatch, deadline=DEADLINE):
    import velorin.dialor as dialor

    monkeypatch.setattr(dialor, "metric_max_reply_bytes", LIMIT)
    dialor.SelfMetricService("key", address.replace("{path}", "/base"), deadline).metric_time_query("m1")


def upload_call(address, monkeypatch, deadline=DEADLINE):
    import velorin.vaulton as vaulton

    monkeypatch.setattr(vaulton, "image_upload_timeout", deadline)
    monkeypatch.setattr(vaulton, "image_upload_max_reply_bytes", LIMIT)
    monkeypatch.setattr(vaulton, "zel_service_config", {"zel_host": address.replace("{path}", "/upload"),
                                                        "extractor-files-upload": "", "default_token": "key"})
    assert vaulton._upload_image_via_api(b"img", "kb", "doc", 1) == "-1"


def parser_call(address, monkeypatch, deadline=DEADLINE):
    import velorin.feedwell as feedwell

    monkeypatch.setattr(feedwell, "loader_api_connect_timeout", deadline / 2)
    monkeypatch.setattr(feedwell, "loader_api_read_timeout", deadline / 2)
    monkeypatch.setattr(feedwell, "loader_api_max_reply_bytes", LIMIT)
    feedwell.call_api({"file_path": SAMPLE}, {"configurable": {"loader_api_server": address.replace("{path}", "/parse")}})


def page_limits(monkeypatch, deadline):
    import velorin.feedwell as feedwell

    monkeypatch.setattr(feedwell, "web_load_timeout", deadline)
    monkeypatch.setattr(feedwell, "web_page_max_bytes", LIMIT)
    return feedwell


def page_call(address, monkeypatch, deadline=DEADLINE):
    page_limits(monkeypatch, deadline).loader({"loader_name": "auto", "file_path": None,
                                     "urls": [address.replace("{path}", "/page")]}, "AsyncHtmlLoader")


def hand_built_page_call(address, monkeypatch, deadline=DEADLINE):
    loader = page_limits(monkeypatch, deadline).AsyncHtmlLoader([address.replace("{path}", "/page")])
    asyncio.run(loader.aload())


CALLS = {"data": data_call, "metric": metric_call, "upload": upload_call, "parser": parser_call,
         "web page": page_call, "web page, built by hand": hand_built_page_call}


def error_texts(error: BaseException) -> str:
    """All a host could show of an error: its text, its repr and its whole traceback."""
    return "\n".join([str(error), repr(error), *traceback.format_exception(type(error), error, error.__traceback__)])


def failing_host(failure, failing_service, refused_url, peer) -> str:
    """Where the call goes for `failure`."""
    if failure == "error status":
        return failing_service.url.removeprefix("http://")
    if failure == "refused connection":
        return refused_url.removeprefix("http://")
    if failure == "invalid address":
        return "127.0.0.1:99999"
    if failure == "time-out":
        peer.behave("silent")
    else:
        peer.behave("oversized", size=64 * LIMIT)
    return peer.url.removeprefix("http://")


@pytest.mark.parametrize("client", CALLS)
@pytest.mark.parametrize("address", ADDRESSES, ids=list(ADDRESSES))
@pytest.mark.parametrize("failure", ["error status", "refused connection", "invalid address", "time-out", "size"])
def test_no_secret_of_an_address_in_logs_or_errors(client, address, failure, failing_service, refused_url, peer,
                                                    monkeypatch, caplog):
    """Every place a client writes an address into a log line, a warning or an error:
    velorin's log lines at every level, the libraries' from WARNING on (shown by default)."""
    form, secrets = ADDRESSES[address]
    caplog.set_level(logging.WARNING)
    caplog.set_level(logging.DEBUG, logger="velorin")
    host = failing_host(failure, failing_service, refused_url, peer)
    waited_out = failure == "time-out" or (client.startswith("web page") and failure in ("refused connection",
                                                                                         "invalid address"))
    deadline = WAITED_OUT if waited_out else DEADLINE
    _, shown = everything_shown(lambda: CALLS[client](form.replace("{host}", host), monkeypatch, deadline), caplog)
    assert shown, "the call logs or raises"
    for secret in secrets:
        assert secret not in shown


def everything_shown(call, caplog) -> tuple[Exception | None, str]:
    """What call() raised, and all a host could show of it: the error's text, repr and
    traceback, the log lines caplog takes, the warnings."""
    raised = None
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        try:
            call()
        except Exception as error:
            raised = error
    texts = [error_texts(raised)] if raised else []
    return raised, "\n".join([*texts, caplog.text, *(str(w.message) for w in warned)])


# What each client calls given an address "<form with {path}>": its path there, and what it
# appends to the address.
CALLED = {"data": ("/ds/ds1/execute", ""), "metric": ("/base", "/api/metrics/m1/dates"), "upload": ("/upload", ""),
          "parser": ("/parse", ""), "web page": ("/page", ""), "web page, built by hand": ("/page", "")}
# How each client names itself when it refuses an address.
NAMED = {"data": "of the data service (SelfSQLDatabase)", "metric": "of the metric service (SelfMetricService)",
         "upload": "of the image upload service (zel_host)", "parser": "of the remote parser (loader_api_server)",
         "web page": "page address", "web page, built by hand": "page address"}


def request_target_and_credentials(head: bytes) -> tuple[bytes, list[bytes]]:
    """What of a request's head carries the address: the target of its request line and
    its Authorization header, as sent."""
    line, *headers = head.split(b"\r\n")
    credentials = [value.strip() for name, _, value in (header.partition(b":") for header in headers)
                   if name.strip().lower() == b"authorization"]
    return line.split(b" ")[1], credentials


async def aiohttp_get(url: str) -> None:
    import aiohttp

    async with aiohttp.ClientSession() as session, session.get(url, allow_redirects=False) as response:
        await response.read()


@pytest.mark.parametrize("client", CALLS)
@pytest.mark.parametrize("address", HONEST)
def test_an_address_the_client_can_send_reaches_the_server_as_its_http_client_sends_it(client, address, peer,
                                                                                       monkeypatch):
    """Byte for byte: the request target and the credentials, as requests (aiohttp for
    the web loader) sends the same address on its own."""
    form = ADDRESSES[address][0].replace("{host}", peer.url.removeprefix("http://"))
    peer.behave("whole", announce_length=True)
    with contextlib.suppress(Exception):  # the peer's answer is no service's; only what was sent counts
        CALLS[client](form, monkeypatch)
    path, suffix = CALLED[client]
    called = form.replace("{path}", path) + suffix
    if client.startswith("web page"):
        asyncio.run(aiohttp_get(called))
    else:
        requests.get(called, timeout=5, allow_redirects=False)
    via_client, on_its_own = peer.heads
    assert request_target_and_credentials(via_client) == request_target_and_credentials(on_its_own)
    if "reader:" in form:  # a user and password go as basic authentication
        assert request_target_and_credentials(via_client)[1]


@pytest.mark.parametrize("client", [client for client in CALLS if not client.startswith("web page")])
@pytest.mark.parametrize("char", UNSENDABLE.values(), ids=list(UNSENDABLE))
def test_a_user_part_without_a_password_requests_leaves_out_is_no_reason_to_refuse(client, char, peer, monkeypatch):
    """requests sends no credentials of a user part without a ":" (a token, whatever it
    holds): nothing of it can fail, so the call goes out as requests sends it on its own."""
    form = f"http://TKA1{char}TKB2@{peer.url.removeprefix('http://')}{{path}}"
    peer.behave("whole", announce_length=True)
    with contextlib.suppress(Exception):  # the peer's answer is no service's; only what was sent counts
        CALLS[client](form, monkeypatch)
    path, suffix = CALLED[client]
    requests.get(form.replace("{path}", path) + suffix, timeout=5, allow_redirects=False)
    via_client, on_its_own = peer.heads
    assert request_target_and_credentials(via_client) == request_target_and_credentials(on_its_own)


@pytest.mark.parametrize("client", CALLS)
@pytest.mark.parametrize("char", UNSENDABLE.values(), ids=list(UNSENDABLE))
def test_a_user_part_the_client_cannot_send_is_refused_unsent_naming_the_client(client, char, failing_service,
                                                                               monkeypatch, caplog):
    """requests and aiohttp would raise UnicodeEncodeError, the whole password in it: one
    error instead, naming the client, the address masked, saying how a password is
    written; a second and third call alike. Nothing is sent, so no library logs a line of
    it at any level."""
    form = f"http://reader:PWA1{char}PWB2@{failing_service.url.removeprefix('http://')}{{path}}"
    caplog.set_level(logging.DEBUG)
    failing_service.reset()
    for _ in range(3):
        caplog.clear()
        raised, shown = everything_shown(lambda: CALLS[client](form, monkeypatch), caplog)
        said = str(raised) if raised else caplog.text  # the upload logs its failed attempt and gives "-1"
        assert NAMED[client] in said and "://reader:***@127.0.0.1:" in said and "percent-encoded as UTF-8" in said
        assert not [piece for piece in around(char, "PW") if piece in shown]
    assert failing_service.requests == []


def test_clients_sending_and_refusing_from_several_threads_each_get_their_own_answer(failing_service, logs):
    """Honest and unsendable addresses of the metric and data clients interleaved, from 8
    threads: each honest call reaches the service, each other is refused, none shows a
    secret."""
    import velorin.dialor as dialor
    import velorin.tabrix as tabrix

    host = failing_service.url.removeprefix("http://")
    calls = {"metric": lambda url: dialor.SelfMetricService("key", url, 2).metric_time_query("m1"),
             "data": lambda url: tabrix.SelfSQLDatabase("key", url + "/{}", 2, url).run("SELECT 1", "ds1")}
    cases = [(client, sendable, f"http://reader:PWA1{char}PWB2@{host}/base")
             for client in calls for sendable, char in ((True, "\u00e9"), (False, "\u20ac"), (True, "%C3%A9"),
                                                        (False, "\uff0f"))]
    failing_service.reset()

    def run(case):
        client, sendable, url = case
        with pytest.raises(Exception) as caught:  # the service answers 404; an unsendable address is refused
            calls[client](url)
        refused = isinstance(caught.value, requests.exceptions.InvalidURL)
        return refused != sendable and not any(piece in error_texts(caught.value) for piece in ("PWA1", "PWB2"))

    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(run, cases * 12))
    assert all(outcomes)
    assert len(failing_service.requests) == 12 * sum(sendable for _, sendable, _ in cases)
    assert not any("PWA1" in line or "PWB2" in line for line in logs())


TOKENS = {
    "line break": "good\r\nX-Injected: SECRET",
    "line feed": "SECRET\nx",
    "lone carriage return": "SECRET\rx",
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
