"""Vector-database models as the HTTP interface names them."""
from qdrant_client.http.models import *  # noqa: F401,F403
