import asyncio
import copy
import json
import logging
import traceback
from pathlib import Path

import pytest
from pydantic import BaseModel, ValidationError

from langchain_core.runnables import ConfigurableField, RunnableSerializable

import velorin.values as values
from velorin.values import RunnablePrompt, RunnablePydanticModel, RunnableValue

ROOT = Path(__file__).resolve().parents[2]


def run_every_mode(make_runnable, input=None, config=None):
    """Runs a fresh runnable through each entry point; returns {mode: output}."""

    async def run_async():
        out = {"ainvoke": await make_runnable().ainvoke(input, config)}
        out["astream"] = [chunk async for chunk in make_runnable().astream(input, config)]
        return out

    outputs = {
        "invoke": make_runnable().invoke(input, config),
        "batch": make_runnable().batch([input, input], config),
        "stream": list(make_runnable().stream(input, config)),
    }
    outputs.update(asyncio.run(run_async()))
    return outputs


def expect_in_every_mode(outputs, expected):
    assert outputs["invoke"] == expected
    assert outputs["ainvoke"] == expected
    assert outputs["batch"] == [expected, expected]
    assert outputs["stream"] == [expected]
    assert outputs["astream"] == [expected]


@pytest.mark.parametrize("cls", [RunnableValue, RunnablePrompt, RunnablePydanticModel])
def test_classes_are_runnable_serializable_records(cls):
    assert issubclass(cls, RunnableSerializable)
    assert cls.__module__ == "velorin.values"
    assert "name" in cls.__fields__


def test_field_declarations():
    assert list(RunnableValue.__fields__) == ["name", "value", "values", "dict_values", "cast_fn"]
    assert list(RunnablePrompt.__fields__) == ["name", "prompt", "messages"]
    assert list(RunnablePydanticModel.__fields__) == ["name", "json_str", "basemodel"]
    fresh = RunnableValue()
    assert (fresh.value, fresh.values, fresh.dict_values, fresh.cast_fn) == (None, [], [], None)
    assert RunnablePrompt().messages == []
    with pytest.raises(ValidationError):
        RunnablePydanticModel(basemodel=int)


def merged_json(*texts):
    return RunnableValue(dict_values=list(texts), cast_fn=json.loads)


VALUE_CASES = [
    # (fields, expected output, expected name)
    ({}, [], "set_value:[]"),
    ({"value": "5", "cast_fn": int}, 5, "set_value:5"),
    ({"value": ""}, "", "set_value:"),
    ({"value": "abcdefghijklmnopqrstuvwxy"}, "abcdefghijklmnopqrstuvwxy", "set_value:abcdefghij"),
    ({"value": "7", "values": ["1", "2"], "cast_fn": int}, 7, "set_value:7"),
    ({"values": ["1", "2"], "cast_fn": float}, [1.0, 2.0], "set_value:[1.0, 2.0]"),
    ({"dict_values": ['{"a": 1, "b": 2}', '{"a": 3}'], "cast_fn": json.loads}, {"a": 3, "b": 2}, "set_value:{'a': 3, '"),
]


@pytest.mark.parametrize("fields, expected, name", VALUE_CASES)
def test_runnable_value_output_and_name(fields, expected, name):
    outputs = run_every_mode(lambda: RunnableValue(**fields), input={"ignored": True})
    expect_in_every_mode(outputs, expected)
    runnable = RunnableValue(**fields)
    assert runnable.invoke({}) == expected
    assert runnable.name == name


def test_runnable_value_writes_casts_back():
    runnable = RunnableValue(value="7", values=["1", "2"], cast_fn=int)
    assert runnable.invoke({}) == 7
    assert runnable.value == 7 and runnable.values == [1, 2]
    assert runnable.invoke({}) == 7
    unset = RunnableValue(value="x")
    unset.invoke({})
    assert unset.cast_fn is str
    merged = merged_json('{"a": 1}', '{"b": 2}')
    merged.invoke({})
    assert merged.dict_values == {"a": 1, "b": 2}


