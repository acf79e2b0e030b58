"""Splitting per run: the configured or named splitter, its separators and sizes, and
the external-splitter placeholder."""
from __future__ import annotations

import json

import pytest
from langchain_core.documents import Document

TOKEN_SPLITTER = "RecursiveCharacterTextSplitterByToken"
CONFIGURED_SEPARATORS = '["\\\\n\\\\n", "\\\\n", "。", "！", "？", ". ", " ", ""]'


def node(text, **metadata):
    return Document(page_content=text, metadata={"source": "report.txt", "node_id": "n1", **metadata})


PARAGRAPHS = "alpha beta gamma\n\ndelta epsilon\n\nzeta eta theta iota"


PIPES = "alpha beta|gamma delta|epsilon zeta eta"


@pytest.mark.parametrize("text, configurable, texts", [
    (PARAGRAPHS, {}, [PARAGRAPHS]),
    (PARAGRAPHS, {"chunk_size": 4, "chunk_overlap": 0}, ["alpha beta gamma", "delta epsilon", "zeta eta theta iota"]),
    (PARAGRAPHS, {"chunk_size": 3, "chunk_overlap": 1},
     ["alpha beta gamma", "delta epsilon", "zeta eta theta", "theta iota"]),
    (PARAGRAPHS, {"chunk_size": 3, "chunk_overlap": 0, "separators": ""},
     ["alpha beta gamma", "delta epsilon", "zeta eta theta", "iota"]),
    (PIPES, {"chunk_size": 3, "chunk_overlap": 0, "separators": '["|"]'},
     ["alpha beta|", "gamma delta|", "epsilon zeta eta"]),
])
def test_configured_and_run_separators_and_sizes_give_exact_chunks(splitters, text, configurable, texts):
    result = splitters.splitter.invoke({"docs": [node(text)], "extra": 1}, {"configurable": configurable})

    assert list(result) == ["docs"]
    assert [c.page_content for c in result["docs"]] == texts
    assert all(c.metadata == {"source": "report.txt", "node_id": "n1"} for c in result["docs"])


def test_configured_separators_are_decoded_and_used_unchanged(splitters, logs):
    splitters.splitter.invoke({"docs": [node("a")]})
    assert logs("info") == ["splitter separators load from yaml is ['\\n\\n', '\\n', '。', '！', '？', '. ', ' ', '']"]


def test_run_separators_end_with_a_blank_and_the_empty_string(splitters, logs, monkeypatch):
    seen = []
    real = splitters.RecursiveCharacterTextSplitterByToken
    monkeypatch.setattr(splitters, "RecursiveCharacterTextSplitterByToken", lambda **kw: seen.append(kw) or real(**kw))

    splitters.splitter.invoke({"docs": [node("a")]}, {"configurable": {"separators": '["\\\\n", "。", " ", ""]'}})

    assert seen[0]["separators"] == ["\n", "。", " ", "", " ", ""]
    assert logs("info") == ["input splitter separators  is ['\\\\n', '。', ' ', '', ' ', '']"]


@pytest.mark.filterwarnings("ignore:invalid escape sequence:DeprecationWarning")
@pytest.mark.parametrize("configured, decoded", [
    (["\\n"], ["\n"]),
    (["\n"], ["\n"]),
    (["。"], ["。"]),
    (["\\t|\\u3002"], ["\t|。"]),
    (["a\\qb"], ["a\\qb"]),
])
def test_escape_decoding_of_configured_separators(splitters, configure_splitter, monkeypatch, configured, decoded):
    configure_splitter(TOKEN_SPLITTER, [{"name": "separators", "default": json.dumps(configured)}])
    seen = []
    monkeypatch.setattr(splitters, "RecursiveCharacterTextSplitterByToken", recording(seen))
    splitters.splitter_class_def({"splitter_name": TOKEN_SPLITTER, "docs": []}, TOKEN_SPLITTER)
    assert seen[0]["separators"] == decoded


@pytest.mark.parametrize("separators, error", [
    ("not json", ValueError),
    ('["ends in \\\\"]', UnicodeDecodeError),
    ('["\\\\x4"]', UnicodeDecodeError),
    ('{"a": 1}', AttributeError),
])
def test_bad_run_separators_fail(splitters, separators, error):
    with pytest.raises(error):
        splitters.splitter.invoke({"docs": [node("a")]}, {"configurable": {"separators": separators}})


def recording(seen):
    class Splitter:
        def __init__(self, **kwargs):
            seen.append(kwargs)

        def split_documents(self, docs):
            return list(docs or [])

    return Splitter


# configured descriptions, the mapping, the keywords the splitter class receives
KEYWORDS = [
    ([{"name": "separators", "default": '["\\\\n"]'}], {},
     {"separators": ["\n"], "chunk_size": 400, "chunk_overlap": 50}),
    ([{"name": "separators", "default": '["\\\\n"]'}, {"name": "chunk_size", "default": 90}, {},
      {"name": "keep_separator", "default": "start"}],
     {"keep_separator": "end", "chunk_overlap": None},
     {"separators": ["\n"], "chunk_size": 90, "keep_separator": "start", "chunk_overlap": None}),
    ([{"name": "separators", "default": '["\\\\n"]'}, {"name": "chunk_size", "default": 90}],
     {"chunk_size": ""}, {"separators": ["\n"], "chunk_size": "", "chunk_overlap": 50}),
]


