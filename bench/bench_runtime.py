"""The runtime's cost per step: each native step against a Python twin doing the same
work, in one process.

Rows: a sync function with two positional arguments and with keywords, vaulton's
`set_next_hop`, a coroutine awaiting an already-done future, a coroutine with one
`asyncio.sleep(0)`, an async generator relaying an async input (per item), and
`ConversationHistory.validate_thoughts`. Native and Python batches alternate, so
warm-up and machine noise fall on both; each row prints the median of the per-round
ratios native / Python (above 1: the native step is slower).
"""
from __future__ import annotations

import asyncio
import gc
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

ROUNDS = 61
GOAL, LIMIT = 1.0, 1.2


# ---------------------------------------------------------------- Python twins

def add(a, b=2, *, scale=1):
    return (a + b) * scale


def set_next_hop(collection_name, doc):
    node_id = doc.metadata.get("node_id")
    point_ids = [node_id] if node_id is not None else []
    child_nodes = doc.metadata.get("child_nodes")
    if isinstance(child_nodes, list) and len(child_nodes) > 0:
        point_ids.extend(child_nodes)
    doc.metadata["next_hop"] = [{"collection_name": collection_name, "point_ids": point_ids}]


async def await_value(awaitable):
    return await awaitable


async def async_add(a, b):
    await asyncio.sleep(0)
    return a + b


async def relay_items(input):
    async for item in input:
        yield item


class ConversationHistory:
    @classmethod
    def validate_thoughts(cls, v):
        if not v.get("thoughts"):
            v["thoughts"] = []
        return v


# ---------------------------------------------------------------- one batch per row

def sync_positional(fn, n):
    for _ in range(n):
        fn(1, 2)


def sync_keywords(fn, n):
    for _ in range(n):
        fn(1, b=2, scale=3)


def next_hop(fn, n, doc=None):
    for _ in range(n):
        fn("kb_document_nodes", doc)


def validate(cls, n):
    history = {"content": "c", "role": "human", "thoughts": ["t"]}
    empty = {"content": "c", "role": "human"}
    validate_thoughts = cls.validate_thoughts
    for _ in range(n // 2):
        validate_thoughts(history)
        validate_thoughts(empty)
        del empty["thoughts"]


async def await_done(fn, n):
    future = asyncio.get_running_loop().create_future()
    future.set_result(1)
    for _ in range(n):
        await fn(future)


async def await_sleep(fn, n):
    for _ in range(n):
        await fn(1, 2)


async def numbers(n):
    for i in range(n):
        yield i


async def relay(fn, n):
    async for _ in fn(numbers(n)):
        pass


def timed(run, fn, n, loop):
    # CPU time of this process: other work on the machine shifts wall time, not this.
    started = time.process_time_ns()
    if loop is None:
        run(fn, n)
    else:
        loop.run_until_complete(run(fn, n))
    return time.process_time_ns() - started


def median_ratio(run, native, python, n, loop=None):
    ratios = []
    for round_number in range(ROUNDS):
        pair = [(native, 0), (python, 1)]
        if round_number % 2:
            pair.reverse()
        times = [0, 0]
        for fn, slot in pair:
            times[slot] = timed(run, fn, n, loop)
        ratios.append(times[0] / times[1])
    return statistics.median(ratios)


def document():
    from langchain_core.documents import Document

    return Document(page_content="chunk", metadata={"node_id": "n-1", "child_nodes": ["n-2", "n-3"]})


def main() -> None:
    import _velorin_runtime_probe as probe
    import velorin.protocol as protocol
    import velorin.vaulton as vaulton

    doc = document()
    loop = asyncio.new_event_loop()
    rows = [
        ("sync function, 2 positional arguments", lambda: median_ratio(sync_positional, probe.add, add, 20_000)),
        ("sync function with keywords", lambda: median_ratio(sync_keywords, probe.add, add, 20_000)),
        ("set_next_hop (a few mapping reads and writes)",
         lambda: median_ratio(lambda fn, n: next_hop(fn, n, doc), vaulton.set_next_hop, set_next_hop, 5_000)),
        ("coroutine awaiting an already-done future",
         lambda: median_ratio(await_done, probe.await_value, await_value, 20_000, loop)),
        ("coroutine with one asyncio.sleep(0)", lambda: median_ratio(await_sleep, probe.async_add, async_add, 2_000, loop)),
        ("async generator relaying an async input, per item",
         lambda: median_ratio(relay, probe.relay_items, relay_items, 5_000, loop)),
        ("ConversationHistory.validate_thoughts",
         lambda: median_ratio(validate, protocol.ConversationHistory, ConversationHistory, 20_000)),
    ]
    try:
        report("bench_runtime", rows)
    finally:
        loop.close()


def report(bench_name, rows) -> None:
    """Measures each (label, measure) row and prints its ratio native / Python twin."""
    gc.disable()  # collections would land on whichever side happens to allocate past the threshold
    try:
        results = [(label, measure()) for label, measure in rows]
    finally:
        gc.enable()
    print(f"{bench_name}: native / Python twin, median of {ROUNDS} interleaved rounds (goal <= {GOAL}, limit {LIMIT})")
    for label, ratio in results:
        mark = "" if ratio <= GOAL else "  above goal" if ratio <= LIMIT else "  ABOVE LIMIT"
        print(f"  {label:<52} {ratio:6.2f}{mark}")


if __name__ == "__main__":
    main()
