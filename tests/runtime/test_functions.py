"""Native functions as LangChain and `inspect` see them."""
import asyncio
import functools
import inspect

import pydantic
import pytest
from langchain_core.runnables import RunnableLambda, chain
from langchain_core.runnables.utils import accepts_config

import _velorin_runtime_probe as probe
import runtime_twins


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


def type_error(call):
    with pytest.raises(TypeError) as caught:
        call()
    return str(caught.value)


# Each row calls the native function and its Python twin (runtime_twins) the same way.
@pytest.mark.parametrize(
    "name, call",
    [
        ("add", lambda f: f()),
        ("head", lambda f: f()),
        ("replace_field", lambda f: f()),
        ("replace_field", lambda f: f(1, value=3)),
        ("made", lambda f: f(1, 2)),
        ("made", lambda f: f()),
        ("add", lambda f: f(1, 2, 3)),
        ("add", lambda f: f(1, 2, 3, scale=2)),
        ("add", lambda f: f(1, 2, 3, b=1)),
        ("add", lambda f: f(1, a=1)),
        ("add", lambda f: f(1, c=1)),
        ("add", lambda f: f(1, **{"scale": 1, "d": 2})),
        ("Record.describe", lambda f: f()),
        ("Record.describe", lambda f: f(1, 2)),
    ],
    ids=["missing one", "missing two", "missing three", "missing the middle one", "one too many", "missing the only one",
         "too many with defaults", "too many with a keyword-only one", "duplicate before too many", "duplicate",
         "unknown", "unknown beside a known one", "method missing self", "method given too many"],
)
def test_bad_arguments_raise_pythons_type_error(name, call):
    assert type_error(lambda: call(native_function(name))) == type_error(lambda: call(twin_function(name)))


def native_function(name):
    """The probe's function `name` ("made" is made by a call, as a module makes one at run time)."""
    if name == "made":
        return probe.make_function()
    return functools.reduce(getattr, name.split("."), probe)


def twin_function(name):
    return functools.reduce(getattr, name.split("."), runtime_twins)


def test_a_missing_keyword_only_argument_is_named_as_python_names_it(add_pair):
    for fn in add_pair:
        fn.__kwdefaults__ = None
    native, python = add_pair
    assert type_error(lambda: native(1)) == type_error(lambda: python(1)).replace("python_add", "add")
    assert type_error(lambda: native(1)) == "add() missing 1 required keyword-only argument: 'scale'"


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
        (lambda: inspect.getattr_static(probe.add, "__code__").__get__(probe.add).co_varnames, ("a", "b", "scale")),
        (lambda: inspect.getattr_static(probe.echo, "__qualname__").__get__(probe.echo), "echo"),
        (lambda: str(inspect.signature(functools.partial(probe.add, 1))), "(b=2, *, scale=1)"),
        (lambda: asyncio.iscoroutinefunction(functools.partial(probe.async_add, 1)), True),
        (lambda: inspect.isasyncgenfunction(functools.partial(probe.relay, log=None)), True),
        (lambda: str(inspect.signature(wrapped_by_functools(probe.echo))), "(input, config=None)"),
        (lambda: str(inspect.signature(wrapped_by_functools(probe.echo), follow_wrapped=False)), "(*args, **kwargs)"),
        (lambda: inspect.unwrap(wrapped_by_functools(probe.echo)) is probe.echo, True),
        (lambda: accepts_config(wrapped_by_functools(probe.echo)), True),
        (lambda: RunnableLambda(functools.partial(probe.add, b=5)).invoke(1), 6),
    ],
    ids=["getattr_static", "vars", "partial signature", "partial coroutine", "partial async generator",
         "wraps signature", "wrapper's own signature", "unwrap", "wraps accepts_config", "partial in RunnableLambda"],
)
def test_inspect_and_functools_see_it_as_a_function(question, expected):
    assert question() == expected


def python_add(a, b=2, *, scale=1):
    return (a + b) * scale


@pytest.fixture
def add_pair():
    """probe.add and its Python twin; what a case changes on probe.add is put back."""
    saved = (probe.add.__defaults__, dict(probe.add.__kwdefaults__), dict(probe.add.__annotations__))
    twin = type(python_add)(python_add.__code__, python_add.__globals__, "python_add", python_add.__defaults__)
    twin.__kwdefaults__ = dict(python_add.__kwdefaults__)
    yield probe.add, twin
    probe.add.__defaults__, probe.add.__kwdefaults__, probe.add.__annotations__ = saved
    probe.add.__dict__.pop("__signature__", None)


