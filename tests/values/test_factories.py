import asyncio
import copy
import inspect
import json
import pickle
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Dict, List, Union

import pytest
from pydantic import BaseModel

from langchain_core.runnables import (
    ConfigurableField,
    ConfigurableFieldMultiOption,
    ConfigurableFieldSingleOption,
    ConfigurableFieldSpec,
    RunnableParallel,
    RunnablePassthrough,
)
from langchain_core.runnables.configurable import RunnableConfigurableFields

from velorin.values import (
    RunnablePydanticModel,
    RunnableValue,
    create_config_runnable,
    create_json_config_runnable,
    create_multi_config_runnable,
    create_single_config_runnable,
)


def run(runnable, settings=None):
    config = None if settings is None else {"configurable": settings}
    return runnable.invoke({"ignored": 1}, config)


class Answer(BaseModel):
    text: str = "default"


class Other(BaseModel):
    text: str = "other"


SPEED = {"fast": "1", "slow": "2"}
SHAPES = {"a": '{"x": 1, "y": 1}', "b": '{"x": 2}'}


def free_value():
    return create_config_runnable("Top k", "top_k", "10", "How many hits", int)


def single_option():
    return create_single_config_runnable("Speed", "speed", "fast", SPEED, "Search speed", int)


def multi_option():
    return create_multi_config_runnable("Shape", "shape", ["a"], SHAPES, "Filter shape", json.loads)


def json_record():
    return create_json_config_runnable("Record", "answer", '{"text": "from default"}', "The answer", Answer)


# (factory, run settings, expected output)
RUN_CASES = [
    (free_value, None, 10),
    (free_value, {"top_k": "25"}, 25),
    (free_value, {"other": "25"}, 10),
    (single_option, None, 1),
    (single_option, {"speed": "slow"}, 2),
    (single_option, {"speed": ""}, 1),
    (multi_option, None, {"x": 1, "y": 1}),
    (multi_option, {"shape": ["a", "b"]}, {"x": 2, "y": 1}),
    (multi_option, {"shape": ["b", "a"]}, {"x": 1, "y": 1}),
    (multi_option, {"shape": []}, []),
    (json_record, None, Answer(text="from default")),
    (json_record, {"answer_json_str": '{"text": "set"}'}, Answer(text="set")),
    (json_record, {"answer_json_str": ""}, Answer),
    (json_record, {"answer_basemodel": Other}, Other(text="from default")),
]


@pytest.mark.parametrize("factory, settings, expected", RUN_CASES)
def test_value_chosen_per_run(factory, settings, expected):
    runnable = factory()
    assert run(runnable, settings) == expected


@pytest.mark.parametrize("factory", [free_value, single_option, multi_option, json_record])
def test_a_setting_does_not_outlive_its_run(factory):
    runnable = factory()
    before = run(runnable)
    overrides = {
        free_value: {"top_k": "3"},
        single_option: {"speed": "slow"},
        multi_option: {"shape": ["b"]},
        json_record: {"answer_json_str": '{"text": "once"}'},
    }[factory]
    assert run(runnable, overrides) != before
    assert run(runnable) == before


@pytest.mark.parametrize(
    "factory, settings, error",
    [
        (single_option, {"speed": "warp"}, KeyError),
        (multi_option, {"shape": ["a", "z"]}, KeyError),
        (free_value, {"top_k": "many"}, ValueError),
    ],
)
def test_bad_settings_fail_the_run(factory, settings, error):
    with pytest.raises(error):
        run(factory(), settings)


def test_wrappers_are_configurable_fields_around_value_runnables():
    runnable = free_value()
    assert isinstance(runnable, RunnableConfigurableFields)
    assert runnable.name == "Top k"
    assert isinstance(runnable.default, RunnableValue)
    assert (runnable.default.value, runnable.default.cast_fn) == ("10", int)
    assert runnable.fields == {"value": ConfigurableField(id="top_k", name="Top k", description="How many hits")}
    single = single_option()
    assert single.default.value is None and single.default.cast_fn is int
    assert single.fields == {
        "value": ConfigurableFieldSingleOption(
            id="speed", options=SPEED, default="fast", name="Speed", description="Search speed"
        )
    }
    multi = multi_option()
    assert multi.fields == {
        "dict_values": ConfigurableFieldMultiOption(
            id="shape", options=SHAPES, default=["a"], name="Shape", description="Filter shape"
        )
    }
    record = json_record()
    assert isinstance(record.default, RunnablePydanticModel) and record.name == "Record"
    assert record.fields == {
        "basemodel": ConfigurableField(id="answer_basemodel", name="answer_basemodel", description="The answer"),
        "json_str": ConfigurableField(id="answer_json_str", name="answer_json_str", description="The answer"),
    }


