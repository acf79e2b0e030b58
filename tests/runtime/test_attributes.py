"""Attribute lookups with a fallback, beside Python's getattr(x, n, None) and hasattr(x, n):
only AttributeError means "absent"; an interrupt or another failure raised while the
attribute is read escapes, also when it is the awaited object's `throw` that fails."""

import pytest

import _velorin_runtime_probe as probe


class Host:
    value = 1

    @property
    def missing(self):
        raise AttributeError("missing")

    @property
    def interrupted(self):
        raise KeyboardInterrupt

    @property
    def failing(self):
        raise LookupError("failing")

    def __getattr__(self, name):
        if name == "computed":
            return 2
        raise AttributeError(name)


def outcome(call):
    try:
        return "value", call()
    except BaseException as exc:  # noqa: B036 - interrupts are what is compared
        return "raised", type(exc)


@pytest.mark.parametrize("name", ["value", "computed", "absent", "missing", "interrupted", "failing"])
@pytest.mark.parametrize("native, python", [
    pytest.param(probe.attribute_or_none, lambda obj, name: getattr(obj, name, None), id="getattr"),
    pytest.param(probe.has_attribute, hasattr, id="hasattr"),
])
def test_lookup_with_a_fallback_is_pythons(native, python, name):
    assert outcome(lambda: native(Host(), name)) == outcome(lambda: python(Host(), name))


class Pending:
    """Awaitable whose iterator waits for ever and cannot tell its `throw` (Ctrl-C while it is read)."""

    class Iterator:
        def __iter__(self):
            return self

        def __next__(self):
            return None

        @property
        def throw(self):
            raise KeyboardInterrupt

    def __await__(self):
        return self.Iterator()


async def python_await_value(awaitable):
    return await awaitable


@pytest.mark.parametrize("await_value", [probe.await_value, python_await_value], ids=["native", "python"])
def test_an_interrupt_reading_the_awaited_throw_reaches_the_thrower(await_value):
    coroutine = await_value(Pending())
    assert coroutine.send(None) is None
    with pytest.raises(KeyboardInterrupt):
        coroutine.throw(ValueError("cancel"))
    assert coroutine.send(None) is None  # still waiting where it was
    coroutine.close()
