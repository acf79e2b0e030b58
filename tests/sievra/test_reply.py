"""The model's reply parsed into property values, and paired with the properties' types."""
from __future__ import annotations

import json

import pytest


@pytest.mark.parametrize("reply, expected", [
    ('根据问题：\n```json\n{"年份": "2023"}\n```\n以上。', {"年份": "2023"}),
    ('```json{"a": "1"}', {"a": "1"}),                          # no closing fence: to the end
    ('x ``` {"a": "1"} ``` y ```json {"b": "2"} ```', {"b": "2"}),  # the json-tagged block wins
    ('```\n{"a": "1"}\n```', {"a": "1"}),                       # untagged fence
    ('{{"a": "1", "b": "2"}}', {"a": "1", "b": "2"}),           # doubled braces from a template
    ('  {"a": "1"}  ', {"a": "1"}),
    ('{"blank": "  ", "empty": "", "word": " 张三 "}', {"word": " 张三 "}),  # blanks kept around a value
    ('{}', {}),
    ('null', {}),
    ('[]', {}),
    ('""', {}),
    ('0', {}),
])
def test_reply_values(sievra, reply, expected):
    parsed = sievra.parse_llm_kvs_result(reply)
    assert parsed == expected and list(parsed) == list(expected)


@pytest.mark.parametrize("reply, error", [
    ('```JSON\n{"a": "1"}\n```', json.JSONDecodeError),   # an upper-case tag stays in front of the object
    ("no json here", json.JSONDecodeError),
    ('{"a": 1}', AttributeError),                         # every value must be text
    ('{"a": null}', AttributeError),
    ('["a"]', AttributeError),                            # a non-empty array is no object
    (None, TypeError),
])
def test_reply_failures(sievra, reply, error):
    with pytest.raises(error):
        sievra.parse_llm_kvs_result(x=reply)


DEFINITIONS = {"年份": ("single", "文档的年份"), "作者": (None, "作者姓名")}


@pytest.mark.parametrize("values, expected", [
    ({"作者": " 张三 "}, {"作者": (None, " 张三 ")}),
    ({"作者": "张三", "年份": "2023"}, {"作者": (None, "张三"), "年份": ("single", "2023")}),  # the reply's order
    ({}, {}),
])
def test_values_are_paired_with_their_types(sievra, values, expected):
    kvs = sievra.generate_retriever_kvs({"doc_kvs_result": values, "doc_kvs_def": DEFINITIONS})
    assert kvs == expected and list(kvs) == list(expected)


def test_a_property_the_model_made_up_fails_the_pairing(sievra):
    with pytest.raises(KeyError, match="页数"):
        sievra.generate_retriever_kvs(x={"doc_kvs_result": {"页数": "3"}, "doc_kvs_def": DEFINITIONS})
