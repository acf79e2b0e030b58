"""Native frames answer the protocol as Python's own: each case runs a native object
and its Python twin and expects the same outcome."""
import asyncio
import inspect
import traceback

import pytest
from runtime_twins import call_in_async_generator, call_in_coroutine, call_in_generator

import _velorin_runtime_probe as probe


TWINS = {
    "coroutine": (probe.call_in_coroutine, call_in_coroutine),
    "generator": (probe.call_in_generator, call_in_generator),
    "async generator": (probe.call_in_async_generator, call_in_async_generator),
}


def first_result(kind, obj):
    if kind == "coroutine":
        return asyncio.run(obj)
    if kind == "generator":
        return next(obj)
    return asyncio.run(obj.__anext__())


def outcome(run):
    """What `run()` gives: its value, or the error's type, text and cause."""
    try:
        return ("value", run())
    except BaseException as e:  # noqa: B036 - the outcome is what is compared
        cause = type(e.__cause__).__name__ if e.__cause__ else None
        return (type(e).__name__, str(e), cause)


def both(kind, run):
    """The outcomes of `run(kind, make)` for the native object and its Python twin."""
    native, python = TWINS[kind]
    return outcome(lambda: run(kind, native)), outcome(lambda: run(kind, python))


def raising(exc):
    def fn():
        raise exc

    return fn


@pytest.mark.parametrize(
    "kind, exc, expected",
    [
        ("coroutine", StopIteration("s"), "RuntimeError"),
        ("coroutine", StopAsyncIteration("s"), "StopAsyncIteration"),
        ("coroutine", KeyError("k"), "KeyError"),
        ("generator", StopIteration("s"), "RuntimeError"),
        ("async generator", StopIteration("s"), "RuntimeError"),
        ("async generator", StopAsyncIteration("s"), "RuntimeError"),
    ],
)
def test_a_stop_error_leaving_the_body_is_not_taken_for_its_end(kind, exc, expected):
    native, python = both(kind, lambda kind, make: first_result(kind, make(raising(exc))))
    assert native == python
    assert native[0] == expected


def apply(kind, obj, op):
    """One protocol call by name: "next", "send 1", "throw KeyError", "close"."""
    verb, _, arg = op.partition(" ")
    value = {"": None, "1": 1, "KeyError": KeyError("k"), "StopIteration": StopIteration("s"),
             "GeneratorExit": GeneratorExit()}[arg]
    if kind != "async generator":
        call = {"next": lambda: obj.send(None), "send": lambda: obj.send(value),
                "throw": lambda: obj.throw(value), "close": obj.close}[verb]
        return call()
    awaitable = {"next": obj.__anext__, "send": lambda: obj.asend(value),
                 "throw": lambda: obj.athrow(value), "close": obj.aclose}[verb]()
    return asyncio.run(awaitable)


@pytest.mark.parametrize("kind", list(TWINS))
@pytest.mark.parametrize(
    "ops",
    [
        ["send 1", "next"],
        ["throw StopIteration", "next"],
        ["next", "throw StopIteration", "next"],
        ["next", "throw KeyError", "next"],
        ["next", "throw GeneratorExit", "next"],
        ["close", "next"],
        ["next", "next", "throw KeyError", "close"],
        ["close", "throw KeyError", "close"],
    ],
    ids=" then ".join,
)
def test_protocol_calls_answer_as_for_python(kind, ops):
    def run(kind, make):
        obj = make(lambda: "item")
        try:
            return [outcome(lambda: apply(kind, obj, op)) for op in ops]
        finally:
            obj.close() if kind != "async generator" else None

    native, python = both(kind, run)
    assert native == python


def start_from_inside(kind, obj, op):
    """One protocol call made by the body of `obj` itself, on `obj`."""
    if kind != "async generator":
        return apply(kind, obj, op)
    verb, _, _ = op.partition(" ")
    awaitable = {"next": obj.__anext__, "throw": lambda: obj.athrow(KeyError("k")), "close": obj.aclose}[verb]()
    return awaitable.send(None)


@pytest.mark.parametrize("kind", list(TWINS))
@pytest.mark.parametrize("op", ["next", "throw KeyError", "close"])
def test_a_frame_driving_itself_is_refused_as_in_python(kind, op):
    def run(kind, make):
        holder = []
        obj = make(lambda: start_from_inside(kind, holder[0], op))
        holder.append(obj)
        return first_result(kind, obj)

    native, python = both(kind, run)
    assert native == python


@pytest.mark.parametrize("kind", list(TWINS))
def test_repr_names_the_kind_and_function(kind):
    def run(kind, make):
        obj = make(lambda: None)
        try:
            return repr(obj).rsplit(" at 0x", 1)[0]
        finally:
            obj.close() if kind != "async generator" else None

    native, python = both(kind, run)
    assert native == python


ATTRIBUTE_PREFIX = {"coroutine": "cr", "generator": "gi", "async generator": "ag"}


