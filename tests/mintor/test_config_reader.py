import json

import pytest

from langchain_core.runnables.configurable import RunnableConfigurableFields

import velorin.mintor as mintor
from velorin.mintor import load_config, reload_config

VALUE_ENTRY = {"type": "value", "name": "Top k", "id": "top_k", "default": "4", "description": "hits", "cast_fn": "int"}
SINGLE_ENTRY = {
    "type": "single-option", "name": "Mode", "id": "mode", "default": "fast",
    "options": {"fast": "1", "slow": "2"}, "description": "search mode", "cast_fn": "int",
}
MULTI_ENTRY = {
    "type": "multiple-option", "name": "Shape", "id": "shape", "default": ["a"],
    "options": {"a": '{"x": 1}', "b": '{"y": 2}'}, "description": "filter shape", "cast_fn": "json",
}


def module_entry(**pieces):
    return {"retrievers": pieces}


def test_every_entry_kind(configurables_section):
    variables = [{"name": "filter", "type": "class", "class": "Filter", "kwargs": []}]
    mappings = {"retriever": {"type": "kwargs"}}
    configurables = [VALUE_ENTRY, SINGLE_ENTRY, MULTI_ENTRY]
    configurables_section(module_entry(variables=variables, configurables=configurables, mappings=mappings))
    got_variables, got_configurables, got_mappings, runnables = load_config("retrievers")
    assert got_variables is variables and got_configurables is configurables and got_mappings is mappings
    assert list(runnables) == ["top_k", "mode", "shape"]
    assert all(isinstance(r, RunnableConfigurableFields) for r in runnables.values())
    assert runnables["top_k"].invoke({}) == 4
    assert runnables["top_k"].invoke({}, {"configurable": {"top_k": "9"}}) == 9
    assert runnables["mode"].invoke({}, {"configurable": {"mode": "slow"}}) == 2
    assert runnables["shape"].invoke({}, {"configurable": {"shape": ["a", "b"]}}) == {"x": 1, "y": 2}
    specs = {spec.id: (spec.name, spec.description) for r in runnables.values() for spec in r.config_specs}
    assert specs == {"top_k": ("Top k", "hits"), "mode": ("Mode", "search mode"), "shape": ("Shape", "filter shape")}


def test_multiple_option_entry_merges_decoded_options(configurables_section):
    entry = dict(MULTI_ENTRY, options={"a": '{"x": 1}', "b": '{"x": 2, "y": 2}'})
    configurables_section(module_entry(configurables=[entry]))
    shape = load_config("retrievers")[3]["shape"]
    assert shape.invoke({}, {"configurable": {"shape": ["a", "b"]}}) == {"x": 2, "y": 2}
    assert shape.invoke({}) == {"x": 1}


@pytest.mark.parametrize(
    "section, expected",
    [
        ({}, ([], [], [], {})),
        ({"retrievers": None}, ([], [], [], {})),
        (module_entry(), ([], [], [], {})),
        (module_entry(variables=[], configurables=None, mappings={}), ([], [], [], {})),
        (module_entry(configurables=[None, {}]), ([], [None, {}], [], {})),
    ],
)
def test_missing_or_empty_pieces(configurables_section, section, expected):
    configurables_section(section)
    result = load_config("retrievers")
    assert isinstance(result, tuple) and result == expected
    assert isinstance(result[2], list)


def test_empty_items_are_kept_but_get_no_runnable(configurables_section):
    configurables = [None, VALUE_ENTRY, {}]
    configurables_section(module_entry(configurables=configurables))
    _, kept, _, runnables = load_config("retrievers")
    assert kept == [None, VALUE_ENTRY, {}] and list(runnables) == ["top_k"]


def test_later_entry_with_the_same_id_wins():
    later = dict(VALUE_ENTRY, default="8")
    assert reload_config([VALUE_ENTRY, later])["top_k"].invoke({}) == 8


def test_value_entry_without_description_has_none():
    entry = {k: v for k, v in VALUE_ENTRY.items() if k != "description"}
    assert reload_config([entry])["top_k"].fields["value"].description is None


@pytest.mark.parametrize(
    "entry, missing",
    [
        ({k: v for k, v in SINGLE_ENTRY.items() if k != "description"}, "description"),
        ({k: v for k, v in MULTI_ENTRY.items() if k != "options"}, "options"),
        ({k: v for k, v in VALUE_ENTRY.items() if k not in ("name", "id")}, "name"),
        ({k: v for k, v in VALUE_ENTRY.items() if k != "cast_fn"}, "cast_fn"),
        ({k: v for k, v in VALUE_ENTRY.items() if k != "default"}, "default"),
        ({"name": "no type"}, "type"),
    ],
)
def test_missing_keys_name_the_key(entry, missing):
    with pytest.raises(KeyError) as caught:
        reload_config([VALUE_ENTRY, entry])
    assert caught.value.args == (missing,)


def test_cast_fn_is_a_registry_name_never_an_expression():
    with pytest.raises(KeyError) as caught:
        reload_config([dict(VALUE_ENTRY, cast_fn="lambda x: x")])
    assert caught.value.args == ("lambda x: x",)


@pytest.mark.parametrize("type_", ["range", "value\ud800"])
def test_unknown_entry_type_is_rejected_with_its_id(type_):
    with pytest.raises(ValueError) as caught:
        reload_config([dict(VALUE_ENTRY, type=type_)])
    assert f"'top_k' has type {type_!r}" in str(caught.value)


def test_bool_entry_can_be_switched_off():
    flag = reload_config([dict(VALUE_ENTRY, id="rerank", default="false", cast_fn="bool")])["rerank"]
    assert flag.invoke({}) is False
    assert flag.invoke({}, {"configurable": {"rerank": "true"}}) is True


def test_reload_config_of_nothing():
    assert reload_config([]) == {}


def test_section_is_read_on_every_call(configurables_section):
    configurables_section(module_entry(configurables=[VALUE_ENTRY]))
    first = load_config("retrievers")[3]
    second = load_config("retrievers")[3]
    assert first["top_k"] is not second["top_k"]


def test_reads_the_host_configuration_by_default():
    import configs

    previous = configs.set_configs("configurables", {"demo": {"configurables": [VALUE_ENTRY]}})
    try:
        assert list(load_config("demo")[3]) == ["top_k"]
    finally:
        configs.set_configs("configurables", previous)
    assert mintor.get_configs is configs.get_configs


@pytest.mark.parametrize("cast_fn, default, expected", [
    ("bool", "false", False), ("int", "4", 4), ("float", "2.5", 2.5), ("str", "x", "x"), ("json", '{"a": 1}', {"a": 1}),
    ("list", "ab", ["a", "b"]), ("identity", "same", "same"),
])
def test_a_configured_runnable_survives_a_pickle_round_trip(cast_fn, default, expected):
    import pickle

    [runnable] = reload_config([{**VALUE_ENTRY, "cast_fn": cast_fn, "default": default}]).values()
    for _ in range(2):  # before and after a run stored its cast
        copy = pickle.loads(pickle.dumps(runnable))
        assert copy.invoke({}) == expected and runnable.invoke({}) == expected
        assert copy.invoke({}, {"configurable": {"top_k": default}}) == expected
