"""What importing the module builds: the chains, the registry namespace, the configuration."""
from __future__ import annotations

import inspect

import pytest


def test_chains_and_their_names(retrievers):
    chains = retrievers.retrievers
    assert list(chains) == ["vs_retriever", "vs_recommender", "external_retriever", "search_tool_retriever"]
    assert chains["search_tool_retriever"] is retrievers.search_tool_chain
    assert chains["vs_recommender"] is retrievers.chain and retrievers.key == "vs_recommender"
    for name in ("vs_retriever", "vs_recommender"):
        typed = chains[name]
        assert typed.bound.name == "configurable_retriever"
        assert typed.InputType is retrievers.RetrieverInputModel
        assert list(typed.bound.first.steps__) == ["key", "input", "vs"]
        assert typed.bound.first.steps__["vs"] is retrievers.create_vs
    external = chains["external_retriever"]
    assert external.name == "external_retriever" and list(external.first.steps__) == ["key", "input"]
    assert [s for s in external.steps[1:]] == [retrievers.retriever_route, retrievers.make_output]
    assert retrievers.search_tool_chain.InputType is retrievers.SearchToolInputModel


def test_steps_are_functions_langchain_recognises(retrievers):
    assert inspect.iscoroutinefunction(retrievers.retriever_route.afunc)
    assert retrievers.retriever_route.name == "retriever_route"
    assert list(inspect.signature(retrievers.make_user_filter).parameters) == [
        "tag_groups", "org", "custom_tags", "retriever_doc_kvs", "allow", "deny", "doc_file_ids"]
    assert inspect.signature(retrievers.make_user_filter).parameters["doc_file_ids"].default is None


def test_namespace_is_the_class_registry(retrievers):
    import copy
    import itertools
    from collections import defaultdict
    from typing import List

    from community.retrievers import search_tool_retriever as web
    from community.retrievers import zel
    from langchain_core import runnables
    from plexa_client import models
    from utils import dbs

    expected = {
        "RunnablePassthrough": runnables.RunnablePassthrough, "RunnablePick": runnables.RunnablePick,
        "RunnableLambda": runnables.RunnableLambda, "RunnableParallel": runnables.RunnableParallel,
        "RouterRunnable": runnables.RouterRunnable, "RunnableGenerator": runnables.RunnableGenerator,
        "RunnableSequence": runnables.RunnableSequence, "chain_decorator": runnables.chain,
        "Filter": models.Filter, "FieldCondition": models.FieldCondition, "copy": copy, "deepcopy": copy.deepcopy,
        "combinations": itertools.combinations, "product": itertools.product, "List": List,
        "defaultdict": defaultdict, "ZELRetriever": zel.VectorStoreRetriever,
        "ZELRecommender": zel.VectorStoreRecommender, "ExternalRetriever": zel.ExternalRetriever,
        "SearchToolRetriever": web.SearchToolRetriever, "BingSearchAPIWrapper": web.BingSearchAPIWrapper,
        "TavilySearchAPIWrapper": web.TavilySearchAPIWrapper, "AliSearchAPIWrapper": web.AliSearchAPIWrapper,
        "get_redis_data": dbs.get_redis_data, "get_document_nodes_from_vs": dbs.get_document_nodes_from_vs,
        "getall_redis_data": dbs.getall_redis_data,
    }
    for name, value in expected.items():
        assert getattr(retrievers, name) is value, name
    for name in ("Document", "RetrieverInputModel", "SearchToolInputModel", "get_plexa_client", "create_vs",
                 "load_config", "Mintor", "RunnableValue", "logger", "client", "variables", "configurables",
                 "mappings", "config_map", "_get_document_nodes_from_vs", "_batch_get_document_nodes_from_vs",
                 "search_tool_retriever"):
        assert hasattr(retrievers, name), name


def configured_top_k():
    import json

    import velorin.retrievers as r

    request = {"kb_id": "kb", "query": "q"}
    first = r.retrievers["external_retriever"].first
    default = first.invoke(request)
    chosen = first.invoke(request, config={"configurable": {"top_k": "9"}})
    print(json.dumps({"members": list(first.steps__), "default": default["top_k"], "chosen": chosen["top_k"],
                      "key": chosen["key"], "input": chosen["input"], "vs": r.retrievers["vs_retriever"].bound.first.invoke(
                          request, config={"configurable": {"vs": "none"}})["vs"],
                      "vs_members": list(r.retrievers["vs_retriever"].bound.first.steps__)}))


