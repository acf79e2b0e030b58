"""Python twins of the probe's native functions, shared by several runtime tests."""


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
