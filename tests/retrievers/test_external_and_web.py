"""The external-knowledge route and the web-search chain, end to end."""
from __future__ import annotations

import datetime

import pytest

KB = "kb_ext"


@pytest.fixture
def external_knowledge(seed_redis):
    seed_redis({f"external_knowledge:{KB}": {
        "e1": {"title": "Leave", "content": "how to request annual leave", "url": "https://wiki/leave"},
        "e2": {"title": "Travel", "content": "travel expense rules"},
    }})


@pytest.mark.parametrize("kb_id, allow, allowed", [
    (KB, [f"org/dept/{KB}"], True),
    (KB, [f"  team/{KB} \n"], True),
    (KB, [KB], True),
    (KB, [f"team/{KB}/"], False),
    (KB, [f"team/{KB}1"], False),
    (KB, ["team/other", f"x/{KB}"], True),
    (KB, [], False),
    (KB, None, False),  # no allow key at all
])
async def test_allow_list_decides(retrievers, external_knowledge, run_both, logs, kb_id, allow, allowed):
    request = {"kb_id": kb_id, "query": "annual leave"}
    if allow is not None:
        request["allow"] = allow
    docs = await run_both(retrievers.retrievers["external_retriever"], request)
    if allowed:
        assert [d.page_content for d in docs] == ["how to request annual leave"]
        assert docs[0].metadata["data_type"] == "external"
    else:
        assert docs == []
        assert logs("info")[-1] == (f"ExternalRetriever: kb_id {kb_id} not in allow list {allow or []}, "
                                    "returning empty results")


@pytest.mark.parametrize("kb_id, settings, k, threshold", [
    (KB, {KB: {"recall_topk": 1, "recall_threshold_score": 0.5}}, 1, 0.5),
    (KB, {KB: {"recall_topk": None}}, None, 0.03),
    (KB, {}, 5, 0.03),
    (7, {"7": {"recall_topk": 1}}, 5, 0.03),  # looked up under the integer itself
    (7, {7: {"recall_topk": 2}}, 2, 0.03),
])
async def test_external_recall_settings(retrievers, constructions, kb_id, settings, k, threshold):
    external_settings = constructions("ExternalRetriever")
    request = {"kb_id": kb_id, "allow": [f"a/{kb_id}"], "retriever_settings": settings, "query": "q"}
    await retrievers.retrievers["external_retriever"].ainvoke(request)
    assert external_settings == [{"name": "ExternalRetriever",
                                  "search_kwargs": {"kb_id": kb_id, "k": k, "score_threshold": threshold}}]


async def test_external_route_yields_one_entry(retrievers, external_knowledge):
    route_input = {"key": "external_retriever", "input": {"kb_id": KB, "allow": [KB], "query": "travel"}}
    result = await retrievers.retriever_route.ainvoke(route_input)
    assert list(result) == ["external_retriever"]
    assert [d.metadata["external_id"] for d in result["external_retriever"]] == ["e2"]


@pytest.mark.parametrize("request_, error", [
    ({"allow": [KB]}, KeyError),
    ({"kb_id": KB, "allow": None}, TypeError),
    ({"kb_id": KB, "allow": [5]}, AttributeError),
    ({"kb_id": KB, "allow": [KB], "retriever_settings": {KB: "fast"}}, AttributeError),
])
async def test_external_route_errors(retrievers, request_, error):
    with pytest.raises(error):
        await retrievers.retrievers["external_retriever"].ainvoke(request_)


# ---------------------------------------------------------------------- web search

TOOLS = {
    "t-bing": {"type": "Bing", "api_key": "bing-secret", "market": "zh-CN"},
    "t-tavily": {"type": "TAVILY", "api_key": "tavily-secret"},
    "t-ali": {"type": "ali"},
    "t-other": {"type": "google"},
    "t-number": {"type": 3},
}


@pytest.fixture
def search_tools(seed_redis):
    seed_redis({"search_tools": TOOLS})


@pytest.fixture
def built_searches(retrievers, monkeypatch) -> list[dict]:
    from langchain_core.runnables import RunnableLambda

    built = []

    def spy(**settings):
        built.append(settings)
        return RunnableLambda(lambda request: [])

    monkeypatch.setattr(retrievers, "SearchToolRetriever", spy)
    return built


