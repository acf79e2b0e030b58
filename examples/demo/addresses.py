"""The service addresses a reader may set (REDIS_URL, QDRANT_URL, OPENSEARCH_URL),
checked before the demo writes anything: each must be a URL of a scheme its client
takes, and the server there must answer as that service does. Each problem is one
line naming the variable; addresses are shown without their password."""
from __future__ import annotations

from typing import Callable, Mapping, Optional
from urllib.parse import urlsplit, urlunsplit

TIMEOUT_SECONDS = 5


def shown(address: str) -> str:
    """The address with any user and password written as ***."""
    parts = urlsplit(address)
    if "@" in parts.netloc:
        return urlunsplit(parts._replace(netloc="***@" + parts.netloc.rpartition("@")[2]))
    if "@" in address:  # no scheme: urlsplit finds no netloc, the credentials may still be there
        return "***@" + address.rpartition("@")[2]
    return address


def form_problem(address: str, service: str, schemes: tuple[str, ...], example: str) -> Optional[str]:
    """What is wrong with the address as a URL of one of `schemes`, or None."""
    parts = urlsplit(address)
    if "://" not in address or not parts.scheme:
        return f"{shown(address)!r} is not a URL (it has no scheme): write it as {example}"
    if parts.scheme not in schemes:
        allowed = " or ".join([", ".join(f"{scheme}://" for scheme in schemes[:-1]), f"{schemes[-1]}://"])
        return f"{service} is reached over {allowed}, not {parts.scheme}://: write it as {example}"
    try:
        parts.port
    except ValueError:
        return f"{shown(address)!r} has a port that is not a number: write it as {example}"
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

    try:
        response = requests.get(url, timeout=TIMEOUT_SECONDS, allow_redirects=False, **request)
    except requests.RequestException as error:
        return None, f"{service} did not answer at {shown(url)} ({_failure(error)})"
    if response.status_code in (401, 403):
        return None, f"the server at {shown(url)} refused access (status {response.status_code}): check its credentials"
    try:
        return response.json(), None
    except ValueError:
        return None, f"the server at {shown(url)} is not {service} (it answered GET with status {response.status_code}, not JSON)"


def qdrant_problem(address: str, api_key: Optional[str]) -> Optional[str]:
    """Qdrant lists its collections at GET /collections: {"result": {"collections": [...]}, ...}."""
    headers = {"api-key": api_key} if api_key else {}
    answer, problem = _http_answer(address.rstrip("/") + "/collections", "Qdrant", headers=headers)
    if problem:
        return problem
    if not (isinstance(answer, dict) and isinstance(answer.get("result"), dict)):
        return f'the server at {shown(address)} is not Qdrant (its GET /collections holds no "result")'
    return None


def opensearch_problem(address: str) -> Optional[str]:
    """OpenSearch describes itself at GET /: {"version": {"number": ...}, ...}."""
    # requests sends a user and password written into the address as basic authentication
    answer, problem = _http_answer(address.rstrip("/") + "/", "OpenSearch")
    if problem:
        return problem
    if not (isinstance(answer, dict) and isinstance(answer.get("version"), dict)):
        return f'the server at {shown(address)} is not OpenSearch (its GET / holds no "version")'
    return None


def redis_problem(address: str) -> Optional[str]:
    """Redis answers PING."""
    import redis

    try:
        client = redis.Redis.from_url(address, socket_timeout=TIMEOUT_SECONDS, socket_connect_timeout=TIMEOUT_SECONDS)
    except ValueError as error:
        return f"{shown(address)!r} is not a Redis address: {error}"
    try:
        client.ping()
    except redis.AuthenticationError:
        return f"Redis at {shown(address)} refused access: check the user and password in the address"
    except redis.ConnectionError as error:
        return f"Redis did not answer at {shown(address)} ({error})"
    except (redis.RedisError, OSError) as error:
        return f"the server at {shown(address)} is not Redis (PING gave {type(error).__name__})"
    finally:
        client.close()
    return None


Check = Callable[[str, Mapping[str, str]], Optional[str]]

# variable -> (the service, the schemes its client takes, an example, the check of the server)
ADDRESSES: dict[str, tuple[str, tuple[str, ...], str, Check]] = {
    "REDIS_URL": ("Redis", ("redis", "rediss", "unix"), "redis://host:6379/0",
                  lambda address, env: redis_problem(address)),
    "QDRANT_URL": ("Qdrant", ("http", "https"), "http://host:6333",
                   lambda address, env: qdrant_problem(address, env.get("QDRANT_API_KEY"))),
    "OPENSEARCH_URL": ("OpenSearch", ("http", "https"), "https://user:password@host:9200",
                       lambda address, env: opensearch_problem(address)),
}


def problems(env: Mapping[str, str]) -> list[str]:
    """One line per address set in `env` that the demo cannot use: `VARIABLE: what is wrong`."""
    found = []
    for variable, (service, schemes, example, check) in ADDRESSES.items():
        address = env.get(variable, "").strip()
        if not address:
            continue  # unset: the embedded stand-in
        problem = form_problem(address, service, schemes, example) or check(address, env)
        if problem:
            found.append(f"{variable}: {problem}")
    return found
