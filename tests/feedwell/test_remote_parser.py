"""The remote parser round trip against the loopback parser service, and the chunk
metadata every loaded document receives."""
from __future__ import annotations

import json
import time
from pathlib import Path

import pytest
import requests
from langchain_core.documents import Document

from services.loopback import Reply
from utils.exceptions import ApplicationError


def external(parser_url=None):
    configurable = {"loader_type": "external"}
    if parser_url is not None:
        configurable["loader_api_server"] = parser_url
    return {"configurable": configurable}


def test_the_file_is_posted_and_the_reply_becomes_documents(feedwell, parser_server, sample, logs):
    path = sample("sample.txt")

    result = feedwell.document_loader.invoke({"file_path": path, "urls": []}, external(parser_server.parse_url))

    (request,) = parser_server.requests
    assert (request.method, request.path, request.query) == ("POST", "/api/v1/parse", {})
    assert not {"cookie", "authorization", "zel-api-key"} & set(request.headers)
    (part,) = parser_server.files
    assert (part.name, part.filename, part.content) == ("file", "sample.txt", Path(path).read_bytes())
    docs = result["docs"]
    assert [d.page_content for d in docs] == [
        "Quarterly report", "Revenue grew in the north region. Costs stayed flat in the south."]
    assert docs[1].metadata == {
        "source": "sample.txt", "node_index": 1, "data_type": "doc-chunk",
        "chunk_id": "00000000-0000-0000-0000-000000000001", "groupby_id": "00000000-0000-0000-0000-000000000001",
        "show_content": "", "doc_content_type": "text", "summary": ""}
    assert "call external parser API success! " in logs("info")


@pytest.mark.parametrize("status", [500, 201, 404])
def test_a_reply_other_than_200_is_an_application_error(feedwell, parser_server, sample, logs, status):
    parser_server.script(Reply(status, [{"page_content": "x", "metadata": {}}]))
    with pytest.raises(ApplicationError, match=f"^Error: Received response code {status}$"):
        feedwell.call_api({"file_path": sample("sample.txt")}, external(parser_server.parse_url))
    assert logs("error") == [f"call external parser API failed! api server: {parser_server.parse_url}"]


@pytest.mark.parametrize("body, expected", [
    ([], []),
    ([{"page_content": "a", "metadata": {"page": 3}, "extra": 1}], [("a", {"page": 3})]),
])
def test_reply_items_become_documents_in_order(feedwell, parser_server, sample, body, expected):
    parser_server.script(Reply(200, body))
    docs = feedwell.call_api({"file_path": sample("sample.txt")}, external(parser_server.parse_url))
    assert [(d.page_content, d.metadata) for d in docs] == expected
    assert feedwell.insert_metadata(docs) == {"docs": docs}


def test_a_password_in_the_parser_address_is_not_logged(feedwell, parser_server, sample, logs):
    address = parser_server.parse_url.replace("http://", "http://ingest:s3cret@")
    parser_server.script(Reply(500, []))
    with pytest.raises(ApplicationError):
        feedwell.call_api({"file_path": sample("sample.txt")}, external(address))
    assert logs("error") == [f"call external parser API failed! api server: "
                             f"{parser_server.parse_url.replace('http://', 'http://ingest:***@')}"]
    assert parser_server.requests[0].headers["authorization"].startswith("Basic ")  # sent as given


# a JSON reply is UTF-8 unless its content type names another charset
@pytest.mark.parametrize("content_type, encoding", [
    ("application/json", "utf-8"),
    ("text/plain", "utf-8"),
    ("text/html", "utf-8"),
    (None, "utf-8"),
    ("application/json; charset=utf-16", "utf-16"),
    ("text/plain; charset=GBK", "gbk"),
])
def test_reply_text_keeps_its_characters(feedwell, parser_server, sample, content_type, encoding):
    body = json.dumps([{"page_content": "北区收入增长。", "metadata": {"来源": "季度报告"}}], ensure_ascii=False)
    parser_server.script(Reply(200, body.encode(encoding), headers={"Content-Type": content_type} if content_type else {}))
    docs = feedwell.call_api({"file_path": sample("sample.txt")}, external(parser_server.parse_url))
    assert [(d.page_content, d.metadata) for d in docs] == [("北区收入增长。", {"来源": "季度报告"})]