def tool(tool_id, count=None, freshness=None):
    return {"id": tool_id, "parameters": {"count": count, "freshness": freshness}}


@pytest.mark.parametrize("tools, wrappers, parameters", [
    ([tool("t-bing", 2), tool("t-other"), tool("t-ali", freshness="oneWeek")],
     ["BingSearchAPIWrapper", "AliSearchAPIWrapper"],
     [{"count": 2, "freshness": None}, {"count": None, "freshness": "oneWeek"}]),
    ([tool("t-tavily")], ["TavilySearchAPIWrapper"], [{"count": None, "freshness": None}]),
    ([tool("t-bing"), tool("t-bing")], ["BingSearchAPIWrapper"] * 2, [{"count": None, "freshness": None}] * 2),
    ([], [], []),
])
def test_tools_become_wrappers(retrievers, search_tools, built_searches, tools, wrappers, parameters):
    assert retrievers.search_tool_chain.invoke({"query": "q", "search_tools": tools}) == []
    [settings] = built_searches
    assert list(settings) == ["name", "search_tools", "search_kwargs"]
    assert settings["name"] == "search_tool_retriever"
    assert [type(w).__name__ for w in settings["search_tools"]] == wrappers
    assert settings["search_kwargs"] == parameters
    for wrapper in settings["search_tools"]:
        record = TOOLS[next(k for k, v in TOOLS.items() if v["type"] == wrapper.type)]
        assert wrapper.settings == {k: v for k, v in record.items() if k not in ("type", "api_key")}
        assert "secret" not in repr(wrapper)


def test_record_models_as_tools(retrievers, search_tools, built_searches):
    from velorin.protocol import SearchParametersModel, SearchToolModel

    tools = [SearchToolModel(id="t-bing", parameters=None),
             SearchToolModel(id="t-ali", parameters=SearchParametersModel(count=3))]
    retrievers.search_tool_chain.invoke({"query": "q", "search_tools": tools})
    assert built_searches[0]["search_kwargs"] == [None, {"count": 3, "freshness": None}]


@pytest.mark.parametrize("request_, error", [
    ({"query": "q"}, KeyError),
    ({"query": "q", "search_tools": [tool("t-missing")]}, KeyError),
    ({"query": "q", "search_tools": [tool("t-number")]}, AttributeError),
    ({"query": "q", "search_tools": [{"id": "t-bing"}]}, KeyError),
    ({"query": "q", "search_tools": ["t-bing"]}, AttributeError),
])
def test_search_tool_errors(retrievers, search_tools, request_, error):
    with pytest.raises(error):
        retrievers.search_tool_chain.invoke(request_)


@pytest.fixture
def offline_web(monkeypatch):
    from community.retrievers import search_tool_retriever as web

    monkeypatch.setattr(web, "web_pages", [
        {"title": "Leave policy", "url": "https://hr/leave", "content": "annual leave request policy",
         "published": "2024-05-30"},
        {"title": "Old leave policy", "url": "https://hr/leave-2019", "content": "annual leave rules of 2019",
         "published": "2019-01-01"},
        {"title": "Canteen", "url": "https://hr/food", "content": "canteen menu", "published": "2024-05-31"},
    ])
    monkeypatch.setattr(web, "current_date", lambda: datetime.date(2024, 6, 1))


async def test_web_search_end_to_end(retrievers, search_tools, offline_web, run_both):
    request = {"query": "annual leave", "search_tools": [tool("t-bing", count=1), tool("t-ali", freshness="oneWeek"),
                                                         tool("t-other")]}
    docs = await run_both(retrievers.retrievers["search_tool_retriever"], request)
    assert [(d.metadata["search_tool"], d.metadata["url"]) for d in docs] == [
        ("Bing", "https://hr/leave"), ("ali", "https://hr/leave")]
    assert [(d.metadata["url"]) for d in retrievers.search_tool_chain.invoke(request)] == [
        "https://hr/leave", "https://hr/leave"]
