"""Reference cycles through native frames are collected, as they are through Python's:
each case builds the cycle with a native object and with its Python twin."""
import asyncio
import gc
import logging
import weakref

import pytest

import _velorin_runtime_probe as probe
from runtime_twins import python_relay


async def python_await_value(awaitable):
    return await awaitable


def collected(ref):
    gc.collect()
    return ref() is None


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.parametrize("await_value", [probe.await_value, python_await_value], ids=["native", "python"])
def test_an_unstarted_coroutine_whose_arguments_refer_back_to_it(await_value):
    arguments = []
    coro = await_value(arguments)
    arguments.append(coro)
    ref = weakref.ref(coro)
    del coro, arguments
    assert collected(ref)


@pytest.mark.parametrize("await_value", [probe.await_value, python_await_value], ids=["native", "python"])
def test_a_task_left_pending_when_its_loop_closed(await_value, caplog):
    loop = asyncio.new_event_loop()
    future = loop.create_future()  # its callback holds the task, which holds the coroutine, which awaits it
    task = loop.create_task(await_value(future))
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()
    ref = weakref.ref(task.get_coro())
    del task, future
    with caplog.at_level(logging.ERROR, logger="asyncio"):
        assert collected(ref)
    assert "Task was destroyed but it is pending!" in caplog.text


class Source:
    """An async input that can hold on to whatever consumes it."""

    def __init__(self, *items):
        self.items, self.consumer = list(items), None

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self.items:
            raise StopAsyncIteration
        return self.items.pop(0)


@pytest.mark.parametrize("relay", [probe.relay, python_relay], ids=["native", "python"])
def test_a_suspended_async_generator_held_by_its_own_input(relay):
    log = []
    source = Source("a", "b")
    gen = relay(source, log)
    with pytest.raises(StopIteration):
        gen.__anext__().send(None)  # no event loop, so no hooks: released, it is closed on the spot
    source.consumer = gen
    ref = weakref.ref(gen)
    del gen, source
    assert collected(ref)
    assert log == ["relay closed"]


@pytest.mark.parametrize("relay", [probe.relay, python_relay], ids=["native", "python"])
async def test_a_collected_async_generator_is_closed_through_the_event_loop(relay):
    log = []
    source = Source("a", "b")
    gen = relay(source, log)
    assert await gen.__anext__() == "A"
    source.consumer = gen
    ref = weakref.ref(gen)
    del gen, source
    gc.collect()  # its finalizer hook schedules aclose() on the loop, which closes it later
    assert log == []
    for _ in range(3):
        await asyncio.sleep(0)
    assert log == ["relay closed"]
    assert collected(ref)


def python_make_function():
    def made(x):
        return x

    return made


@pytest.mark.parametrize("make_function", [probe.make_function, python_make_function], ids=["native", "python"])
def test_a_function_whose_attributes_refer_back_to_it(make_function):
    fn = make_function()
    fn.attributes = {"self": fn}
    ref = weakref.ref(fn)
    del fn
    assert collected(ref)


def make_cycles(count):
    for _ in range(count):
        arguments = []
        arguments.append(probe.await_value(arguments))


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_repeated_cycles_leave_nothing_behind():
    make_cycles(100)
    gc.collect()
    before = len(gc.get_objects())
    make_cycles(1000)
    gc.collect()
    assert len(gc.get_objects()) - before < 50