def set_attribute(name, value):
    return lambda fn: setattr(fn, name, value)


def change_kwdefaults(fn):
    fn.__kwdefaults__["scale"] = 3


def change_annotations(fn):
    fn.__annotations__["a"] = int


def replace_signature(fn):
    fn.__signature__ = inspect.Signature([inspect.Parameter("x", inspect.Parameter.POSITIONAL_ONLY)])


def outcome(call):
    try:
        return call()
    except TypeError:
        return TypeError


CALLS = [lambda fn: fn(), lambda fn: fn(1), lambda fn: fn(1, 3), lambda fn: fn(1, scale=2)]


# Each change twice: the first signature is taken before it (and kept by the native
# function), so a signature that does not follow the change shows here.
@pytest.mark.parametrize(
    "change",
    [
        set_attribute("__defaults__", (5,)),
        set_attribute("__defaults__", (7, 8)),
        set_attribute("__defaults__", None),
        set_attribute("__kwdefaults__", {"scale": 10}),
        set_attribute("__kwdefaults__", None),
        change_kwdefaults,
        set_attribute("__annotations__", {"b": float, "return": int}),
        change_annotations,
        replace_signature,
    ],
    ids=["defaults", "more defaults than parameters", "no defaults", "keyword defaults", "no keyword defaults",
         "keyword default changed in place", "annotations", "annotation added in place", "signature set"],
)
def test_changed_attributes_change_signature_and_calls_as_for_a_python_function(add_pair, change):
    answers = []
    for fn in add_pair:
        inspect.signature(fn)
        change(fn)
        signatures = [str(inspect.signature(f)) for f in (fn, functools.partial(fn, 1), fn.__get__(object()))]
        answers.append((signatures, [outcome(lambda: call(fn)) for call in CALLS]))
    assert answers[0] == answers[1]


def test_signature_and_calls_follow_defaults_changed_by_another_thread(add_pair):
    import sys
    import threading

    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads take turns often, inside the making of a signature too
    answers, stop = set(), threading.Event()

    def flip():
        while not stop.is_set():
            for defaults in ((2,), (5,)):
                probe.add.__defaults__ = defaults

    def ask():
        for _ in range(300):
            answers.add((str(inspect.signature(probe.add)), probe.add(1)))

    try:
        flipper = threading.Thread(target=flip)
        flipper.start()
        askers = [threading.Thread(target=ask) for _ in range(6)]
        for thread in askers:
            thread.start()
        for thread in askers:
            thread.join()
    finally:
        stop.set()
        flipper.join()
        sys.setswitchinterval(switch_interval)
    signatures = {signature for signature, _ in answers}
    assert signatures <= {"(a, b=2, *, scale=1)", "(a, b=5, *, scale=1)"}
    assert {result for _, result in answers} <= {3, 6}
    probe.add.__defaults__ = (5,)
    assert str(inspect.signature(probe.add)) == "(a, b=5, *, scale=1)"


# Keys that compare slowly (their __eq__ sleeps, letting other threads run) while a
# writer replaces the mappings they sit in: what a lookup was comparing against must stay
# alive until it is done. A fault here crashes the interpreter, so it runs on its own.
RACING_KEYS = """
import inspect, sys, threading, time
import _velorin_runtime_probe as probe

def slow_eq(self, other):
    time.sleep(0.001)
    return str.__eq__(self, other)

K = type("K", (str,), {"__hash__": str.__hash__, "__eq__": slow_eq})
sys.setswitchinterval(1e-4)  # the sleeper gets the interpreter back soon after its sleep
fn, stop = probe.add, threading.Event()

def write():
    i = 0
    while not stop.is_set():
        fn.__kwdefaults__ = {K("scale"): i}
        fn.__annotations__ = {K("a"): i}
        fn.__dict__ = {K("__signature__"): None} if i % 2 else {}
        i += 1

writer = threading.Thread(target=write)
writer.start()
try:
    for _ in range(int(sys.argv[1])):
        inspect.signature(fn)
        fn(1)
        fn(1, **{K("b"): 1})
finally:
    stop.set()
    writer.join()
print("answered")
"""


