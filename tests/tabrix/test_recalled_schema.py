"""Table metadata from a recalled schema node, the model's table choice, and the
fields and databases an SQL text names."""
from __future__ import annotations

import pytest
from langchain_core.documents import Document
from utils.exceptions import DBInfoError, NoRetrivalError


def schema_node(*entries, data_src_id="7") -> Document:
    return Document(page_content="schema", metadata={"databases_schema": {"data_src_id": data_src_id,
                                                                          "db": list(entries)}})


def test_recalled_schema_offers_the_selected_fields(tabrix, sales_records, logs):
    node = schema_node(
        {"db_id": "d1", "table_id": "t1", "field": [{"field_id": 3, "enabled": True}, {"field_id": 1, "enabled": 0},
                                                    {"field_id": 2, "enabled": "yes"}]},
        {"db_id": "d1", "table_id": "t2", "field": []},
    )
    assert tabrix.get_tables_meta_info_from_recall([node]) == {
        "sales.orders": ["订单", {"amount": "金额", "agent_id": "坐席"}, "agent_id", ["只查本月"]],
        # no selections: the table's own fields, whose enabled flags count as truth values;
        # no definition gives the empty text; no binding field gives None
        "sales.customers": ["", {"id": "客户号", "name": ""}, None, []],
    }
    assert logs("info")[0].startswith("generate sql from recall:{'data_src_id': '7'")


def test_entries_without_records_are_skipped(tabrix, sales_records, logs):
    node = schema_node({"db_id": "d1", "table_id": "nope"}, {"table_id": "t1", "field": None},
                       {"db_id": "d1", "table_id": "t1", "field": [{"field_id": 1, "enabled": False}]})
    assert tabrix.get_tables_meta_info_from_recall([node]) == {"sales.orders": ["订单", {}, "agent_id", ["只查本月"]]}
    assert logs("warning") == ["error DB info: db_id is d1, table_id is nope",
                                 "error DB info: db_id is , table_id is t1"]


@pytest.mark.parametrize("entries", [[], [{"db_id": "x", "table_id": "y"}]], ids=["no-entry", "all-skipped"])
def test_no_table_is_an_error(tabrix, sales_records, entries):
    with pytest.raises(DBInfoError):
        tabrix.get_tables_meta_info_from_recall([schema_node(*entries)])


def test_agent_field_of_a_disabled_field_and_of_a_list(tabrix, seed_redis):
    fields = [{"field_id": "a", "name": "agent", "business_def": "", "enabled": "false"},
              {"field_id": "b", "name": "v", "business_def": "值", "enabled": "true"}]
    seed_redis({"dbs": {"d": {"db_name": "db"}},
                "tables": {"one": {"table_name": "one", "fields": fields, "agent_id_binding_field": "a"},
                           "list": {"table_name": "list", "fields": fields, "agent_id_binding_field": ["a", "b"]}}})
    result = tabrix.get_tables_meta_info_from_recall([schema_node({"db_id": "d", "table_id": "one"},
                                                                  {"db_id": "d", "table_id": "list"})])
    assert result["db.one"][2] == result["db.list"][2] == "agent"
    # "false" is a non-empty text, so the table's own flags offer the field
    assert result["db.one"][1] == {"agent": "", "v": "值"}


def test_unknown_selected_field_fails(tabrix, sales_records):
    node = schema_node({"db_id": "d1", "table_id": "t1", "field": [{"field_id": 99, "enabled": True}]})
    with pytest.raises(KeyError):
        tabrix.get_tables_meta_info_from_recall([node])


TABLES = {"sales.orders": ["o", {}, "", []], "sales.order": ["p", {}, "", []], "sales.order_items": ["i", {}, "", []],
          "plain": ["k", {}, "", []]}


