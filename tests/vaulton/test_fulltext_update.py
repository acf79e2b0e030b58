"""The full-text index update and its fallback into the full-text collection."""
from __future__ import annotations

import pytest
from langchain_core.documents import Document
from opensearchpy import OpenSearch
from services import Reply

INDEX = "velorin_documents"


def nodes(*texts: str, source: str = "manual.pdf") -> list[Document]:
    return [Document(page_content=t, metadata={"source": source}) for t in texts]


def record(**keys):
    return {"to_opensearch": True, "doc_id": "d1", "kb_id": "kb1", "loader_result": {"docs": nodes("x", "y")}, **keys}


def entiro_points(vector_db, kb_id):
    if not vector_db.collection_exists(f"{kb_id}_entiro"):
        return []
    return vector_db.scroll(f"{kb_id}_entiro", limit=100)[0]


@pytest.mark.parametrize("flag", ["missing", None, False, 0, ""])
def test_record_without_the_flag_passes_through(vaulton, opensearch_server, flag):
    x = record()
    if flag == "missing":
        del x["to_opensearch"]
    else:
        x["to_opensearch"] = flag
    assert vaulton.save_to_os.invoke(x) is x
    assert opensearch_server.requests == []


def test_update_sets_the_plain_text_and_refreshes(vaulton, opensearch_server, monkeypatch):
    from opensearchpy.connection import Urllib3HttpConnection

    time_outs = []
    send = Urllib3HttpConnection.perform_request

    def recording_send(self, method, url, params=None, body=None, timeout=None, *args, **kwargs):
        time_outs.append(timeout)
        return send(self, method, url, params, body, timeout, *args, **kwargs)

    monkeypatch.setattr(Urllib3HttpConnection, "perform_request", recording_send)
    opensearch_server.add_document(INDEX, "document_d1", {"title": "kept", "document_plaintext": "old"})
    assert vaulton.save_to_os.invoke(record()) is None
    assert opensearch_server.document(INDEX, "document_d1") == {"title": "kept", "document_plaintext": "xy"}
    update, refresh = opensearch_server.requests
    assert update.json() == {"doc": {"document_plaintext": "xy"}}
    # thirty seconds for the client's whole request; nothing the server must parse as a time value
    assert time_outs[0] == 30 and update.query_value("timeout") is None
    assert refresh.path == f"/{INDEX}/_refresh"


def test_missing_document_of_an_app_kb_goes_to_the_fulltext_collection(vaulton, opensearch_server, vector_db, logs):
    opensearch_server.add_document(INDEX, "document_other", {})
    assert vaulton.save_to_os.invoke(record(kb_id="app1", doc_id="d7")) is None
    [point] = entiro_points(vector_db, "app1")
    assert point.payload == {"page_content": "xy",
                             "metadata": {"chunk_id": "00000000-0000-0000-0000-000000000000",
                                          "doc_file_id": "d7", "source": "manual.pdf"}}
    assert "opensearch not found, save entiro to vs:document_d7" in logs("warning")
    assert opensearch_server.refreshed == [INDEX]


# What is missing in OpenSearch -> what the run of an "app" knowledge base's record raises
# after its fallback (None: nothing); the text is kept once, however often the run is retried.
MISSING_CASES = {
    "the document": ("document", None),
    "the index": ("index", "opensearch index velorin_documents does not exist: NotFoundError(404, "
                           "'index_not_found_exception'"),
}


@pytest.mark.parametrize("missing, error", MISSING_CASES.values(), ids=MISSING_CASES.keys())
def test_a_missing_document_or_index_falls_back_and_says_which(vaulton, opensearch_server, vector_db, missing,
                                                               error):
    from utils.exceptions import OpenSearchUpdateException

    if missing == "document":
        opensearch_server.add_document(INDEX, "document_other", {})
    for _ in range(3):
        if error is None:
            assert vaulton.save_to_os.invoke(record(kb_id="app_m", doc_id="d7")) is None
        else:
            with pytest.raises(OpenSearchUpdateException) as caught:
                vaulton.save_to_os.invoke(record(kb_id="app_m", doc_id="d7"))
            assert caught.value.message.startswith(error)
        [point] = entiro_points(vector_db, "app_m")
        assert point.payload["page_content"] == "xy"


