"""Checks of the service addresses the host is configured with (REDIS_URL, QDRANT_URL,
OPENSEARCH_URL): each must be a URL of a scheme its client takes, and the server there
must answer as that service does. Each problem is one line; addresses are shown without
their password or query values. The demo checks every address it is given before it
writes anything; the host's connection helpers refuse, when they make a client, an
address of the wrong form or a server that answers as something else.

Nothing here reads the host's configuration."""
from __future__ import annotations

import json
import re
import unicodedata
from typing import Callable, Optional
from urllib.parse import SplitResult, unquote, urlsplit, urlunsplit

TIMEOUT_SECONDS = 5  # for connecting and for each wait on the server
MAX_ANSWER_BYTES = 1024 * 1024  # what the services answer is far smaller
OUT_OF_RANGE = "DB index is out of range"  # Redis's answer to SELECT of a database it does not have

# variable -> (the service, the schemes its client takes, an example)
FORMS: dict[str, tuple[str, tuple[str, ...], str]] = {
    "REDIS_URL": ("Redis", ("redis", "rediss", "unix"), "redis://host:6379/0"),
    "QDRANT_URL": ("Qdrant", ("http", "https"), "http://host:6333"),
    "OPENSEARCH_URL": ("OpenSearch", ("http", "https"), "https://user:password@host:9200"),
}


class Unanswered(str):
    """A problem of a server that did not answer (it may be down for now), as opposed to
    an address of the wrong form or a server of another kind."""


class ServiceAddressError(ValueError):
    """A configured service address the host cannot use; its message is one line, naming
    the variable."""


def _password_cut_short(netloc: str) -> bool:
    """The HTTP client (urllib3) ends the address at a raw backslash, and a password
    written with a raw "/", "?" or "#" cuts it there too: "user:pa" reads as a host with a
    port that is no number ("user:" of "user:/pa@host", with none)."""
    host, colon, port = netloc.partition(":")  # a host has one ":" at most, followed by its port
    cut = "\\" in netloc or (bool(colon) and not port.isdigit())
    return "@" not in netloc and not netloc.startswith("[") and cut


def _masked_item(item: str) -> str:
    """A query item or a path parameter: "name=value" as "name=***", a bare token as
    "***", with or without an "=" behind it ("sk-…=")."""
    name, equals, value = item.partition("=")
    if equals and value:
        return f"{name}=***"
    return "***" if item else item


def _masked_path(path: str) -> str:
    """Each ";" parameter of a path segment masked ("/execute;jsessionid=***")."""
    segments = (segment.split(";") for segment in path.split("/"))
    return "/".join(";".join([head, *map(_masked_item, parameters)]) for head, *parameters in segments)


def _split(address: str) -> SplitResult:
    """urlsplit's parts of the address; where urlsplit refuses its user part and host
    (a character NFKC turns into a delimiter, an unpaired bracket), the same parts cut at
    the same places, unchecked."""
    try:
        return urlsplit(address)
    except ValueError:  # urlsplit refuses only an address with a "//" part
        head, _, rest = address.partition("//")
        end = min([at for at in map(rest.find, "/?#") if at >= 0] + [len(rest)])
        tail = urlsplit("x://x" + rest[end:])
        return SplitResult(head.rstrip(":").lower(), rest[:end], tail.path, tail.query, tail.fragment)


def shown(address: str) -> str:
    """The address with any user and password, the value of each query parameter and path
    parameter, any bare query token and its fragment written as ***."""
    no_scheme = not re.match(r"[^:/?#\\]*://", address)  # a "://" further on belongs to the path or query
    if no_scheme and "@" in address:  # urlsplit would read "user:" as a scheme
        head = re.split("[/?#]", address, maxsplit=1)[0]
        if "@" in head or _password_cut_short(head):  # the user part ends at its last "@"
            return "***@" + shown("//" + address[(head if "@" in head else address).rfind("@") + 1:])[2:]
    parts = _split(address)
    no_host = parts.netloc.endswith("@") and address.count("@") > parts.netloc.count("@")  # "user:@/pw@host"
    if "@" in address and (no_host or _password_cut_short(parts.netloc)):  # the user part ends at the last "@"
        return shown(f"{parts.scheme}://***@{address.rpartition('@')[2]}")
    parts = parts._replace(path=_masked_path(parts.path),
                           query="&".join(_masked_item(item) for item in parts.query.split("&")),
                           fragment="***" if parts.fragment else "")  # never sent; it may carry a token
    if "@" in parts.netloc:
        parts = parts._replace(netloc="***@" + parts.netloc.rpartition("@")[2])
    text = urlunsplit(parts)
    if no_scheme and "@" in text:  # urlsplit finds no netloc, the credentials may still be there
        return "***@" + text.rpartition("@")[2]
    return text


