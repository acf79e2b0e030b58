"""`charge` (the host's chain state into response variables) and `merge_dicts`."""
from __future__ import annotations

import pytest
from langchain_core.documents import Document
from langchain_core.runnables import RunnableLambda


@pytest.fixture(params=["invoke", "ainvoke", "batch"])
def run_charge(relayne, request):
    """Runs `charge` through one of the runnable's entry points."""

    async def run(state: dict, config: dict | None = None):
        if request.param == "invoke":
            return relayne.charge.invoke(state, config)
        if request.param == "ainvoke":
            return await relayne.charge.ainvoke(state, config)
        return relayne.charge.batch([state], config)[0]

    return run


async def test_empty_state(run_charge):
    variables = await run_charge({})
    assert variables == {"response_type": [], "confidence": 0, "relevance": 0, "sources_documents": [], "LLM": [],
                         "external_service": {}, "data_source_query": {}, "session_id": None}
    assert list(variables) == ["response_type", "confidence", "relevance", "sources_documents", "LLM",
                               "external_service", "data_source_query", "session_id"]


# (state, models listed)
MODEL_CASES = [
    ({"output_llm": "top", "configurable": {"output_llm": "inner"}}, ["inner"]),
    ({"output_llm": "", "chat_assistant_llm": "chat"}, ["chat"]),
    ({"configurable": {"chat_assistant_llm": "inner-chat"}, "chat_assistant_llm": "chat"}, ["inner-chat"]),
    ({"output_llm": "a", "sql_or_api_analysis_llm": "sql", "configurable": {"sql_or_api_analysis_llm": "inner"}},
     ["a", "sql"]),
    ({"configurable": {"sql_or_api_analysis_llm": "inner"}}, ["inner"]),
    ({"output_llm": "same", "sql_or_api_analysis_llm": "same"}, ["same", "same"]),
    ({"output_llm": 0, "chat_assistant_llm": None}, []),
]


@pytest.mark.parametrize("state, models", MODEL_CASES)
async def test_models_used(run_charge, state, models):
    assert (await run_charge(state))["LLM"] == models


async def test_models_in_the_run_configuration_are_not_listed(run_charge):
    assert (await run_charge({}, {"configurable": {"output_llm": "from-config"}}))["LLM"] == []


async def test_state_values_are_taken_over_as_they_are(run_charge):
    external, sql, types = {"question_id": "q"}, {"sql": "select 1"}, ["DbQuery"]
    hits = [Document(page_content="p", metadata={"score": 0.3}), Document(page_content="q", metadata={"score": 0.8})]
    variables = await run_charge({"recall_nodes": hits, "response_type": types, "confidence": 0.9,
                                  "external_service_response_info": external, "data_source_query_info": sql,
                                  "session_id": "s9"})
    assert variables["external_service"] is external and variables["data_source_query"] is sql
    assert variables["response_type"] is types and variables["session_id"] == "s9"
    assert variables["relevance"] == 0.8 and [s.content for s in variables["sources_documents"]] == ["p", "q"]


@pytest.mark.parametrize("state, error", [("not a mapping", AttributeError), ({"configurable": ["x"]}, AttributeError)])
def test_bad_state_fails(relayne, state, error):
    with pytest.raises(error):
        relayne.charge.invoke(state)


def test_charge_is_a_runnable_named_charge(relayne):
    assert isinstance(relayne.charge, RunnableLambda) and relayne.charge.name == "charge"


# (d1, d2, merged d1)
MERGE_CASES = [
    ({"k": {"m": 1}}, {"k": {"m": 2, "n": 3}}, {"k": {"m": 3, "n": 3}}),
    ({"k": [1]}, {"k": [2, 3]}, {"k": [1, 2, 3]}),
    ({"k": "ab"}, {"k": "cd"}, {"k": "abcd"}),
    ({"k": True}, {"k": True}, {"k": 2}),
    ({"k": (1,)}, {"k": (2,)}, {"k": (1, 2)}),
    ({"k": ["a"]}, {"k": "bc"}, {"k": ["a", "b", "c"]}),
    ({"k": None}, {"k": 5}, {"k": 5}),
    ({"k": 5}, {"k": None}, {"k": None}),
    ({"k": {"m": 1}}, {"k": [1]}, {"k": [1]}),
    ({"k": 1, "other": 2}, {}, {"k": 1, "other": 2}),
    ({}, {"new": [1]}, {"new": [1]}),
]


@pytest.mark.parametrize("d1, d2, merged", MERGE_CASES)
def test_merge_dicts(relayne, d1, d2, merged):
    inner = d1.get("k")
    assert relayne.merge_dicts(d1, d2) is d1
    assert d1 == merged
    if isinstance(inner, (list, dict)) and isinstance(merged["k"], type(inner)):
        assert d1["k"] is inner  # lists and mappings change in place


def test_merge_dicts_by_keyword_and_partial_failure(relayne):
    d1 = {"a": [1], "b": "text", "c": 1}
    with pytest.raises(TypeError):
        relayne.merge_dicts(d2={"a": [2], "b": 3, "c": 1}, d1=d1)
    assert d1 == {"a": [1, 2], "b": "text", "c": 1}  # keys before the failure stay merged
