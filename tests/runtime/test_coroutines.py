"""Coroutine functions: awaited by asyncio and LangChain, awaiting Python awaitables."""
import asyncio
import inspect
import sys
import types

import pytest
from langchain_core.runnables import RunnableLambda

import _velorin_runtime_probe as probe


def test_is_a_coroutine_function():
    assert asyncio.iscoroutinefunction(probe.async_add)
    assert inspect.iscoroutinefunction(probe.async_add)
    assert not inspect.iscoroutinefunction(probe.add)
    coro = probe.async_add(1, 2)
    assert asyncio.iscoroutine(coro)
    coro.close()


async def test_langchain_ainvoke_awaits_it():
    runnable = RunnableLambda(lambda x: x) | RunnableLambda(probe.await_value)
    fut = asyncio.get_running_loop().create_future()
    fut.set_result("ready")
    assert await runnable.ainvoke(fut) == "ready"


def test_langchain_invoke_fails_as_for_python_coroutines():
    with pytest.raises(TypeError, match="Cannot invoke a coroutine function synchronously"):
        RunnableLambda(probe.await_value).invoke(None)


async def test_awaits_python_awaitables():
    async def python_coroutine():
        await asyncio.sleep(0)
        return "from python"

    loop = asyncio.get_running_loop()
    later = loop.create_future()
    loop.call_later(0.01, later.set_result, 42)
    assert await probe.await_value(python_coroutine()) == "from python"
    assert await probe.await_value(later) == 42
    assert await probe.await_value(asyncio.sleep(0, result="slept")) == "slept"
    assert await probe.async_add(2, 3) == 5
    assert await asyncio.create_task(probe.async_add(1, 1)) == 2


async def test_native_awaits_native():
    assert await probe.await_value(probe.async_add(1, 2)) == 3


@pytest.mark.parametrize("exc_type", [ValueError, KeyError, RuntimeError])
async def test_exceptions_leave_with_their_type(exc_type):
    with pytest.raises(exc_type, match="boom"):
        await probe.fail_with(exc_type, "boom")


async def test_exceptions_enter_with_their_type():
    async def failing():
        await asyncio.sleep(0)
        raise LookupError("inner")

    assert await probe.catch_error(failing()) == ("LookupError", "inner")


async def test_cancellation_reaches_the_awaited_object_and_unwinds_the_frame():
    loop = asyncio.get_running_loop()
    waited = loop.create_future()
    log = []
    task = asyncio.create_task(probe.guarded_wait(waited, log))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert waited.cancelled()
    assert log == ["cleanup"]


async def test_completed_await_runs_to_the_end():
    log = []
    assert await probe.guarded_wait(asyncio.sleep(0, result=7), log) == 7
    assert log == ["done", "cleanup"]


def test_close_destroys_the_frame():
    class Pending:
        def __await__(self):
            yield "tick"

    log = []
    coro = probe.guarded_wait(Pending(), log)
    assert coro.send(None) == "tick"  # the awaited object's yield reaches the caller
    coro.close()
    assert log == ["cleanup"]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_throw_before_start_raises_without_running():
    log = []
    coro = probe.guarded_wait(object(), log)
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))
    assert log == []


async def python_catch_error(awaitable):
    """probe.catch_error written in Python: the reference for its semantics."""
    try:
        await awaitable
    except BaseException as e:  # noqa: B036 - catch_error reports whatever reaches it
        return (type(e).__name__, str(e))


class YieldsOnce:
    def __await__(self):
        yield "tick"


class CloseFails:
    def __await__(self):
        try:
            yield "tick"
        finally:
            raise ValueError("close failed")


class IteratorOnly:
    """`__await__` gives an iterator without send, throw or close."""

    def __await__(self):
        return iter(["tick"])


