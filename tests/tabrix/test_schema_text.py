"""The schema text of the SQL prompts: the rules text, the streamed schema chunks
split at the configured length, and the agent field."""
from __future__ import annotations

import asyncio

import pytest
from langchain_core.runnables import RunnableGenerator, RunnableLambda
from utils.exceptions import DBInfoError

ORDERS = {"sales.orders": ["订单", {"id": "", "amt": "金额"}, "agent_id", ["a", "b"]]}
HEADING = "\n表名:sales.orders, 表定义:订单, 字段名及定义：\n"


def thirty_character_tables(count: int) -> dict:
    """Tables db.t1, db.t2, ... each rendered in exactly 30 characters."""
    return {f"db.t{n}": ["", {"abcdefghij": None}, "", []] for n in range(1, count + 1)}


@pytest.fixture
def max_length():
    """``max_length(value)`` sets the host's global setting "table_max_length"."""
    from configs import get_configs, set_configs

    previous = dict(get_configs("global_config"))

    def set_value(value):
        set_configs("global_config", {**previous, "table_max_length": value})

    yield set_value
    set_configs("global_config", previous)


def test_rules_text(tabrix, logs):
    text = tabrix.get_table_schema_and_rules(ORDERS)
    assert text == HEADING + "id;amt:金额;相关要求如下:\na;b\n"
    assert logs("debug") == [f"tables info for sql:{text}"]


@pytest.mark.parametrize(
    "tables, table_names, expected",
    [
        ({"s.b": ["", {}, "", ["only"]], "s.a": [None, {"x": None}, "", []]}, ["s.a", "s.b"],
         "\n表名:s.b, 字段名及定义：\n相关要求如下:\nonly\n\n表名:s.a, 字段名及定义：\nx;"),
        ({"s.b": ["", {}, "", ["only"]], "s.a": ["", {"x": ""}]}, ("s.a", "s.z"), "\n表名:s.a, 字段名及定义：\nx;"),
        ({"s.a": ["", {"": ""}, "", []]}, None, "\n表名:s.a, 字段名及定义：\n;"),
        ({"s.a": ["", {}, "", []]}, ["s.z"], ""),
        ({}, None, ""),
    ],
    ids=["map-order", "named-only", "empty-field", "no-named-table", "empty-map"],
)
def test_rules_text_of_named_tables(tabrix, tables, table_names, expected):
    assert tabrix.get_table_schema_and_rules(tables, table_names=table_names) == expected


def test_schema_chunk_of_one_table(tabrix, run_stream, max_length):
    max_length(5)
    assert run_stream(tabrix.get_table_schema, [{"data_src_data": ORDERS}]) == [
        {"tables_info": HEADING + "id;amt：金额;", "table_names": ["sales.orders"]}]


@pytest.mark.parametrize(
    "count, limit, expected_names",
    [
        (3, 10, [["db.t1", "db.t2"], ["db.t3"]]),
        (2, 10, [["db.t1", "db.t2"], []]),
        (2, 60, [["db.t1", "db.t2"]]),
        (2, 59, [["db.t1", "db.t2"], []]),
        (5, 59, [["db.t1", "db.t2"], ["db.t3", "db.t4"], ["db.t5"]]),
        (5, 70, [["db.t1", "db.t2", "db.t3"], ["db.t4", "db.t5"]]),
    ],
)
def test_schema_chunks_split_after_the_table_that_passes_the_limit(tabrix, run_stream, max_length, count, limit,
                                                                   expected_names):
    max_length(limit)
    chunks = run_stream(tabrix.get_table_schema, [{"data_src_data": thirty_character_tables(count)}])
    assert [chunk["table_names"] for chunk in chunks] == expected_names
    for chunk in chunks:
        assert list(chunk) == ["tables_info", "table_names"]
        assert len(chunk["tables_info"]) == 30 * len(chunk["table_names"])


@pytest.mark.parametrize(
    "count, expected",
    [
        (2, ["split tables into 2 ['db.t1', 'db.t2'] exceed length 60", "get_table_schema [] 0 60"]),
        (5, ["split tables into 2 ['db.t1', 'db.t2'] exceed length 60",
             "split tables into 2 ['db.t3', 'db.t4'] exceed length 60", "get_table_schema ['db.t5'] 1 30"]),
    ],
)
def test_schema_log_lines(tabrix, run_stream, max_length, logs, count, expected):
    max_length(10)
    run_stream(tabrix.get_table_schema, [{"data_src_data": thirty_character_tables(count)}])
    assert logs("info") == expected


@pytest.mark.parametrize(
    "setting, splits",
    [(None, False), ("", False), (0, False), ("59", True), (59.9, True), ("60", False), (60, False)],
)
def test_length_setting(tabrix, run_stream, max_length, setting, splits):
    max_length(setting)
    chunks = run_stream(tabrix.get_table_schema, [{"data_src_data": thirty_character_tables(2)}])
    assert len(chunks) == (2 if splits else 1)


