"""LangChain runs native functions, coroutines and async generators as it runs Python ones."""
import functools

import pytest
from langchain_core.runnables import RunnableGenerator, RunnableLambda, RunnableParallel

import _velorin_runtime_probe as probe

CONFIG = {"configurable": {"k": "v"}, "metadata": {"m": 1}}


async def run_through(mode, runnable, value, config):
    """The result of one entry point, as a list of outputs (one per input or chunk)."""
    if mode == "invoke":
        return [runnable.invoke(value, config)]
    if mode == "ainvoke":
        return [await runnable.ainvoke(value, config)]
    if mode == "batch":
        return runnable.batch([value, value], config)
    if mode == "abatch":
        return await runnable.abatch([value, value], config)
    if mode == "stream":
        return list(runnable.stream(value, config))
    return [chunk async for chunk in runnable.astream(value, config)]


@pytest.mark.parametrize("mode", ["invoke", "ainvoke", "batch", "abatch", "stream", "astream"])
async def test_every_entry_point_hands_the_run_configuration_on(mode):
    summed = RunnableLambda(functools.partial(probe.add, b="!"), afunc=functools.partial(probe.async_add, b="!"))
    runnable = RunnableParallel(plain=RunnableLambda(probe.echo), summed=summed)
    outputs = await run_through(mode, RunnableLambda(lambda x: x) | runnable, "x", CONFIG)
    merged = functools.reduce(lambda a, b: {**a, **b}, outputs)  # stream modes split the keys over chunks
    assert merged["plain"]["input"] == "x"
    assert merged["plain"]["config"]["configurable"] == {"k": "v"}
    assert merged["plain"]["config"]["metadata"]["m"] == 1
    assert merged["summed"] == "x!"


async def relay(input, log=None, config=None):
    """probe.relay in Python, under the same name."""
    count = 0
    async for item in input:
        count += 1
        yield item.upper()
    yield f"end after {count}"


async def async_add(a, b):
    return a + b


async def words(_):
    for word in ["a", "b"]:
        yield word


async def test_stream_events_match_those_of_python_twins():
    async def events(relay_fn, add_fn):
        pipeline = (RunnableGenerator(words) | RunnableGenerator(relay_fn)
                    | RunnableLambda(functools.partial(add_fn, b="!")))
        return [
            (e["event"], e["name"], e["data"].get("chunk"), e["data"].get("output"))
            async for e in pipeline.astream_events(None, CONFIG, version="v2")
        ]

    native = await events(probe.relay, probe.async_add)
    assert native == await events(relay, async_add)
    assert ("on_chain_stream", "relay", "end after 2", None) in native