def test_configurable_values_join_the_route_input(run_scenario):
    entry = {"variables": [{"name": "filter", "type": "class", "class": "Filter", "kwargs": []}],
             "configurables": [{"type": "value", "id": "top_k", "name": "top_k", "default": "5", "cast_fn": "int"},
                               # an id naming a fixed member replaces it (the store lookup here)
                               {"type": "value", "id": "vs", "name": "vs", "default": "no stores", "cast_fn": "str"}],
             "mappings": {"retriever": {"search_type": "similarity", "search_kwargs": {"k": 5, "score_threshold": 0},
                                        "post_process_kwargs": {}}}}
    result = run_scenario(configured_top_k, config={"configurables": {"retrievers": entry}}).json()
    assert result == {"members": ["key", "input", "top_k", "vs"], "default": 5, "chosen": 9, "key": "external_retriever",
                      "input": {"kb_id": "kb", "query": "q"}, "vs": "none", "vs_members": ["key", "input", "vs", "top_k"]}


def without_configuration():
    import asyncio
    import json

    import velorin.retrievers as r

    pieces = [r.variables, r.configurables, r.mappings, r.config_map]
    try:
        asyncio.run(r.retrievers["external_retriever"].ainvoke({"kb_id": "kb", "allow": ["kb"]}))
        outcome = "ran"
    except Exception as error:  # noqa: BLE001 - the scenario reports whatever the run raised
        outcome = type(error).__name__
    print(json.dumps({"pieces": pieces, "outcome": outcome}))


def test_missing_configuration_fails_at_the_first_run_not_at_import(run_scenario):
    result = run_scenario(without_configuration, config={"configurables": {"retrievers": None}}).json()
    # no default filter, and the access filter finds no data-type tables
    assert result == {"pieces": [[], [], [], {}], "outcome": "TypeError"}


def wrong_configuration_reader():
    import velorin.mintor

    velorin.mintor.load_config = lambda name: ([], [], [])
    import velorin.retrievers  # noqa: F401


def test_a_reader_result_of_three_pieces_stops_the_import(run_scenario):
    result = run_scenario(wrong_configuration_reader, check=False)
    assert result.returncode != 0
    assert "ValueError: not enough values to unpack (expected 4, got 3)" in result.stderr


def two_imports_with_their_own_globals():
    import asyncio
    import importlib
    import json
    import sys

    from langchain_core.documents import Document
    from langchain_core.runnables import RunnableLambda

    class Said:
        def __init__(self):
            self.lines = []

        def info(self, text):
            self.lines.append(text)

        debug = warning = error = info

    class Store:
        vector_name = "dense"

    def own_globals(module, label):
        said = Said()
        module.logger = said
        module.ZELRetriever = lambda **settings: RunnableLambda(
            lambda x: [Document(page_content=f"{label} store", metadata={"doc_id": label})])
        module.ExternalRetriever = lambda **settings: RunnableLambda(lambda x: [Document(page_content=f"{label} kb")])
        return said

    async def run(module):
        routed = module.retriever_route | module.make_output
        external = module.retrievers["external_retriever"]
        request = {"kb_id": "kb", "query": "q"}
        stores = await routed.ainvoke({"key": "vs_retriever", "input": request, "vs": [Store()]})
        allowed = await external.ainvoke({**request, "allow": ["kb"]})
        refused = await external.ainvoke({**request, "allow": []})
        return [doc.page_content for doc in stores + allowed + refused]

    first = importlib.import_module("velorin.retrievers")
    del sys.modules["velorin.retrievers"]
    second = importlib.import_module("velorin.retrievers")
    said = {"first": own_globals(first, "first"), "second": own_globals(second, "second")}
    # the first module's chains run after the second import, and again after the second's ran
    results = {"first": asyncio.run(run(first)), "second": asyncio.run(run(second))}
    results["first again"] = asyncio.run(run(first))
    print(json.dumps({"distinct": first is not second, "results": results,
                      "said": {label: [line for line in s.lines if "ID:" in line or "allow" in line]
                               for label, s in said.items()}}))


def test_a_module_imported_again_runs_on_its_own_globals(run_scenario):
    result = run_scenario(two_imports_with_their_own_globals).json()
    assert result["distinct"]
    assert result["results"] == {"first": ["first store", "first kb"], "second": ["second store", "second kb"],
                                 "first again": ["first store", "first kb"]}
    refused = "ExternalRetriever: kb_id kb not in allow list [], returning empty results"
    assert result["said"] == {"first": ["[Doc 1/1] 处理文档 ID: first", refused] * 2,
                              "second": ["[Doc 1/1] 处理文档 ID: second", refused]}
