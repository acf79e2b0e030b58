"""The final output record of a stream: token costs, time stamps, citations and sources,
feedback, image addresses and the answer records carried through."""
from __future__ import annotations

import pytest
from langchain_core.documents import Document

FEEDBACK = {
    "recall_missing": {"code": 1, "type": "recall_missing", "msg": "m", "detect_flag": True},
    "high_quality_answer": {"code": 2, "type": "high_quality_answer", "msg": "h", "detect_flag": False},
    "similar_answer": {"code": 3, "type": "similar_answer", "msg": "s", "detect_flag": False},
}
RECORD_KEYS = ["response_type", "answer", "sources_documents", "feedback", "confidence", "relevance",
               "data_source_query", "external_service", "LLM", "answer_image_urls", "usage", "chart"]


@pytest.fixture(autouse=True)
def feedback_records(relayne, monkeypatch):
    monkeypatch.setattr(relayne, "answer_type_feedback_base", FEEDBACK)


def hit(title: str, score: float, **metadata) -> Document:
    return Document(page_content=f"text of {title}", metadata={"title": title, "score": score, **metadata})


async def answer(relayne, chunks, config):
    """Runs one stream from chunks; returns (pieces, record)."""

    async def feed():
        for chunk in chunks:
            yield chunk

    items = [item async for item in relayne._astreaming_parse(feed(), config)]
    return items[:-1], items[-1]


def charged(relayne, **state):
    return {"response_variables": relayne.charge.invoke(state)}


async def test_record_carries_the_answer_and_the_charged_variables(relayne, make_config):
    external = {"question_id": "q1", "relevance": 0.9, "used": True}
    chunks = [charged(relayne, recall_nodes=[hit("a", 0.7)], response_type=["QA", "QA", "DOC"], output_llm="m",
                      sql_or_api_analysis_llm="m", confidence=0.4, external_service_response_info=external),
              {"model_output": "ans"}, {"model_output": "wer"}]
    pieces, record = await answer(relayne, chunks, make_config())
    assert pieces == ["ans", "wer"] and list(record) == RECORD_KEYS
    assert record["answer"] == "answer" and record["confidence"] == 0.4 and record["relevance"] == 0.7
    assert sorted(record["response_type"]) == ["DOC", "QA"] and record["LLM"] == ["m"]
    assert record["external_service"]["relevance"] == "0.9" and record["external_service"]["used"] == "True"
    assert [s["title"] for s in record["sources_documents"]] == ["a"]
    assert record["feedback"] == [FEEDBACK["similar_answer"]]
    assert record["answer_image_urls"] is None and record["chart"] is None


SQL_ANSWER = {"question_id": "", "question_content": "", "sql": "select 1", "dataSourceId": "d1",
              "dataSourceName": "sales", "dataSourceType": "mysql",
              "dbQueryResult": {"showType": ["table"], "queryResult": {"headers": ["n"], "data": [[1]]},
                                "relevance": 0, "used": True}}


@pytest.mark.parametrize("complete", [False, True])
async def test_sql_answer_in_the_record(relayne, make_config, complete):
    sql = {**SQL_ANSWER, "dbQueryResult": {**SQL_ANSWER["dbQueryResult"],
                                           "queryResult": dict(SQL_ANSWER["dbQueryResult"]["queryResult"])}}
    if complete:
        sql["dbQueryResult"]["queryResult"].update(type="table", offset=0, limit=10)
    chunks = [charged(relayne, response_type=["DbQuery"], data_source_query_info=sql), {"model_output": "see table"}]
    _, record = await answer(relayne, chunks, make_config())
    query = record["data_source_query"]
    if complete:
        assert query["dbQueryResult"]["originalQueryResult"] is None
        assert query["dbQueryResult"]["queryResult"]["partitionColumns"] is None
    else:
        assert query == SQL_ANSWER  # kept as the plain mapping text-to-SQL made
    assert record["feedback"] == [FEEDBACK["high_quality_answer"]]


async def test_token_costs_from_the_session_usage(relayne, make_config, seed_redis, monkeypatch):
    from utils.dbs import record_token_usage

    monkeypatch.setattr(relayne, "model_option_mapping", {"id-a": "model-a", "id-b": "model-b"})
    record_token_usage("s1", "id-a", prompt_tokens=15, completion_tokens=4)
    record_token_usage("s1", "id-a", prompt_tokens=5, completion_tokens=6)  # a second call adds up
    seed_redis({"usage:s1": {
        "id-b": {"total_tokens": "many"},
        "id-c": {"total_tokens": 1, "prompt_tokens": 1, "completion_tokens": 0},  # no registered name
        "id-d": None,
        "id-e": 5, "id-f": ["x"], "id-g": "text",  # not usage entries at all
    }})
    _, record = await answer(relayne, [charged(relayne), {"model_output": "x"}], make_config())
    assert record["usage"]["token_cost"] == [
        {"model_name": "model-a", "id": "id-a", "total_tokens": 30, "prompt_tokens": 20, "completion_tokens": 10}]


