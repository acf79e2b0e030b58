import pytest
import requests
from opensearchpy import ConnectionError as OpenSearchConnectionError, NotFoundError, OpenSearch, OpenSearchException, TransportError

from services import Reply

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256))


def upload(server, token="test-zel-key", files=None):
    return requests.post(server.url + server.path, headers={"zel-api-key": token},
                         data={"knowledgeBaseId": "kb1", "documentId": "doc-7"},
                         files=files if files is not None else {"file": ("image.png", PNG, "image/png")}, verify=True)


def test_upload_records_the_multipart_request_and_returns_an_identifier(upload_server):
    response = upload(upload_server)
    assert response.status_code == 200
    (stored,) = upload_server.uploads
    assert response.json()["data"]["uuid"] == stored.uuid
    assert stored.fields == {"knowledgeBaseId": "kb1", "documentId": "doc-7"}
    assert stored.field_order == ["knowledgeBaseId", "documentId"]
    assert (stored.file.name, stored.file.filename, stored.file.content_type) == ("file", "image.png", "image/png")
    assert stored.file.content == PNG
    assert upload_server.requests[0].headers["zel-api-key"] == "test-zel-key"


@pytest.mark.parametrize("token, files, status", [
    ("wrong", None, 401),
    ("test-zel-key", {"other": ("a.png", b"x", "image/png")}, 400),
])
def test_upload_rejections(upload_server, token, files, status):
    assert upload(upload_server, token, files).status_code == status
    assert upload_server.uploads == []


def test_upload_replies_can_be_scripted(upload_server):
    upload_server.script(Reply(200, {"code": 200, "data": {}}), Reply(502, "bad gateway"))
    assert upload(upload_server).json() == {"code": 200, "data": {}}
    assert upload(upload_server).status_code == 502
    assert upload(upload_server).json()["data"]["uuid"]
    assert len(upload_server.requests) == 3 and len(upload_server.uploads) == 1


def test_upload_server_matches_the_configured_service(upload_server):
    from configs import get_configs

    assert get_configs("service")["zel_service"] == upload_server.zel_service_config


@pytest.fixture
def opensearch(opensearch_server):
    opensearch_server.add_document("docs", "document_1", {"title": "t", "meta": {"a": 1}})
    return OpenSearch(hosts=[opensearch_server.url])


def test_partial_update_and_refresh(opensearch, opensearch_server):
    opensearch.update(index="docs", id="document_1", body={"doc": {"document_plaintext": "xy", "meta": {"b": 2}}},
                      timeout=30)
    assert opensearch_server.document("docs", "document_1") == {
        "title": "t", "meta": {"a": 1, "b": 2}, "document_plaintext": "xy"}
    opensearch.indices.refresh(index="docs")
    assert opensearch_server.refreshed == ["docs"]
    assert opensearch.get(index="docs", id="document_1")["_source"]["document_plaintext"] == "xy"


@pytest.mark.parametrize("index, doc_id, kind", [
    ("docs", "document_2", "document_missing_exception"),
    ("other", "document_1", "index_not_found_exception"),
])
def test_update_of_missing_document_is_not_found(opensearch, index, doc_id, kind):
    with pytest.raises(NotFoundError) as failure:
        opensearch.update(index=index, id=doc_id, body={"doc": {"x": 1}}, timeout=30)
    assert failure.value.error == kind


def test_refresh_of_missing_index_is_not_found(opensearch):
    with pytest.raises(NotFoundError):
        opensearch.indices.refresh(index="other")


@pytest.mark.parametrize("timeout, status", [("30", 400), ("30s", 200), ("1m", 200), ("0", 200), ("1.5s", 400)])
def test_timeout_parameter_is_a_time_value(opensearch, opensearch_server, timeout, status):
    response = requests.post(f"{opensearch_server.url}/docs/_update/document_1", params={"timeout": timeout},
                             json={"doc": {"x": 1}})
    assert response.status_code == status
    if status == 400:
        assert response.json()["error"]["type"] == "parse_exception"


def test_client_timeout_is_its_own_time_limit_in_seconds(opensearch, opensearch_server):
    # opensearch-py takes `timeout` as its socket time limit and never sends it to the server,
    # so a number works and a time-value text fails in the client before any request
    opensearch.update(index="docs", id="document_1", body={"doc": {"x": 1}}, timeout=30)
    assert opensearch_server.requests[-1].query == {}
    with pytest.raises(OpenSearchConnectionError):
        opensearch.update(index="docs", id="document_1", body={"doc": {"x": 2}}, timeout="30s")
    assert len(opensearch_server.requests) == 1


def test_scripted_failures_reach_the_client_as_opensearch_errors(opensearch, opensearch_server):
    opensearch_server.script(Reply(500, {"error": {"type": "internal", "reason": "boom"}, "status": 500}))
    with pytest.raises(TransportError) as failure:
        opensearch.indices.refresh(index="docs")
    assert isinstance(failure.value, OpenSearchException) and not isinstance(failure.value, NotFoundError)


def test_host_client_reaches_the_loopback_endpoint(opensearch_server):
    from utils.connections import config, opensearch_client

    opensearch_server.add_document(config["opensearch_index"], "document_9", {})
    opensearch_client.update(index=config["opensearch_index"], id="document_9", body={"doc": {"k": "v"}}, timeout=30)
    assert opensearch_server.document(config["opensearch_index"], "document_9") == {"k": "v"}


def test_credentials_in_the_opensearch_url_reach_the_server_but_no_repr(opensearch_server):
    from base64 import b64encode

    from services import LoopbackServices
    from utils.connections import make_opensearch_client

    client = make_opensearch_client(opensearch_server.url.replace("http://", "http://ops:s3cret%40x@"))
    opensearch_server.add_document("docs", "document_1", {})
    client.update(index="docs", id="document_1", body={"doc": {"k": 1}}, timeout=30)
    assert opensearch_server.requests[-1].headers["authorization"] == "Basic " + b64encode(b"ops:s3cret@x").decode()
    services = LoopbackServices(None, None, None, embedding_api_key="s3cret", zel_api_key="s3cret")
    assert not any("s3cret" in repr(shown) for shown in (client, services))