def test_runnable_value_failures_keep_earlier_writes():
    runnable = RunnableValue(value="3", values=["x"], cast_fn=int)
    with pytest.raises(ValueError):
        runnable.invoke({})
    assert runnable.value == 3 and runnable.values == ["x"]
    not_a_mapping = RunnableValue(dict_values=["[1]"], cast_fn=json.loads)
    with pytest.raises((TypeError, ValueError)):
        not_a_mapping.invoke({})
    assert not_a_mapping.dict_values == ["[1]"]


# Each field filled with JSON texts that a decoder turns into objects of its own.
DECODED_FIELDS = {
    "value": {"value": '{"a": [1, 2]}', "cast_fn": json.loads},
    "values": {"values": ['{"a": 1}', '"b"'], "cast_fn": json.loads},
    "dict_values": {"dict_values": ['{"a": 1}', '{"b": 2}'], "cast_fn": json.loads},
}


@pytest.mark.parametrize("fields", DECODED_FIELDS.values(), ids=DECODED_FIELDS.keys())
def test_shared_runnable_value_does_not_cast_its_own_result_again(fields):
    runnable = RunnableValue(**fields)
    first = runnable.invoke({})
    assert runnable.invoke({}) == first
    assert runnable.invoke({}) is first
    assert asyncio.run(runnable.ainvoke({})) == first


def test_runnable_value_casts_a_newly_assigned_value():
    runnable = RunnableValue(value='{"a": 1}', cast_fn=json.loads)
    runnable.invoke({})
    runnable.value = '{"a": 2}'
    assert runnable.invoke({}) == {"a": 2}


@pytest.mark.parametrize(
    "fields, new_cast_fn, expected",
    [
        ({"value": "5"}, int, 5),
        ({"values": ["1", "2"]}, float, [1.0, 2.0]),
    ],
    ids=["value", "values"],
)
def test_runnable_value_casts_again_with_a_newly_assigned_converter(fields, new_cast_fn, expected):
    runnable = RunnableValue(**fields)
    runnable.invoke({})
    runnable.cast_fn = new_cast_fn
    result = runnable.invoke({})
    assert result == expected and type(result) is type(expected)


def test_runnable_value_copies_keep_their_own_casts():
    runnable = RunnableValue(value='{"a": 1}', cast_fn=json.loads)
    runnable.invoke({})
    assert copy.deepcopy(runnable).invoke({}) == {"a": 1}
    shallow = runnable.copy()
    assert shallow.invoke({}) == {"a": 1}
    shallow.value = '{"a": 2}'
    assert shallow.invoke({}) == {"a": 2}
    assert runnable.invoke({}) == {"a": 1}


def test_runnable_prompt_returns_text_or_messages_and_logs(monkeypatch):
    seen = []
    monkeypatch.setattr(values, "logger", type("L", (), {"debug": staticmethod(seen.append)}))
    messages = [{"role": "user", "content": "hi"}]
    expect_in_every_mode(run_every_mode(lambda: RunnablePrompt(messages=messages)), messages)
    assert seen[0] == "RunnablePrompt:\n" + str(messages)
    assert RunnablePrompt(prompt="", messages=messages).invoke(None) == ""
    assert RunnablePrompt(prompt="Q: {q}").invoke(None) == "Q: {q}"


class Answer(BaseModel):
    text: str = "none"
    score: int = 0


@pytest.mark.parametrize(
    "json_str, expected",
    [
        ('{"text": "yes", "score": 2}', Answer(text="yes", score=2)),
        ("", Answer),
        (None, Answer),
    ],
)
def test_runnable_pydantic_model_builds_record_or_returns_class(json_str, expected):
    outputs = run_every_mode(lambda: RunnablePydanticModel(json_str=json_str, basemodel=Answer), input={})
    expect_in_every_mode(outputs, expected)


