import asyncio

import pytest

from utils.exceptions import ApplicationError

import velorin.mintor as mintor
from velorin.mintor import Mintor, create_variable


class Filter:
    """A class of the caller's namespace; counts its constructions."""

    built = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        Filter.built.append(kwargs)


class Retriever:
    def __init__(self, search_filter=None, top_k=None, mode=None):
        self.search_filter, self.top_k, self.mode = search_filter, top_k, mode


NAMESPACE = {"Filter": Filter, "Retriever": Retriever}


@pytest.fixture(autouse=True)
def forget_constructions():
    Filter.built = []


def arg(type_, value, key=None):
    return {"key": key, "type": type_, "value": value}


def variable(name, type_, class_, *kwargs):
    return {"name": name, "type": type_, "class": class_, "kwargs": list(kwargs)}


# A configuration shaped like the retrieval module's: a default filter built from converted
# values and a mapping, a retriever built from that filter and the current configurable values.
REAL_VARIABLES = [
    variable("filter", "class", "Filter", arg("str", "public", "scope"), arg("mapping", "", "limits")),
    variable(
        "retriever", "class", "Retriever",
        arg("variable", "filter", "search_filter"),
        arg("configurable", "top_k", "top_k"),
        arg("configurable", "mode", "mode"),
    ),
    variable("settings", "mapping", "retriever_settings"),
]
REAL_CONFIGURABLES = [
    {"type": "value", "id": "top_k"},
    {"type": "single-option", "id": "mode"},
]
REAL_MAPPINGS = {
    "limits": {"type": "kwargs", "": {"type": "dict", "value": {"size": 10}}},
    "settings": {
        "type": "class",
        "class": "Filter",
        "kwargs": {"source": {"type": "variable", "value": "filter"}, "score": {"type": "float", "value": "0.5"}},
    },
}


def real_mintor(config=None):
    config = config if config is not None else {"top_k": 4, "mode": "fast"}
    return Mintor(REAL_VARIABLES, REAL_CONFIGURABLES, REAL_MAPPINGS, config, NAMESPACE)


def test_builds_the_objects_of_a_real_configuration():
    built = real_mintor()
    retriever = built.get("retriever")
    search_filter = built.get("filter")
    assert search_filter.kwargs == {"scope": "public", "size": 10}
    assert retriever.search_filter is search_filter and (retriever.top_k, retriever.mode) == (4, "fast")
    settings = built.get("retriever_settings")
    assert settings.kwargs == {"source": search_filter, "score": 0.5}
    assert set(built.fields) == {"filter", "retriever", "retriever_settings"}


def test_constructor_fields_and_lazy_build():
    config = {"top_k": 4, "mode": "fast"}
    built = Mintor(variables=REAL_VARIABLES, configurables=REAL_CONFIGURABLES, mappings=REAL_MAPPINGS,
                   config=config, globals=NAMESPACE)
    assert (built.variables, built.configurables, built.mappings, built.config, built.globals) == (
        REAL_VARIABLES, REAL_CONFIGURABLES, REAL_MAPPINGS, config, NAMESPACE)
    assert built.fields == {} and built.__build__ is False and Filter.built == []
    assert built.get("nothing") is None
    assert built.__build__ is True
    constructions = len(Filter.built)
    built.get("filter")
    assert len(Filter.built) == constructions


def test_objects_with_equal_hashable_arguments_are_shared_between_requests():
    first, second = real_mintor(), real_mintor()
    assert first.get("filter") is second.get("filter")
    assert first.get("retriever") is second.get("retriever")
    other = real_mintor({"top_k": 5, "mode": "fast"})
    assert other.get("filter") is first.get("filter")
    assert other.get("retriever") is not first.get("retriever")


def test_unhashable_arguments_bypass_the_cache():
    variables = [variable("filter", "class", "Filter", arg("list", [arg("int", "1")], "must"))]
    first = Mintor(variables, [], [], {}, NAMESPACE).get("filter")
    second = Mintor(variables, [], [], {}, NAMESPACE).get("filter")
    assert first is not second and first.kwargs == {"must": [1]}
    assert mintor._create_variable_cached.cache_info().currsize == 0


