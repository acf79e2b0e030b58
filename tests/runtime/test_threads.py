"""Native functions, coroutines and generators shared by threads: each thread runs its
own event loop over the same native objects while the interpreter switches often."""
import asyncio
import threading
import time

import pytest

import _velorin_runtime_probe as probe


async def letters(n):
    for i in range(n):
        await asyncio.sleep(0)
        yield chr(ord("a") + i)


async def one_round(k):
    assert await probe.async_add(k, 1) == k + 1
    assert [x async for x in probe.relay(letters(3))] == ["A", "B", "C", "end after 3"]
    log = []
    suspended = probe.relay(letters(3), log)
    assert await suspended.__anext__() == "A"
    await suspended.aclose()
    waited = asyncio.get_running_loop().create_future()
    task = asyncio.create_task(probe.guarded_wait(waited, log))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    with pytest.raises(KeyError):
        await probe.fail_with(KeyError, "k")
    assert log == ["relay closed", "cleanup"]


def thread_work(k, rounds):
    for i in range(rounds):
        assert probe.add(i, b=k, scale=2) == (i + k) * 2
        assert list(probe.count_to(3)) == [0, 1, 2]
        asyncio.run(one_round(k))


def test_eight_threads_share_the_native_objects(busy_switching):
    errors = []

    def run(k):
        try:
            thread_work(k, 50)
        except BaseException as e:  # noqa: B036 - reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def python_call_in_generator(fn):
    yield fn()


@pytest.mark.parametrize("call_in_generator", [probe.call_in_generator, python_call_in_generator],
                         ids=["native", "python"])
def test_a_generator_busy_in_one_thread_refuses_another(call_in_generator):
    started = threading.Event()

    def slow():
        started.set()
        time.sleep(0.05)  # lets the other thread run while the frame is on this one's stack
        return "done"

    gen = call_in_generator(slow)
    results = []
    worker = threading.Thread(target=lambda: results.append(next(gen)))
    worker.start()
    started.wait()
    with pytest.raises(ValueError, match="^generator already executing$"):
        next(gen)
    worker.join()
    assert results == ["done"]
