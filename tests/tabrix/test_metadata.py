"""Data-source, database and table records from Redis, assembled into the database
list and the table metadata map; the data-source id helpers."""
from __future__ import annotations

from typing import Any

import pytest
from langchain_core.documents import Document
from utils.exceptions import DBInfoError

def field(field_id: Any, name: str, business_def: str = "", enabled: Any = "true") -> dict:
    return {"field_id": field_id, "name": name, "business_def": business_def, "enabled": enabled}


ORDERS_ENTRY = ["订单", {"id": "订单号", "agent_id": "坐席", "amount": "金额"}, "agent_id", ["只查本月"]]


def test_data_source_is_assembled_in_order(tabrix, sales_records):
    data_source = tabrix.get_data_srcs_info("7")
    assert [db["db_name"] for db in data_source["dbs"]] == ["sales"]
    assert [t["table_name"] for t in data_source["dbs"][0]["tables"]] == ["orders", "customers"]
    assert data_source["data_src_name"] == "销售库"


@pytest.mark.parametrize("hash_name, field_id", [("data_srcs", "7"), ("dbs", "d1"), ("tables", "t2")])
def test_a_missing_record_fails_the_whole_assembly(tabrix, sales_records, redis_db, hash_name, field_id):
    redis_db.hdel(hash_name, field_id)
    with pytest.raises(DBInfoError) as raised:
        tabrix.get_data_srcs_info("7")
    assert str(raised.value) == ""
    with pytest.raises(DBInfoError):
        tabrix.get_dbs_meta_info(["ds-b", "7"])


def test_database_list_is_stamped_with_its_data_source(tabrix, sales_records, seed_redis):
    seed_redis({"data_srcs": {"9": {"data_src_name": "空库"}}})
    databases = tabrix.get_dbs_meta_info(["ds-b", 7, 9])
    assert [(db["db_name"], db["data_src_id"], db["data_src_name"], db["data_src_type"]) for db in databases] == [
        ("stock", "ds-b", "库存", "pg"), ("sales", 7, "销售库", None)]
    assert tabrix.get_dbs_meta_info([]) == []


def test_ids_listed_twice_are_read_twice(tabrix, sales_records, seed_redis):
    seed_redis({"data_srcs": {"8": {"db_ids": ["d1", "d1"]}},
                "dbs": {"d1": {"db_name": "sales", "table_ids": ["t1", "t1"]}}})
    first, second = tabrix.get_data_srcs_info("8")["dbs"]
    assert first is not second and first["tables"][0] is not first["tables"][1]
    assert [db["data_src_id"] for db in tabrix.get_dbs_meta_info(["8", "8"])] == ["8"] * 4


def test_table_metadata_map(tabrix, sales_records):
    tables = tabrix.get_tables_meta_info(tabrix.get_dbs_meta_info(["7", "ds-b"]))
    assert tables == {
        "sales.orders": ORDERS_ENTRY,
        # no definition: the table name; the JSON boolean true does not enable a field
        "sales.customers": ["customers", {"id": "客户号"}, "", []],
        # a present but empty definition stays empty
        "stock.items": ["", {"sku": "货号"}, "", []],
    }
    assert list(tables) == ["sales.orders", "sales.customers", "stock.items"]


def table(name, fields, **extra):
    return {"table_name": name, "fields": fields, **extra}


@pytest.mark.parametrize(
    "tables, expected",
    [
        ([table("a", [field(1, "x", enabled="TRUE"), field(2, "y", enabled=True)])], {}),
        ([table("a", [field(1, "x"), field(2, "y")], agent_id_binding_field=[2, 1])], {"db.a": "y"}),
        ([table("a", [field(1, "x"), field(2, "y", enabled="false")], agent_id_binding_field=[2, 1])], {"db.a": ""}),
        ([table("a", [field(1, "x"), field(2, "y")], agent_id_binding_field=2)], {"db.a": "y"}),
        ([table("a", [field(1, "x")], agent_id_binding_field=[9])], {"db.a": ""}),
    ],
    ids=["no-enabled-field", "first-binding-id", "first-binding-disabled", "single-binding-id", "unknown-id"],
)
def test_usable_fields_and_agent_field(tabrix, tables, expected):
    result = tabrix.get_tables_meta_info([{"db_name": "db", "tables": tables}])
    assert {key: entry[2] for key, entry in result.items()} == expected