@pytest.mark.parametrize("scan_result", [None, ["id-a"], "usage"])
async def test_usage_scan_without_a_mapping_gives_no_token_costs(relayne, make_config, monkeypatch, scan_result):
    monkeypatch.setattr(relayne, "hscan_redis_data", lambda key, pattern: scan_result)
    pieces, record = await answer(relayne, [charged(relayne), {"model_output": "x"}], make_config())
    assert pieces == ["x"] and record["usage"]["token_cost"] == []


async def test_stream_without_model_output_closes_its_time_stamps(relayne, make_config):
    config = make_config()
    _, record = await answer(relayne, [charged(relayne)], config)
    stamps = record["usage"]["time_stamp"]
    assert stamps["first_char_time"] == stamps["chain_end_time"] == "2024-05-01 09:00:05"
    assert config["metadata"]["time_stamp"] == stamps
    assert record["answer"] == ""


async def test_thoughts_are_read_for_the_session_and_left_out_of_the_record(relayne, make_config, monkeypatch):
    read = []
    monkeypatch.setattr(relayne, "getall_redis_data", lambda key: read.append(key) or {"step": "1"})
    _, record = await answer(relayne, [charged(relayne), {"model_output": "x"}], make_config(session_id=7))
    assert read == ["thought:7"] and "thoughts" not in record


async def test_citations_on_renumber_the_answer_and_order_the_sources(relayne, make_config):
    hits = [hit("one", 0.4, image_url="i1"), hit("two", 0.99), hit("three", 0.6, image_url=["i3a", "i3b"])]
    chunks = [charged(relayne, recall_nodes=hits), *[{"model_output": p} for p in
                                                     ["x<sup>3</sup>", " y<sup>1</sup>", " z<sup>3</sup>"]]]
    pieces, record = await answer(relayne, chunks, make_config(cite=True))
    assert pieces == ["x<sup>1</sup>", " y<sup>2</sup>", " z<sup>1</sup>"]
    assert record["answer"] == "x<sup>1</sup> y<sup>2</sup> z<sup>1</sup>"
    assert [s["title"] for s in record["sources_documents"]] == ["three", "one"]
    assert record["feedback"] == [FEEDBACK["similar_answer"]]  # judged on the first source left
    assert record["answer_image_urls"] == ["i3a", "i3b", "i1"]


async def test_citations_off_keep_the_cited_sources_and_drop_the_marks(relayne, make_config):
    hits = [hit("one", 0.4), hit("two", 0.99), hit("three", 0.96)]
    chunks = [charged(relayne, recall_nodes=hits), *[{"model_output": p} for p in ["a", "<sup>", "3", "</sup>", "b"]]]
    pieces, record = await answer(relayne, chunks, make_config(cite=False))
    assert pieces == ["a", "b"] and record["answer"] == "ab"
    assert [s["title"] for s in record["sources_documents"]] == ["three"]
    assert record["feedback"] == [FEEDBACK["high_quality_answer"]]


async def test_no_answer_phrase_means_recall_missing_and_no_sources(relayne, make_config):
    chunks = [charged(relayne, recall_nodes=[hit("one", 0.99, image_url="i1")]),
              {"model_output": "抱歉，根据已知信息，无法回答该问题。"}]
    _, record = await answer(relayne, chunks, make_config())
    assert record["feedback"] == [FEEDBACK["recall_missing"]]
    assert record["sources_documents"] == [] and record["answer_image_urls"] is None


async def test_failing_image_collection_is_logged_and_gives_no_images(relayne, make_config, logs):
    variables = relayne.charge.invoke({"recall_nodes": [hit("one", 0.2, image_url="i1"), hit("two", 0.1)]})
    variables["sources_documents"][1].image_url = 5  # set, but nothing to take images from
    _, record = await answer(relayne, [{"response_variables": variables}, {"model_output": "x"}], make_config())
    assert record["answer_image_urls"] is None and len(record["sources_documents"]) == 2
    assert any(line.startswith("{'response_type'") for line in logs("info"))
    assert logs("error") == ["TypeError: 'int' object is not iterable\n"]


async def test_a_record_that_does_not_validate_ends_the_stream_after_the_pieces(relayne, make_config):
    from pydantic import ValidationError

    chunks = [{"response_variables": {"response_type": ["NOT-A-TYPE"], "sources_documents": [], "confidence": 0,
                                      "relevance": 0}}, {"model_output": "x"}]
    seen = []
    with pytest.raises(ValidationError):
        async for item in relayne._astreaming_parse(_items(chunks), make_config()):
            seen.append(item)
    assert seen == ["x"]


async def _items(chunks):
    for chunk in chunks:
        yield chunk
