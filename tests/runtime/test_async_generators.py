"""Async generators: streamed by LangChain, consuming async inputs."""
import asyncio
import gc
import inspect
import sys
import weakref

import pytest
from langchain_core.runnables import RunnableGenerator, RunnableLambda

import _velorin_runtime_probe as probe
from runtime_twins import python_relay


async def words(*items):
    for item in items:
        await asyncio.sleep(0)
        yield item


def test_is_an_async_generator_function():
    assert inspect.isasyncgenfunction(probe.count_up)
    assert not inspect.isasyncgenfunction(probe.async_add)


async def test_items_arrive_in_order():
    assert [x async for x in probe.count_up(4)] == [0, 1, 2, 3]
    assert [x async for x in probe.count_up(0)] == []


async def test_input_end_is_caught_inside_and_later_items_still_arrive():
    log = []
    out = [x async for x in probe.relay(words("a", "b"), log)]
    assert out == ["A", "B", "end after 2"]
    assert log == ["relay closed"]


async def test_runnable_generator_streams_it():
    async def source(_):
        for word in ["x", "y"]:
            yield word

    generator = RunnableGenerator(probe.relay)
    assert generator.name == "relay"
    pipeline = RunnableGenerator(source) | generator
    assert [c async for c in pipeline.astream(None)] == ["X", "Y", "end after 2"]
    assert await pipeline.ainvoke(None) == "XYend after 1"  # ainvoke hands on the joined input


async def test_aclose_mid_stream_runs_cleanup():
    log = []
    gen = probe.relay(words("a", "b", "c"), log)
    assert await gen.__anext__() == "A"
    await gen.aclose()
    assert log == ["relay closed"]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


async def test_asend_and_athrow():
    gen = probe.talk()
    assert await gen.__anext__() is None
    assert await gen.asend("hello") == "hello"
    assert await gen.athrow(ValueError("thrown")) == "thrown"
    await gen.aclose()


async def test_athrow_uncaught_ends_the_generator():
    gen = probe.count_up(3)
    assert await gen.__anext__() == 0
    with pytest.raises(KeyError):
        await gen.athrow(KeyError("k"))
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


async def test_cancelled_consumer_unwinds_the_generator():
    log = []
    blocker = asyncio.get_running_loop().create_future()

    async def stalled():
        yield "a"
        await blocker

    gen = probe.relay(stalled(), log)
    assert await gen.__anext__() == "A"
    task = asyncio.create_task(gen.__anext__())
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["relay closed"]


def self_driving_source(act):
    """An async iterator whose `__anext__` runs `act(step, gen)` inside the generator consuming it."""
    holder = {}

    class Source:
        def __aiter__(self):
            return self

        def __anext__(self):
            act(holder["step"], holder["gen"])
            raise StopAsyncIteration

    return Source(), holder


def close_then_aclose(step, gen):
    step.close()
    gen.aclose().send(None)


@pytest.mark.parametrize("relay", [probe.relay, python_relay], ids=["native", "python"])
@pytest.mark.parametrize(
    "act, error, message",
    [
        (lambda step, gen: step.send(None), ValueError, "already executing"),
        (close_then_aclose, RuntimeError, "already running"),
    ],
    ids=["sends into its own step", "closes itself"],
)
def test_reentry_from_inside_the_frame_is_refused(relay, act, error, message):
    source, holder = self_driving_source(act)
    gen = relay(source)
    holder["gen"], holder["step"] = gen, gen.__anext__()
    with pytest.raises(error, match=message):
        holder["step"].send(None)


@pytest.mark.parametrize("relay", [probe.relay, python_relay], ids=["native", "python"])
async def test_a_step_cancelled_before_it_runs_ends_the_generator(relay):
    log = []
    gen = relay(words("a", "b"), log)
    assert await gen.__anext__() == "A"
    task = asyncio.create_task(gen.__anext__())
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["relay closed"]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


# ---------------------------------------------------------------- event-loop hooks and closing

