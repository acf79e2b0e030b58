"""Which loader a run gets: by run configuration, by the client's parsers, by the
file's extension, or the remote parser; and the per-run loader parameters."""
from __future__ import annotations

import json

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


@pytest.mark.parametrize("mapping, configurable, error, says", [
    ({"file_path": "/data/a.pdf", "urls": []}, {"loader_name": "不存在的解析器"}, ValueError, "不存在的解析器"),
    ({"file_path": "/data/archive.tar.gz", "urls": []}, {}, ValueError,
     "no loader reads '/data/archive.tar.gz': its extension 'gz' has no configured loader"),
    ({"file_path": "/data/notes.XYZ", "urls": []}, {}, ValueError,
     "no loader reads '/data/notes.XYZ': its extension 'xyz' has no configured loader"),
    ({"file_path": "/data/README", "urls": []}, {}, ValueError,
     "no loader reads '/data/README': it has no extension (no \".\") that a configured loader is chosen by"),
    ({"file_path": "/data/a.pdf"}, {}, KeyError, "urls"),
    ({"urls": []}, {}, KeyError, "file_path"),
])
def test_runs_that_find_no_loader_fail_before_loading(feedwell, captured, mapping, configurable, error, says):
    for _ in range(2):
        with pytest.raises(error) as caught:
            feedwell.document_loader.invoke(mapping, {"configurable": configurable})
        assert says in str(caught.value) and len(str(caught.value).splitlines()) == 1
    assert captured == []


def test_a_clients_parser_that_is_not_configured_fails_naming_the_file(feedwell, captured, seed_redis):
    seed_redis({f"document_parser:{CLIENT}": {
        "p1": {"name": "旧解析器", "status": 1, "config": {"suffix": ["pdf"], "defaultSuffix": ["pdf"]}}}})
    with pytest.raises(ValueError, match="no loader reads '/data/a.pdf': the loader '旧解析器' chosen for its "
                                         "extension 'pdf' is not configured"):
        feedwell.loader_router_chain.invoke({"file_path": "/data/a.pdf", "urls": [], "client_id": CLIENT})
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


def test_runs_leave_the_loaders_config_schema_as_declared(feedwell, captured):
    def schema():
        return feedwell.document_loader.config_schema().schema()

    before = schema()
    assert before["definitions"]["Configurable"]["properties"]["image_min_size"]["default"] == "64"
    for configurable in ({"loader_name": ENHANCED_PDF}, {"loader_name": ENHANCED_PDF, "image_min_size": "128"}, {}):
        feedwell.document_loader.invoke({"file_path": "/data/a.pdf", "urls": []}, {"configurable": configurable})
        assert schema() == before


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


def load_in_turns():
    """Loads the sample PDF once per run of RUNS, in order, then asynchronously, then
    from eight threads at once; prints what each run loaded and the run settings the
    loader declares before and after."""
    import asyncio
    import json
    import os
    import sys
    from concurrent.futures import ThreadPoolExecutor

    import community.feedwell  # noqa: F401

    import velorin.feedwell as feedwell

    sys.setswitchinterval(1e-6)
    pdf, runs = os.environ["SAMPLE_PDF"], json.loads(os.environ["RUNS"])
    real_loader = feedwell.loader

    def recording_loader(inputs, loader_name):
        parameters = {key: inputs[key] for key in ("parse_method", "image_min_size") if key in inputs}
        docs = real_loader(inputs, loader_name)
        for doc in docs:
            doc.metadata["loaded_by"] = [loader_name, parameters]
        return docs

    feedwell.loader = recording_loader

    def summary(result):
        return [result["docs"][0].metadata["loaded_by"], len(result["docs"])]

    def run(configurable):
        return summary(feedwell.document_loader.invoke({"file_path": pdf, "urls": []}, {"configurable": configurable}))

    async def run_async():
        return [summary(await feedwell.document_loader.ainvoke({"file_path": pdf, "urls": []},
                                                               {"configurable": configurable}))
                for configurable in runs]

    def settings():
        return sorted([spec.id, repr(spec.default)] for spec in feedwell.document_loader.config_specs)

    before = settings()
    outcome = {"sync": [run(c) for c in runs], "async": asyncio.run(run_async())}
    with ThreadPoolExecutor(8) as pool:
        outcome["threads"] = list(pool.map(run, runs * 2))
    outcome["settings_kept"] = settings() == before
    print(json.dumps(outcome, ensure_ascii=False))


BOTH_PDF_LOADERS_DECLARE_IMAGE_MIN_SIZE = {"configurables": {"loaders": {"configurables": {MORVIK_PDF: {"configs": [
    {"name": "parse_method", "type": "single-option", "default": "auto",
     "options": {"auto": "auto", "ocr": "ocr", "txt": "txt"}, "cast_fn": "str"},
    {"name": "image_min_size", "type": "value", "default": 64, "cast_fn": "int"}]}}}}}

# (run configuration, loader it reaches, the parameters that loader gets)
LOAD_RUNS = {
    "enhanced first": [({"loader_name": ENHANCED_PDF}, ENHANCED_PDF, {"parse_method": "auto", "image_min_size": 64}),
                       ({}, PDF, {}),
                       ({"loader_name": MORVIK_PDF}, MORVIK_PDF, {"parse_method": "auto", "image_min_size": 64}),
                       ({"loader_name": ENHANCED_PDF, "image_min_size": "128"}, ENHANCED_PDF,
                        {"parse_method": "auto", "image_min_size": 128}),
                       ({}, PDF, {})],
    "morvik first": [({"loader_name": MORVIK_PDF, "image_min_size": "32"}, MORVIK_PDF,
                      {"parse_method": "auto", "image_min_size": 32}),
                     ({"loader_name": ENHANCED_PDF}, ENHANCED_PDF, {"parse_method": "auto", "image_min_size": 64}),
                     ({}, PDF, {}),
                     ({"loader_name": MORVIK_PDF}, MORVIK_PDF, {"parse_method": "auto", "image_min_size": 64}),
                     ({"loader_name": ENHANCED_PDF}, ENHANCED_PDF, {"parse_method": "auto", "image_min_size": 64})],
}


@pytest.mark.parametrize("order", LOAD_RUNS)
def test_two_loaders_sharing_a_parameter_load_in_any_order(run_scenario, sample, order):
    runs = LOAD_RUNS[order]
    outcome = run_scenario(load_in_turns, config=BOTH_PDF_LOADERS_DECLARE_IMAGE_MIN_SIZE,
                           env={"SAMPLE_PDF": sample("sample.pdf"), "RUNS": json.dumps([c for c, _, _ in runs])}).json()
    expected = [[[name, parameters], 2] for _, name, parameters in runs]
    assert outcome["sync"] == expected
    assert outcome["async"] == expected
    assert outcome["threads"] == expected * 2
    assert outcome["settings_kept"]
