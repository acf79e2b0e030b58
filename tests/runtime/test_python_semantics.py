"""Native frames answer the protocol as Python's own: each case runs a native object
and its Python twin and expects the same outcome."""
import asyncio

import pytest

import _velorin_runtime_probe as probe


async def call_in_coroutine(fn):
    await asyncio.sleep(0)
    return fn()


def call_in_generator(fn):
    yield fn()


async def call_in_async_generator(fn):
    yield fn()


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