@pytest.mark.parametrize("kind", list(TWINS))
def test_running_code_and_frame_attributes(kind):
    prefix = ATTRIBUTE_PREFIX[kind]

    def run(kind, make):
        holder = []
        obj = make(lambda: getattr(holder[0], f"{prefix}_running"))
        holder.append(obj)
        before = (getattr(obj, f"{prefix}_running"), getattr(obj, f"{prefix}_code") is make.__code__)
        return before, first_result(kind, obj)

    native, python = both(kind, run)
    assert native == python == ("value", ((False, True), True))

    def frame_shown(kind, make):
        """Whether the frame attribute shows a frame before the object ends, and after."""
        obj = make(lambda: None)
        shown = [getattr(obj, f"{prefix}_frame") is not None]
        asyncio.run(obj.aclose()) if kind == "async generator" else obj.close()
        return shown + [getattr(obj, f"{prefix}_frame") is not None]

    native, python = both(kind, frame_shown)
    assert native == python == ("value", [True, False])


class Pending:
    def __await__(self):
        yield "tick"


async def python_await_value(awaitable):
    return await awaitable


def python_delegate_to(inner):
    yield "first"
    result = yield from inner
    yield result


@pytest.mark.parametrize("make, attribute", [
    (lambda f: f(Pending()), "cr_await"),
    (lambda f: f(iter(["a", "b"])), "gi_yieldfrom"),
], ids=["cr_await", "gi_yieldfrom"])
def test_what_a_suspended_frame_awaits(make, attribute):
    native_fn, python_fn = {"cr_await": (probe.await_value, python_await_value),
                            "gi_yieldfrom": (probe.delegate_to, python_delegate_to)}[attribute]

    def awaited(fn):
        """What the frame awaits before it starts, then after each step until it ends."""
        obj = make(fn)
        seen = [getattr(obj, attribute)]
        try:
            while True:
                obj.send(None)
                seen.append(getattr(obj, attribute))
        except StopIteration:
            seen.append(getattr(obj, attribute))
        return [type(x).__name__ for x in seen]

    assert awaited(native_fn) == awaited(python_fn)


@pytest.mark.parametrize("await_value", [probe.await_value, python_await_value], ids=["native", "python"])
def test_a_python_coroutine_awaiting_a_coroutine_waits_on_the_coroutine_itself(await_value):
    inner = await_value(Pending())
    outer = python_await_value(inner)
    assert outer.send(None) == "tick"
    assert outer.cr_await is inner
    with pytest.raises(StopIteration):
        outer.send(None)
    unstarted = await_value(Pending())
    with pytest.raises(TypeError, match="object is not an iterator"):
        next(unstarted)
    unstarted.close()


@pytest.mark.parametrize("async_add", [probe.async_add, call_in_coroutine], ids=["native", "python"])
def test_a_coroutine_is_not_iterable_and_its_await_gives_the_iterator(async_add):
    coro = async_add(1, 2) if async_add is probe.async_add else async_add(lambda: 3)
    with pytest.raises(TypeError, match="is not iterable"):
        iter(coro)
    assert not hasattr(coro, "__next__")
    iterator = coro.__await__()
    assert hasattr(iterator, "__next__") and hasattr(iterator, "send")
    with pytest.raises(StopIteration) as stop:
        while True:
            next(iterator)
    assert stop.value.value == 3


async def test_asyncio_shows_a_task_of_a_native_coroutine():
    task = asyncio.ensure_future(probe.async_add(1, 2))
    # as for a Python coroutine, the frame's line: the first of the function's code
    assert "coro=<async_add() running at <_velorin_runtime_probe>:1>" in repr(task)
    assert "async_add" in "".join(traceback.format_stack(task.get_stack()[0]))
    assert await task == 3


STATE_OF = {"coroutine": inspect.getcoroutinestate, "generator": inspect.getgeneratorstate}


def states(kind, make):
    """The state inspect reads of a new object, while it runs, once suspended, and once
    ended (its body returned; or closed without a step)."""
    state = STATE_OF[kind]
    holder = []
    obj = make(lambda: state(holder[0]))
    holder.append(obj)
    seen = [state(obj)]
    if kind == "coroutine":
        obj.send(None)  # suspended in asyncio.sleep(0)
        seen.append(state(obj))
        with pytest.raises(StopIteration) as ended:
            obj.send(None)
        seen += [ended.value.value, state(obj)]
    else:
        running = next(obj)
        seen += [state(obj), running]
        obj.close()
        seen.append(state(obj))
    never_started = make(lambda: None)
    never_started.close()
    return [name.split("_")[-1] for name in seen + [state(never_started)]]


@pytest.mark.parametrize("kind", list(STATE_OF))
def test_inspect_reads_the_state_as_for_python(kind):
    native, python = both(kind, states)
    assert native == python
    assert native[0] == "value"
    assert sorted(set(native[1])) == ["CLOSED", "CREATED", "RUNNING", "SUSPENDED"]


def test_replace_field_is_named_tuple_replace():
    from langchain_core.runnables.utils import ConfigurableFieldSpec

    spec = ConfigurableFieldSpec(id="k", annotation=str, name="n", default="64")
    replaced = probe.replace_field(spec, "default", 64)
    assert replaced == spec._replace(default=64) and type(replaced) is ConfigurableFieldSpec
    assert spec.default == "64"  # a new record; the old one is as it was
    with pytest.raises(ValueError, match="nothing"):
        probe.replace_field(spec, "nothing", 1)