def test_equal_numbers_share_an_entry():
    assert create_variable(Filter, k=1) is create_variable(Filter, k=1.0)
    assert create_variable(Filter, a=1, b=2) is not create_variable(Filter, b=2, a=1)


def test_least_recently_used_entry_is_dropped_after_128():
    objects = [create_variable(Filter, k=i) for i in range(129)]
    assert mintor._create_variable_cached.cache_info().currsize == 128
    assert create_variable(Filter, k=128) is objects[128]
    assert create_variable(Filter, k=1) is objects[1]
    assert create_variable(Filter, k=0) is not objects[0]


def test_failing_construction_is_retried_once_uncached():
    attempts = []

    class Flaky:
        def __init__(self, **kwargs):
            attempts.append(kwargs)
            raise ValueError(f"attempt {len(attempts)}")

    with pytest.raises(ValueError, match="attempt 2"):
        create_variable(Flaky, k=1)
    assert attempts == [{"k": 1}, {"k": 1}]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
def test_an_interrupt_in_a_construction_is_not_retried(interrupt):
    attempts = []

    class Interrupted:
        def __init__(self, **kwargs):
            attempts.append(kwargs)
            raise interrupt()

    with pytest.raises(interrupt):
        create_variable(Interrupted, k=1)
    assert attempts == [{"k": 1}]


def test_configurable_and_mapping_variables_store_under_their_keys():
    mappings = {
        "by_mode": {"type": "class", "class": "Filter", "kwargs": {"level": {"type": "int", "value": "3"}}},
        "table": {"type": "kwargs", "retriever": {"type": "str", "value": 7}},
    }
    variables = [variable("by_mode", "configurable", "mode"), variable("table", "mapping", "retriever")]
    built = Mintor(variables, [], mappings, {"mode": "x"}, NAMESPACE)
    built.build()
    assert set(built.fields) == {"x", "retriever"}
    assert built.fields["x"].kwargs == {"level": 3}
    assert built.fields["retriever"] == "7"


def test_map_of_a_kwargs_entry_with_and_without_key():
    mappings = {"table": {"type": "kwargs", "a": {"type": "int", "value": "1"}, "": {"type": "int", "value": "2"}}}
    built = Mintor([], [], mappings, {}, NAMESPACE)
    assert built.map("table", "a") == {"a": 1}
    assert built.map("table", "") == 2
    with pytest.raises(KeyError) as caught:
        built.map("table", "b")
    assert caught.value.args == ("b",)


@pytest.mark.parametrize(
    "configurables, key, expected",
    [
        ([{"type": "single-option", "id": "mode"}, {"type": "value", "id": "k"}], "mode", {"mode": "fast"}),
        ([{"type": "single-option", "id": "mode"}], "speed", {"fast": 1}),
        ([], "speed", {"fast": 1}),
        ([None, {}, {"type": "value", "id": "k"}], "mode", {"mode": "fast"}),
    ],
    ids=["value-entry-direct", "options-only-mapped", "none-mapped", "empty-items-skipped"],
)
def test_configurable_arguments_direct_or_mapped(configurables, key, expected):
    mappings = {"speed": {"type": "kwargs", "fast": {"type": "int", "value": "1"}}}
    variables = [variable("filter", "class", "Filter", arg("configurable", "mode", key))]
    built = Mintor(variables, configurables, mappings, {"mode": "fast"}, NAMESPACE)
    assert built.get("filter").kwargs == expected


def test_list_argument_collects_mapped_elements():
    mappings = {"part": {"type": "kwargs", "a": {"type": "int", "value": "1"}, None: {"type": "str", "value": 2}}}
    items = [arg("mapping", "a", "part"), arg("mapping", None, "part"), arg("int", "3"), arg("variable", "first")]
    variables = [
        variable("first", "class", "Filter"),
        variable("filter", "class", "Filter", arg("list", items, "must")),
    ]
    built = Mintor(variables, [], mappings, {}, NAMESPACE)
    assert built.get("filter").kwargs == {"must": [{"a": 1}, "2", 3, built.fields["first"]]}