@pytest.mark.parametrize("descriptions, mapping, keywords", KEYWORDS)
def test_splitter_keywords(splitters, configure_splitter, monkeypatch, descriptions, mapping, keywords):
    configure_splitter(TOKEN_SPLITTER, descriptions)
    seen = []
    monkeypatch.setattr(splitters, "RecursiveCharacterTextSplitterByToken", recording(seen))
    inputs = {"docs": [node("a")], "splitter_name": TOKEN_SPLITTER, **mapping}

    chunks = splitters.splitter_class_def(inputs, TOKEN_SPLITTER)

    assert seen == [keywords]
    assert [c.page_content for c in chunks] == ["a"]
    assert "splitter_name" not in inputs


@pytest.mark.parametrize("name, descriptions, error", [
    ("CharacterTextSplitter", [{"name": "separators", "default": "[]"}], KeyError),
    (TOKEN_SPLITTER, [{"name": "chunk_size", "default": 10}], KeyError),
])
def test_unknown_splitters_and_missing_separators_fail(splitters, configure_splitter, name, descriptions, error):
    configure_splitter(name, descriptions)
    with pytest.raises(error):
        splitters.splitter_class_def({"splitter_name": name, "docs": []}, name)


def test_only_the_three_parameters_follow_the_run(splitters, configure_splitter, monkeypatch):
    configure_splitter(TOKEN_SPLITTER, [{"name": "separators", "default": "[]"}, {"name": "keep_separator",
                                                                                    "default": "start"}])
    seen = []
    monkeypatch.setattr(splitters, "RecursiveCharacterTextSplitterByToken", recording(seen))
    splitters.splitter_class_def({"splitter_name": TOKEN_SPLITTER, "docs": [], "keep_separator": "end",
                                  "chunk_size": 7}, TOKEN_SPLITTER)
    assert seen[0]["keep_separator"] == "start" and seen[0]["chunk_size"] == 7


@pytest.mark.parametrize("configurable", [{"splitter_type": "external"},
                                          {"splitter_type": "external", "splitter_name": "no such splitter"}])
def test_the_external_placeholder(splitters, configurable):
    result = splitters.splitter.invoke({"docs": [node("a")]}, {"configurable": configurable})
    assert [(d.page_content, d.metadata) for d in result] == [("", {})]
    assert splitters.call_api(None, None) == [Document(page_content="")]


@pytest.mark.parametrize("config, external", [
    ({}, False), ({"configurable": {}}, False), ({"configurable": {"splitter_type": "External"}}, False),
    ({"configurable": {"splitter_type": ""}}, False), ({"configurable": {"splitter_type": "external"}}, True),
])
def test_check_splitter_type(splitters, config, external):
    assert splitters.check_splitter_type(object(), config) is external


def test_the_run_chooses_the_splitter(splitters, monkeypatch):
    chosen = []
    monkeypatch.setattr(splitters, "splitter_class_def", lambda inputs, name: chosen.append((name, dict(inputs))) or [])

    splitters.splitter.invoke({"docs": [], "splitter_name": "stale"})
    splitters.splitter.invoke({"docs": []}, {"configurable": {"splitter_name": TOKEN_SPLITTER}})

    assert [name for name, _ in chosen] == [TOKEN_SPLITTER, TOKEN_SPLITTER]
    assert chosen[0][1]["splitter_name"] == "auto"
    assert chosen[1][1]["splitter_name"] == TOKEN_SPLITTER
    assert set(chosen[0][1]) == {"docs", "splitter_name", "separators", "chunk_size", "chunk_overlap"}
    with pytest.raises(ValueError):
        splitters.splitter.invoke({"docs": []}, {"configurable": {"splitter_name": "CharacterTextSplitter"}})


@pytest.mark.parametrize("inputs, key", [
    ({"splitter_name": "auto"}, TOKEN_SPLITTER),
    ({"splitter_name": "Other"}, "Other"),
])
def test_route(splitters, inputs, key):
    assert splitters.route(inputs) == key


def test_route_without_a_default(splitters, monkeypatch):
    from configs import Parameters

    monkeypatch.setattr(splitters, "default_splitter_name", Parameters({}))
    assert splitters.route({"splitter_name": "auto"}) is None
    with pytest.raises(ValueError):
        splitters.splitter.invoke({"docs": []})
    with pytest.raises(KeyError):
        splitters.route({})


async def test_asynchronous_runs_and_declared_types(splitters):
    result = await splitters.splitter.ainvoke({"docs": [node("a b")]}, {"configurable": {"chunk_size": 1,
                                                                                        "chunk_overlap": 0}})
    assert [c.page_content for c in result["docs"]] == ["a", "b"]
    assert splitters.splitter.get_input_schema().__name__ == "SplitterInputModel"
    assert splitters.splitter.get_output_schema().__name__ == "SplitterOutputModel"
    specs = {s.id: s for s in splitters.splitter.config_specs}
    assert specs["splitter_name"].default == "auto"
    assert specs["chunk_size"].default == "400"  # as declared, whatever runs came before
    assert specs["separators"].default == CONFIGURED_SEPARATORS
