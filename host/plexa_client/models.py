"""Vector-database models: points, filters, conditions, collection settings."""
from qdrant_client.models import *  # noqa: F401,F403