def split_credentials(url: str) -> tuple[str, tuple[str, str] | None]:
    """The address without its user and password, and the pair itself (or None). The
    clients take them apart so: a password holding a raw backslash, where urllib3 would
    end the address, reaches the server whole."""
    parts = urlsplit(url)
    userinfo, at, host = parts.netloc.rpartition("@")
    if not at:
        return url, None
    user, _, password = userinfo.partition(":")
    return urlunsplit(parts._replace(netloc=host)), (unquote(user), unquote(password))


def _nfkc_delimiter(netloc: str) -> bool:
    """True when Unicode NFKC turns a character of the user part or host into "/", "?",
    "#", "@" or ":" ("／" into "/", "℀" into "a/c"), as urlsplit checks."""
    kept = "".join(char for char in netloc if char not in "@:#?")
    return not kept.isascii() and any(char in unicodedata.normalize("NFKC", kept) for char in "/?#@:")


def _lone_surrogate(address: str) -> bool:
    """A byte the environment could not read as UTF-8 stands in a text as a lone surrogate."""
    return any("\ud800" <= char <= "\udfff" for char in address)


def credentials_problem(address: str) -> Optional[str]:
    """Why the HTTP client cannot send the user part of an http(s) address, or None:
    requests decodes its percent-escapes as UTF-8 and sends it as basic authentication in
    Latin-1 (any other character fails it, the password in its error)."""
    userinfo, at, _ = _split(address).netloc.rpartition("@")
    try:
        unquote(userinfo, errors="strict").encode("latin-1")
    except UnicodeError:
        return (f"{shown(address)!r}: its user part holds a character outside Latin-1, which the HTTP client cannot "
                "send (raw or percent-encoded); only a user and password in Latin-1 can be sent, written "
                "percent-encoded as UTF-8 (U+00E9 as %C3%A9)")
    return None


def form_problem(address: str, service: str, schemes: tuple[str, ...], example: str) -> Optional[str]:
    """What is wrong with the address as a URL of one of `schemes`, or None. Each problem
    is told in words of its own: the parsers' errors repeat the user part whole."""
    parts = _split(address)
    if "://" not in address or not parts.scheme:
        return f"{shown(address)!r} is not a URL (it has no scheme): write it as {example}"
    if parts.scheme not in schemes:
        allowed = " or ".join([", ".join(f"{scheme}://" for scheme in schemes[:-1]), f"{schemes[-1]}://"])
        return f"{service} is reached over {allowed}, not {parts.scheme}://: write it as {example}"
    if _lone_surrogate(address):
        return (f"{shown(address)!r} holds a character that is no Unicode text (a byte that is not UTF-8): write the "
                "address in UTF-8, any other byte of its password percent-encoded (%E9)")
    if parts.scheme in ("http", "https") and credentials_problem(address):
        return credentials_problem(address)
    if _nfkc_delimiter(parts.netloc):
        return (f"{shown(address)!r} is not a URL: its user part or host holds a character that Unicode NFKC turns "
                'into "/", "?", "#", "@" or ":"; write such a character percent-encoded as UTF-8 '
                "(U+FF0F as %EF%BC%8F)")
    try:
        urlsplit(address).port
    except ValueError:
        if _password_cut_short(parts.netloc) and "@" in address:
            return (f'{shown(address)!r}: its password holds a raw "/", "?" or "#", which ends the address there; '
                    "write it percent-encoded (%2F, %3F, %23)")
        if "[" in parts.netloc or "]" in parts.netloc:
            return (f'{shown(address)!r} is not a URL: its user part or host holds an unpaired "[" or "]" (an IPv6 '
                    "host stands in brackets, a password writes them percent-encoded: %5B, %5D)")
        return f"{shown(address)!r} has a port that is not a number from 0 to 65535: write it as {example}"
    if not parts.hostname and parts.scheme != "unix":
        return f"{shown(address)!r} names no host: write it as {example}"
    return None


def _failure(error: Exception) -> str:
    """Why a connection failed, in a few words (never the address: it may hold a password)."""
    import requests

    if isinstance(error, (requests.Timeout, TimeoutError)):
        return "it timed out"
    if isinstance(error, requests.exceptions.SSLError):
        return "no TLS connection could be made"
    if isinstance(error, (requests.ConnectionError, ConnectionError)):
        return "the connection was refused or cut"
    return type(error).__name__


def _http_answer(url: str, service: str, **request) -> tuple[object, Optional[str]]:
    """The JSON the server at `url` answers a GET with, or why there is none."""
    import requests

    unsendable = credentials_problem(url)
    if unsendable:
        return None, unsendable
    try:
        address, credentials = split_credentials(url)  # sent as basic authentication, as requests does
    except ValueError:  # urlsplit's own text repeats the user part
        return None, (f"{shown(url)!r} is not a URL: its host holds a character that Unicode NFKC turns into a "
                      'delimiter, or an unpaired "[" or "]"')
    try:
        with requests.get(address, auth=credentials, timeout=TIMEOUT_SECONDS, allow_redirects=False, stream=True,
                          **request) as response:
            if response.status_code in (401, 403):
                return None, (f"the server at {shown(url)} refused access (status {response.status_code}): "
                              "check its credentials")
            body = b""
            for piece in response.iter_content(64 * 1024):
                body += piece
                if len(body) > MAX_ANSWER_BYTES:
                    break
    except requests.RequestException as error:
        return None, Unanswered(f"{service} did not answer at {shown(url)} ({_failure(error)})")
    try:
        if len(body) > MAX_ANSWER_BYTES:
            raise ValueError("longer than any answer of the service")
        return json.loads(body), None
    except ValueError:
        return None, f"the server at {shown(url)} is not {service} (it answered GET with status {response.status_code}, not JSON)"