def test_setting_is_read_for_every_table(tabrix, run_stream, monkeypatch):
    limits = iter([1000, 10, 1000])
    calls = []

    def setting(key):
        calls.append(key)
        return next(limits)

    monkeypatch.setattr(tabrix, "get_global_config_info", setting)
    chunks = run_stream(tabrix.get_table_schema, [{"data_src_data": thirty_character_tables(3)}])
    assert calls == ["table_max_length"] * 3
    assert [chunk["table_names"] for chunk in chunks] == [["db.t1", "db.t2"], ["db.t3"]]


def test_unusable_setting_ends_the_stream(tabrix, run_stream, max_length):
    max_length("lots")
    with pytest.raises(ValueError):
        run_stream(tabrix.get_table_schema, [{"data_src_data": thirty_character_tables(1)}])


def test_fields_without_name_and_definition_are_left_out(tabrix, run_stream, max_length, logs):
    max_length(None)
    tables = {"s.a": ["", {"": None, "x": ""}, "", []], "s.b": [None, {"": "说明"}, "", []]}
    [chunk] = run_stream(tabrix.get_table_schema, [{"data_src_data": tables}])
    assert chunk["tables_info"] == "\n表名:s.a, 字段名及定义：\nx;\n表名:s.b, 字段名及定义：\n：说明;"
    assert logs("warning") == ["not table data for s.a"]


def test_last_table_map_of_the_stream_wins(tabrix, run_stream, max_length):
    max_length(None)
    chunks = [{"data_src_data": ORDERS}, {"question": "q"}, {"data_src_data": thirty_character_tables(1)}, "text"]
    assert [chunk["table_names"] for chunk in run_stream(tabrix.get_table_schema, chunks)] == [["db.t1"]]


@pytest.mark.parametrize("chunks", [[], [{"question": "q"}], [{"data_src_data": ORDERS}, {"data_src_data": {}}],
                                    [{"data_src_data": None}]])
def test_no_table_metadata_in_the_stream(tabrix, run_stream, chunks):
    with pytest.raises(DBInfoError):
        run_stream(tabrix.get_table_schema, chunks)


def test_schema_step_in_a_chain(tabrix, max_length):
    max_length(10)
    chain = RunnableLambda(lambda x: x) | RunnableGenerator(tabrix.get_table_schema)

    async def stream():
        return [chunk async for chunk in chain.astream({"data_src_data": thirty_character_tables(3)})]

    assert [chunk["table_names"] for chunk in asyncio.run(stream())] == [["db.t1", "db.t2"], ["db.t3"]]


@pytest.mark.parametrize(
    "tables, expected",
    [
        ({"a": ["", {}, "", []], "b": ["", {}, None, []], "c": ["", {}, "owner"], "d": ["", {}, "x", []]}, "owner"),
        ({"a": ["", {}], "b": ["", {}, ""]}, ""),
        ({}, ""),
    ],
)
def test_agent_field_name(tabrix, tables, expected):
    assert tabrix.get_table_agent_id_filed_name(tables) == expected


# Stored metadata may hold a lone surrogate (a JSON "\ud83d", an emoji cut in half):
# it reaches the model's prompt as stored, in whichever member it stands.
HALF = "\ud83d"


@pytest.mark.parametrize(
    "tables, rules, prompt",
    [
        ({f"s.t{HALF}": ["", {"x": ""}, "", []]}, f"\n表名:s.t{HALF}, 字段名及定义：\nx;", None),
        ({"s.t": [f"订单{HALF}", {"x": ""}, "", []]}, f"\n表名:s.t, 表定义:订单{HALF}, 字段名及定义：\nx;", None),
        ({"s.t": ["", {f"x{HALF}": ""}, "", []]}, f"\n表名:s.t, 字段名及定义：\nx{HALF};", None),
        ({"s.t": ["", {"x": f"金额{HALF}"}, "", []]}, f"\n表名:s.t, 字段名及定义：\nx:金额{HALF};",
         f"\n表名:s.t, 字段名及定义：\nx：金额{HALF};"),
        ({"s.t": ["", {"x": ""}, "", [f"只查{HALF}", "b"]]},
         f"\n表名:s.t, 字段名及定义：\nx;相关要求如下:\n只查{HALF};b\n", "\n表名:s.t, 字段名及定义：\nx;"),
    ],
    ids=["table-name", "table-definition", "field-name", "field-definition", "requirement"],
)
def test_lone_surrogates_in_stored_texts_are_kept(tabrix, run_stream, max_length, tables, rules, prompt):
    max_length(None)
    assert tabrix.get_table_schema_and_rules(tables) == rules
    [chunk] = run_stream(tabrix.get_table_schema, [{"data_src_data": tables}])
    assert chunk == {"tables_info": prompt or rules, "table_names": list(tables)}


def test_lone_surrogate_counts_as_one_character_of_the_limit(tabrix, run_stream, max_length):
    # two tables of 30 characters each, one character of each a lone surrogate
    tables = {f"db.t{n}": ["", {f"abcdefghi{HALF}": None}, "", []] for n in (1, 2)}
    max_length(60)
    assert len(run_stream(tabrix.get_table_schema, [{"data_src_data": tables}])) == 1
    max_length(59)
    assert len(run_stream(tabrix.get_table_schema, [{"data_src_data": tables}])) == 2