async def python_tidy(log):
    try:
        while True:
            yield "ready"
    finally:
        await asyncio.sleep(0)
        log.append("cleaned up")


async def python_stubborn():
    try:
        yield "first"
    except BaseException:
        pass
    yield "again"


@pytest.mark.parametrize("relay", [probe.relay, python_relay], ids=["native", "python"])
def test_asyncio_run_closes_a_suspended_generator_at_shutdown(relay):
    log, kept = [], []

    async def main():
        gen = relay(words("a", "b"), log)
        assert await gen.__anext__() == "A"
        kept.append(gen)  # still suspended when main returns

    asyncio.run(main())
    assert log == ["relay closed"]


@pytest.mark.parametrize("tidy", [probe.tidy, python_tidy], ids=["native", "python"])
def test_a_released_generator_goes_to_the_finalizer_hook_and_its_cleanup_can_await(tidy):
    log = []

    async def main():
        gen = tidy(log)
        assert await gen.__anext__() == "ready"
        del gen  # the loop's finalizer hook schedules aclose(); the cleanup awaits within it
        for _ in range(3):
            await asyncio.sleep(0)

    asyncio.run(main())
    assert log == ["cleaned up"]


def hooks_seen(tidy, first):
    """What the event-loop hooks see of a generator whose first operation is `first`
    (its awaitable then dropped unawaited), up to the generator's release."""
    seen = []
    previous = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=lambda gen: seen.append(("firstiter", id(gen))),
                           finalizer=lambda gen: seen.append(("finalizer", id(gen))))
    try:
        gen = tidy([])
        name = id(gen)
        operation = {"__anext__": gen.__anext__, "asend": lambda: gen.asend(None),
                     "athrow": lambda: gen.athrow(KeyError("k")), "aclose": gen.aclose}[first]
        operation().close()
        operation().close()
        ref = weakref.ref(gen)
        del gen, operation
        gc.collect()
    finally:
        sys.set_asyncgen_hooks(*previous)
    return [(kind, seen_id == name) for kind, seen_id in seen], ref() is None


@pytest.mark.parametrize("first", ["__anext__", "asend", "athrow", "aclose"])
def test_the_first_operation_calls_firstiter_and_release_calls_the_finalizer(first):
    native, python = hooks_seen(probe.tidy, first), hooks_seen(python_tidy, first)
    assert native == python
    assert native[0][0] == ("firstiter", True)  # once, for the first operation only


@pytest.mark.parametrize("stubborn", [probe.stubborn, python_stubborn], ids=["native", "python"])
@pytest.mark.parametrize("ending, outcome", [
    ("aclose", ("RuntimeError", "async generator ignored GeneratorExit")),
    ("athrow", ("value", "again")),  # athrow hands on what the generator yields instead
])
async def test_generator_exit_is_raised_at_the_suspended_yield(stubborn, ending, outcome):
    gen = stubborn()
    assert await gen.__anext__() == "first"
    ended = gen.aclose() if ending == "aclose" else gen.athrow(GeneratorExit())
    try:
        result = ("value", await ended)
    except RuntimeError as e:
        result = ("RuntimeError", str(e))
    assert result == outcome


@pytest.mark.parametrize("relay", [probe.relay, python_relay], ids=["native", "python"])
async def test_a_generator_is_running_while_a_step_waits_and_another_task_cannot_close_it(relay):
    blocker = asyncio.get_running_loop().create_future()

    async def stalled():
        yield "a"
        await blocker
        yield "b"

    gen = relay(stalled())
    assert await gen.__anext__() == "A"
    assert not gen.ag_running
    step = asyncio.create_task(gen.__anext__())
    await asyncio.sleep(0)
    assert gen.ag_running  # suspended in the step's await, as asyncio and debuggers read it
    with pytest.raises(RuntimeError, match=r"^aclose\(\): asynchronous generator is already running$"):
        await gen.aclose()
    blocker.set_result(None)
    assert await step == "B"
    assert not gen.ag_running
    await gen.aclose()