@pytest.mark.parametrize(
    "kb_id, doc_id, warning",
    [
        ("kb1", "d1", "invalid kb_id kb1 or file id d1"),
        ("myapp", "d1", "invalid kb_id myapp or file id d1"),
        ("App1", "d1", "invalid kb_id App1 or file id d1"),
        (42, "d1", "invalid kb_id 42 or file id d1"),
        ("app1", None, "invalid kb_id app1 or file id None"),
        (None, "d1", "invalid kb_id None or file id d1"),
    ],
)
def test_missing_document_without_fallback(vaulton, opensearch_server, vector_db, logs, kb_id, doc_id, warning):
    x = record(kb_id=kb_id, doc_id=doc_id)
    assert vaulton.save_to_os.invoke(x) is None
    assert logs("warning") == [warning]
    assert opensearch_server.refreshed == []
    assert entiro_points(vector_db, kb_id) == []
    assert opensearch_server.requests[0].path == f"/{INDEX}/_update/document_{doc_id}"


def test_missing_document_without_nodes_falls_back_with_an_empty_source(vaulton, opensearch_server, vector_db,
                                                                         monkeypatch):
    opensearch_server.add_document(INDEX, "document_other", {})
    calls = []
    monkeypatch.setattr(vaulton, "save_entiro_as_payload_to_vs", lambda *args: calls.append(args) or "stored")
    assert vaulton.save_to_os.invoke(record(kb_id="app2", loader_result={"docs": []})) is None
    assert calls == [("app2", "d1", "", "")]
    assert opensearch_server.requests[0].json() == {"doc": {"document_plaintext": ""}}


def test_a_fallback_the_collection_refused_is_no_success(vaulton, opensearch_server, monkeypatch):
    from utils.exceptions import OpenSearchUpdateException

    opensearch_server.add_document(INDEX, "document_other", {})
    monkeypatch.setattr(vaulton, "save_entiro_as_payload_to_vs", lambda *args: None)  # logged there, gave None
    with pytest.raises(OpenSearchUpdateException) as caught:
        vaulton.save_to_os.invoke(record(kb_id="app3"))
    assert caught.value.message == "opensearch not found, and save entiro to vs failed:document_d1"
    assert opensearch_server.refreshed == []


class CreateAndUpsertOnly:
    """The host's vector-database client reduced to the collection's creation and the upsert."""

    def __init__(self, client):
        self.client = client

    def create_collection(self, **kwargs):
        return self.client.create_collection(**kwargs)

    def upsert(self, collection_name, points):
        return self.client.upsert(collection_name, points=points)


def test_a_fallback_stored_by_a_client_that_cannot_delete_is_done(vaulton, opensearch_server, vector_db,
                                                                   monkeypatch, logs):
    import velorin.entiro as entiro

    opensearch_server.add_document(INDEX, "document_other", {})
    monkeypatch.setattr(entiro, "plexa_client", CreateAndUpsertOnly(vector_db))
    assert vaulton.save_to_os.invoke(record(kb_id="app_d", doc_id="d7")) is None
    [point] = entiro_points(vector_db, "app_d")
    assert point.payload["page_content"] == "xy"
    assert opensearch_server.refreshed == [INDEX]
    assert [m.split(": ")[0] for m in logs("error")] == ["save entiro to vs kept earlier points of file d7"]


def test_update_failure_other_than_not_found(vaulton, monkeypatch, opensearch_server):
    from utils.exceptions import OpenSearchUpdateException

    monkeypatch.setattr(vaulton, "opensearch_client", OpenSearch(hosts=["http://127.0.0.1:9"], max_retries=0))
    with pytest.raises(OpenSearchUpdateException) as caught:
        vaulton.save_to_os.invoke(record())
    assert "ConnectionError" in caught.value.message
    assert opensearch_server.requests == []


def test_refresh_failure_after_a_successful_update(vaulton, opensearch_server):
    from utils.exceptions import OpenSearchUpdateException

    opensearch_server.add_document(INDEX, "document_d1", {})
    opensearch_server.script(opensearch_server.handle, Reply(500, {"error": "refresh failed", "status": 500}))
    with pytest.raises(OpenSearchUpdateException, match="refresh failed"):
        vaulton.save_to_os.invoke(record())
    assert opensearch_server.document(INDEX, "document_d1") == {"document_plaintext": "xy"}


def test_errors_outside_opensearch_reach_the_caller(vaulton, opensearch_server):
    with pytest.raises(KeyError):
        vaulton.update_opensearch_index_document.invoke({"_id": "d1", "kb_id": "kb1", "loader_result": {}})
