"""An error leaving a native function, coroutine, generator or async generator carries
a traceback entry naming it and the C++ file and line that declare it, between its
caller's entry and those of what it called."""
import asyncio
import gc
import re
import threading
import traceback
import weakref
from pathlib import Path

import pytest

import _velorin_runtime_probe as probe
import runtime_twins

PROBE_SOURCE = "tests/runtime/probe.cpp"
PROBE_LINES = (Path(__file__).resolve().parent / "probe.cpp").read_text().splitlines()


def declared_at(name):
    """The line of probe.cpp whose function_spec declares `name`."""
    return next(i for i, line in enumerate(PROBE_LINES, 1) if re.search(r'\{"' + name + '"', line))


def fail():
    raise ValueError("inner")


def call_function(fn):
    return probe.call_in_function(fn)


def call_coroutine(fn):
    return asyncio.run(probe.call_in_coroutine(fn))


def call_generator(fn):
    return list(probe.call_in_generator(fn))


def call_async_generator(fn):
    async def consume():
        return [item async for item in probe.call_in_async_generator(fn)]

    return asyncio.run(consume())


KINDS = [
    ("call_in_function", call_function),
    ("call_in_coroutine", call_coroutine),
    ("call_in_generator", call_generator),
    ("call_in_async_generator", call_async_generator),
]


def entries(exc):
    return [(frame.filename, frame.lineno, frame.name) for frame in traceback.extract_tb(exc.__traceback__)]


def native_entry(name):
    return (PROBE_SOURCE, declared_at(name), f"_velorin_runtime_probe.{name}")


@pytest.mark.parametrize("name, call", KINDS, ids=[name for name, _ in KINDS])
def test_the_native_frame_sits_between_its_caller_and_what_it_called(name, call):
    for _ in range(3):  # coroutine objects and frames are reused: each run names its own
        with pytest.raises(ValueError) as caught:
            call(fail)
        shown = entries(caught.value)
        assert shown.count(native_entry(name)) == 1
        at = shown.index(native_entry(name))
        assert shown[at + 1][2] == "fail"  # the Python function it called comes next
        assert any(entry[2] == call.__name__ for entry in shown[:at])


def test_the_printed_traceback_names_the_source_file_and_function():
    with pytest.raises(ValueError) as caught:
        call_coroutine(fail)
    printed = "".join(traceback.format_exception(caught.type, caught.value, caught.tb))
    line = declared_at("call_in_coroutine")
    assert f'File "{PROBE_SOURCE}", line {line}, in _velorin_runtime_probe.call_in_coroutine' in printed


async def test_native_coroutines_awaiting_each_other_show_one_entry_each_outer_first():
    with pytest.raises(KeyError) as caught:
        await probe.await_value(probe.fail_with(KeyError, "k"))
    natives = [entry for entry in entries(caught.value) if entry[0] == PROBE_SOURCE]
    assert natives == [native_entry("await_value"), native_entry("fail_with")]


def function_names(tb):
    """The functions a traceback passes through, a native entry named as its twin is."""
    return [frame.name.rpartition("_velorin_runtime_probe.")[2] for frame in traceback.extract_tb(tb)]


def stopping(exc_type):
    def stop():
        raise exc_type

    return stop


async def run_async_generator(fn, call_in_async_generator):
    return [item async for item in call_in_async_generator(fn)]


STOPS = [
    ("call_in_generator", StopIteration, lambda make, fn: list(make(fn))),
    ("call_in_coroutine", StopIteration, lambda make, fn: asyncio.run(make(fn))),
    ("call_in_async_generator", StopIteration, lambda make, fn: asyncio.run(run_async_generator(fn, make))),
    ("call_in_async_generator", StopAsyncIteration, lambda make, fn: asyncio.run(run_async_generator(fn, make))),
]


@pytest.mark.parametrize("name, exc_type, run", STOPS, ids=[f"{name} {exc.__name__}" for name, exc, _ in STOPS])
def test_a_stop_turned_runtime_error_leaves_the_entry_on_its_cause(name, exc_type, run):
    shown = []
    for make in (getattr(probe, name), getattr(runtime_twins, name)):
        with pytest.raises(RuntimeError, match="raised " + exc_type.__name__) as caught:
            run(make, stopping(exc_type))
        shown.append((function_names(caught.value.__traceback__), function_names(caught.value.__cause__.__traceback__)))
    native, python = shown
    assert native == python
    assert native[1] == [name, "stop"]


def test_errors_caught_inside_a_native_frame_leave_no_entry_behind():
    # catch_error handles the error in C++: what it returns is an ordinary value.
    async def failing():
        raise KeyError("k")

    assert asyncio.run(probe.catch_error(failing())) == ("KeyError", "'k'")
    # replace_error raises a new error while handling the first: only the new one leaves.
    with pytest.raises(TypeError) as caught:
        probe.replace_error(fail, TypeError)
    assert [entry for entry in entries(caught.value) if entry[0] == PROBE_SOURCE] == [native_entry("replace_error")]


async def fail_later():
    await asyncio.sleep(0)
    raise KeyError("original")


REPLACERS = {
    "function": (lambda replace_error: replace_error(fail, ValueError), "fail"),
    "coroutine": (lambda replace_error: asyncio.run(replace_error(fail_later(), ValueError)), "fail_later"),
}


def replaced(kind, replace_error):
    with pytest.raises(ValueError, match="replaced") as caught:
        REPLACERS[kind][0](replace_error)
    return caught.value


def printed_shape(error):
    """The printed traceback without its source lines and places, each native entry
    named as its twin is."""
    shape = []
    for line in traceback.format_exception(type(error), error, error.__traceback__):
        for part in line.rstrip("\n").split("\n"):
            if part.startswith("  File "):
                shape.append("in " + part.rpartition(", in ")[2].rpartition("_velorin_runtime_probe.")[2])
            elif part and not part.startswith("    "):
                shape.append(part)
    return shape


@pytest.mark.parametrize("kind, name", [("function", "replace_error"), ("coroutine", "replace_awaited_error")])
@pytest.mark.parametrize("source", [probe, runtime_twins], ids=["native", "python"])
def test_an_error_replaced_while_handled_keeps_its_traceback(kind, name, source):
    error = replaced(kind, getattr(source, name))
    # The replaced error shows where it passed: the function that replaced it, then the failing one.
    assert function_names(error.__context__.__traceback__) == [name, REPLACERS[kind][1]]
    assert printed_shape(error) == printed_shape(replaced(kind, getattr(runtime_twins, name)))


async def python_fail_with(exc_type, message):
    await asyncio.sleep(0)
    raise exc_type(message)


def kept_task_error(fail_with):
    """The error of `fail_with` run as a task, kept after its event loop was closed."""
    async def main():
        try:
            await asyncio.ensure_future(fail_with(ValueError, "task failed"))
        except ValueError as error:
            return error

    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(main()), weakref.ref(loop)
    finally:
        loop.close()


@pytest.mark.parametrize("fail_with", [probe.fail_with, python_fail_with], ids=["native", "python"])
def test_a_kept_error_keeps_neither_the_event_loop_nor_its_frames(fail_with):
    error, loop = kept_task_error(fail_with)
    gc.collect()
    assert loop() is None
    assert str(error) == "task failed" and error.__traceback__ is not None


def test_threads_each_see_their_own_entries():
    errors = []

    def run():
        try:
            for _ in range(20):
                for name, call in KINDS:
                    with pytest.raises(ValueError) as caught:
                        call(fail)
                    assert entries(caught.value).count(native_entry(name)) == 1
        except BaseException as e:  # noqa: B036 - reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
