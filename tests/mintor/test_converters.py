import pytest

from configs import Parameters
from langchain_core.runnables import RunnableLambda

from velorin.mintor import Mintor

MARKER = object()


def convert(name, raw, **extra):
    """Runs a converter the way configuration reaches it: a mapping entry typed by its name."""
    mintor = Mintor([], [], {"entry": {"type": name, "value": raw}}, {}, {})
    return mintor.map("entry", None, **extra)


CASES = [
    ("str", 5, "5"),
    ("int", "42", 42),
    ("int", 3.9, 3),
    ("int", True, 1),
    ("float", "2.5", 2.5),
    ("float", 3, 3.0),
    ("list", "ab", ["a", "b"]),
    ("list", {"a": 1, "b": 2}, ["a", "b"]),
    ("dict", [["a", 1]], {"a": 1}),
    ("dict", {"a": 1}, {"a": 1}),
    ("identity", MARKER, MARKER),
    ("json", '{"a": [1, 2]}', {"a": [1, 2]}),
]


@pytest.mark.parametrize("name, raw, expected", CASES)
def test_converter_results(name, raw, expected):
    result = convert(name, raw)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    "raw, expected",
    [
        ("false", False), ("FALSE", False), (" Off ", False), ("no", False), ("0", False), ("", False), ("  ", False),
        ("true", True), ("True", True), ("1", True), ("yes", True), (" ON", True),
        ("anything else", True), ("\ud800", True), (0, False), (2, True), ([], False), ([0], True), (None, False),
    ],
)
def test_bool_converter_reads_configured_flags(raw, expected):
    assert convert("bool", raw) is expected


def test_converters_with_extra_keywords():
    assert convert("dict", {"a": 1}, b=2) == {"a": 1, "b": 2}
    wrapped = convert("Parameters", {"a": 1}, b=2)
    assert isinstance(wrapped, Parameters) and dict(wrapped) == {"a": 1, "b": 2}
    with pytest.raises(TypeError):
        convert("int", "1", b=2)


def test_identity_passes_the_configured_object_through():
    value = {"shared": [1]}
    assert convert("identity", value) is value


def test_runnable_lambda_converter_wraps_a_callable():
    runnable = convert("RunnableLambda", len)
    assert isinstance(runnable, RunnableLambda) and runnable.invoke("abc") == 3


@pytest.mark.parametrize("name", ["eval", "__import__('os')", "str ", "Str", "int()", "builtins.int", None, 3,
                                  "int\ud800", "\ud800"])
def test_unknown_converter_names_are_errors_naming_the_text(name):
    with pytest.raises(KeyError) as caught:
        convert(name, "1")
    assert caught.value.args == (name,)