def spec_summary(runnable):
    return {
        spec.id: (spec.name, spec.description, spec.default, getattr(spec.annotation, "__members__", None))
        for spec in runnable.config_specs
    }


def test_config_specs_show_ids_names_descriptions_defaults_and_options():
    assert spec_summary(free_value()) == {"top_k": ("Top k", "How many hits", "10", None)}
    single = spec_summary(single_option())["speed"]
    assert single[:3] == ("Speed", "Search speed", "fast")
    assert list(single[3]) == ["fast", "slow"]
    multi = multi_option().config_specs[0]
    assert (multi.id, multi.name, multi.description, multi.default) == ("shape", "Shape", "Filter shape", ["a"])
    assert [option.name for option in multi.annotation.__args__[0]] == ["a", "b"]
    assert spec_summary(json_record()) == {
        "answer_basemodel": ("answer_basemodel", "The answer", Answer, None),
        "answer_json_str": ("answer_json_str", "The answer", '{"text": "from default"}', None),
    }


@pytest.mark.parametrize(
    "factory, parameters",
    [
        (create_config_runnable, [("name", str), ("id", str), ("default", str),
                                  ("description", Union[str, None]), ("cast_fn", callable)]),
        (create_single_config_runnable, [("name", str), ("id", str), ("default", str), ("options", Dict[str, str]),
                                         ("description", str), ("cast_fn", callable)]),
        (create_multi_config_runnable, [("name", str), ("id", str), ("default", List), ("options", Dict[str, str]),
                                        ("description", str), ("cast_fn", callable)]),
        (create_json_config_runnable, [("name", str), ("id", str), ("default", str),
                                       ("description", Union[str, None]), ("basemodel", BaseModel)]),
    ],
)
def test_factory_signatures(factory, parameters):
    signature = inspect.signature(factory)
    assert [(p.name, p.annotation) for p in signature.parameters.values()] == parameters
    assert all(p.default is inspect.Parameter.empty for p in signature.parameters.values())


def test_factories_take_keywords():
    by_keyword = create_config_runnable(name="n", id="i", default="x", description=None, cast_fn=str)
    assert by_keyword.invoke({}) == "x"


async def test_async_and_streamed_runs_take_the_setting():
    runnable = single_option()
    config = {"configurable": {"speed": "slow"}}
    assert await runnable.ainvoke({}, config) == 2
    assert [chunk async for chunk in runnable.astream({}, config)] == [2]
    assert runnable.batch([{}, {}], [config, None]) == [2, 1]


@pytest.mark.parametrize(
    "factory, settings, expected",
    [
        (free_value, {"top_k": "25"}, 25),
        (single_option, {"speed": "slow"}, 2),
        (multi_option, {"shape": ["b", "a"]}, {"x": 1, "y": 1}),
        (json_record, {"answer_json_str": '{"text": "bound"}'}, Answer(text="bound")),
    ],
)
def test_settings_bound_with_with_config_reach_every_run_mode(factory, settings, expected):
    runnable = factory()
    default = run(runnable)
    bound = runnable.with_config(configurable=settings)

    async def async_modes():
        return (await bound.ainvoke({}), [chunk async for chunk in bound.astream({})], await bound.abatch([{}, {}]))

    assert bound.invoke({}) == expected
    assert bound.batch([{}, {}]) == [expected, expected]
    assert list(bound.stream({})) == [expected]
    assert asyncio.run(async_modes()) == (expected, [expected], [expected, expected])
    assert run(runnable) == default


# --- what the wrappers advertise does not change with use ------------------------------

def host_made_wrapper():
    return RunnableValue(value="10", cast_fn=int).configurable_fields(
        value=ConfigurableField(id="top_k", name="Top k", description="How many hits"))


