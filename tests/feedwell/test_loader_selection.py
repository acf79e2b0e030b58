"""Which loader a run gets: by run configuration, by the client's parsers, by the
file's extension, or the remote parser; and the per-run loader parameters."""
from __future__ import annotations

import pytest
from langchain_core.documents import Document

TEXT = "通用md(txt)解析器"
PDF = "通用pdf解析器"
ENHANCED_PDF = "pdf解析器(图片、表格增强版)"
MORVIK_PDF = "Morvikpdf解析器"
CLIENT = "client-7"


@pytest.fixture
def client_parsers(seed_redis):
    """Client CLIENT prefers the Morvik parser for pdf."""
    seed_redis({f"document_parser:{CLIENT}": {
        "p1": {"name": MORVIK_PDF, "status": 1, "config": {"suffix": ["pdf"], "defaultSuffix": ["pdf"]}}}})


@pytest.mark.parametrize("inputs, key", [
    ({"loader_name": "auto", "file_path": "/data/Report.PDF"}, PDF),
    ({"loader_name": "auto", "file_path": "/data/archive.tar.gz"}, None),
    ({"loader_name": "auto", "file_path": "/data/README"}, None),
    ({"loader_name": "auto", "file_path": "/data/notes.v2/README"}, None),
    ({"loader_name": "auto", "file_path": "/data/notes.TXT"}, TEXT),
    ({"loader_name": MORVIK_PDF, "file_path": "/data/a.txt", "client_id": CLIENT}, MORVIK_PDF),
    ({"loader_name": "auto", "file_path": "/data/a.pdf", "client_id": CLIENT}, MORVIK_PDF),
    ({"loader_name": "auto", "file_path": "/data/a.txt", "client_id": CLIENT}, TEXT),
    ({"loader_name": "auto", "file_path": "/data/a.pdf", "client_id": "someone-else"}, PDF),
    ({"loader_name": "auto", "file_path": "/data/a.pdf", "client_id": ""}, PDF),
])
def test_route(feedwell, client_parsers, inputs, key):
    assert feedwell.route(inputs) == key


def test_route_reads_the_file_path_only_for_auto(feedwell):
    assert feedwell.route({"loader_name": "AsyncHtmlLoader", "file_path": None}) == "AsyncHtmlLoader"
    with pytest.raises(AttributeError):
        feedwell.route({"loader_name": "auto", "file_path": None})


def test_extensions_are_the_text_after_the_last_dot(feedwell, monkeypatch):
    asked = []
    monkeypatch.setattr(feedwell, "default_loader_name_config", {"gz": "gz-loader", "v2/readme": "dir-loader"})
    monkeypatch.setattr(feedwell, "get_client_loader_config", lambda client_id, ext: asked.append(ext))
    assert feedwell.route({"loader_name": "auto", "file_path": "a.tar.gz"}) == "gz-loader"
    assert feedwell.route({"loader_name": "auto", "file_path": "notes.v2/README", "client_id": 3}) == "dir-loader"
    assert asked == ["v2/readme"]


@pytest.mark.parametrize("config, external", [
    ({}, False), ({"configurable": {}}, False), ({"configurable": None}, False),
    ({"configurable": {"loader_type": "external"}}, True),
    ({"configurable": {"loader_type": "EXTERNAL"}}, False),
    ({"configurable": {"loader_type": ""}}, False),
    ({"configurable": {"loader_type": "local"}}, False),
])
def test_check_loader_type(feedwell, config, external):
    assert feedwell.check_loader_type({"anything": 1}, config) is external


@pytest.fixture
def captured(feedwell, monkeypatch):
    """Replaces the loading step: each call is recorded as (loader name, the mapping it got)."""
    calls = []

    def fake_loader(inputs, loader_name):
        calls.append((loader_name, dict(inputs)))
        return [Document(page_content=f"by {loader_name}")]

    monkeypatch.setattr(feedwell, "loader", fake_loader)
    return calls


@pytest.mark.parametrize("mapping, configurable, name", [
    ({"file_path": "/data/Report.PDF", "urls": []}, {}, PDF),
    ({"file_path": "/data/Report.PDF", "urls": []}, {"loader_name": TEXT}, TEXT),
    ({"file_path": None, "urls": ["http://127.0.0.1:9/"]}, {"loader_name": "AsyncHtmlLoader"}, "AsyncHtmlLoader"),
    # document_loader keeps only file_path and urls: the client's choice is never asked
    ({"file_path": "/data/a.pdf", "urls": [], "client_id": CLIENT}, {}, PDF),
])
def test_document_loader_runs_the_chosen_loader(feedwell, captured, client_parsers, mapping, configurable, name):
    result = feedwell.document_loader.invoke(mapping, {"configurable": configurable})

    assert [d.page_content for d in result["docs"]] == [f"by {name}"]
    assert result["docs"][0].metadata["chunk_id"] == "00000000-0000-0000-0000-000000000000"
    assert captured[0][0] == name
    assert set(captured[0][1]) == {"file_path", "urls", "loader_name"}


