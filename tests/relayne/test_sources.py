"""Cited-source records built from recalled hits, and the answer's feedback."""
from __future__ import annotations

import pytest
from langchain_core.documents import Document
from pydantic import ValidationError

FULL = {"metric_id": "m7", "type": "派生指标", "source": "kb/docs/guide.pdf", "definition": "def", "score": 0.4,
        "used": False, "data_type": "tool", "qa_id": "qa1", "doc_file_id": "f1", "chunk_id": "c1", "page_number": "12",
        "segmentation_query": "seg", "image_url": ["a", "b"], "url": "http://x"}


def source_of(relayne, text="page text", **metadata):
    _, sources = relayne.make_sources_documents([Document(page_content=text, metadata=metadata)])
    return sources[0].dict()


def test_every_field_from_a_full_hit(relayne):
    assert source_of(relayne, **FULL) == {
        "metric_id": "m7", "metric_type": "1", "title": "guide.pdf", "content": "def", "relevance": 0.4, "used": False,
        "knowledge_type": "api", "qa_id": "qa1", "doc_file_id": "f1", "doc_chunk_id": "c1", "image_url": ["a", "b"],
        "page_number": 12, "url": "http://x", "segmentation_query": "seg"}


def test_defaults_of_a_bare_hit(relayne):
    assert source_of(relayne, "just text") == {
        "metric_id": "", "metric_type": "", "title": "just text", "content": "just text", "relevance": 0.0,
        "used": True, "knowledge_type": "qa", "qa_id": None, "doc_file_id": None, "doc_chunk_id": None,
        "image_url": [], "page_number": 0, "url": None, "segmentation_query": None}


# (metadata, field, value)
FIELD_CASES = [
    ({"source": "kb/docs/"}, "title", ""),
    ({"source": "plain.txt", "question": "q"}, "title", "plain.txt"),
    ({"source": "", "question": "q?"}, "title", "q?"),
    ({"question": "", "title": "T"}, "title", "T"),
    ({"definition": "", "show_content": "shown", "doc_content": "doc"}, "content", "shown"),
    ({"show_content": None, "doc_content": "doc"}, "content", "doc"),
    ({"type": "原子指标"}, "metric_type", "0"),
    ({"type": "复合指标"}, "metric_type", "2"),
    ({"type": "其他"}, "metric_type", ""),
    ({"data_type": "Q-API"}, "knowledge_type", "qa"),
    ({"data_type": "doc-chunk"}, "knowledge_type", "doc"),
    ({"data_type": "external_src"}, "knowledge_type", "external_knowledge"),
    ({"data_type": "web_search"}, "knowledge_type", "web_search"),
    ({"data_type": "novel"}, "knowledge_type", "qa"),
    ({"page_number": "12a"}, "page_number", 0),
    ({"page_number": 3.9}, "page_number", 3),
    ({"page_number": " -4 "}, "page_number", -4),
    ({"page_number": None}, "page_number", 0),
    ({"page_number": [1]}, "page_number", 0),
    ({"page_number": float("inf")}, "page_number", 0),
    ({"image_url": "one"}, "image_url", ["one"]),
    ({"image_url": ("a", "b")}, "image_url", []),
    ({"image_url": {"a": 1}}, "image_url", []),
    ({"used": False}, "used", False),
]


@pytest.mark.parametrize("metadata, field, value", FIELD_CASES)
def test_field_fallbacks(relayne, metadata, field, value):
    assert source_of(relayne, **metadata)[field] == value


def test_highest_relevance_and_order(relayne):
    hits = [Document(page_content=str(s), metadata={"score": s}) for s in (0.3, 0.8, 0.8)]
    highest, sources = relayne.make_sources_documents(recall_nodes=hits)
    assert highest == 0.8 and [s.relevance for s in sources] == [0.3, 0.8, 0.8]
    assert relayne.make_sources_documents([]) == (0, [])


@pytest.mark.parametrize("metadata, error", [
    ({"metric_id": None}, ValidationError),
    ({"used": None}, ValidationError),
    ({"score": "high"}, TypeError),  # compared with the highest score first
])
def test_a_hit_that_does_not_fit_fails_the_call(relayne, metadata, error):
    with pytest.raises(error):
        relayne.make_sources_documents([Document(page_content="ok"), Document(page_content="x", metadata=metadata)])


FEEDBACK = {"recall_missing": "RM", "high_quality_answer": "HQ", "similar_answer": "SIM"}


class Source:
    def __init__(self, relevance):
        self.relevance = relevance


# (response types, first source's relevance or None, feedback)
FEEDBACK_CASES = [
    (["QA", "UNKNOWN"], 0.99, ["RM"]),
    (["DbQuery"], None, ["HQ"]),
    (["DOC", "Metric"], 0.1, ["HQ"]),
    (["DOC"], 0.96, ["HQ"]),
    (["DOC"], 0.95, ["SIM"]),
    (["DOC"], 0.5, []),
    (["DOC"], None, []),
    (["QA", "dbquery"], None, []),
]


@pytest.mark.parametrize("types, relevance, expected", FEEDBACK_CASES)
def test_feedback(relayne, monkeypatch, types, relevance, expected):
    monkeypatch.setattr(relayne, "answer_type_feedback_base", FEEDBACK)
    response = {"response_type": types, "feedback": ["old"]}
    if relevance is not None:
        response["sources_documents"] = [Source(relevance), Source(1.0)]
    assert relayne.feedback(response) is response
    assert response["feedback"] == expected


def test_feedback_records_of_the_host(relayne):
    from configs.chain.feedback import answer_type_feedback_base
    from velorin.protocol import FeedbackModel

    assert relayne.answer_type_feedback_base is answer_type_feedback_base
    for key in ("recall_missing", "high_quality_answer", "similar_answer"):
        FeedbackModel(**answer_type_feedback_base[key])
