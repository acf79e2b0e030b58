"""Conditions spliced into the model's own text: several at one place, comments left
as written, and the rules whose loss refuses honest statements or lets another
agent's rows through. Each statement runs on SQLite and on MariaDB."""
from __future__ import annotations

import sqlite3
from concurrent.futures import ThreadPoolExecutor

import pytest
from utils.exceptions import SqlExceuteError

CALLER, OTHER = "A1", "B2"
COND = f"agent_id = '{CALLER}'"
REFUSAL = "SQL refused, it cannot be narrowed to the caller's agent: "
OTHER_AGENT_VALUES = {OTHER, "gold", "map", f"secret of {OTHER}", f"task of {OTHER}", 900, 40}


def narrow(tabrix, sql, agent=CALLER, column="agent_id", **keywords):
    return tabrix.post_handle_add_agent_id(agent, column, sql, **keywords)


def unordered(sql: str, rows):
    return sorted(rows, key=repr) if isinstance(rows, list) and "order by" not in sql.lower() else rows


def engine_readings(databases) -> list[dict]:
    """Narrowed without an engine (every configured dialect) and for the engine it runs on."""
    return [{}, {"data_source_type": databases.engine}]


def assert_callers_rows(tabrix, databases, sql, expected=None, agent=CALLER, **keywords):
    """The narrowed statement returns, on the database of every agent and on the
    caller's alone, what the model's statement returns on the caller's alone (or
    ``expected``), in every reading."""
    if expected is None:
        expected = databases.run(sql, databases.callers_alone)
    assert isinstance(expected, list), expected
    for engine in engine_readings(databases):
        narrowed = narrow(tabrix, sql, agent=agent, **engine, **keywords)
        for database in (databases.every_agent, databases.callers_alone):
            assert unordered(sql, databases.run(narrowed, database)) == unordered(sql, expected), (engine, narrowed)


# --- an OR in an outer join's ON, and what goes in at the same place -------------------------

# The ON's own condition is parenthesised behind the caller's; a WHERE the block lacks
# goes in after that parenthesis, not inside it.
ON_WITH_OR = [
    # no WHERE: the ON's closing parenthesis and the new WHERE at one place
    ("SELECT c.item, s.amount FROM orders c LEFT JOIN orders s ON s.id = c.id OR s.amount > 100",
     f"SELECT c.item, s.amount FROM orders c LEFT JOIN orders s ON s.{COND} AND (s.id = c.id OR s.amount > 100) "
     f"WHERE c.{COND}"),
    ("SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.id = o.id OR n.id > 100 ORDER BY o.item",
     f"SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.{COND} AND (n.id = o.id OR n.id > 100) "
     f"WHERE o.{COND} ORDER BY o.item"),
    ("SELECT o.item, COUNT(n.id) FROM orders o LEFT JOIN notes n ON n.id = o.id OR n.body = 'mine' GROUP BY o.item",
     f"SELECT o.item, COUNT(n.id) FROM orders o LEFT JOIN notes n ON n.{COND} AND (n.id = o.id OR n.body = 'mine') "
     f"WHERE o.{COND} GROUP BY o.item"),
    # two joins, the second one's parenthesis and the WHERE at the end
    ("SELECT o.item, n.body, m.body FROM orders o LEFT JOIN notes n ON n.id = o.id OR n.id > 100 "
     "LEFT JOIN notes m ON m.id = o.id OR m.id < 0",
     f"SELECT o.item, n.body, m.body FROM orders o LEFT JOIN notes n ON n.{COND} AND (n.id = o.id OR n.id > 100) "
     f"LEFT JOIN notes m ON m.{COND} AND (m.id = o.id OR m.id < 0) WHERE o.{COND}"),
    # with a WHERE, the two go in at places of their own
    ("SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.id = o.id OR n.id > 100 WHERE o.amount > 0",
     f"SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.{COND} AND (n.id = o.id OR n.id > 100) "
     f"WHERE o.{COND} AND o.amount > 0"),
    ("SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.id = o.id OR n.id > 100 "
     "WHERE o.amount > 0 OR o.amount < 0",
     f"SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.{COND} AND (n.id = o.id OR n.id > 100) "
     f"WHERE o.{COND} AND (o.amount > 0 OR o.amount < 0)"),
]


