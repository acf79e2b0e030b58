"""Clients of the outside services, owned by the host and handed to the modules.

``config`` is the "connections" section of the configuration. An empty URL selects
the embedded stand-in (shared local vector store, in-process object store).
"""
from __future__ import annotations

from opensearchpy import OpenSearch

from configs import config_path, get_configs
from plexa_client import AsyncPlexaClient, PlexaClient
from service_addresses import (ServiceAddressError, opensearch_problem, qdrant_problem, require_usable,
                               split_credentials)
from utils.object_store import LocalObjectStore

config = get_configs("connections")
_usable_addresses: set[tuple[str, str]] = set()  # (variable, address) found usable, checked once per process


def _usable(variable: str, address: str, server_problem) -> str:
    """`address`, once it is of its service's form and no server of another kind answers
    there (ServiceAddressError, one line naming `variable`, otherwise)."""
    if (variable, address) not in _usable_addresses:
        require_usable(variable, address, server_problem)
        _usable_addresses.add((variable, address))
    return address


def _qdrant_url() -> str | None:
    url = config.get("qdrant_url") or None
    if url is None:
        return None
    api_key = config.get("qdrant_api_key") or None
    return _usable("QDRANT_URL", url, lambda: qdrant_problem(url, api_key))


def _truthy_setting(value) -> bool:
    return str(value).strip().lower() not in ("", "0", "false", "no", "off")


def _plexa(client_class):
    """A client of the configured vector store; an on-disk store whose directory cannot be
    made is one line naming QDRANT_PATH (ServiceAddressError), not the store's traceback."""
    url, path = _qdrant_url(), config.get("qdrant_path") or None
    try:
        return client_class(url=url, api_key=config.get("qdrant_api_key") or None, path=path)
    except OSError as error:
        if url or not path:
            raise
        reason = error.strerror or type(error).__name__
    raise ServiceAddressError(f"QDRANT_PATH: {path!r} cannot be made a directory for the vector store ({reason})")


def get_plexa_client() -> PlexaClient:
    return _plexa(PlexaClient)


def get_async_plexa_client() -> AsyncPlexaClient:
    return _plexa(AsyncPlexaClient)


def make_minio_client():
    endpoint = config.get("minio_endpoint")
    if not endpoint:
        return LocalObjectStore()
    from minio import Minio

    return Minio(
        endpoint,
        access_key=config.get("minio_access_key") or None,
        secret_key=config.get("minio_secret_key") or None,
        secure=_truthy_setting(config.get("minio_secure", True)),
    )


def make_opensearch_client(url: str | None = None) -> OpenSearch:
    # Credentials written into the URL go to the connection as http_auth: inside the
    # host list they would show in the client's repr.
    url = url or config.get("opensearch_url")
    if not url:
        raise ServiceAddressError(f"OPENSEARCH_URL: the configuration {config_path()} gives no opensearch_url in its "
                                  "connections section: set it there (the default configuration reads OPENSEARCH_URL)")
    _usable("OPENSEARCH_URL", url, lambda: opensearch_problem(url))
    address, credentials = split_credentials(url)
    if credentials is None:
        return OpenSearch(hosts=[address])
    return OpenSearch(hosts=[address], http_auth=credentials)


plexa_client = get_plexa_client()
minio_client = make_minio_client()
opensearch_client = make_opensearch_client()