def test_same_key_keeps_first_position_and_later_value(tabrix):
    databases = [
        {"db_name": "s", "tables": [table("t", [field(1, "a", "first")]), table("u", [field(1, "b")])]},
        {"db_name": "s", "tables": [table("t", [field(1, "a", "second")])]},
    ]
    result = tabrix.get_tables_meta_info(databases)
    assert list(result) == ["s.t", "s.u"]
    assert result["s.t"][1] == {"a": "second"}


@pytest.mark.parametrize("databases", [[], None])
def test_empty_database_list_is_an_error(tabrix, databases):
    with pytest.raises(DBInfoError):
        tabrix.get_tables_meta_info(databases)


def test_malformed_table_fails_with_a_lookup_error(tabrix):
    with pytest.raises(KeyError):
        tabrix.get_tables_meta_info([{"db_name": "db", "tables": [{"table_name": "t"}]}])


def test_data_source_id(tabrix, logs):
    assert tabrix.get_data_source_id([42, 7]) == "42"
    assert logs("info") == ["data source id list:[42, 7]"]
    for empty in ([], None):
        with pytest.raises(DBInfoError):
            tabrix.get_data_source_id(data_source_id_list=empty)


DBS = [{"db_name": "sale", "data_src_id": 1, "data_src_name": "one"},
       {"db_name": "sales", "data_src_id": 2, "data_src_name": "two"}]


@pytest.mark.parametrize(
    "input_info, expected, log",
    [
        ({"data_src_id": 5, "data_src_data": {"sales.orders": []}, "dbs_meta_info": DBS}, 1,
         ["used data_src_id:1, data_src_name:one"]),
        ({"data_src_id": 5, "data_src_data": {"stock.items": []}, "dbs_meta_info": DBS}, 5, []),
        ({"data_src_id": 5, "dbs_meta_info": DBS}, 5, []),
        ({"data_src_id": 5, "dbs_meta_info": [{"data_src_id": 3}]}, 3, ["used data_src_id:3, data_src_name:None"]),
        ({}, None, []),
    ],
    ids=["substring-first-wins", "no-match", "no-tables-compares-error", "nameless-db-matches", "empty"],
)
def test_reget_data_source_id(tabrix, logs, input_info, expected, log):
    assert tabrix.reget_data_source_id(input_info) == expected
    assert logs("info") == log


def test_reget_data_source_id_needs_a_first_table(tabrix):
    with pytest.raises(IndexError):
        tabrix.reget_data_source_id({"data_src_data": {}})


def test_data_source_id_from_recall(tabrix):
    node = Document(page_content="schema", metadata={"databases_schema": {"data_src_id": "ds9", "db": []}})
    assert tabrix.get_data_source_id_from_recall([node]) == "ds9"
    assert tabrix.get_data_source_id_from_recall([Document(page_content="", metadata={"databases_schema": {}})]) is None
    with pytest.raises(KeyError):
        tabrix.get_data_source_id_from_recall([Document(page_content="", metadata={})])


def test_data_source_name_and_type(tabrix, sales_records, seed_redis):
    seed_redis({"data_srcs": {"n": {"data_src_name": None, "data_src_type": None}}})
    assert (tabrix.get_data_source_name("7"), tabrix.get_data_source_type("7")) == ("销售库", "mysql")
    assert (tabrix.get_data_source_name("ds-b"), tabrix.get_data_source_type("ds-b")) == ("库存", "pg")
    assert (tabrix.get_data_source_name("n"), tabrix.get_data_source_type("n")) == (None, None)
    assert tabrix.get_data_source_type(7) == "mysql"  # a number finds the record of its decimal text
    with pytest.raises(AttributeError):
        tabrix.get_data_source_name("missing")


