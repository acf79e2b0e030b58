"""The result table, its Markdown form, the display type and the SQL answer record
attached to the chunks of the text-to-SQL chain."""
from __future__ import annotations

import asyncio

import pytest
from langchain_core.documents import Document
from langchain_core.runnables import RunnableGenerator, RunnableLambda

TABLES = {
    "sales.orders": ["订单", {"amt": "", "agent_id": "坐席"}, "agent_id", []],
    "sales.refunds": ["退款", {"amt": "退款金额", "id": "退款号"}, "", []],
}


def test_result_table_gets_business_headers(tabrix):
    record = {"data": {"headers": ["`orders`.`amt`", "\"id\"", "other", "agent_id"], "data": [[1, 2, 3, "A1"]],
                       "total": 1}, "offset": 0, "limit": 20}
    table = tabrix.sql_json_extract(record, TABLES)
    assert table is record["data"]
    assert table == {
        # a column described with an empty definition first is passed over
        "headers": ["退款金额", "退款号", "other", "坐席"],
        "data": [[1, 2, 3, "A1"]], "total": 1,
        "headersId": ["`orders`.`amt`", "\"id\"", "other", "agent_id"],
        "offset": 0, "limit": 20,
    }


def test_result_table_of_a_record_without_data(tabrix):
    assert tabrix.sql_json_extract({"limit": 5}, TABLES) == {"headers": [], "headersId": [], "offset": None, "limit": 5}


def test_headers_with_several_points(tabrix):
    # a database-qualified column, and an expression the engine names by its text
    record = {"data": {"headers": ["`sales`.`refunds`.`amt`", "o.amt * 1.5"], "data": []}}
    table = tabrix.sql_json_extract(record, TABLES)
    assert table["headers"] == ["退款金额", "o.amt * 1.5"]
    assert table["headersId"] == ["`sales`.`refunds`.`amt`", "o.amt * 1.5"]


@pytest.mark.parametrize(
    "table, expected",
    [
        ({"headers": ["id", "名称", "amount"], "data": [[1, "笔", 2.5], [2, None, True]]},
         "| id | 名称 | amount |\n| :: | :: | :----: |\n| 1 | 笔 | 2.5 |\n| 2 | None | True |\n"),
        ({"headers": ["a"], "data": []}, "| a |\n| :: |\n"),
        # a "|" or a line break would end the cell or the row: written as "\|" and "<br>"
        ({"headers": ["x|y", "z"], "data": [["a|b\nc", "d\r\ne\rf"]]},
         "| x\\|y | z |\n| :-: | :: |\n| a\\|b<br>c | d<br>e<br>f |\n"),
        ({}, "|  |\n|  |\n"),
        # the data service's JSON may carry a lone surrogate escape ("\ud800") from the database
        ({"headers": ["n\ud800"], "data": [["a\udcff"]]}, "| n\ud800 |\n| :: |\n| a\udcff |\n"),
    ],
    ids=["rows", "no-rows", "escaped-cells", "nothing", "lone-surrogates"],
)
def test_markdown_table(tabrix, table, expected):
    assert tabrix.sql_json_2_md(table) == expected


def test_markdown_needs_text_headers(tabrix):
    with pytest.raises(TypeError):
        tabrix.sql_json_2_md({"headers": [1], "data": []})
    assert tabrix.sql_json_2_md.__doc__ == " transfer DataFrame to Markdown "


def raw(rows, headers=2):
    return {"data": {"headers": [f"h{n}" for n in range(headers)], "data": [[0] * headers] * rows}}


@pytest.mark.parametrize(
    "raw_result, style, requested, options, expected",
    [
        (raw(5), "chart_style_only", "text", {}, "table"),
        (raw(5), "", "text", {}, "text"),
        (raw(0), "", "table", {}, "table"),
        (raw(1, 2), "", "TEXT", {}, "text"),
        (raw(1, 2), "", "auto", {}, "text"),
        (raw(1, 3), "", "auto", {}, "text_with_data"),
        (raw(2, 1), "", "auto", {}, "text_with_data"),
        (raw(0), "", "auto", {}, "text_no_data"),
        (None, "", "auto", {}, "text_no_data"),
        ({"data": {}}, "", "auto", {}, "text"),
        (raw(5, 2), "", "auto", {"text_condition_data_row": 5, "ignored": 1}, "text"),
    ],
)
def test_show_type(tabrix, raw_result, style, requested, options, expected):
    x = {"sql_data_raw": raw_result, "data_display_style": style}
    assert tabrix.get_show_type(x, requested, **options) == expected


def test_show_type_needs_both_keys(tabrix):
    with pytest.raises(KeyError):
        tabrix.get_show_type({"sql_data_raw": None})
    assert tabrix.get_show_type.__doc__ == "return text or table"


def chunk(**keys):
    return {"sql_data": {"headers": ["h"], "data": [[1]]}, **keys}


def test_answer_record_on_chunks_with_a_result(tabrix, run_stream, logs):
    recalled = Document(page_content="q", metadata={"question_id": "q7", "question": "多少订单"})
    first = chunk(sql="SELECT 1", data_src_id="ds1", data_src_type="mysql", dbs_in_sql=["sales", "stock"],
                  show_type="text", recall_nodes=[recalled], response_type=["LLM"])
    second = chunk(response_type=["DbQuery"], recall_nodes=[Document(page_content="", metadata={})])
    dropped = [{"sql_data": {}}, {"question": "no result"}]
    out = run_stream(tabrix.make_sql_chain_metadata_response, [dropped[0], first, dropped[1], second], None)
    assert out == [first, second] and out[0] is first
    assert first["response_type"] == ["LLM", "DbQuery"] and second["response_type"] == ["DbQuery"]
    record = first["data_source_query_info"]
    assert record == {
        "question_id": "q7", "question_content": "多少订单", "sql": "SELECT 1", "dataSourceId": "ds1",
        "dataSourceName": "sales,stock", "dataSourceType": "mysql",
        "dbQueryResult": {"showType": ["text"], "queryResult": first["sql_data"], "relevance": 0, "used": True},
    }
    assert record["dbQueryResult"]["queryResult"] is first["sql_data"]
    assert second["data_source_query_info"] == {
        "question_id": None, "question_content": None, "sql": "", "dataSourceId": "", "dataSourceName": "",
        "dataSourceType": "",
        "dbQueryResult": {"showType": ["table"], "queryResult": second["sql_data"], "relevance": 0, "used": True},
    }
    assert logs("info") == ["sql answer show type:['text']", "sql answer show type:['table']"]


def test_answer_record_without_response_type_or_recall(tabrix, run_stream):
    [out] = run_stream(tabrix.make_sql_chain_metadata_response, [chunk()], {})
    assert out["response_type"] == ["DbQuery"]
    assert (out["data_source_query_info"]["question_id"], out["data_source_query_info"]["question_content"]) == ("", "")


def test_answer_step_in_a_chain_receives_the_run_configuration(tabrix):
    chain = RunnableLambda(lambda x: x) | RunnableGenerator(tabrix.make_sql_chain_metadata_response)

    async def stream():
        return [c async for c in chain.astream(chunk(sql="SELECT 2"), config={"tags": ["t"]})]

    [out] = asyncio.run(stream())
    assert out["data_source_query_info"]["sql"] == "SELECT 2"