@pytest.mark.parametrize("catch_error", [probe.catch_error, python_catch_error], ids=["native", "python"])
@pytest.mark.parametrize(
    "awaitable, thrown, caught",
    [
        (YieldsOnce, KeyError("k"), ("KeyError", "'k'")),
        (YieldsOnce, GeneratorExit(), ("GeneratorExit", "")),
        (CloseFails, GeneratorExit(), ("ValueError", "close failed")),
        (IteratorOnly, KeyError("k"), ("KeyError", "'k'")),
        (IteratorOnly, GeneratorExit(), ("GeneratorExit", "")),
    ],
)
def test_throw_reaches_the_frame_through_the_awaited_iterator(catch_error, awaitable, thrown, caught):
    coro = catch_error(awaitable())
    assert coro.send(None) == "tick"
    with pytest.raises(StopIteration) as stop:
        coro.throw(thrown)
    assert stop.value.value == caught


async def wait_for_times_out(coro):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(coro, 0.01)


async def first_failure_cancels_the_rest(coro):
    tasks = [asyncio.create_task(probe.fail_with(KeyError, "k")), asyncio.create_task(coro)]
    done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
    assert [type(t.exception()) for t in done] == [KeyError]
    for task in pending:
        task.cancel()
    await asyncio.gather(*pending, return_exceptions=True)


async def cancelled_gather(coro):
    gathered = asyncio.gather(probe.async_add(1, 2), coro)
    await asyncio.sleep(0)
    gathered.cancel()
    with pytest.raises(asyncio.CancelledError):
        await gathered


