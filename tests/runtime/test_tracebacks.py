"""An error leaving a native function, coroutine, generator or async generator carries
a traceback entry naming it and the C++ file and line that declare it, between its
caller's entry and those of what it called."""
import asyncio
import re
import threading
import traceback
from pathlib import Path

import pytest

import _velorin_runtime_probe as probe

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


def test_stop_iteration_turned_runtime_error_carries_the_entry():
    def stop():
        raise StopIteration

    with pytest.raises(RuntimeError, match="raised StopIteration") as caught:
        call_generator(stop)
    assert native_entry("call_in_generator") in entries(caught.value)


def test_errors_caught_inside_a_native_frame_leave_no_entry_behind():
    # catch_error handles the error in C++: what it returns is an ordinary value.
    async def failing():
        raise KeyError("k")

    assert asyncio.run(probe.catch_error(failing())) == ("KeyError", "'k'")
    # replace_error raises a new error while handling the first: only the new one leaves.
    with pytest.raises(TypeError) as caught:
        probe.replace_error(fail, TypeError)
    assert [entry for entry in entries(caught.value) if entry[0] == PROBE_SOURCE] == [native_entry("replace_error")]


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
