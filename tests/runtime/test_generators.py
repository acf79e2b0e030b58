"""Plain generator functions."""
import inspect

import pytest

import _velorin_runtime_probe as probe


def test_is_a_generator_function():
    assert inspect.isgeneratorfunction(probe.count_to)
    assert not inspect.isgeneratorfunction(probe.count_up)


def test_iterates_sends_and_ends():
    log = []
    assert list(probe.count_to(3, log)) == [0, 1, 2]
    assert log == ["count closed"]
    gen = probe.count_to(3, log := [])
    assert next(gen) == 0
    assert gen.send("hello") == 1
    assert log == ["hello"]
    with pytest.raises(StopIteration):
        gen.send(None), gen.send(None)


def test_throw_and_close():
    log = []
    gen = probe.count_to(5, log)
    next(gen)
    with pytest.raises(KeyError):
        gen.throw(KeyError("k"))
    assert log == ["count closed"]
    with pytest.raises(StopIteration):
        next(gen)
    gen = probe.count_to(5, log := [])
    next(gen)
    gen.close()
    assert log == ["count closed"]


def python_delegate_to(inner):
    """probe.delegate_to written in Python: the reference for its semantics."""
    yield "first"
    result = yield from inner
    yield result


def echoing(log):
    """Yields 1 and 2, logging what it is sent and thrown; returns 'done'."""
    try:
        log.append((yield 1))
        yield 2
    except KeyError as e:
        log.append(f"caught {e}")
        yield "recovered"
    return "done"


async def a_coroutine():
    return None


def outcomes(gen, ops):
    results = []
    for op, arg in ops:
        try:
            results.append(("value", getattr(gen, op)(*arg)))
        except Exception as e:
            results.append((type(e).__name__, str(e)))
    return results


NEXT = ("send", (None,))


@pytest.mark.filterwarnings("ignore:coroutine 'a_coroutine' was never awaited")
@pytest.mark.parametrize(
    "make_inner, ops",
    [
        (echoing, [NEXT, NEXT, ("send", ("sent",)), NEXT, NEXT]),
        (echoing, [NEXT, NEXT, ("throw", (KeyError("k"),)), NEXT, NEXT]),
        (lambda log: iter([1, 2]), [NEXT, NEXT, NEXT, NEXT, NEXT]),
        (lambda log: iter([1, 2]), [NEXT, NEXT, ("send", ("sent",))]),
        (lambda log: iter([1, 2]), [NEXT, NEXT, ("throw", (KeyError("k"),)), NEXT]),
        (lambda log: a_coroutine(), [NEXT, NEXT, NEXT]),
    ],
    ids=["sent values reach the inner generator", "thrown errors reach it", "a plain iterator",
         "a plain iterator cannot be sent to", "a plain iterator cannot be thrown into", "a coroutine is refused"],
)
def test_co_await_in_a_generator_is_yield_from(make_inner, ops):
    native_log, python_log = [], []
    native = outcomes(probe.delegate_to(make_inner(native_log)), ops)
    assert native == outcomes(python_delegate_to(make_inner(python_log)), ops)
    assert native_log == python_log