def test_keys_comparing_while_another_thread_replaces_the_mappings():
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", RACING_KEYS, "200"], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "answered"), run.stderr[-2000:]


class AnnotationsThatWatch(dict):
    """Annotations that run `hook` whenever they are copied (`dict()` then calls keys())."""

    def __init__(self, items, hook):
        super().__init__(items)
        self.hook = hook

    def __iter__(self):
        return super().__iter__()

    def keys(self):
        self.hook()
        return super().keys()


def test_defaults_changed_while_the_signature_is_made_are_not_kept_under_the_earlier_ones(add_pair):
    fn, _ = add_pair
    earlier, later = (2,), (5,)
    fn.__defaults__ = earlier
    # Another thread switching the defaults just while the signature is being made.
    fn.__annotations__ = AnnotationsThatWatch({"a": int}, lambda: setattr(fn, "__defaults__", later))
    inspect.signature(fn)
    fn.__defaults__ = earlier  # the very tuple the kept signature was checked against
    assert (str(inspect.signature(fn)), fn(1)) == ("(a: int, b=2, *, scale=1)", 3)


# Defaults of the wrong type, as a Python function refuses them; and another code
# object, which cannot change what the C++ body takes.
@pytest.mark.parametrize(
    "name, value",
    [("__defaults__", [1]), ("__kwdefaults__", (("scale", 1),)), ("__code__", python_add.__code__)],
)
def test_refused_attributes_leave_signature_and_calls(add_pair, name, value):
    with pytest.raises((TypeError, AttributeError)):
        setattr(probe.add, name, value)
    assert str(inspect.signature(probe.add)) == "(a, b=2, *, scale=1)" and probe.add(1) == 3


def settle(change):
    """Runs `change(fn)`, then reads the attribute it touched: the value, or the error."""
    def run(fn):
        try:
            return "value", change(fn)
        except (TypeError, AttributeError) as e:
            return type(e).__name__, str(e)

    return run


def assigned(name, value):
    def change(fn):
        try:
            setattr(fn, name, value)
        finally:
            shown = getattr(fn, name)
        return shown, str(inspect.signature(fn))

    return change


def deleted(name):
    def change(fn):
        try:
            delattr(fn, name)
        finally:
            shown = getattr(fn, name)
        return shown

    return change


def wrapper_dict(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    return sorted(vars(wrapper))


# Each row changes a fresh native function and its Python twin alike; both must answer
# the same: the error of a refused change, and what the attribute and the signature
# show afterwards.
@pytest.mark.parametrize(
    "change",
    [
        assigned("__name__", 5),
        assigned("__name__", "renamed"),
        assigned("__qualname__", None),
        assigned("__qualname__", "Holder.made"),
        assigned("__annotations__", [1]),
        assigned("__annotations__", None),
        assigned("__annotations__", {"x": int}),
        assigned("__module__", "elsewhere"),
        assigned("__doc__", "Says what it does."),
        deleted("__name__"),
        deleted("__qualname__"),
        deleted("__annotations__"),
        deleted("__module__"),
        deleted("__doc__"),
        lambda fn: vars(fn),
        wrapper_dict,
    ],
    ids=["__name__ not a text", "__name__", "__qualname__ not a text", "__qualname__", "__annotations__ not a dict",
         "__annotations__ None", "__annotations__", "__module__", "__doc__", "del __name__", "del __qualname__",
         "del __annotations__", "del __module__", "del __doc__", "vars", "functools.wraps copies __dict__"],
)
def test_attributes_are_set_and_refused_as_for_a_python_function(change):
    native, python = probe.make_function(), runtime_twins.make_function()
    assert settle(change)(native) == settle(change)(python)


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


@pytest.mark.parametrize("replace_error", [probe.replace_error, runtime_twins.replace_error], ids=["native", "python"])
def test_error_raised_while_handling_another_is_chained(replace_error):
    assert contexts(replaced_error(replace_error)) == [repr(KeyError("original"))]
    try:
        raise TypeError("the caller's")
    except TypeError:
        error = replaced_error(replace_error)
    # the error it handled comes first, then what the caller was handling
    assert contexts(error) == [repr(KeyError("original")), repr(TypeError("the caller's"))]
