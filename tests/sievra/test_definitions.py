"""Property definitions of an application's knowledge bases and their prompt text."""
from __future__ import annotations

import json

import pytest

from .conftest import APP_DEFINITIONS, APP_PROMPT_TEXT, APP_RECORDS, prop


def test_definitions_of_an_app_with_several_knowledge_bases(sievra, properties, logs):
    properties(**APP_RECORDS)
    definitions = sievra.get_app_document_kvs_from_redis({"app_id": "a1"})
    assert list(definitions.items()) == list(APP_DEFINITIONS.items())
    assert sievra.get_app_document_kvs_str(input={"app_id": "a1", "kb_ids": None}) == APP_PROMPT_TEXT
    prompts = {name: prompt for name, (_, prompt) in APP_DEFINITIONS.items()}
    assert logs("info") == [f"keyinfo parameters map :{prompts}"]


@pytest.mark.parametrize("request_, reads", [
    # the request's knowledge bases: the application record is not read
    ({"app_id": "a1", "kb_ids": ["k1"]},
     [("getall_redis_data", "kb:k1"), ("get_redis_data", "extractors", "e1")]),
    # an empty list: the application's; an unlinked knowledge base is skipped
    ({"app_id": "a2", "kb_ids": []},
     [("get_redis_data", "app:a2", "kb_ids"), ("getall_redis_data", "kb:k3"), ("getall_redis_data", "kb:7"),
      ("get_redis_data", "extractors", "e1")]),
    # an extractor linked to two documents is read once for each
    ({"app_id": "a2", "kb_ids": ["k2"]},
     [("getall_redis_data", "kb:k2"), ("get_redis_data", "extractors", "e1"), ("get_redis_data", "extractors", "e1")]),
])
def test_knowledge_bases_of_a_request(sievra, properties, redis_reads, request_, reads):
    properties(app_kbs={"a2": ["k3", 7]}, links={"k1": {"d1": ["e1"]}, "7": {"d": ["e1"]}, "k2": {"d1": ["e1"], "d2": ["e1"]}},
               extractors=APP_RECORDS["extractors"])
    assert list(sievra.get_app_document_kvs_from_redis(request_)) == ["年份", "作者", "部门"]
    assert redis_reads == reads


@pytest.mark.parametrize("definitions", [
    [],
    [prop("年份", "", "single"), prop("", "说明"), prop("", "", "group", [prop("作者", None)])],
])
def test_no_counting_definition_gives_no_prompt_text(sievra, properties, logs, definitions):
    properties(app_kbs={"a1": ["k1"]}, links={"k1": {"d1": ["e1"]}}, extractors={"e1": definitions})
    assert sievra.get_app_document_kvs_from_redis({"app_id": "a1"}) == {}
    assert sievra.get_app_document_kvs_str({"app_id": "a1"}) is None
    assert logs("info") == []


def test_a_group_lends_its_members_and_a_plain_definition_follows_the_same_order(sievra, properties):
    properties(app_kbs={"a1": ["k1"]}, links={"k1": {"d1": ["e1"]}}, extractors={"e1": [
        prop("作者", "first", "single"),
        prop("组", "组说明", "group", [prop("作者", "member"), prop("子组", "子组说明", "group", [prop("x", "y")])]),
    ]})
    assert sievra.get_app_document_kvs_from_redis({"app_id": "a1"}) == {
        "作者": (None, "member"), "子组": ("group", "子组说明")}


@pytest.mark.parametrize("records, raw_links, error", [
    ({}, {}, TypeError),                                                        # no application record
    ({"app_kbs": {"a1": ["k1"]}}, {"kb:k1": "not json"}, json.JSONDecodeError),  # a link that is not JSON
    ({"app_kbs": {"a1": ["k1"]}, "links": {"k1": {"d1": ["gone"]}}}, {}, TypeError),  # an extractor not stored
    ({"app_kbs": {"a1": ["k1"]}, "links": {"k1": {"d1": ["e1"]}}, "extractors": {"e1": ["text"]}}, {},
     AttributeError),                                                           # a definition that is no mapping
    ({"app_kbs": {"a1": ["k1"]}, "links": {"k1": {"d1": ["e1"]}},
      "extractors": {"e1": [{"name": "g", "type": "group", "fields": None}]}}, {}, TypeError),
])
def test_failures_of_the_records(sievra, properties, redis_db, records, raw_links, error):
    properties(**records)
    for name, text in raw_links.items():
        redis_db.hset(name, "d1", text)
    with pytest.raises(error):
        sievra.get_app_document_kvs_str({"app_id": "a1"})
