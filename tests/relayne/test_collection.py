"""A suspended answer stream that its run configuration, its chunk, its model output or a
recorded error refers back to is collected, as a Python async generator holding the
same objects would be (its twin, below)."""
from __future__ import annotations

import gc
import weakref

import pytest
from langchain_core.messages import AIMessageChunk
from stepping import Pause, advance


async def python_parse(chunks, config):
    """What the parser holds across its suspensions, written in Python."""
    metadata = config["metadata"]
    if metadata.get("errors"):
        for error in metadata.pop("errors"):
            yield error.message
        return
    async for chunk in chunks:
        output = chunk.get("model_output")
        if output:
            yield output if isinstance(output, str) else output.content
    yield {"answer": "", "usage": metadata}
    for error in metadata.pop("errors", []):
        yield error.message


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


VARIABLES = {"response_type": ["DOC"], "confidence": 0.5, "relevance": 0, "sources_documents": []}


class RecordedError:
    """An error a step of the host's chain recorded in the run metadata."""

    status_code, error_code = 500, "E1"

    def __init__(self, message):
        self.message = message


def error_holding_it_at_the_start(parse, make_config):
    error = RecordedError("first")
    config = make_config()
    config["metadata"]["errors"] = [error, RecordedError("second")]
    gen = parse(Source(), config)
    advance(gen)  # its first error's event
    error.consumer = gen
    return weakref.ref(gen)


def next_item(gen):
    """Runs the async generator to the next item it yields, through the event-loop
    turns it takes on the way."""
    step = gen.__anext__()
    while True:
        try:
            step.send(None)
        except StopIteration as done:
            return done.value


def error_holding_it_after_the_record(parse, make_config):
    error = RecordedError("late")

    class RecordingSource(Source):
        async def __anext__(self):
            if not self.items:
                config["metadata"]["errors"] = [error, RecordedError("later")]  # recorded while answering
            return await super().__anext__()

    config = make_config()
    gen = parse(RecordingSource({"response_variables": VARIABLES}), config)
    assert "answer" in next_item(gen)  # the record
    next_item(gen)  # the first recorded error's event
    error.consumer = gen
    return weakref.ref(gen)


CASES = [config_holding_it_at_a_yield, config_holding_it_while_it_waits, chunk_holding_it_at_a_yield,
         message_holding_it_at_a_yield, error_holding_it_at_the_start, error_holding_it_after_the_record]


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
@pytest.mark.parametrize("suspended", CASES)
def test_a_cycle_through_a_suspended_stream_is_collected(relayne, make_config, native, suspended):
    ref = suspended(relayne._astreaming_parse if native else python_parse, make_config)
    gc.collect()
    assert ref() is None
