"""The metric service the client talks to, the client itself, and servers that fail
at the transport level: one that never answers, one with an untrusted certificate."""
from __future__ import annotations

import shutil
import socket
import ssl
import subprocess
import threading
from typing import Callable

import pytest
from services import MetricServer, Reply

API_KEY = "metric-test-key"
COOKIE = "zel_session=metric-test-cookie"


@pytest.fixture
def api_key() -> str:
    """The token the loopback metric service accepts."""
    return API_KEY


@pytest.fixture
def session_cookie() -> str:
    """The cookie the loopback metric service accepts."""
    return COOKIE


@pytest.fixture(scope="session")
def _metric_service():
    server = MetricServer(api_key=API_KEY, cookie=COOKIE).start()
    yield server
    server.stop()


@pytest.fixture
def metric_server(_metric_service) -> MetricServer:
    """The loopback metric service with its sample data; ``script(Reply(...))`` answers
    the next requests, ``requests`` records them."""
    _metric_service.reset()
    yield _metric_service
    _metric_service.reset()


@pytest.fixture
def dialor():
    import velorin.dialor as module

    return module


@pytest.fixture
def service(dialor, metric_server):
    """A client of the loopback metric service with a five-second time-out."""
    return dialor.SelfMetricService(API_KEY, metric_server.url, 5)


@pytest.fixture
def silent_metric_server(metric_server):
    """The metric service accepts the next requests and answers none of them until the test ends."""
    release = threading.Event()

    def hang(request):
        release.wait(30)
        return Reply(200, {"code": 200, "data": []})

    metric_server.script(*[hang] * 8)
    yield metric_server
    release.set()


@pytest.fixture(scope="session")
def self_signed_certificate(tmp_path_factory) -> tuple[str, str]:
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.skip("openssl is needed to make a certificate")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return str(cert), str(key)


@pytest.fixture
def untrusted_tls_url(self_signed_certificate) -> str:
    """An HTTPS address whose certificate no trusted authority signed."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*self_signed_certificate)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            with connection:
                try:
                    with context.wrap_socket(connection, server_side=True) as tls:
                        tls.recv(1024)
                except (ssl.SSLError, OSError):
                    pass  # the client rejects the certificate

    worker = threading.Thread(target=serve, daemon=True)
    worker.start()
    yield f"https://127.0.0.1:{listener.getsockname()[1]}"
    stop.set()
    worker.join(5)
    listener.close()