async def cancelled_through_natives(coro):
    task = asyncio.create_task(probe.await_value(probe.await_value(coro)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize(
    "pattern", [wait_for_times_out, first_failure_cancels_the_rest, cancelled_gather, cancelled_through_natives]
)
async def test_asyncio_cancellation_patterns_unwind_the_waiting_frame(pattern):
    waited = asyncio.get_running_loop().create_future()
    log = []
    await pattern(probe.guarded_wait(waited, log))
    assert waited.cancelled()
    assert log == ["cleanup"]


async def python_await_value(awaitable):
    return await awaitable


@pytest.mark.parametrize("await_value", [probe.await_value, python_await_value], ids=["native", "python"])
async def test_awaits_nested_past_the_recursion_limit_raise_recursion_error(await_value):
    # Twice the limit: deep enough to cross it, shallow enough that tearing the chain down is safe.
    coro = asyncio.sleep(0, result="deep")
    for _ in range(2 * sys.getrecursionlimit()):
        coro = await_value(coro)
    with pytest.raises(RecursionError):
        await coro


@types.coroutine
def generator_based(value):
    """A generator marked as a coroutine, as asyncio's older code and some libraries write them."""
    received = yield "tick"
    return value, received


@pytest.mark.parametrize("await_value", [probe.await_value, python_await_value], ids=["native", "python"])
async def test_awaits_a_generator_marked_as_a_coroutine(await_value):
    coro = await_value(generator_based(1))
    assert coro.send(None) == "tick"
    with pytest.raises(StopIteration) as stop:
        coro.send("sent")
    assert stop.value.value == (1, "sent")

    @types.coroutine
    def sleeps():
        yield  # a bare yield: the event loop steps the task again at once
        return "slept"

    assert await await_value(sleeps()) == "slept"


async def python_async_add(a, b):
    return a + b


@pytest.mark.parametrize("async_add", [probe.async_add, python_async_add], ids=["native", "python"])
def test_a_coroutine_dropped_unawaited_warns(async_add, recwarn):
    coro = async_add(1, 2)
    del coro
    closed = async_add(1, 2)
    closed.close()
    del closed
    messages = [str(w.message) for w in recwarn.list if issubclass(w.category, RuntimeWarning)]
    assert messages == [f"coroutine '{async_add.__qualname__}' was never awaited"]


async def python_guarded_wait(awaitable, log):
    """probe.guarded_wait written in Python: the reference for its semantics."""
    try:
        value = await awaitable
        log.append("done")
        return value
    finally:
        log.append("cleanup")


@pytest.mark.parametrize("guarded_wait", [probe.guarded_wait, python_guarded_wait], ids=["native", "python"])
def test_close_while_awaiting_a_generator_closes_it_before_the_frame_unwinds(guarded_wait):
    log = []

    class Inner:
        def __await__(self):
            try:
                yield "tick"
            finally:
                log.append("inner closed")

    coro = guarded_wait(Inner(), log)
    assert coro.send(None) == "tick"
    coro.close()
    assert log == ["inner closed", "cleanup"]


# ---------------------------------------------------------------- chained errors

async def raises_while_handling():
    await asyncio.sleep(0)
    try:
        raise KeyError("first")
    except KeyError:
        raise ValueError("second")


@pytest.mark.parametrize("await_value", [probe.await_value, python_await_value], ids=["native", "python"])
async def test_an_awaited_error_keeps_its_context_while_the_caller_handles_another(await_value):
    try:
        raise TypeError("handled by the caller")
    except TypeError:
        with pytest.raises(ValueError) as raised:
            await await_value(raises_while_handling())
    assert repr(raised.value.__context__) == repr(KeyError("first"))


class Pending:
    def __await__(self):
        yield "tick"


async def python_count_up(n):
    for i in range(n):
        await asyncio.sleep(0)
        yield i


def throw_into_awaiting_coroutine(await_value, _count_up, error):
    coro = await_value(Pending())
    coro.send(None)
    coro.throw(error)


def throw_into_unstarted_coroutine(await_value, _count_up, error):
    await_value(Pending()).throw(error)


def athrow_at_a_suspended_yield(_await_value, count_up, error):
    gen = count_up(2)
    step = gen.__anext__()
    step.send(None)  # asyncio.sleep(0) hands None to the loop
    with pytest.raises(StopIteration):
        step.send(None)
    gen.athrow(error).send(None)


@pytest.mark.parametrize("twins", [(probe.await_value, probe.count_up), (python_await_value, python_count_up)],
                         ids=["native", "python"])
@pytest.mark.parametrize("drive", [throw_into_awaiting_coroutine, throw_into_unstarted_coroutine,
                                   athrow_at_a_suspended_yield])
def test_a_thrown_error_keeps_its_own_context(twins, drive):
    error = ValueError("thrown")
    error.__context__ = LookupError("its own")
    try:
        raise TypeError("handled by the thrower")
    except TypeError:
        with pytest.raises(ValueError) as raised:
            drive(*twins, error)
    assert raised.value is error
    assert repr(error.__context__) == repr(LookupError("its own"))


async def python_waiter(coro):
    return await coro


# (the awaited coroutine's function, the first task's waiter, the second task's waiter)
SECOND_AWAITERS = {
    "native awaited by python": (probe.await_value, python_waiter, python_waiter),
    "python awaited by python": (python_await_value, python_waiter, python_waiter),
    "native awaited by native": (probe.await_value, probe.await_value, probe.await_value),
    "python awaited by native": (python_await_value, probe.await_value, probe.await_value),
    "python awaited by python, then by native": (python_await_value, python_waiter, probe.await_value),
    "python awaited by native, then by python": (python_await_value, probe.await_value, python_waiter),
}


@pytest.mark.parametrize("await_value, first_waiter, second_waiter", SECOND_AWAITERS.values(),
                         ids=SECOND_AWAITERS.keys())
async def test_a_coroutine_awaited_while_it_waits_is_refused_at_once(await_value, first_waiter, second_waiter):
    waited = asyncio.get_running_loop().create_future()
    coro = await_value(waited)
    first = asyncio.create_task(first_waiter(coro))
    await asyncio.sleep(0)
    second = asyncio.create_task(second_waiter(coro))
    await asyncio.sleep(0)
    assert second.done()
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        second.result()
    waited.set_result(1)
    assert await first == 1


@pytest.mark.parametrize("await_value", [probe.await_value, python_await_value], ids=["native", "python"])
def test_await_method_called_by_hand_on_a_waiting_coroutine_still_gives_its_iterator(await_value):
    coro = await_value(Pending())
    assert coro.send(None) == "tick"
    iterator = coro.__await__()  # only the await expression refuses a second awaiter
    with pytest.raises(StopIteration):
        iterator.send("done")
