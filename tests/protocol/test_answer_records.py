"""Answer output records: the output record, its parts and the chart kinds."""
import pydantic
import pytest

import velorin.protocol as protocol

MINIMAL_OUTPUT = {
    "response_type": ["DOC"],
    "answer": "an answer",
    "sources_documents": [],
    "feedback": [],
    "confidence": 0.9,
    "relevance": 0.8,
}

OUTPUT_KEYS = [
    "response_type", "answer", "sources_documents", "feedback", "confidence", "relevance",
    "data_source_query", "external_service", "LLM", "answer_image_urls", "usage", "chart",
]


def sql_answer(**table):
    return {
        "question_id": "q1",
        "question_content": "how many",
        "sql": "SELECT 1",
        "dataSourceId": "d1",
        "dataSourceName": "db1,db2",
        "dataSourceType": "mysql",
        "dbQueryResult": {
            "showType": ["table"],
            "queryResult": {"headers": ["n"], "data": [[1]], **table},
            "relevance": 0,
            "used": True,
        },
    }


@pytest.mark.parametrize(
    "name, doc",
    [
        ("SourceDocumentModel", "meta info for Source Document to vectorstore"),
        ("FeedbackModel", "feedback for conversation "),
        ("QueryResultModel", "Query Result for RAG in conversation"),
        ("DbQueryResultModel", "Query Result for Tabrix in conversation"),
        ("ParameterModel", "Parameter prototype definition"),
        ("APIModel", "The third party API definition"),
        ("ExternalServiceModel", " External Service info definition "),
        ("DataSourceQueryModel", "Output for the conversation endpoint."),
        ("TimeStampModel", "usage"),
        ("TokenCostModel", "usage"),
        ("UsageModel", "usage"),
        ("StreamingOutputModel", "Output for the conversation endpoint."),
        ("LoaderInputModel", None),
        ("RetrieverInputModel", None),
    ],
)
def test_documentation_texts(name, doc):
    assert getattr(protocol, name).__doc__ == doc


@pytest.mark.parametrize("extra", [{}, {"session_id": "s", "thoughts": ["t"]}])
def test_output_record_dict_has_the_twelve_fields(extra):
    output = protocol.StreamingOutputModel(**MINIMAL_OUTPUT, **extra).dict()
    assert list(output) == OUTPUT_KEYS
    assert all(output[key] is None for key in OUTPUT_KEYS[6:])


@pytest.mark.parametrize(
    "response_type, ok",
    [([], True), (["DbQuery", "ExternalKnowledge"], True), (["DbQuery", "Unknown"], False)],
)
def test_response_type_items(response_type, ok):
    data = {**MINIMAL_OUTPUT, "response_type": response_type}
    if ok:
        assert protocol.StreamingOutputModel(**data).response_type == response_type
    else:
        with pytest.raises(pydantic.ValidationError) as info:
            protocol.StreamingOutputModel(**data)
        assert info.value.errors()[0]["loc"] == ("response_type", 1)


def test_incomplete_sql_answer_stays_a_plain_mapping():
    answer = sql_answer()
    output = protocol.StreamingOutputModel(**MINIMAL_OUTPUT, data_source_query=answer)
    assert output.data_source_query == answer
    assert output.dict()["data_source_query"] == answer


def test_complete_sql_answer_becomes_a_record():
    answer = sql_answer(type="table", offset=0, limit=10, extra_key=1)
    output = protocol.StreamingOutputModel(**MINIMAL_OUTPUT, data_source_query=answer)
    assert isinstance(output.data_source_query, protocol.DataSourceQueryModel)
    result = output.dict()["data_source_query"]["dbQueryResult"]
    assert result["originalQueryResult"] is None
    assert result["queryResult"]["partitionColumns"] is None
    assert "extra_key" not in result["queryResult"]


def test_external_service_answer_falls_back_to_a_mapping():
    valid = protocol.StreamingOutputModel(**MINIMAL_OUTPUT, external_service={"relevance": 0.9, "used": True})
    assert isinstance(valid.external_service, protocol.ExternalServiceModel)
    assert (valid.external_service.relevance, valid.external_service.used) == ("0.9", "True")
    odd = {"show_table": "not a mapping"}
    kept = protocol.StreamingOutputModel(**MINIMAL_OUTPUT, external_service=odd)
    assert kept.external_service == odd


def test_sources_and_feedback_items():
    output = protocol.StreamingOutputModel(**{**MINIMAL_OUTPUT, "sources_documents": [None]})
    assert output.sources_documents == [None]
    with pytest.raises(pydantic.ValidationError):
        protocol.StreamingOutputModel(**{**MINIMAL_OUTPUT, "sources_documents": [{"content": "no title"}]})


def source(**overrides):
    fields = dict(metric_id="m", metric_type="1", title="t", content="c", relevance=0.5, used=False, page_number=1)
    fields.update(overrides)
    return fields


@pytest.mark.parametrize(
    "overrides, field, expected",
    [
        ({"metric_type": 2}, "metric_type", "2"),
        ({"page_number": "3"}, "page_number", 3),
        ({"relevance": "0.8"}, "relevance", 0.8),
        ({"used": "yes"}, "used", True),
        ({}, "image_url", None),
        ({"image_url": ["a", 1]}, "image_url", ["a", 1]),
    ],
)
def test_source_document_conversions(overrides, field, expected):
    assert getattr(protocol.SourceDocumentModel(**source(**overrides)), field) == expected


@pytest.mark.parametrize("overrides", [{"image_url": "one text"}, {"title": None}, {"page_number": "three"}])
def test_source_document_rejects(overrides):
    with pytest.raises(pydantic.ValidationError):
        protocol.SourceDocumentModel(**source(**overrides))


def test_token_cost_and_usage():
    cost = dict(model_name="m", id="1", total_tokens="12", prompt_tokens=5, completion_tokens=7)
    assert protocol.TokenCostModel(**cost).total_tokens == 12
    with pytest.raises(pydantic.ValidationError):
        protocol.TokenCostModel(**{k: v for k, v in cost.items() if k != "id"})
    stamps = dict(chain_start_time="a", first_char_time="b", chain_end_time="c")
    usage = protocol.UsageModel(time_stamp=stamps, token_cost=[None, cost])
    assert usage.token_cost[0] is None and usage.token_cost[1].total_tokens == 12
    with pytest.raises(pydantic.ValidationError):
        protocol.UsageModel(token_cost=[])


def test_chart_type():
    chart = protocol.ChartType
    assert [m.name for m in chart] == ["PIE", "LINE", "BAR", "AREA", "RING"]
    assert chart("cirque") is chart.RING
    assert chart["RING"] is chart.RING
    assert chart.PIE == "pie" and isinstance(chart.PIE, str)
    assert chart.__bases__[0] is str
    with pytest.raises(ValueError):
        chart("ring")
