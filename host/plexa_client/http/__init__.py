"""The vector database's HTTP-level names."""
from plexa_client.http import models  # noqa: F401