@pytest.mark.parametrize("sql, expected", ON_WITH_OR)
def test_an_or_in_an_outer_joins_on_is_parenthesised_behind_the_callers_condition(tabrix, sql, expected):
    assert narrow(tabrix, sql) == narrow(tabrix, sql, data_source_type="sqlite") == expected
    assert narrow(tabrix, sql, data_source_type="mariadb") == expected


@pytest.mark.parametrize("sql", [sql for sql, _ in ON_WITH_OR])
def test_an_or_in_an_outer_joins_on_returns_the_callers_rows(tabrix, agent_databases, sql):
    assert_callers_rows(tabrix, agent_databases(CALLER, OTHER), sql)


# --- comments ------------------------------------------------------------------------------

# (statement, narrowed text): the comment stays as the model wrote it, whatever words
# of the text rewrite it holds.
COMMENTS = [
    ("SELECT item FROM orders -- where the order was paid",
     f"SELECT item FROM orders WHERE {COND} -- where the order was paid"),
    ("SELECT item FROM orders WHERE amount > 0 -- where the order was paid",
     f"SELECT item FROM orders WHERE {COND} AND amount > 0 -- where the order was paid"),
    ("SELECT item FROM orders /* where paid */ WHERE amount > 0",
     f"SELECT item FROM orders /* where paid */ WHERE {COND} AND amount > 0"),
    ("/* orders where paid */ SELECT item FROM orders",
     f"/* orders where paid */ SELECT item FROM orders WHERE {COND}"),
    ("SELECT item FROM orders WHERE agent_id = 'B2' -- was agent_id = 'B2'",
     f"SELECT item FROM orders WHERE {COND} -- was agent_id = 'B2'"),
    ("SELECT item, SUM(amount) FROM orders GROUP BY item /* GROUP BY item */",
     f"SELECT item, SUM(amount) FROM orders WHERE {COND} GROUP BY item /* GROUP BY item */"),
    ("SELECT item FROM orders ORDER BY item -- ORDER BY amount\nLIMIT 5",
     f"SELECT item FROM orders WHERE {COND} ORDER BY item -- ORDER BY amount\nLIMIT 5"),
]

# MySQL's and MariaDB's own comment, `#` to the end of the line.
HASH_COMMENTS = [
    ("SELECT item FROM orders # where the order was paid\nWHERE amount > 0",
     f"SELECT item FROM orders # where the order was paid\nWHERE {COND} AND amount > 0"),
    ("SELECT item FROM orders # where paid", f"SELECT item FROM orders WHERE {COND} # where paid"),
]


@pytest.mark.parametrize("sql, expected", COMMENTS)
def test_comments_are_left_as_written(tabrix, sql, expected):
    for engine in ({}, {"data_source_type": "sqlite"}, {"data_source_type": "mariadb"}):
        assert narrow(tabrix, sql, **engine) == expected, engine


@pytest.mark.parametrize("sql, expected", HASH_COMMENTS)
def test_mysql_hash_comments_are_left_as_written(tabrix, sql, expected):
    assert narrow(tabrix, sql, data_source_type="mysql") == narrow(tabrix, sql, data_source_type="mariadb") == expected


@pytest.mark.parametrize("sql", [sql for sql, _ in COMMENTS])
def test_statements_with_comments_return_the_callers_rows(tabrix, agent_databases, sql):
    # the model's own condition on the agent column is the caller's
    expected = [["pen"], ["ink"]] if "'B2'" in sql else None
    assert_callers_rows(tabrix, agent_databases(CALLER, OTHER), sql, expected)