def _at_path(address: str, path: str) -> str:
    """`address` asking for `path` below its own path, its query kept behind it (after a
    query, the path would read as part of its last item) and its fragment left out."""
    parts = _split(address)
    return urlunsplit(parts._replace(path=parts.path.rstrip("/") + path, fragment=""))


def _json_service_problem(address: str, service: str, path: str, key: str, **request) -> Optional[str]:
    """The server at `address` answers GET `path` as `service` does: JSON holding a mapping under `key`."""
    answer, problem = _http_answer(_at_path(address, path), service, **request)
    if problem:
        return problem
    if not (isinstance(answer, dict) and isinstance(answer.get(key), dict)):
        return f'the server at {shown(address)} is not {service} (its GET {path} holds no "{key}")'
    return None


def _unsendable_key(api_key: str) -> bool:
    """True when the HTTP clients cannot send `api_key` as a header value: requests refuses
    a line break or leading white space, the Qdrant client (httpx) anything outside ASCII,
    white space at its end and a NUL; their errors repeat the whole key."""
    return not api_key.isascii() or api_key != api_key.strip() or any(char in api_key for char in "\r\n\0")


def qdrant_problem(address: str, api_key: Optional[str]) -> Optional[str]:
    """Qdrant lists its collections at GET /collections: {"result": {"collections": [...]}, ...}."""
    if api_key and _unsendable_key(api_key):
        return ("its API key (QDRANT_API_KEY) cannot be sent in a header: it holds a character outside ASCII, a "
                "line break or a NUL, or white space at either end")
    headers = {"api-key": api_key} if api_key else {}
    return _json_service_problem(address, "Qdrant", "/collections", "result", headers=headers)


def opensearch_problem(address: str) -> Optional[str]:
    """OpenSearch describes itself at GET /: {"version": {"number": ...}, ...}."""
    # requests sends a user and password written into the address as basic authentication
    return _json_service_problem(address, "OpenSearch", "/", "version")


def redis_database_problem(address: str) -> Optional[str]:
    """The database a redis:// address names in its path must be a number (redis-py
    would take database 0 instead, unsaid)."""
    parts = _split(address)
    database = unquote(parts.path).replace("/", "")
    if parts.scheme in ("redis", "rediss") and database and not database.isdigit():
        return (f"{shown(address)!r} names the database {_masked_path(database)!r}, which is not a number: "
                "write it as redis://host:6379/0")
    return None


def redis_problem(address: str) -> Optional[str]:
    """Redis answers PING, in the database the address names."""
    import redis

    problem = redis_database_problem(address)
    if problem:
        return problem
    try:
        client = redis.Redis.from_url(address, socket_timeout=TIMEOUT_SECONDS, socket_connect_timeout=TIMEOUT_SECONDS)
    except ValueError:  # redis-py's own text may repeat a value of the address
        return (f"{shown(address)!r} is not a Redis address redis-py can read: an option of its query "
                "(?name=value) is of the wrong form, or its host cannot be read")
    try:
        client.ping()
    except redis.AuthenticationError:
        return f"Redis at {shown(address)} refused access: check the user and password in the address"
    except redis.TimeoutError:
        return Unanswered(f"Redis did not answer at {shown(address)} (it timed out)")
    except redis.ConnectionError as error:
        return Unanswered(f"Redis did not answer at {shown(address)} ({error})")
    except redis.ResponseError as error:
        if OUT_OF_RANGE in str(error):
            return (f"Redis at {shown(address)} has no database {client.connection_pool.connection_kwargs['db']} "
                    "(its index is out of range; a server has 16, 0 to 15, unless configured otherwise)")
        return f"the server at {shown(address)} is not Redis (PING gave {type(error).__name__})"
    except (redis.RedisError, OSError) as error:
        return f"the server at {shown(address)} is not Redis (PING gave {type(error).__name__})"
    finally:
        client.close()
    return None


def require_usable(variable: str, address: str, server_problem: Optional[Callable[[], Optional[str]]] = None) -> None:
    """Raises ServiceAddressError when `address` is not a URL of the form FORMS gives the
    service of `variable`, or when server_problem() finds a server of another kind there;
    a server that does not answer is left to the client's own errors (it may come up later)."""
    service, schemes, example = FORMS[variable]
    problem = form_problem(address, service, schemes, example) or (server_problem and server_problem())
    if problem and not isinstance(problem, Unanswered):
        raise ServiceAddressError(f"{variable}: {problem}")