def test_loader_router_chain_asks_the_clients_parsers(feedwell, captured, client_parsers):
    docs = feedwell.loader_router_chain.invoke({"file_path": "/data/a.pdf", "urls": [], "client_id": CLIENT})
    assert [d.page_content for d in docs] == [f"by {MORVIK_PDF}"]
    assert "chunk_id" not in docs[0].metadata


def test_loader_parameters_take_configured_or_run_values(feedwell, captured):
    mapping = {"file_path": "/data/a.pdf", "urls": []}

    feedwell.document_loader.invoke(mapping, {"configurable": {"loader_name": ENHANCED_PDF}})
    feedwell.document_loader.invoke(mapping, {"configurable": {"loader_name": ENHANCED_PDF, "parse_method": "ocr",
                                                               "image_min_size": "128"}})
    feedwell.document_loader.invoke(mapping, {"configurable": {"loader_name": MORVIK_PDF, "parse_method": "ocr"}})

    assert [(name, {k: v for k, v in inputs.items() if k not in mapping}) for name, inputs in captured] == [
        (ENHANCED_PDF, {"loader_name": ENHANCED_PDF, "parse_method": "auto", "image_min_size": 64}),
        (ENHANCED_PDF, {"loader_name": ENHANCED_PDF, "parse_method": "ocr", "image_min_size": 128}),
        (MORVIK_PDF, {"loader_name": MORVIK_PDF, "parse_method": "ocr"}),
    ]
    assert list(captured[0][1]) == ["file_path", "urls", "loader_name", "parse_method", "image_min_size"]


@pytest.mark.parametrize("mapping, configurable, error", [
    ({"file_path": "/data/a.pdf", "urls": []}, {"loader_name": "不存在的解析器"}, ValueError),
    ({"file_path": "/data/archive.tar.gz", "urls": []}, {}, ValueError),
    ({"file_path": "/data/a.pdf"}, {}, KeyError),
    ({"urls": []}, {}, KeyError),
])
def test_runs_that_find_no_loader_fail_before_loading(feedwell, captured, mapping, configurable, error):
    with pytest.raises(error):
        feedwell.document_loader.invoke(mapping, {"configurable": configurable})
    assert captured == []


def test_external_wins_over_a_loader_name(feedwell, captured, parser_server, sample):
    result = feedwell.document_loader.invoke(
        {"file_path": sample("sample.txt"), "urls": []},
        {"configurable": {"loader_type": "external", "loader_name": TEXT, "loader_api_server": parser_server.parse_url}})
    assert captured == []
    assert [d.page_content for d in result["docs"]] == [
        "Quarterly report", "Revenue grew in the north region. Costs stayed flat in the south."]


async def test_asynchronous_runs(feedwell, sample):
    result = await feedwell.document_loader.ainvoke({"file_path": sample("sample.csv"), "urls": []})
    assert [d.metadata["row"] for d in result["docs"]] == [1, 2]
    batch = await feedwell.document_loader.abatch([{"file_path": sample("sample.txt"), "urls": []}] * 2)
    assert [len(r["docs"]) for r in batch] == [1, 1]


def test_declared_types_and_configuration(feedwell):
    assert feedwell.document_loader.get_input_schema().__name__ == "LoaderInputModel"
    assert feedwell.document_loader.get_output_schema().__name__ == "LoaderOutputModel"
    assert list(feedwell.loader_chains) == list(feedwell.loader_config.keys)
    assert feedwell.loader_chains[TEXT].get_input_schema().__name__ == "LoaderInputModel"
    spec = {s.id: s for s in feedwell.document_loader.config_specs}
    assert spec["loader_name"].default == "auto"
    assert spec["loader_name"].description == "document loader name"
    assert spec["parse_method"].default == "auto"


def import_feedwell():
    import json

    import community.feedwell  # noqa: F401

    try:
        import velorin.feedwell as feedwell
    except ValueError as error:
        print(json.dumps(["refused", str(error)]))
        return
    print(json.dumps(["imported", sorted(spec.id for spec in feedwell.document_loader.config_specs)]))


def loaders_declaring_mode(default_txt, default_pdf):
    return {"configurables": {"loaders": {"configurables": {
        TEXT: {"configs": [{"name": "mode", "type": "value", "default": default_txt, "cast_fn": "str"}]},
        PDF: {"configs": [{"name": "mode", "type": "value", "default": default_pdf, "cast_fn": "str"}]}}}}}


def test_loaders_that_declare_one_parameter_differently_stop_the_import(run_scenario):
    # one run value sets the parameter of both, and the runnable framework refuses two
    # declarations of one run-configuration key: every run would fail, so the import does
    imported, specs = run_scenario(import_feedwell, config=loaders_declaring_mode("a", "a")).json()
    assert imported == "imported" and "mode" in specs
    refused, message = run_scenario(import_feedwell, config=loaders_declaring_mode("a", "b")).json()
    assert refused == "refused" and "mode" in message