# A table bound to agents through a field the map gives no column for is read whole by
# the agent condition: one warning per such table of the map, on every call.
READ_WHOLE = "{} is read whole by the agent condition's table map: its binding field {}"


@pytest.mark.parametrize(
    "tables, warnings",
    [
        ([table("a", [field(1, "x"), field(2, "owner", enabled="false")], agent_id_binding_field=[2]),
          table("b", [field(1, "y"), field(2, "agent", enabled=True)], agent_id_binding_field=2),
          table("c", [field(1, "z")], agent_id_binding_field=[9])],
         [READ_WHOLE.format("db.a", "owner is not enabled"), READ_WHOLE.format("db.b", "agent is not enabled"),
          READ_WHOLE.format("db.c", "id 9 names none of its fields")]),
        # enabled binding fields, tables of no binding field, tables left out of the map
        ([table("a", [field(1, "x"), field(2, "agent")], agent_id_binding_field=[2]),
          table("b", [field(1, "y")]), table("c", [field(1, "z")], agent_id_binding_field=[]),
          table("d", [field(1, "w")], agent_id_binding_field=None),
          table("e", [field(1, "v", enabled="false")], agent_id_binding_field=[1])],
         []),
        # the second listed field is never looked at
        ([table("a", [field(1, "x", enabled="no"), field(2, "agent")], agent_id_binding_field=[1, 2])],
         [READ_WHOLE.format("db.a", "x is not enabled")]),
        ([table("a", [field(1, "x"), field(2, "")], agent_id_binding_field=[2])],
         [READ_WHOLE.format("db.a", "id 2 has no name")]),
    ],
    ids=["disabled-or-unknown", "nothing-to-warn", "first-listed-counts", "nameless"],
)
def test_tables_read_whole_are_warned_of_once_per_call(tabrix, logs, tables, warnings):
    for run in (1, 2):
        tabrix.get_tables_meta_info([{"db_name": "db", "tables": tables}])
        assert logs("warning") == warnings * run


def test_a_table_read_whole_is_warned_of_once_under_its_key(tabrix, logs):
    bound = table("t", [field(1, "x"), field(2, "agent")], agent_id_binding_field=[2])
    unbound = table("t", [field(1, "x"), field(2, "agent", enabled="false")], agent_id_binding_field=[2])
    # two databases of one name: the later table's entry stands, and so does its warning
    tabrix.get_tables_meta_info([{"db_name": "s", "tables": [unbound, unbound]}, {"db_name": "u", "tables": [unbound]}])
    assert logs("warning") == [READ_WHOLE.format("s.t", "agent is not enabled"),
                               READ_WHOLE.format("u.t", "agent is not enabled")]
    tabrix.get_tables_meta_info([{"db_name": "s", "tables": [unbound]}, {"db_name": "s", "tables": [bound]}])
    assert len(logs("warning")) == 2
    tabrix.get_tables_meta_info([{"db_name": "s", "tables": [bound]}, {"db_name": "s", "tables": [unbound]}])
    assert logs("warning")[2:] == [READ_WHOLE.format("s.t", "agent is not enabled")]


def test_a_table_read_whole_is_read_whole_by_the_agent_condition(tabrix, logs):
    tables = tabrix.get_tables_meta_info([{"db_name": "shop", "tables": [
        table("sales", [field(1, "amount"), field(2, "agent_id", enabled="false")], agent_id_binding_field=[2])]}])
    sql = "SELECT COUNT(*), SUM(amount) FROM sales"
    assert tabrix.post_handle_add_agent_id("A1", "agent_id", sql, tables_meta_info=tables) == sql
    assert logs("warning") == [READ_WHOLE.format("shop.sales", "agent_id is not enabled")]
