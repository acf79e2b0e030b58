"""Citation filtering of a finished answer, and the package's citation helpers it uses."""
from __future__ import annotations

import asyncio
import time

import pytest

SOURCES = ["s1", "s2", "s3"]


def by_sup(relayne, response):
    assert relayne.filter_source_and_format_answer_by_sup(response) is None
    return response


def by_mapping(relayne, response, mappings):
    assert relayne.filter_source_and_format_answer_by_mapping(response=response, mappings=mappings) is None
    return response


# (answer, the answer and sources after the pass)
BY_SUP_CASES = [
    ("no marks here", "no marks here", SOURCES),
    ("a<sup>1</sup> b<sup>3</sup>.", "a b.", ["s1", "s3"]),
    ("<sup>3</sup><sup>3</sup>", "", ["s3"]),
    ("out of range<sup>9</sup>", "out of range", []),
]


@pytest.mark.parametrize("answer, new_answer, kept", BY_SUP_CASES)
def test_by_sup(relayne, answer, new_answer, kept):
    response = by_sup(relayne, {"answer": answer, "sources_documents": list(SOURCES), "other": 1})
    assert response == {"answer": new_answer, "sources_documents": kept, "other": 1}


# (mapping, the answer and sources after the pass)
BY_MAPPING_CASES = [
    ({}, "x<sup>3</sup> y<sup>1</sup>", SOURCES),
    ({3: 1, 1: 2}, "x<sup>1</sup> y<sup>2</sup>", ["s3", "s1"]),
]


@pytest.mark.parametrize("mapping, new_answer, kept", BY_MAPPING_CASES)
def test_by_mapping(relayne, mapping, new_answer, kept):
    response = by_mapping(relayne, {"answer": "x<sup>3</sup> y<sup>1</sup>", "sources_documents": list(SOURCES)},
                          mapping)
    assert response == {"answer": new_answer, "sources_documents": kept}


def test_missing_answer_and_sources_are_passed_as_empty_text_and_none(relayne, monkeypatch):
    calls = []
    monkeypatch.setattr(relayne, "extract_sup_numbers", lambda answer: calls.append(answer) or [1])
    monkeypatch.setattr(relayne, "remove_sup_tags", lambda answer: "clean")
    monkeypatch.setattr(relayne, "filter_documents_by_indices", lambda sources, numbers: calls.append(sources) or [])
    assert by_sup(relayne, {}) == {"answer": "clean", "sources_documents": []}
    assert calls == ["", None]


def test_failures_are_logged_and_leave_the_response(relayne, monkeypatch, logs):
    def broken(*args):
        raise RuntimeError("boom")

    monkeypatch.setattr(relayne, "filter_documents_by_indices", broken)
    response = {"answer": "a<sup>1</sup>", "sources_documents": ["s1"]}
    assert by_sup(relayne, response) == {"answer": "a<sup>1</sup>", "sources_documents": ["s1"]}
    assert by_mapping(relayne, response, None) == {"answer": "a<sup>1</sup>", "sources_documents": ["s1"]}
    assert logs("error") == ["filter_source_and_format_answer error:boom",
                             "filter_source_and_format_answer error:object of type 'NoneType' has no len() mapping:None"]


def test_cancellation_passes_through(relayne, monkeypatch):
    def cancelled(answer):
        raise asyncio.CancelledError()

    monkeypatch.setattr(relayne, "extract_sup_numbers", cancelled)
    with pytest.raises(asyncio.CancelledError):
        by_sup(relayne, {"answer": "a"})


@pytest.mark.parametrize("delay, logged", [(0.0, False), (0.02, True)])
def test_cost_line_only_for_slow_passes(relayne, monkeypatch, logs, delay, logged):
    def slow(answer):
        time.sleep(delay)
        return []

    monkeypatch.setattr(relayne, "extract_sup_numbers", slow)
    by_sup(relayne, {"answer": "a"})
    cost_lines = [line for line in logs("debug") if line.startswith("format answer cost:")]
    assert bool(cost_lines) == logged
    if logged:
        assert cost_lines[0].endswith("s") and float(cost_lines[0][len("format answer cost:"):-1]) >= 0.02


def test_citation_manager_numbers_sources_by_first_citation():
    from velorin.utils import CitationManager, extract_sup_numbers, map_sup_numbers

    manager = CitationManager()
    text = "a<sup>4</sup> b<sup> 2 </sup> c<sup>4</sup>"
    assert [manager.get_mapped_number(n) for n in extract_sup_numbers(text)] == [1, 2, 1]
    assert manager.mapping == {4: 1, 2: 2}
    assert map_sup_numbers(text + "<sup>7</sup>", manager.mapping) == "a<sup>1</sup> b<sup>2</sup> c<sup>1</sup><sup>7</sup>"
