"""Loopback stand-ins of the platform's HTTP services, for tests and the demo."""
from services.embedding_server import EmbeddingServer, embed_text
from services.environment import LoopbackServices, start_loopback_services
from services.loopback import LoopbackServer, RecordedRequest, Reply
from services.metric_server import MetricServer
from services.opensearch_server import OpenSearchServer
from services.upload_server import UploadServer

__all__ = ["EmbeddingServer", "LoopbackServer", "LoopbackServices", "MetricServer", "OpenSearchServer",
           "RecordedRequest", "Reply", "UploadServer", "embed_text", "start_loopback_services"]
