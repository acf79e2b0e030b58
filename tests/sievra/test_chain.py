"""The property-extraction chain, end to end with scripted models."""
from __future__ import annotations

import asyncio
from typing import Dict

import pytest

from .conftest import APP_PROMPT_TEXT, APP_RECORDS

REPLY = '好的，结果如下：\n```json\n{"年份": "2023", "作者": " 张三 ", "部门": "  "}\n```'
KVS = {"年份": ("single", "2023"), "作者": (None, " 张三 ")}


def request(**extra) -> dict:
    return {"app_id": "a1", "question": "张三2023年的报告", "multi_round_num": "1",
            "history": [{"role": "human", "content": "你好"}, {"role": "ai", "content": "您好"},
                        {"role": "human", "content": "找报告"}], **extra}


def run(chain, inputs, mode: str, config: dict | None = None):
    if mode == "ainvoke":
        return asyncio.run(chain.ainvoke(inputs, config))
    return chain.invoke(inputs, config)


@pytest.mark.parametrize("mode", ["invoke", "ainvoke"])
def test_question_to_retriever_doc_kvs(sievra, properties, scripted, mode):
    properties(**APP_RECORDS)
    calls = scripted(REPLY)
    inputs = request(kb_ids=[], extra="carried")
    kvs = run(sievra.chain, inputs, mode)
    assert kvs == KVS and list(kvs) == list(KVS)
    [state] = calls.prompt_inputs
    assert state["template_name"] == "retriever_sievra_template"
    assert state["app_doc_kvs_str"] == APP_PROMPT_TEXT
    assert state["chat_history"] == "助手：您好\n用户：找报告"
    assert state["question"] == inputs["question"] and state["extra"] == "carried"
    assert state is not inputs and "template_name" not in inputs
    prompt = calls.model_prompt()
    assert APP_PROMPT_TEXT in prompt and inputs["question"] in prompt and "助手：您好\n用户：找报告" in prompt


def test_application_without_definitions_answers_without_a_model(sievra, properties, scripted, redis_reads):
    properties(app_kbs={"a1": ["k1"]})
    calls = scripted(REPLY)
    assert sievra.chain.invoke({"app_id": "a1"}) == {}  # no question, history or round count needed
    assert calls.prompt_inputs == [] and calls.model_messages == []
    assert redis_reads == [("get_redis_data", "app:a1", "kb_ids"), ("getall_redis_data", "kb:k1")]


def test_definitions_are_read_for_the_prompt_and_again_for_the_types(sievra, properties, scripted, redis_reads):
    properties(**APP_RECORDS)
    scripted(REPLY)
    sievra.chain.invoke(request())
    app_reads = [read for read in redis_reads if read[1] == "app:a1"]
    assert len(app_reads) == 2


def test_host_default_model_finds_no_property(sievra, properties):
    properties(**APP_RECORDS)
    assert sievra.chain.invoke(request()) == {}


def test_run_configurable_entries_update_the_requests_own_mapping(sievra, properties, scripted):
    properties(**APP_RECORDS)
    calls = scripted(REPLY)
    own = {"a": 1, "c": 4}
    sievra.chain.invoke(request(configurable=own), {"configurable": {"a": 2, "b": 3}})
    assert own == {"a": 2, "c": 4, "b": 3}
    for seen in (calls.prompt_configurables[0], calls.model_configurables[0]):
        assert {key: seen[key] for key in ("a", "b", "c")} == {"a": 2, "b": 3, "c": 4}


def test_model_binding_binds_one_mapping_to_prompt_and_model(sievra, scripted):
    import velorin.models

    scripted("{}")
    own = {"a": 1}
    binding = sievra.model_binding.func({"configurable": own, "model_name": "output_llm"}, {"configurable": {"b": 2}})
    prompt_binding, model_binding = binding.first, binding.last
    assert prompt_binding.bound is sievra.prompt and model_binding.bound is velorin.models.models["output_llm"]
    assert prompt_binding.config["configurable"] is own is model_binding.config["configurable"]
    assert own == {"a": 1, "b": 2}
    assert sievra.model_binding.func({}, {}).last.config == {"configurable": {}}


@pytest.mark.parametrize("model_name, expected", [
    ("absent", KVS),
    ("other_llm", {"年份": ("single", "1999")}),
])
def test_model_is_chosen_by_name(sievra, properties, scripted, model_name, expected):
    properties(**APP_RECORDS)
    scripted(REPLY)
    scripted('{"年份": "1999"}', name="other_llm")
    inputs = request() if model_name == "absent" else request(model_name=model_name)
    assert sievra.chain.invoke(inputs) == expected


@pytest.mark.parametrize("inputs, reply, error", [
    (request(model_name=None), REPLY, KeyError),               # present with no value
    (request(model_name="missing"), REPLY, KeyError),
    ({k: v for k, v in request().items() if k != "app_id"} | {"kb_ids": ["k1"]}, REPLY, KeyError),
    ({k: v for k, v in request().items() if k != "question"}, REPLY, KeyError),
    ({k: v for k, v in request().items() if k != "history"}, REPLY, KeyError),
    (request(multi_round_num="two"), REPLY, ValueError),
    (request(multi_round_num=None), REPLY, TypeError),
    (request(), '{"页数": "3"}', KeyError),                    # a property that is not defined
])
def test_failures_end_the_run(sievra, properties, scripted, inputs, reply, error):
    properties(**APP_RECORDS)
    scripted(reply)
    with pytest.raises(error):
        sievra.chain.invoke(inputs)


@pytest.mark.parametrize("rounds, transcript", [
    (2.9, "用户：你好\n助手：您好\n用户：找报告"),  # truncated to 2
    ("0", "用户：你好\n助手：您好\n用户：找报告"),
    (1, "助手：您好\n用户：找报告"),
])
def test_round_count_is_turned_into_an_integer(sievra, properties, scripted, rounds, transcript):
    properties(**APP_RECORDS)
    calls = scripted("{}")
    assert sievra.chain.invoke(request(multi_round_num=rounds)) == {}
    assert calls.prompt_inputs[0]["chat_history"] == transcript


def test_chain_declares_its_types_and_logs_its_steps(sievra, properties, scripted, logs):
    from velorin.protocol import SievraInputModel

    assert sievra.chain.get_input_schema() is SievraInputModel
    assert sievra.chain.OutputType == Dict
    properties(**APP_RECORDS)
    scripted('{"作者": "张三"}')
    sievra.chain.invoke(request())
    assert logs("debug") == [f"app_id:a1,app_doc_kvs_str:{APP_PROMPT_TEXT}",
                                  '''sievra llm_result:{"作者": "张三"}''',
                                  "sievra json:{'作者': '张三'}"]


def test_extracted_properties_narrow_the_retrieval_filter(sievra, properties, scripted):
    retrievers = pytest.importorskip("velorin.retrievers")
    properties(**APP_RECORDS)
    scripted(REPLY)
    kvs = sievra.chain.invoke(request())
    flt = retrievers.make_user_filter([[-1]], [-1], [[-1]], kvs, [], [])
    conditions = {c.key: c.match for c in flt.must if getattr(c, "key", "").startswith("metadata.properties.")}
    assert conditions["metadata.properties.年份"].text == "2023"
    assert conditions["metadata.properties.作者"].any == [" 张三 "]
