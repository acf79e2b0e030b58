"""Coroutines and async generators driven by hand, without an event loop (so without
finaliser hooks: a collected generator is closed on the spot), for the tests that leave
one suspended and look at what the garbage collector makes of it."""
from __future__ import annotations


class Pause:
    """An awaitable that suspends its awaiter until it is resumed or closed."""

    def __await__(self):
        yield


def advance(gen):
    """Runs the async generator to its next suspension: the item it yielded, None if it waits."""
    step = gen.__anext__()
    try:
        step.send(None)
    except StopIteration as done:
        return done.value
    return None