def test_an_agent_column_in_capitals_leaves_comments_as_written(tabrix, agent_databases):
    # the text rewrite would write `Agent_ID = '` into the comment too: it is found there in any letter case
    databases = agent_databases(CALLER, OTHER)
    sql = "SELECT item FROM orders WHERE amount > 0 -- where the order was paid"
    expected = databases.run(sql, databases.callers_alone)
    for engine in engine_readings(databases):
        narrowed = narrow(tabrix, sql, column="Agent_ID", **engine)
        assert narrowed == "SELECT item FROM orders WHERE Agent_ID = 'A1' AND amount > 0 -- where the order was paid"
        for database in (databases.every_agent, databases.callers_alone):
            assert unordered(sql, databases.run(narrowed, database)) == unordered(sql, expected), narrowed


@pytest.mark.parametrize("sql", [sql for sql, _ in HASH_COMMENTS])
def test_statements_with_hash_comments_return_the_callers_rows_on_mariadb(tabrix, mariadb_agent_databases, sql):
    databases = mariadb_agent_databases(CALLER, OTHER)
    expected = databases.run(sql, databases.callers_alone)
    narrowed = narrow(tabrix, sql, data_source_type="mariadb")
    for database in (databases.every_agent, databases.callers_alone):
        assert unordered(sql, databases.run(narrowed, database)) == unordered(sql, expected), narrowed


# --- the host's table map ------------------------------------------------------------------

def entry(column: str) -> list:
    return ["订单", {"item": "商品", "amount": "金额"}, column, []]


# Two databases of the map hold a table orders, one of no agent and one bound by
# agent_id: which one the statement reads is unknown, so it is not read whole.
@pytest.mark.parametrize(
    "tables",
    [{"shop.orders": entry(""), "crm.orders": entry("agent_id")},
     {"crm.orders": entry("agent_id"), "shop.orders": entry("")},
     {"shop.orders": entry(""), "crm.ORDERS": entry("agent_id")},
     {"shop.orders": entry("agent_id"), "crm.orders": entry("owner")}],
    ids=["lookup-then-bound", "bound-then-lookup", "other-letter-case", "two-columns"],
)
@pytest.mark.parametrize("sql", ["SELECT item, amount FROM orders", "SELECT o.item FROM orders o WHERE o.amount > 0"])
def test_a_table_two_databases_bind_differently_is_refused(tabrix, tables, sql):
    for engine in ({}, {"data_source_type": "sqlite"}, {"data_source_type": "mariadb"}):
        with pytest.raises(SqlExceuteError) as raised:
            narrow(tabrix, sql, tables_meta_info=tables, **engine)
        if "crm.ORDERS" in tables and engine.get("data_source_type") != "sqlite":
            # MariaDB reads ORDERS as orders when its lower_case_table_names is 1
            assert str(raised.value) == REFUSAL + (
                "table orders is named like ORDERS of the table map but for letter case, and the map binds that "
                "otherwise: a server that reads table names in any letter case takes the two for one table")
        else:
            assert str(raised.value) == REFUSAL + (
                "table orders is bound to agents differently in two databases of the table map")


# The map binds notes by its column id; a condition on orders.id is the model's own
# and stays as written, while notes is narrowed by its id (the caller's id matches no
# note's, so no note joins).
NOTES_BY_ID = {"shop.notes": ["备注", {"body": "内容"}, "id", []]}
OTHER_TABLES_COLUMN = [
    ("SELECT item FROM orders WHERE id = 1", f"SELECT item FROM orders WHERE {COND} AND  id = 1", [["pen"]]),
    ("SELECT item FROM orders WHERE 2 = id OR id = 1",
     f"SELECT item FROM orders WHERE {COND} AND (2 = id OR id = 1)", [["pen"], ["ink"]]),
    ("SELECT item FROM orders WHERE id IN (1, 3)", f"SELECT item FROM orders WHERE {COND} AND  id IN (1, 3)", [["pen"]]),
    ("SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.id = o.id WHERE o.id IN (1, 2)",
     f"SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.id = '{CALLER}' AND n.id = o.id "
     f"WHERE o.{COND} AND o.id IN (1, 2)", [["pen", None], ["ink", None]]),
    # on notes, bound by id, the model's condition on id is the agent condition
    ("SELECT o.item FROM orders o JOIN notes n ON n.id = 1 WHERE o.id = 1",
     f"SELECT o.item FROM orders o JOIN notes n ON n.id = '{CALLER}' WHERE o.{COND} AND o.id = 1", []),
]