def test_runnable_pydantic_model_runs_set_value_as_traced_child():
    from langchain_core.tracers.stdout import ConsoleCallbackHandler  # noqa: F401
    from langchain_core.tracers.base import BaseTracer

    class Recorder(BaseTracer):
        def __init__(self):
            super().__init__()
            self.runs = []

        def _persist_run(self, run):
            pass

        def _on_chain_start(self, run):
            self.runs.append((run.name, run.inputs))

    recorder = Recorder()
    runnable = RunnablePydanticModel(json_str='{"score": 1}', basemodel=Answer, name="answer")
    assert runnable.invoke({"q": 1}, {"callbacks": [recorder]}) == Answer(score=1)
    assert recorder.runs == [("answer", {"q": 1})]


@pytest.mark.parametrize(
    "json_str, basemodel, error",
    [
        ("not json", Answer, json.JSONDecodeError),
        ("null", Answer, TypeError),
        ("[1, 2]", Answer, TypeError),
        ('{"score": "many"}', Answer, ValidationError),
        ('{"score": 1}', None, TypeError),
    ],
)
def test_runnable_pydantic_model_failures(json_str, basemodel, error):
    with pytest.raises(error):
        RunnablePydanticModel(json_str=json_str, basemodel=basemodel).invoke({})


def test_prompt_logs_through_the_host_logger(caplog):
    with caplog.at_level(logging.DEBUG, logger="velorin"):
        RunnablePrompt(prompt="hello").invoke({})
    assert "RunnablePrompt:\nhello" in caplog.text


@pytest.mark.parametrize("fields", DECODED_FIELDS.values(), ids=DECODED_FIELDS.keys())
def test_deep_copies_of_a_run_runnable_keep_its_casts(fields):
    runnable = RunnableValue(**fields)
    first = runnable.invoke({})
    deep = runnable.copy(deep=True)
    assert deep.invoke({}) == first and deep.invoke({}) is not first
    assert runnable.copy(deep=True, update={"name": "renamed"}).invoke({}) == first
    (field,) = fields.keys() - {"cast_fn"}
    wrapper = runnable.configurable_fields(**{field: ConfigurableField(id="setting")})
    assert wrapper.copy(update={"default": runnable.copy(deep=True)}).config_specs == wrapper.config_specs
    assert runnable.invoke({}) is first


def test_a_runnable_and_the_wrapper_made_from_it_keep_their_own_casts():
    runnable = RunnableValue(value='{"a": 1}', cast_fn=json.loads)
    wrapper = runnable.configurable_fields(value=ConfigurableField(id="answer"))
    for first, second in ((wrapper, runnable), (runnable, wrapper), (wrapper, runnable)):
        assert first.invoke({}) == {"a": 1}
        assert second.invoke({}) == {"a": 1}
    assert wrapper.config_specs[0].default == '{"a": 1}'
    assert wrapper.invoke({}, {"configurable": {"answer": '{"a": 2}'}}) == {"a": 2}


@pytest.mark.parametrize("fields", DECODED_FIELDS.values(), ids=DECODED_FIELDS.keys())
def test_a_runnable_and_its_copy_run_in_either_order(fields):
    for runs_first in ("copy", "source"):
        source = RunnableValue(**fields)
        expected = RunnableValue(**fields).invoke({})
        duplicate = copy.copy(source)
        order = (duplicate, source) if runs_first == "copy" else (source, duplicate)
        for runnable in order + order:
            assert runnable.invoke({}) == expected


@pytest.mark.parametrize("cls, source", [(RunnableValue, "runnable_value.cpp"), (RunnablePrompt, "runnable_prompt.cpp"),
                                         (RunnablePydanticModel, "runnable_pydantic_model.cpp")])
def test_an_error_in_invoke_names_the_file_that_builds_its_class(cls, source):
    with pytest.raises(TypeError) as caught:
        cls.invoke()
    entry = traceback.extract_tb(caught.tb)[-1]
    assert (entry.filename, entry.name) == (f"velorin/values/{source}", f"velorin.values.{cls.__name__}.invoke")
    assert "invoke_spec(" in (ROOT / entry.filename).read_text().splitlines()[entry.lineno - 1]