@pytest.mark.parametrize("body, error", [
    ("not json", ValueError),
    ([{"page_content": "a"}], KeyError),
])
def test_malformed_replies_fail(feedwell, parser_server, sample, body, error):
    parser_server.script(Reply(200, body))
    with pytest.raises(error):
        feedwell.call_api({"file_path": sample("sample.txt")}, external(parser_server.parse_url))


def test_a_slow_parser_fails_at_the_sum_of_its_two_time_outs_and_the_file_is_closed(feedwell, parser_server, sample,
                                                                                      monkeypatch):
    monkeypatch.setattr(feedwell, "loader_api_connect_timeout", 0.1)
    monkeypatch.setattr(feedwell, "loader_api_read_timeout", 0.2)
    opened = []
    monkeypatch.setattr(feedwell, "_open", lambda *args: opened.append(open(*args)) or opened[-1])

    def slow(request):
        time.sleep(1.0)
        return Reply(200, [])

    parser_server.script(slow)
    with pytest.raises(requests.exceptions.ReadTimeout, match="time limit of 0.3 s"):  # the reply comes too late
        feedwell.call_api({"file_path": sample("sample.txt")}, external(parser_server.parse_url))
    assert opened[0].closed


@pytest.mark.parametrize("config", [external(), external(""), {}])
def test_without_a_parser_address_nothing_is_sent(feedwell, parser_server, config):
    assert feedwell.call_api({"file_path": "/missing/never-opened.pdf"}, config) is None
    assert parser_server.requests == []


def test_the_external_branch_without_an_address_is_an_application_error(feedwell, parser_server, sample):
    with pytest.raises(ApplicationError, match="loader_api_server"):
        feedwell.document_loader.invoke({"file_path": sample("sample.txt"), "urls": []}, external())
    assert parser_server.requests == []


def test_a_missing_file_fails_before_any_request(feedwell, parser_server):
    with pytest.raises(FileNotFoundError):
        feedwell.call_api({"file_path": "/missing/a.pdf"}, external(parser_server.parse_url))
    assert parser_server.requests == []


# metadata before -> the chunk metadata keys after (other keys stay as they were)
METADATA = [
    ({}, {"data_type": "doc-chunk", "show_content": "", "doc_content_type": "text", "source": "", "summary": ""}),
    ({"data_type": "table-row", "doc_content_type": "table", "source": "a.pdf", "summary": "S", "show_content": "X"},
     {"data_type": "doc-chunk", "show_content": "X", "doc_content_type": "table", "source": "a.pdf", "summary": "S"}),
    ({"doc_content_type": "", "summary": None, "show_content": None, "source": None},
     {"data_type": "doc-chunk", "show_content": None, "doc_content_type": "text", "source": None, "summary": ""}),
    ({"doc_content_type": "image", "page": 4},
     {"data_type": "doc-chunk", "show_content": "", "doc_content_type": "image", "source": "", "summary": ""}),
]


@pytest.mark.parametrize("before, after", METADATA)
def test_insert_metadata(feedwell, before, after):
    docs = [Document(page_content=f"n{i}") for i in range(11)]
    docs[10].metadata.update(before)
    extra = {k: v for k, v in before.items() if k not in after}

    result = feedwell.insert_metadata(docs)

    assert result["docs"] is docs
    assert docs[0].metadata["chunk_id"] == "00000000-0000-0000-0000-000000000000"
    meta = docs[10].metadata
    assert meta == {"chunk_id": "00000000-0000-0000-0000-00000000000a",
                    "groupby_id": "00000000-0000-0000-0000-00000000000a", **after, **extra}


def test_insert_metadata_on_a_record_without_a_mapping(feedwell):
    class Bare:
        metadata = None

    docs = [Document(page_content="a"), Bare()]
    with pytest.raises(TypeError):
        feedwell.insert_metadata(docs)
    assert docs[0].metadata["chunk_id"] == "00000000-0000-0000-0000-000000000000"
