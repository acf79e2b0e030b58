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