@pytest.mark.parametrize(
    "choice, expected",
    [
        ({"a": "orders", "b": "other"}, ["sales.orders", "sales.order"]),
        ({"tables": "order_items"}, ["sales.order", "sales.order_items"]),
        ({"x": "the plain one"}, ["plain"]),
    ],
)
def test_select_tables_by_substring(tabrix, logs, choice, expected):
    chosen = tabrix.select_tables(choice, TABLES)
    assert list(chosen) == expected
    assert all(chosen[key] is TABLES[key] for key in expected)
    assert logs("info") == [f"llm_result for table select:{choice}"]


def test_select_tables_with_no_choice(tabrix):
    with pytest.raises(NoRetrivalError):
        tabrix.select_tables({"a": "nothing"}, TABLES)
    with pytest.raises(TypeError):
        tabrix.select_tables({"a": ["orders"]}, TABLES)


RELATED = {"sales.orders": ["订单", {"id": "订单号", "amt": "金额"}, "", []],
           "sales.users": ["用户", {"uid": "用户号"}, "", []],
           "stock.orders": ["", {"sku": "货号"}, "", []]}


def test_related_fields_of_an_sql_text(tabrix):
    sql = "SELECT id, amt FROM sales.orders WHERE valid = 1"
    assert tabrix.get_sql_related_filed_info(RELATED, sql) == {
        "sql": sql,
        # "id" occurs in "valid" too; stock.orders names its table but none of its fields
        "related_filed_info": {"sales.orders.id": "订单号", "sales.orders.amt": "金额"},
    }


def test_related_databases_of_an_sql_text(tabrix, logs):
    assert tabrix.get_sql_related_db_info(RELATED, "SELECT * FROM sales.orders") == {"sales"}
    assert tabrix.get_sql_related_db_info(RELATED, "SELECT 1") == set()
    assert logs("debug")[:2] == [
        "get_sql_related_db_info table_meta_info.keys():dict_keys(['sales.orders', 'sales.users', 'stock.orders'])",
        "get_sql_related_db_info related_db_info:{'sales'}"]


def test_entry_without_table_id_is_skipped(tabrix, sales_records, logs):
    node = schema_node({"db_id": "d1"}, {"db_id": "d1", "table_id": "t2", "field": []})
    assert list(tabrix.get_tables_meta_info_from_recall([node])) == ["sales.customers"]
    assert logs("warning") == ["error DB info: db_id is d1, table_id is None"]


def test_a_binding_field_id_of_no_field_is_warned_of(tabrix, seed_redis, logs):
    fields = [{"field_id": "a", "name": "agent", "business_def": "", "enabled": "false"},
              {"field_id": "b", "name": "v", "business_def": "值", "enabled": "true"}]
    seed_redis({"dbs": {"d": {"db_name": "db"}},
                "tables": {"gone": {"table_name": "gone", "fields": fields, "agent_id_binding_field": "z"},
                           "list": {"table_name": "list", "fields": fields, "agent_id_binding_field": ["z", "a"]},
                           "off": {"table_name": "off", "fields": fields, "agent_id_binding_field": "a"},
                           "none": {"table_name": "none", "fields": fields},
                           "empty": {"table_name": "empty", "fields": fields, "agent_id_binding_field": []},
                           "nameless": {"table_name": "nameless", "fields": [{"field_id": "n", "business_def": ""}],
                                        "agent_id_binding_field": "n"}}})
    names = ("gone", "list", "off", "none", "empty", "nameless", "gone")
    node = schema_node(*({"db_id": "d", "table_id": name} for name in names))
    for run in (1, 2):
        result = tabrix.get_tables_meta_info_from_recall([node])
        # a disabled binding field still names the column; an id of no field names none
        assert {key: entry[2] for key, entry in result.items()} == {
            "db.gone": None, "db.list": None, "db.off": "agent", "db.none": None, "db.empty": None,
            "db.nameless": None}
        assert logs("warning") == [
            "db.gone is read whole by the agent condition's table map: its binding field id z names none of its fields",
            "db.list is read whole by the agent condition's table map: its binding field id z names none of its fields",
            "db.nameless is read whole by the agent condition's table map: its binding field id n has no name",
        ] * run