def advertised(runnable):
    """The settings and the config schema's fields (a record class as a default has no JSON schema)."""
    configurable = runnable.config_schema().__fields__["configurable"].type_
    schema = {name: (field.outer_type_, field.default, field.field_info.title)
              for name, field in configurable.__fields__.items()}
    return runnable.config_specs, schema


@pytest.mark.parametrize("factory, override", [
    (free_value, {"top_k": "3"}),
    (host_made_wrapper, {"top_k": "3"}),
    (single_option, {"speed": "slow"}),
    (multi_option, {"shape": ["b"]}),
    (json_record, {"answer_json_str": '{"text": "once"}'}),
])
def test_settings_and_schema_stay_as_declared_after_runs(factory, override):
    runnable = factory()
    before = advertised(runnable)
    for settings in (None, override, None):
        run(runnable, settings)
    assert advertised(runnable) == before
    assert advertised(runnable.with_config(configurable=override)) == before
    assert advertised(copy.deepcopy(runnable)) == before


# pickle writes numbers anew where they recur: a declaration run before the round trip
# still advertises its text, so it agrees with one of the same id that never ran.
@pytest.mark.parametrize("default, cast_fn", [("1000", int), ("2.5", float)])
def test_a_pickled_chain_advertises_the_declared_values(default, cast_fn):
    ran, fresh = (create_config_runnable("Top k", "top_k", default, "How many hits", cast_fn) for _ in range(2))
    run(ran)
    chain = pickle.loads(pickle.dumps(RunnableParallel(ran=ran, fresh=fresh)))
    for _ in range(2):
        assert [spec.default for spec in chain.config_specs] == [default]
        assert chain.invoke({}) == {"ran": cast_fn(default), "fresh": cast_fn(default)}
    assert chain.invoke({}, {"configurable": {"top_k": "7"}}) == {"ran": 7, "fresh": 7}


def test_the_declared_text_is_advertised_while_the_default_keeps_the_cast():
    for runnable in (free_value(), host_made_wrapper()):
        assert isinstance(runnable, RunnableConfigurableFields)
        assert run(runnable) == 10
        assert runnable.default.value == 10  # the run's write-back
        (spec,) = runnable.config_specs
        assert type(spec) is ConfigurableFieldSpec
        assert spec.default == "10" and type(spec.default) is str
        assert runnable.config_schema().schema()["definitions"]["Configurable"]["properties"]["top_k"]["default"] == "10"


def test_a_value_assigned_to_the_default_is_advertised_as_assigned():
    runnable = free_value()
    run(runnable)
    runnable.default.value = "7"
    assert runnable.config_specs[0].default == "7"
    assert run(runnable) == 7
    assert runnable.config_specs[0].default == "7"


def test_host_made_wrappers_check_field_names_as_langchain_does():
    with pytest.raises(ValueError, match="not_a_field"):
        RunnableValue().configurable_fields(not_a_field=ConfigurableField(id="x"))


# Two declarations of one id, each in its own wrapper, joined in one chain: a run value
# under the id sets both. Each case: (runnable to run, settings, expected output).
def joined_declarations():
    first = create_config_runnable("top_k", "top_k", "10", "", int)
    second = create_config_runnable("top_k", "top_k", "10", "", int)
    chain = RunnablePassthrough.assign(first=first) | RunnablePassthrough.assign(second=second)
    return {"first": first, "second": second, "chain": chain}


BOTH_DEFAULT = {"first": 10, "second": 10}
BOTH_SET = {"first": 3, "second": 3}
# Which declaration casts first differs between the two orders.
RUN_ORDERS = {
    "first": [("first", None, 10), ("chain", None, BOTH_DEFAULT), ("second", None, 10),
              ("chain", {"top_k": "3"}, BOTH_SET), ("chain", None, BOTH_DEFAULT), ("first", {"top_k": "4"}, 4)],
    "second": [("second", None, 10), ("chain", {"top_k": "3"}, BOTH_SET), ("first", None, 10),
               ("chain", None, BOTH_DEFAULT), ("second", {"top_k": "4"}, 4), ("chain", None, BOTH_DEFAULT)],
}


def runs_in_order(order, runnables):
    return [(runnables[which], settings, expected) for which, settings, expected in RUN_ORDERS[order]]


