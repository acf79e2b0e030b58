"""What importing velorin.relayne builds, and the host's answer chain end to end."""
from __future__ import annotations

import inspect
from typing import Any, AsyncIterator

import pytest
from langchain_core.documents import Document
from langchain_core.language_models import GenericFakeChatModel
from langchain_core.messages import AIMessage
from langchain_core.prompts import ChatPromptTemplate
from langchain_core.runnables import RunnableGenerator, RunnableLambda, RunnableParallel


def test_module_level_objects(relayne):
    assert relayne.thoughts_config == {"wait_time": 2, "max_time": 30}
    assert (relayne.wait_time, relayne.max_time) == (2, 30)
    assert relayne.metric_type == {"原子指标": 0, "派生指标": 1, "复合指标": 2}
    assert isinstance(relayne.astreaming_parser, RunnableGenerator)
    assert relayne.astreaming_parser.name == "_astreaming_parse"
    assert relayne.astreaming_parser.InputType is Any and relayne.astreaming_parser.OutputType is str


def test_function_signatures(relayne):
    parse = relayne._astreaming_parse
    assert inspect.isasyncgenfunction(parse)
    assert str(inspect.signature(parse)) == "(chunks: AsyncIterator[Any], config) -> AsyncIterator[str]"
    assert inspect.signature(parse).parameters["chunks"].annotation == AsyncIterator[Any]
    assert str(inspect.signature(relayne.emit)) == "(text: str, **kwargs)"
    for name, params in [("merge_dicts", "(d1, d2)"), ("make_sources_documents", "(recall_nodes)"), ("feedback", "(x)"),
                         ("filter_source_and_format_answer_by_sup", "(response)"),
                         ("filter_source_and_format_answer_by_mapping", "(response, mappings)"),
                         ("check_substring_repeat_times", "(output_window, config)")]:
        assert str(inspect.signature(getattr(relayne, name))) == params


@pytest.mark.parametrize("thoughts", [None, "not a mapping"])
def test_import_fails_without_a_thoughts_mapping(run_scenario, thoughts):
    def scenario():
        import velorin.relayne  # noqa: F401

    result = run_scenario(scenario, config={"configurables": {"thoughts": thoughts}}, check=False)  # None: absent
    assert result.returncode != 0 and "AttributeError" in result.stderr


async def test_the_host_answer_chain(relayne, make_config, redis_db):
    """Chain state -> charge and prompt | model side by side -> the parser, streamed."""
    hits = [Document(page_content="Pumps need oil.", metadata={"score": 0.97, "source": "kb/pump.pdf",
                                                                "image_url": "img-1", "data_type": "doc-chunk"})]
    model = GenericFakeChatModel(messages=iter([AIMessage(content="Oil the pump<sup>1</sup> weekly.")]))
    prompt = ChatPromptTemplate.from_messages([("human", "{question}")])
    answer_chain = RunnableParallel(
        response_variables=relayne.charge,
        model_output=RunnableLambda(lambda state: {"question": state["question"]}) | prompt | model,
    ) | relayne.astreaming_parser
    state = {"question": "How to keep a pump?", "recall_nodes": hits, "response_type": ["DOC"], "output_llm": "chat-1",
             "session_id": "s-road"}
    config = make_config(session_id="s-road", metadata={"debugs": [], "infos": [], "warnings": [], "errors": [],
                                                        "time_stamp": {"chain_start_time": "t0"}})
    items = [item async for item in answer_chain.astream(state, config)]
    *pieces, record = items
    assert "".join(pieces) == "Oil the pump<sup>1</sup> weekly."
    assert record["answer"] == "Oil the pump weekly." and record["LLM"] == ["chat-1"]
    assert [s["title"] for s in record["sources_documents"]] == ["pump.pdf"]
    assert record["feedback"][0]["type"] == "high_quality_answer" and record["answer_image_urls"] == ["img-1"]
    assert redis_db.hgetall("thought:s-road") == {"end": "1"}


# (module function, citations on): each is called by the stream or by charge
OWN_FUNCTIONS = [("emit", False), ("merge_dicts", False), ("make_sources_documents", False), ("feedback", False),
                 ("filter_source_and_format_answer_by_sup", False), ("filter_source_and_format_answer_by_mapping", True)]


@pytest.mark.parametrize("name, cite", OWN_FUNCTIONS)
async def test_own_functions_replaced_on_the_module_take_effect(relayne, monkeypatch, make_config, name, cite):
    """As a Python module's globals: the host or a test may wrap any of them."""
    calls = []
    original = getattr(relayne, name)

    def wrapper(*args, **kwargs):
        calls.append(sorted(kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(relayne, name, wrapper)
    variables = relayne.charge.invoke({"recall_nodes": [Document(page_content="p", metadata={"score": 0.2})]})
    chunks = [{"response_variables": variables}, {"response_variables": {"extra": {"a": 1}}},
              {"response_variables": {"extra": {"b": 2}}}, {"model_output": "x<sup>1</sup>"}]

    async def feed():
        for chunk in chunks:
            yield chunk

    items = [item async for item in relayne._astreaming_parse(feed(), make_config(cite=cite))]
    assert items[-1]["sources_documents"][0]["content"] == "p"
    assert calls, f"{name} replaced on the module was not called"
    if name == "emit":
        assert calls == [["counter", "session_id", "text", "timestamp"]]  # keywords only
