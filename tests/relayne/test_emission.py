"""The emission log of streamed pieces and the repetition guard."""
from __future__ import annotations

from datetime import datetime

import pytest


def local(ts: float) -> str:
    return datetime.fromtimestamp(ts).strftime("%Y-%m-%d %H:%M:%S.%f")


@pytest.mark.parametrize("counter, logged", [(1, True), (3, True), (4, False), (2.5, True)])
def test_emit_logs_the_first_three_pieces(relayne, logs, counter, logged):
    text = "piece"
    assert relayne.emit(text, session_id="s1", counter=counter, timestamp=1700000000.25, extra="ignored") is text
    expected = [f"Session: s1, Counter: {counter}, Timestamp: {local(1700000000.25)}, Text: piece"]
    assert logs("info") == (expected if logged else [])


def test_emit_defaults(relayne, logs):
    assert relayne.emit(text="x") == "x"
    assert logs("info") == [f"Session: unknown_session, Counter: 0, Timestamp: {local(0.0)}, Text: x"]


@pytest.mark.parametrize("kwargs, error", [({"timestamp": "now", "counter": 9}, TypeError),
                                           ({"counter": None}, TypeError)])
def test_emit_refuses_what_it_cannot_format(relayne, kwargs, error):
    with pytest.raises(error):
        relayne.emit("x", **kwargs)


def settings(size=None, threshold=None):
    configurable = {}
    if size is not None:
        configurable["duplicated_window_size"] = size
    if threshold is not None:
        configurable["duplicated_threashold"] = threshold
    return {"configurable": configurable}


# (window, config, result)
GUARD_CASES = [
    pytest.param([["T"]] * 40, settings(threshold=0.5), (False, ""), id="window-of-exactly-the-size"),
    pytest.param([["T"]] * 41, settings(threshold=0.5), (True, "TTT"), id="one-more-piece-runs-the-guard"),
    pytest.param([["x"]] + [["T"]] * 40, settings(threshold=0.5), (False, "xTT"), id="only-the-opening-counts"),
    pytest.param([["a"], ["bc"], ["d"], ["ab"], ["c"], ["d"], ["x"]], settings(size=5, threshold=0.2),
                 (True, "abcd"), id="pieces-join-without-separator"),
    pytest.param([["a"]] * 5, settings(size=4, threshold=0.6), (False, "aaa"), id="count-equal-to-limit"),
    pytest.param([["a"]] * 5, settings(size=4, threshold=0.5), (True, "aaa"), id="count-above-limit"),
    pytest.param(["<", "t", ["x"]], settings(size=2, threshold=0.1), (True, "<tx"), id="character-entries"),
    pytest.param([], settings(size=-1), (False, ""), id="empty-window"),
    pytest.param([["T"]] * 41, settings(size=0, threshold=0.5), (True, "TTT"), id="size-zero-means-40"),
    pytest.param([["T"]] * 41, settings(size=41), (False, ""), id="no-threshold-needed-below-the-size"),
]


@pytest.mark.parametrize("window, config, result", GUARD_CASES)
def test_repetition_guard(relayne, window, config, result):
    before = [list(entry) if isinstance(entry, list) else entry for entry in window]
    assert relayne.check_substring_repeat_times(window, config) == result
    assert window == before


def test_guard_logs_what_it_found(relayne, logs):
    relayne.check_substring_repeat_times(output_window=[["a"]] * 5, config=settings(size=4, threshold=0.5))
    assert logs("debug") == ["output window is:[['a'], ['a'], ['a'], ['a'], ['a']]\n"
                             "repeat counting is Counter({'aaa': 3, 'aa': 1})"]


@pytest.mark.parametrize("window, config, error", [
    ([["T"]] * 41, settings(), TypeError),  # the guard runs without a threshold
    ([["T"]], settings(size=-1, threshold=0.5), IndexError),  # nothing to count
    ([["T"]], {"configurable": "40"}, AttributeError),
])
def test_guard_errors(relayne, window, config, error):
    with pytest.raises(error):
        relayne.check_substring_repeat_times(window, config)
