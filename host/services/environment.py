"""Start every loopback service at once and point the configuration at them.

host/config.yaml reads these environment variables, so a process that starts the
services before it first reads the configuration (and the interpreters it starts)
reaches them: the test session and the demo do so.
"""
from __future__ import annotations

import os
from dataclasses import dataclass, field

from services.embedding_server import DEFAULT_DIMENSION, EmbeddingServer
from services.opensearch_server import OpenSearchServer
from services.upload_server import UploadServer


@dataclass
class LoopbackServices:
    embedding: EmbeddingServer
    upload: UploadServer
    opensearch: OpenSearchServer
    embedding_api_key: str = field(repr=False)
    zel_api_key: str = field(repr=False)

    def environment(self) -> dict[str, str]:
        return {
            "VELORIN_EMBEDDING_URL": self.embedding.base_url,
            "VELORIN_EMBEDDING_API_KEY": self.embedding_api_key,
            "ZEL_HOST": self.upload.url,
            "ZEL_API_KEY": self.zel_api_key,
            "OPENSEARCH_URL": self.opensearch.url,
        }

    def stop(self) -> None:
        for server in (self.embedding, self.upload, self.opensearch):
            server.stop()


def start_loopback_services(embedding_api_key: str = "EMPTY", zel_api_key: str = "EMPTY",
                            dimension: int = DEFAULT_DIMENSION, set_environment: bool = True) -> LoopbackServices:
    services = LoopbackServices(
        embedding=EmbeddingServer(dimension=dimension, api_key=embedding_api_key).start(),
        upload=UploadServer(api_key=zel_api_key).start(),
        opensearch=OpenSearchServer().start(),
        embedding_api_key=embedding_api_key,
        zel_api_key=zel_api_key,
    )
    if set_environment:
        os.environ.update(services.environment())
    return services