@pytest.mark.parametrize("sql, expected, rows", OTHER_TABLES_COLUMN)
def test_a_condition_on_another_tables_column_of_a_binding_name_is_kept(tabrix, sql, expected, rows):
    assert narrow(tabrix, sql, tables_meta_info=NOTES_BY_ID) == expected


@pytest.mark.parametrize("sql, expected, rows", OTHER_TABLES_COLUMN)
def test_a_condition_on_another_tables_column_of_a_binding_name_keeps_its_rows(tabrix, agent_databases, sql,
                                                                             expected, rows):
    assert_callers_rows(tabrix, agent_databases(CALLER, OTHER), sql, rows, tables_meta_info=NOTES_BY_ID)


# --- the caller's literal, the column's spelling and the model's IN list ----------------------

# An agent id holding a quote stands in every condition as one literal, its quote doubled.
QUOTED_AGENT = "O'Neil"
QUOTED = "agent_id = 'O''Neil'"
QUOTE_IN_AGENT_ID = [
    ("SELECT item FROM orders", f"SELECT item FROM orders WHERE {QUOTED}", None),
    ("SELECT item FROM orders WHERE amount > 0 OR amount < 0",
     f"SELECT item FROM orders WHERE {QUOTED} AND (amount > 0 OR amount < 0)", None),
    ("SELECT o.item, n.body FROM orders o JOIN notes n ON n.id = o.id",
     f"SELECT o.item, n.body FROM orders o JOIN notes n ON n.id = o.id WHERE o.{QUOTED} AND n.{QUOTED}", None),
    ("SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.id = o.id OR n.id > 100",
     f"SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.{QUOTED} AND (n.id = o.id OR n.id > 100) "
     f"WHERE o.{QUOTED}", None),
    ("SELECT o.item FROM orders o JOIN notes n ON n.id = o.id WHERE o.agent_id = 'B2'",
     f"SELECT o.item FROM orders o JOIN notes n ON n.id = o.id WHERE n.{QUOTED} AND o.{QUOTED}", [["pen"]]),
]


@pytest.mark.parametrize("sql, expected, rows", QUOTE_IN_AGENT_ID)
def test_an_agent_id_holding_a_quote_is_one_literal(tabrix, sql, expected, rows):
    for engine in ({}, {"data_source_type": "sqlite"}, {"data_source_type": "mariadb"}):
        assert narrow(tabrix, sql, agent=QUOTED_AGENT, **engine) == expected, engine


@pytest.mark.parametrize("sql, expected, rows", QUOTE_IN_AGENT_ID)
def test_an_agent_id_holding_a_quote_returns_its_rows(tabrix, agent_databases, sql, expected, rows):
    assert_callers_rows(tabrix, agent_databases(QUOTED_AGENT, OTHER), sql, rows, agent=QUOTED_AGENT)


# The model's IN list on the agent column is replaced whole, up to its closing parenthesis.
IN_LISTS = [
    ("SELECT item FROM orders WHERE agent_id IN ('A1', 'B2') OR amount > 100",
     f"SELECT item FROM orders WHERE {COND} AND ({COND} OR amount > 100)"),
    ("SELECT o.item, n.body FROM orders o JOIN notes n ON n.id = o.id WHERE o.agent_id IN ('A1', 'B2')",
     f"SELECT o.item, n.body FROM orders o JOIN notes n ON n.id = o.id WHERE n.{COND} AND o.{COND}"),
    ("SELECT o.item FROM orders o LEFT JOIN notes n ON n.id = o.id AND n.agent_id IN ( 'B2' , 'A1' ) "
     "WHERE (o.agent_id IN ('A1', 'B2'))",
     f"SELECT o.item FROM orders o LEFT JOIN notes n ON n.id = o.id AND n.{COND} WHERE (o.{COND})"),
]


@pytest.mark.parametrize("sql, expected", IN_LISTS)
def test_the_models_in_list_on_the_agent_column_is_replaced_whole(tabrix, sql, expected):
    for engine in ({}, {"data_source_type": "sqlite"}, {"data_source_type": "mariadb"}):
        assert narrow(tabrix, sql, **engine) == expected, engine


