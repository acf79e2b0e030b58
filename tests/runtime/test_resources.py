"""Each mechanism run many times leaves no objects behind; modules load side by side."""
import asyncio
import gc
import subprocess
import sys

import pytest

import _velorin_runtime_probe as probe
from langchain_core.runnables import RunnableLambda


async def aitems(n):
    for i in range(n):
        yield str(i)


def live_objects():
    gc.collect()
    return len(gc.get_objects()), sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0


def interrupt():
    raise KeyboardInterrupt


def exercise_once():
    probe.add(1, b=2, scale=3)
    probe.echo("x", config={"a": 1})
    try:
        probe.add()
    except TypeError:
        pass

    async def run():
        loop = asyncio.get_running_loop()
        await probe.async_add(1, 2)
        await probe.await_value(asyncio.sleep(0, result=[1]))
        try:
            await probe.fail_with(KeyError, "k")
        except KeyError:
            pass
        [x async for x in probe.count_up(3)]
        [x async for x in probe.relay(aitems(2), [])]
        gen = probe.relay(aitems(3), [])
        await gen.__anext__()
        await gen.aclose()
        fut = loop.create_future()
        task = asyncio.create_task(probe.guarded_wait(fut, []))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        results = iter([asyncio.sleep(0, result=1), asyncio.sleep(0, result=2), asyncio.sleep(0)])
        assert await probe.count_until_none(lambda: next(results)) == 2
        # errors thrown in and passing through
        talk = probe.talk()
        await talk.__anext__()
        assert await talk.athrow(ValueError("v")) == "v"
        await talk.aclose()
        counting = probe.count_up(3)
        await counting.__anext__()
        try:
            await counting.athrow(KeyboardInterrupt())
        except KeyboardInterrupt:
            pass
        try:
            await probe.call_in_coroutine(interrupt)
        except KeyboardInterrupt:
            pass

    asyncio.run(run())
    probe.Record(required=1, tags=["a"]).dict()
    probe.Doubler().invoke(3)
    RunnableLambda(probe.echo).invoke(1)


def test_no_growth_in_live_objects():
    for _ in range(20):
        exercise_once()
    before, _ = live_objects()
    for _ in range(200):
        exercise_once()
    after, _ = live_objects()
    assert after - before < 50, (before, after)


def test_awaited_values_keep_their_references():
    value = object()
    base = sys.getrefcount(value)

    async def run():
        for _ in range(100):
            assert await probe.await_value(asyncio.sleep(0, result=value)) is value

    asyncio.run(run())
    gc.collect()
    assert sys.getrefcount(value) == base


def run_python(code, timeout=120):
    """Runs `code` in a fresh interpreter (a crash there fails the test, not the run);
    returns its output and error text once it exited cleanly."""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout.strip(), out.stderr


def test_all_modules_import_side_by_side():
    code = (
        "import importlib, pkgutil, velorin, _velorin_runtime_probe\n"
        "names = [m.name for m in pkgutil.iter_modules(velorin.__path__) if not m.ispkg]\n"
        "mods = [importlib.import_module('velorin.' + n) for n in names if n in "
        "{'protocol','values','notices','mintor','embeddings','vaulton','entiro','retrievers','relayne',"
        "'feedwell','splitters','synonyms','sievra','tabrix','dialor'}]\n"
        "import asyncio; assert asyncio.run(_velorin_runtime_probe.async_add(1, 2)) == 3\n"
        "print(len(mods))\n"
    )
    printed, _ = run_python(code)
    assert int(printed) >= 1


def test_a_long_chain_of_unstarted_coroutines_is_released():
    # Each coroutine owns the next through its arguments; dropping the head releases
    # the whole chain, which must not nest one destruction per link on the C stack.
    code = (
        "import sys, _velorin_runtime_probe as probe\n"
        "bottom = object()\n"
        "base = sys.getrefcount(bottom)\n"
        "chain = bottom\n"
        "for _ in range(200_000):\n"
        "    chain = probe.await_value(chain)\n"
        "del chain\n"
        "print(sys.getrefcount(bottom) - base)\n"
    )
    printed, _ = run_python(code)
    assert printed == "0"


PYTHON_TWINS = (
    "async def await_value(awaitable):\n"
    "    return await awaitable\n"
    "async def catch_error(awaitable):\n"
    "    try:\n"
    "        await awaitable\n"
    "    except BaseException as e:\n"
    "        return (type(e).__name__, str(e))\n"
)


@pytest.mark.parametrize("module", ["probe", "twins"])
@pytest.mark.parametrize("function, reports", [("await_value", 1), ("catch_error", 0)])
def test_an_error_in_the_cleanup_of_a_dropped_coroutine_is_reported_once(module, function, reports):
    # The awaited iterator's close() fails while the suspended coroutine is released:
    # the error is raised in the frame; one that leaves it is reported as ignored, one
    # the body catches is not, and the process carries on.
    code = PYTHON_TWINS + (
        "import sys, _velorin_runtime_probe as probe\n"
        "twins = sys.modules[__name__]\n"
        "class CloseFails:\n"
        "    def __await__(self):\n"
        "        try:\n"
        "            yield 'tick'\n"
        "        finally:\n"
        "            raise ValueError('close failed')\n"
        f"coro = {module}.{function}(CloseFails())\n"
        "coro.send(None)\n"
        "del coro\n"
        "print('carried on')\n"
    )
    printed, errors = run_python(code, timeout=30)
    assert printed == "carried on"
    assert errors.count(f"Exception ignored in: <coroutine object {function} at ") == reports
    assert errors.count("ValueError: close failed") == reports
