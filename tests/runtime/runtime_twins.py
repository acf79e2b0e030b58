"""Python twins of the probe's native functions, shared by several runtime tests: each
has the native one's name and parameters, so what Python says of a call (its error
texts, its traceback) can be set beside what the native one says."""
import asyncio


async def python_relay(input, log=None, config=None):
    """What probe.relay does, written in Python: the reference for its semantics."""
    try:
        count = 0
        async for item in input:
            count += 1
            yield item.upper()
        yield f"end after {count}"
    finally:
        if log is not None:
            log.append("relay closed")


def add(a, b=2, *, scale=1):
    return (a + b) * scale


def head(text, length):
    return text[:length]


def replace_field(record, field, value):
    return record._replace(**{field: value})


def made(x):
    return x


def replace_error(fail, replacement):
    try:
        fail()
    except BaseException:  # noqa: B036 - as the native twin: whatever fail() raised
        raise replacement("replaced")


def make_function():
    """A new twin of the function probe.make_function() makes."""
    def made(x):
        return x

    made.__qualname__ = "made"
    made.__module__ = "_velorin_runtime_probe"
    return made


class Record:
    def describe(self):
        return f"record {self.name}"


async def replace_awaited_error(awaitable, replacement):
    try:
        await awaitable
    except BaseException:  # noqa: B036 - as the native twin: whatever the awaitable raised
        raise replacement("replaced")


async def call_in_coroutine(fn):
    await asyncio.sleep(0)
    return fn()


def call_in_generator(fn):
    yield fn()


async def call_in_async_generator(fn):
    yield fn()