def strip_input(output):
    return {k: v for k, v in output.items() if k != "ignored"} if isinstance(output, dict) else output


@pytest.mark.parametrize("order", ["first", "second"])
def test_joined_declarations_run_in_any_order(order):
    runnables = joined_declarations()
    before = advertised(runnables["chain"])
    for runnable, settings, expected in runs_in_order(order, runnables):
        assert strip_input(run(runnable, settings)) == expected
    assert advertised(runnables["chain"]) == before


@pytest.mark.parametrize("order", ["first", "second"])
async def test_joined_declarations_run_in_any_order_asynchronously(order):
    runnables = joined_declarations()
    before = advertised(runnables["chain"])
    for runnable, settings, expected in runs_in_order(order, runnables):
        config = None if settings is None else {"configurable": settings}
        assert strip_input(await runnable.ainvoke({"ignored": 1}, config)) == expected
        assert [strip_input(c) for c in await runnable.abatch([{"ignored": 1}] * 2, config)] == [expected] * 2
    assert advertised(runnables["chain"]) == before


# LangChain reads its debug setting inside warnings.catch_warnings(), which is not
# thread-safe: with runs in several threads, one thread's restored filters can let
# another's deprecation warning of langchain.debug through.
@pytest.mark.filterwarnings("ignore:Importing debug from langchain root module:UserWarning")
def test_joined_declarations_run_from_several_threads(busy_switching):
    runnables = joined_declarations()
    before = advertised(runnables["chain"])
    cases = runs_in_order("first", runnables) + runs_in_order("second", runnables)

    def run_all(offset):
        rotated = cases[offset % len(cases):] + cases[:offset % len(cases)]
        return [(strip_input(run(runnable, settings)), expected) for runnable, settings, expected in rotated * 5]

    with ThreadPoolExecutor(8) as pool:
        outcomes = [pair for pairs in pool.map(run_all, range(16)) for pair in pairs]
    assert [output for output, _ in outcomes] == [expected for _, expected in outcomes]
    assert advertised(runnables["chain"]) == before


# A wrapper the host makes over a runnable that holds its own casts: a run with a setting
# gets a runnable of its own built from the declared fields, whatever earlier runs without
# a setting stored in the shared one. Each case: (fields, configurable fields, run setting).
HOST_MADE_CASES = {
    "decoded value, list set": (
        {"value": '{"a": 1}', "cast_fn": json.loads}, {"values": ConfigurableField(id="vs")}, {"vs": ["[2]"]}),
    "decoded list, value set": (
        {"values": ['{"a": 1}'], "cast_fn": json.loads}, {"value": ConfigurableField(id="v")}, {"v": "[3]"}),
    "merged options, value set": (
        {"dict_values": ['{"a": 1}'], "cast_fn": json.loads}, {"value": ConfigurableField(id="v")}, {"v": "[3]"}),
    "options merged into nothing, value set": (
        {"dict_values": ["{}"], "cast_fn": json.loads}, {"value": ConfigurableField(id="v")}, {"v": "[3]"}),
    "decoded value, converter set": (
        {"value": '{"a": 1}', "cast_fn": json.loads}, {"cast_fn": ConfigurableField(id="cf")}, {"cf": json.loads}),
    "integer, converter set": ({"value": "5", "cast_fn": int}, {"cast_fn": ConfigurableField(id="cf")}, {"cf": float}),
}


@pytest.mark.parametrize("fields, configurable, setting", HOST_MADE_CASES.values(), ids=HOST_MADE_CASES.keys())
def test_runs_without_a_setting_leave_later_set_runs_as_the_first(fields, configurable, setting):
    def wrapper():
        return RunnableValue(**fields).configurable_fields(**configurable)

    expected = run(wrapper(), setting)
    runnable = wrapper()
    default_output = run(runnable)
    before = advertised(runnable)
    for settings in (setting, None, setting, None):
        assert run(runnable, settings) == (default_output if settings is None else expected)
    assert run(runnable.with_config(configurable=setting)) == expected
    assert advertised(runnable) == before


class HookedId(str):
    """A setting id that calls `hook` each time the run's preparation asks what it starts
    with (LangChain's `ensure_config` does, for every setting of a run)."""

    def __new__(cls, text, hook):
        made = super().__new__(cls, text)
        made.hook = hook
        return made

    def startswith(self, *args):
        self.hook()
        return super().startswith(*args)