def test_wrong_variable_type_fails_after_its_arguments():
    variables = [variable("filter", "thing", "Filter", arg("configurable", "missing", "k"))]
    with pytest.raises(KeyError):
        Mintor(variables, [{"type": "value"}], [], {}, NAMESPACE).build()
    for type_ in ("thing", "class\ud800"):
        variables = [variable("filter", type_, "Filter", arg("int", "1", "k"))]
        with pytest.raises(ApplicationError) as caught:
            Mintor(variables, [], [], {}, NAMESPACE).build()
        assert caught.value.message == "wrong type: " + type_


@pytest.mark.parametrize("mappings", [[], {"other": {"type": "int", "value": 1}}])
def test_map_of_an_unknown_name(mappings):
    variables = [variable("absent", "mapping", "k")]
    with pytest.raises(ApplicationError) as caught:
        Mintor(variables, [], mappings, {}, NAMESPACE).build()
    assert str(caught.value) == "wrong key not in mappings: absent"


def test_failed_build_keeps_earlier_objects_and_builds_again():
    variables = [
        variable("a", "class", "Filter", arg("int", "1", "k")),
        variable("b", "class", "Filter", arg("int", "2", "k")),
        variable("c", "class", "Unknown"),
    ]
    built = Mintor(variables, [], [], {}, {"Filter": Filter})
    with pytest.raises(KeyError):
        built.get("a")
    assert set(built.fields) == {"a", "b"} and built.__build__ is False
    built.globals["Unknown"] = Filter
    assert built.get("c") is not None and built.__build__ is True


VALUE_ENTRIES = [{"type": "value"}]


@pytest.mark.parametrize(
    "variables, configurables, config, missing",
    [
        ([{"name": "f", "type": "class", "class": "Filter"}], VALUE_ENTRIES, {}, "kwargs"),
        ([variable("f", "class", "Filter", arg("configurable", "top_k", "k"))], VALUE_ENTRIES, {}, "top_k"),
        # Whether the argument is direct is decided before its current value is read.
        ([variable("f", "class", "Filter", arg("configurable", "top_k", "k"))], [{"id": "top_k"}], {}, "type"),
        ([variable("f", "class", "Filter", arg("variable", "later", "k"))], VALUE_ENTRIES, {}, "later"),
        ([variable("f", "class", "Missing")], VALUE_ENTRIES, {}, "Missing"),
        ([variable("f", "class", "Filter", {"key": "k", "value": 1})], VALUE_ENTRIES, {}, "type"),
        ([variable("f", "class", "Filter", {"key": "k"})], VALUE_ENTRIES, {}, "type"),
        ([variable("f", "class", "Filter", {"key": "k", "type": "int"})], VALUE_ENTRIES, {}, "value"),
    ],
)
def test_missing_keys_name_the_key(variables, configurables, config, missing):
    with pytest.raises(KeyError) as caught:
        Mintor(variables, configurables, [], config, NAMESPACE).build()
    assert caught.value.args == (missing,)


def test_keyword_given_twice_or_without_a_name():
    mappings = {"f": {"type": "class", "class": "Filter", "kwargs": {"k": {"type": "int", "value": "1"}}}}
    twice = [variable("f", "mapping", "", arg("int", "2", "k"))]
    with pytest.raises(TypeError, match="multiple values for keyword argument 'k'"):
        Mintor(twice, [], mappings, {}, NAMESPACE).build()
    nameless = [variable("f", "class", "Filter", arg("int", "2"))]
    with pytest.raises(TypeError, match="keywords must be strings"):
        Mintor(nameless, [], [], {}, NAMESPACE).build()


def test_objects_from_converters_are_new_for_every_build():
    variables = [variable("f", "mapping", "k")]
    mappings = {"f": {"type": "kwargs", "k": {"type": "dict", "value": {"a": 1}}}}
    first = Mintor(variables, [], mappings, {}, NAMESPACE).get("k")
    second = Mintor(variables, [], mappings, {}, NAMESPACE).get("k")
    assert first == second and first is not second
