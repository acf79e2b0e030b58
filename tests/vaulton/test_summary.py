"""The summary feed: the host's summary chain receives the document's full text and ids."""
from __future__ import annotations

import pytest
from langchain_core.documents import Document
from langchain_core.runnables import RunnableLambda


@pytest.fixture
def summary_inputs(monkeypatch):
    """Replaces the host's summary chain with one that records its inputs."""
    import chains.conversation_chain as conversation_chain

    received = []

    def summarise(inputs):
        received.append(inputs)
        return {"summarised": inputs["target_doc_id"]}

    monkeypatch.setattr(conversation_chain, "savesummary_chain", RunnableLambda(summarise))
    return received


@pytest.mark.parametrize(
    "record, expected",
    [
        ({"doc_id": "d1", "kb_id": "kb1", "loader_result": {"docs": ["A", "B", "C"]}},
         {"target_doc_id": "d1", "target_col_name": "kb1", "target_doc_entiro": "ABC"}),
        ({"kb_id": 42, "loader_result": {"docs": []}},
         {"target_doc_id": None, "target_col_name": "42", "target_doc_entiro": ""}),
    ],
)
async def test_summary_chain_input(vaulton, summary_inputs, record, expected):
    record["loader_result"]["docs"] = [Document(page_content=t) for t in record["loader_result"]["docs"]]
    assert vaulton.save_summary.invoke(record) == {"summarised": expected["target_doc_id"]}
    assert await vaulton.save_summary.ainvoke(record) == {"summarised": expected["target_doc_id"]}
    assert summary_inputs == [expected, expected]
    assert list(summary_inputs[0]) == ["target_doc_id", "target_col_name", "target_doc_entiro"]


@pytest.mark.parametrize(
    "record",
    [
        {"doc_id": "d1", "loader_result": {"docs": []}},  # no kb_id
        {"doc_id": "d1", "kb_id": "kb1"},  # no loader_result
        {"doc_id": "d1", "kb_id": "kb1", "loader_result": {}},  # no docs
    ],
)
def test_missing_keys_end_the_step_before_the_chain(vaulton, summary_inputs, record):
    with pytest.raises(KeyError):
        vaulton.save_summary.invoke(record)
    assert summary_inputs == []


def test_host_without_the_summary_chain_fails_with_an_import_error(vaulton, monkeypatch):
    import chains.conversation_chain as conversation_chain

    monkeypatch.delattr(conversation_chain, "savesummary_chain")
    with pytest.raises(ImportError, match="savesummary_chain"):
        vaulton.save_summary.invoke({"doc_id": "d1", "kb_id": "kb1", "loader_result": {"docs": []}})


def test_host_summary_chain_runs(vaulton):
    from chains.conversation_chain import saved_summaries

    doc = Document(page_content="full text")
    result = vaulton.save_summary.invoke({"doc_id": "d9", "kb_id": "kb9", "loader_result": {"docs": [doc]}})
    assert result == saved_summaries[-1] == {"doc_id": "d9", "collection_name": "kb9", "summary": "full text"}


def test_save_summary_is_named_after_its_function(vaulton):
    assert vaulton.save_summary.name == "save_summary"
