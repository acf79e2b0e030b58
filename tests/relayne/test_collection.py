"""A suspended answer stream that its run configuration, its chunk or its model output
refers back to is collected, as a Python async generator holding the same objects would
be (its twin, below)."""
from __future__ import annotations

import gc
import weakref

import pytest
from langchain_core.messages import AIMessageChunk
from stepping import Pause, advance


async def python_parse(chunks, config):
    """What the parser holds across its suspensions, written in Python."""
    metadata = config["metadata"]
    async for chunk in chunks:
        output = chunk.get("model_output")
        if output:
            yield output if isinstance(output, str) else output.content
    yield {"answer": "", "usage": metadata}


PAUSE = object()


class Source:
    """The host's stream of chunks; it lets go of each chunk it hands out. At PAUSE its
    consumer is left waiting."""

    def __init__(self, *items):
        self.items = list(items)

    def __aiter__(self):
        return self

    async def __anext__(self):
        while self.items:
            item = self.items.pop(0)
            if item is not PAUSE:
                return item
            await Pause()
        raise StopAsyncIteration


def config_holding_it_at_a_yield(parse, make_config):
    config = make_config()
    gen = parse(Source({"model_output": "a"}, {"model_output": "b"}), config)
    assert advance(gen) == "a"
    config["metadata"]["consumer"] = gen
    return weakref.ref(gen)


def config_holding_it_while_it_waits(parse, make_config):
    config = make_config()
    gen = parse(Source({"model_output": "a"}, PAUSE, {"model_output": "b"}), config)
    assert advance(gen) == "a"
    assert advance(gen) is None
    config["consumer"] = gen
    return weakref.ref(gen)


def chunk_holding_it_at_a_yield(parse, make_config):
    chunk = {"model_output": "a"}
    gen = parse(Source(chunk, {"model_output": "b"}), make_config())
    assert advance(gen) == "a"
    chunk["consumer"] = gen
    return weakref.ref(gen)


def message_holding_it_at_a_yield(parse, make_config):
    message = AIMessageChunk(content="a")
    gen = parse(Source({"model_output": message}, {"model_output": "b"}), make_config())
    assert advance(gen) == "a"
    message.response_metadata["consumer"] = gen
    return weakref.ref(gen)


CASES = [config_holding_it_at_a_yield, config_holding_it_while_it_waits, chunk_holding_it_at_a_yield,
         message_holding_it_at_a_yield]


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
@pytest.mark.parametrize("suspended", CASES)
def test_a_cycle_through_a_suspended_stream_is_collected(relayne, make_config, native, suspended):
    ref = suspended(relayne._astreaming_parse if native else python_parse, make_config)
    gc.collect()
    assert ref() is None