@pytest.mark.parametrize("sql, expected", IN_LISTS)
def test_the_models_in_list_on_the_agent_column_returns_the_callers_rows(tabrix, agent_databases, sql, expected):
    databases = agent_databases(CALLER, OTHER)
    for engine in engine_readings(databases):
        narrowed = narrow(tabrix, sql, **engine)
        rows = [unordered(sql, databases.run(narrowed, database))
                for database in (databases.every_agent, databases.callers_alone)]
        assert rows[0] == rows[1] and rows[0] and not OTHER_AGENT_VALUES & {c for row in rows[0] for c in row}, narrowed


# An agent column that is no plain name is quoted as the engine quotes a name.
@pytest.mark.parametrize(
    "column, engine, expected",
    [
        ("agent id", "sqlite", "SELECT item FROM ledger WHERE \"agent id\" = 'A1'"),
        ("agent id", "mariadb", "SELECT item FROM ledger WHERE `agent id` = 'A1'"),
        ("agent id", None, "SELECT item FROM ledger WHERE `agent id` = 'A1'"),
        ("agent-id", "sqlite", "SELECT item FROM ledger WHERE \"agent-id\" = 'A1'"),
        ("坐席", "sqlite", "SELECT item FROM ledger WHERE \"坐席\" = 'A1'"),
        ("1st_agent", "mariadb", "SELECT item FROM ledger WHERE `1st_agent` = 'A1'"),
    ],
)
def test_an_agent_column_that_is_no_plain_name_is_quoted(tabrix, column, engine, expected):
    assert narrow(tabrix, "SELECT item FROM ledger", column=column, data_source_type=engine) == expected


@pytest.fixture
def ledger(tmp_path, data_server, sql_client):
    """A SQLite database of one table whose agent column, "agent id", holds a blank."""
    path = tmp_path / "ledger.db"
    connection = sqlite3.connect(path)
    connection.executescript('CREATE TABLE ledger (id INTEGER PRIMARY KEY, "agent id" TEXT, item TEXT);'
                             "INSERT INTO ledger VALUES (1, 'A1', 'pen'), (2, 'B2', 'gold'), (3, 'A1', 'ink');")
    connection.commit()
    connection.close()
    data_server.add_database("ledger", path)
    return lambda sql: sql_client.run(sql, "ledger")["data"]["data"]


@pytest.mark.parametrize(
    "sql, rows",
    [
        ("SELECT item FROM ledger ORDER BY id", [["pen"], ["ink"]]),
        ("SELECT item FROM ledger WHERE id > 1 OR id < 1 ORDER BY id", [["ink"]]),
        ('SELECT l.item FROM ledger l WHERE l."agent id" = \'B2\' ORDER BY l.id', [["pen"], ["ink"]]),
    ],
)
def test_an_agent_column_that_is_no_plain_name_narrows_on_the_engine(tabrix, ledger, sql, rows):
    for engine in (None, "sqlite"):
        assert ledger(narrow(tabrix, sql, column="agent id", data_source_type=engine)) == rows


def test_narrowing_does_not_depend_on_order_or_threads(tabrix):
    cases = ([(sql, {}) for sql, _ in ON_WITH_OR + COMMENTS + IN_LISTS]
             + [(sql, {"agent": QUOTED_AGENT}) for sql, _, _ in QUOTE_IN_AGENT_ID]
             + [(sql, {"tables_meta_info": NOTES_BY_ID}) for sql, _, _ in OTHER_TABLES_COLUMN]
             + [(sql, {"data_source_type": "mariadb"}) for sql, _ in HASH_COMMENTS])

    def answers(order):
        return [narrow(tabrix, sql, **keywords) for sql, keywords in order]

    expected = answers(cases)
    assert answers(reversed(cases)) == expected[::-1]
    with ThreadPoolExecutor(8) as pool:
        runs = list(pool.map(lambda n: answers(cases[n:] + cases[:n]), range(len(cases))))
    assert all(run == expected[n:] + expected[:n] for n, run in enumerate(runs))
