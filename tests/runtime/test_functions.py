"""Native functions as LangChain and `inspect` see them."""
import asyncio
import functools
import inspect

import pydantic
import pytest
from langchain_core.runnables import RunnableLambda, chain
from langchain_core.runnables.utils import accepts_config

import _velorin_runtime_probe as probe


@pytest.mark.parametrize(
    "fn, signature",
    [
        (probe.echo, "(input, config=None)"),
        (probe.add, "(a, b=2, *, scale=1)"),
        (probe.async_add, "(a, b)"),
        (probe.count_up, "(n)"),
        (probe.relay, "(input, log=None, config=None)"),
    ],
)
def test_signature_shows_declared_parameters(fn, signature):
    assert str(inspect.signature(fn)) == signature


def test_annotations_are_resolved_and_shown():
    from typing import Any, Dict, Optional

    assert str(inspect.signature(probe.typed)) == "(input: Dict, config: Optional[Any] = None) -> str"
    assert probe.typed.__annotations__ == {"input": Dict, "config": Optional[Any], "return": str}
    assert RunnableLambda(probe.typed).InputType is Dict


def test_function_attributes():
    assert probe.echo.__name__ == "echo"
    assert probe.echo.__qualname__ == "echo"
    assert probe.echo.__module__ == "_velorin_runtime_probe"
    assert probe.echo.__doc__ == "Echoes."
    assert probe.add.__doc__ is None
    assert probe.add.__defaults__ == (2,)
    assert probe.add.__kwdefaults__ == {"scale": 1}
    assert "echo" in repr(probe.echo)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {}, 3),
        ((1, 3), {"scale": 2}, 8),
        ((), {"a": 1, "b": 1}, 2),
    ],
)
def test_arguments_bind_like_python(args, kwargs, expected):
    assert probe.add(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2, 3), {}, "takes 2 positional arguments but 3 were given"),
        ((), {}, "missing required argument: 'a'"),
        ((1,), {"a": 1}, "multiple values for argument 'a'"),
        ((1,), {"c": 1}, "unexpected keyword argument 'c'"),
    ],
)
def test_bad_arguments_raise_type_error(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        probe.add(*args, **kwargs)


def test_langchain_passes_the_run_configuration():
    assert accepts_config(probe.echo)
    assert not accepts_config(probe.add)
    out = RunnableLambda(probe.echo).invoke(1, {"configurable": {"k": "v"}, "metadata": {"m": 1}})
    assert out["input"] == 1
    assert out["config"]["configurable"] == {"k": "v"}
    assert out["config"]["metadata"]["m"] == 1


def test_chain_takes_the_declared_name():
    runnable = chain(probe.echo)
    assert runnable.name == "echo"
    assert runnable.invoke("x")["input"] == "x"


def test_binds_as_a_method_and_never_becomes_a_field():
    record = probe.Record(required=1, name="n")
    assert record.describe() == "record n"
    assert "describe" not in probe.Record.__fields__
    assert str(inspect.signature(record.describe)) == "()"


def test_plain_class_method_binding():
    class Holder:
        echo = probe.echo

    out = Holder().echo()
    assert isinstance(out["input"], Holder)
    assert Holder.echo is probe.echo


def test_module_attributes_are_read_at_call_time():
    said = []

    class Logger:
        def info(self, text):
            said.append(text)

    probe.logger = Logger()
    try:
        probe.logged(5)
    finally:
        del probe.logger
    assert said == ["said: 5"]


def test_pydantic_validator_accepts_native_function():
    class Model(pydantic.BaseModel):
        x: int

    Model.__fields__  # a native function placed on a built model does not disturb validation
    Model.echo = probe.echo
    assert Model(x="3").x == 3


def test_from_import_semantics_for_host_names(tmp_path, monkeypatch):
    import subprocess
    import sys

    # A host module without an expected name stops the import with ImportError, as
    # `from x import y` would; the probe imports nothing missing, so use a module that does.
    code = (
        "import sys, types\n"
        "sys.modules['utils.logger'] = types.ModuleType('utils.logger')\n"
        "import velorin.notices\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode != 0
    assert "ImportError: cannot import name 'log_level' from 'utils.logger'" in out.stderr.strip().splitlines()[-1]


def test_copies_and_pickles_like_a_python_function():
    import copy
    import pickle

    assert copy.copy(probe.echo) is probe.echo
    assert copy.deepcopy({"f": probe.add})["f"] is probe.add
    assert pickle.loads(pickle.dumps(probe.echo)) is probe.echo
    assert pickle.loads(pickle.dumps(probe.Record.describe)) is probe.Record.describe


def wrapped_by_functools(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    return wrapper


@pytest.mark.parametrize(
    "question, expected",
    [
        (lambda: inspect.getattr_static(probe.add, "__code__").co_varnames, ("a", "b", "scale")),
        (lambda: vars(probe.echo)["__qualname__"], "echo"),
        (lambda: str(inspect.signature(functools.partial(probe.add, 1))), "(b=2, *, scale=1)"),
        (lambda: asyncio.iscoroutinefunction(functools.partial(probe.async_add, 1)), True),
        (lambda: inspect.isasyncgenfunction(functools.partial(probe.relay, log=None)), True),
        (lambda: str(inspect.signature(wrapped_by_functools(probe.echo))), "(input, config=None)"),
        (lambda: inspect.unwrap(wrapped_by_functools(probe.echo)) is probe.echo, True),
        (lambda: accepts_config(wrapped_by_functools(probe.echo)), True),
        (lambda: RunnableLambda(functools.partial(probe.add, b=5)).invoke(1), 6),
    ],
    ids=["getattr_static", "vars", "partial signature", "partial coroutine", "partial async generator",
         "wraps signature", "unwrap", "wraps accepts_config", "partial in RunnableLambda"],
)
def test_inspect_and_functools_see_it_as_a_function(question, expected):
    assert question() == expected


def python_replace_error(fail, replacement):
    try:
        fail()
    except BaseException:  # noqa: B036 - as the native twin: whatever fail() raised
        raise replacement("replaced")


def fail_with_key_error():
    raise KeyError("original")


def contexts(error):
    """The chain of __context__ below `error`."""
    chain = []
    while error.__context__ is not None:
        error = error.__context__
        chain.append(repr(error))
    return chain


def replaced_error(replace_error):
    with pytest.raises(ValueError, match="replaced") as info:
        replace_error(fail_with_key_error, ValueError)
    return info.value


@pytest.mark.parametrize("replace_error", [probe.replace_error, python_replace_error], ids=["native", "python"])
def test_error_raised_while_handling_another_is_chained(replace_error):
    assert contexts(replaced_error(replace_error)) == [repr(KeyError("original"))]
    try:
        raise TypeError("the caller's")
    except TypeError:
        error = replaced_error(replace_error)
    # the error it handled comes first, then what the caller was handling
    assert contexts(error) == [repr(KeyError("original")), repr(TypeError("the caller's"))]