@pytest.mark.parametrize("window", [1, 2, 3], ids=lambda n: f"read-{n}")
@pytest.mark.parametrize("fields, configurable, setting", HOST_MADE_CASES.values(), ids=HOST_MADE_CASES.keys())
def test_a_first_run_without_a_setting_inside_a_set_run_leaves_it_alone(fields, configurable, setting, window):
    def wrapper():
        return RunnableValue(**fields).configurable_fields(**configurable)

    expected, default_output = run(wrapper(), setting), run(wrapper())
    runnable = wrapper()
    reads, outputs = [], []

    def run_without_setting_once():
        # The other run casts into the shared default while this one is being prepared.
        reads.append(None)
        if len(reads) == window:
            other = threading.Thread(target=lambda: outputs.append(run(runnable)))
            other.start()
            other.join()

    hooked = {HookedId(key, run_without_setting_once): value for key, value in setting.items()}
    assert run(runnable, hooked) == expected
    if len(reads) < window:  # this preparation asks fewer times
        outputs.append(run(runnable))
    assert outputs == [default_output]
    assert run(runnable, setting) == expected and run(runnable) == default_output


class CopyHook(str):
    """A run name that calls `hook` when copy.deepcopy or pickle copies it. A runnable's
    name comes before its value fields, so the hook runs after the runnable's state was
    taken and before its value is copied."""

    def __new__(cls, text, hook):
        made = super().__new__(cls, text)
        made.hook = hook
        return made

    def __deepcopy__(self, memo):
        self.hook()
        return str(self)

    def __reduce_ex__(self, protocol):
        self.hook()
        return str, (str(self),)


def host_made(fields, configurable):
    return lambda: RunnableValue(**fields).configurable_fields(**configurable)


# (wrapper maker, run setting): the factory's and each host-made wrapper above.
COPIED_WRAPPERS = {
    "factory": (free_value, {"top_k": "3"}),
    **{f"host-made, {name}": (host_made(fields, configurable), setting)
       for name, (fields, configurable, setting) in HOST_MADE_CASES.items()},
}
COPIERS = {"deepcopy": copy.deepcopy, "pickle": lambda runnable: pickle.loads(pickle.dumps(runnable))}


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize("make, setting", COPIED_WRAPPERS.values(), ids=COPIED_WRAPPERS.keys())
def test_a_copy_taken_while_the_first_run_casts_runs_and_advertises_as_declared(make, setting, copier):
    expected, default_output, declared = run(make(), setting), run(make()), advertised(make())
    runnable = make()
    outputs = []

    def run_without_setting_once():
        # The first run casts into the shared default while the copy is being taken.
        if not outputs:
            other = threading.Thread(target=lambda: outputs.append(run(runnable)))
            other.start()
            other.join()

    runnable.default.name = CopyHook("value", run_without_setting_once)
    duplicate = copier(runnable)
    assert outputs == [default_output]
    for settings in (None, setting, None):
        assert run(duplicate, settings) == (default_output if settings is None else expected)
    assert advertised(duplicate) == declared
    assert run(runnable, setting) == expected and run(runnable) == default_output


# A runnable cast again with each converter assigned in turn: the value it was declared with
# stays what a wrapper advertises and what a run with a setting builds its runnable from.
CONVERTER_TURNS = [(int, 10), (float, 10.0), (int, 10)]


def test_the_declared_value_outlives_every_cast():
    free = free_value()
    host_made = RunnableValue(value="1", values=["10", "20"], cast_fn=int).configurable_fields(
        value=ConfigurableField(id="v"))
    for cast_fn, cast in CONVERTER_TURNS:
        free.default.cast_fn = cast_fn
        host_made.default.cast_fn = cast_fn
        assert run(free) == cast and type(run(free)) is type(cast)
        assert free.config_specs[0].default == "10"
        assert run(free, {"top_k": "3"}) == cast_fn("3")
        assert run(host_made) == cast_fn("1")
        assert run(host_made, {"v": None}) == [cast_fn("10"), cast_fn("20")]
        assert host_made.config_specs[0].default == "1"
