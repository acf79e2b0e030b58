"""Classes built from C++: pydantic models, runnables, enumerations."""
import asyncio
import inspect

import pydantic
import pytest
from langchain_core.documents import Document
from langchain_core.runnables import ConfigurableField, RunnableLambda, RunnableSerializable

import _velorin_runtime_probe as probe


def test_model_fields_keep_declaration_order_and_resolved_types():
    fields = probe.Record.__fields__
    assert list(fields) == ["name", "tags", "docs", "mode", "size", "required"]
    assert fields["docs"].type_ is Document
    assert fields["mode"].outer_type_.__args__ == ("fast", "slow")
    assert probe.Record.__module__ == "_velorin_runtime_probe"
    assert probe.Record.__qualname__ == "Record"
    assert probe.Record.__doc__ == "A record built from a table of fields."
    assert issubclass(probe.Record, pydantic.BaseModel)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"required": "3"}, {"required": 3, "mode": "fast", "size": None}),
        ({"required": 1, "mode": "slow", "size": "4"}, {"mode": "slow", "size": 4}),
        ({"required": 1, "docs": [{"page_content": "x"}]}, {"docs": [Document(page_content="x")]}),
    ],
)
def test_model_validates_with_pydantic_rules(kwargs, expected):
    record = probe.Record(**kwargs)
    for key, value in expected.items():
        assert getattr(record, key) == value


@pytest.mark.parametrize(
    "kwargs, location",
    [
        ({}, ("required",)),
        ({"required": 1, "mode": "medium"}, ("mode",)),
        ({"required": 1, "tags": [[]]}, ("tags", 0)),
    ],
)
def test_model_validation_errors_name_the_field(kwargs, location):
    with pytest.raises(pydantic.ValidationError) as info:
        probe.Record(**kwargs)
    assert info.value.errors()[0]["loc"] == location


def test_defaults_are_copied_per_instance():
    first, second = probe.Record(required=1), probe.Record(required=1)
    first.tags.append("x")
    assert second.tags == []


def test_runnable_subclass():
    assert issubclass(probe.Doubler, RunnableSerializable)
    assert not inspect.isabstract(probe.Doubler)
    doubler = probe.Doubler(factor=3)
    assert doubler.invoke(2) == 6
    assert doubler.batch([1, 2]) == [3, 6]
    assert list(doubler.stream(5)) == [15]
    assert probe.Doubler.__orig_bases__[0].__origin__ is RunnableSerializable
    assert "factor" in probe.Doubler.__fields__


async def test_runnable_subclass_async_modes():
    doubler = probe.Doubler()
    assert asyncio.iscoroutinefunction(doubler.ainvoke)  # a native coroutine method
    assert await doubler.ainvoke(4) == 8
    assert await doubler.abatch([1, 2]) == [2, 4]
    assert [c async for c in doubler.astream(1)] == [2]
    configurable = doubler.configurable_fields(factor=ConfigurableField(id="factor"))
    pipeline = RunnableLambda(lambda x: x + 1) | configurable
    assert await pipeline.ainvoke(1, {"configurable": {"factor": 10}}) == 20


def test_enum():
    assert probe.Color("red") is probe.Color.red
    assert probe.Color.blue == "blue"
    assert [c.name for c in probe.Color] == ["red", "blue"]
    assert probe.Color.__doc__ == "Colours."
    assert probe.Color.__module__ == "_velorin_runtime_probe"


def test_forward_references_and_a_native_validator():
    node = probe.Node(label="root", children=[{"label": "kid"}])
    assert node.label == "ROOT"  # the validator is the native function `shout`
    assert isinstance(node.children[0], probe.Node) and node.children[0].label == "KID"
    assert list(probe.Node.__fields__) == ["label", "parent", "children"]
    assert probe.Node.__fields__["parent"].allow_none
    assert probe.Node.schema()["definitions"]["Node"]["properties"]["parent"] == {"$ref": "#/definitions/Node"}
    assert node.copy(deep=True) == node
    assert probe.Node(label="a").children is not probe.Node(label="b").children
