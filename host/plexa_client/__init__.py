"""The vector-database client package of the host service (on qdrant-client)."""
from plexa_client import models
from plexa_client.client import AsyncPlexaClient, PlexaClient

__all__ = ["AsyncPlexaClient", "PlexaClient", "models"]
