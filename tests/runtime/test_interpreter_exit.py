"""A host that exits while a daemon thread is inside native code exits as it would with
the same code in Python: CPython ends such a thread (with pthread_exit) when it takes
the GIL back during finalisation, and that end must leave every native frame."""
from __future__ import annotations

import textwrap

import pytest

from interpreters import exits

RUNS = 3  # the unwind crashed every run before native frames let it pass

# The daemon thread's work calls `slow`, which never returns and takes the GIL back
# every millisecond; the main thread exits once it is inside.
PRELUDE = """
import asyncio, threading, time
import _velorin_runtime_probe as probe
import requests
from langchain_core.runnables import RunnableLambda
from velorin.dialor import SelfMetricService
from velorin.values import RunnableValue

inside = threading.Event()

def slow(value=None):
    inside.set()
    while True:
        time.sleep(0.001)

async def coroutine_twin(fn):
    await asyncio.sleep(0)
    return fn()

def generator_twin(fn):
    yield fn()

async def async_generator_twin(fn):
    yield fn()

async def drain(items):
    return [item async for item in items]
"""

LAUNCH = """
threading.Thread(target=lambda: {work}, daemon=True).start()
assert inside.wait(timeout=60)
"""

# Where the daemon thread is at exit -> (native work, its Python twin); PEER is the
# address of a peer that sends its reply a byte at a time.
IN_FLIGHT = {
    "a native function": ("probe.call_in_function(slow)", "slow()"),
    "a native coroutine": ("asyncio.run(probe.call_in_coroutine(slow))", "asyncio.run(coroutine_twin(slow))"),
    "a native generator": ("list(probe.call_in_generator(slow))", "list(generator_twin(slow))"),
    "a native async generator": ("asyncio.run(drain(probe.call_in_async_generator(slow)))",
                                 "asyncio.run(drain(async_generator_twin(slow)))"),
    "a module's runnable casting a value": ('RunnableValue(value="10", cast_fn=slow).invoke(None)',
                                            "RunnableLambda(slow).invoke(None)"),
    # Nothing a native frame holds is released on the way out, without the GIL, while the
    # main thread frees the interpreter (the unwind crashed 4 in 10 exits with a call in flight).
    "a native frame holding an object of its own": ("probe.call_holding_an_object(slow)", "slow()"),
    "the metric client waiting for a reply": ('(inside.set(), SelfMetricService("key", PEER, 60).fetch_metrics())',
                                              '(inside.set(), requests.get(PEER, timeout=60))'),
}


def script(work: str, peer: str) -> str:
    return f"PEER = {peer!r}\n" + textwrap.dedent(PRELUDE) + textwrap.dedent(LAUNCH).format(work=work)


@pytest.mark.parametrize("native, twin", IN_FLIGHT.values(), ids=IN_FLIGHT.keys())
def test_exit_while_a_daemon_thread_is_inside(peer, native, twin):
    peer.behave("dribble", interval=0.005)
    twin_exit, *native_exits = exits([script(twin, peer.url)] + [script(native, peer.url)] * RUNS)
    assert twin_exit == (0, "")
    assert native_exits == [twin_exit] * RUNS
