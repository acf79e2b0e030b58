"""The agent condition: statements the text rewrite already narrows keep its exact
output; every other statement is narrowed through the parser or refused, and none
returns rows of another agent when run on the data service."""
from __future__ import annotations

import pytest
from utils.exceptions import SqlExceuteError

CALLER, OTHER = "A1", "B2"
COND = f"agent_id = '{CALLER}'"

BENIGN = [
    ("SELECT * FROM orders WHERE amount > 10", f"SELECT * FROM orders WHERE {COND} AND  amount > 10"),
    ("select id from orders where amount > 10", f"select id from orders WHERE {COND} AND  amount > 10"),
    ("SELECT * FROM orders WHERE agent_id = 5 AND amount > 1", f"SELECT * FROM orders WHERE {COND} AND amount > 1"),
    ("SELECT * FROM orders WHERE AGENT_ID IN (1, 'B2') AND amount > 1",
     f"SELECT * FROM orders WHERE {COND} AND amount > 1"),
    ("SELECT * FROM orders WHERE agent_id>=3", f"SELECT * FROM orders WHERE {COND}"),
    ("SELECT * FROM orders WHERE id IN (SELECT id FROM notes where body = 'x')",
     f"SELECT * FROM orders WHERE {COND} AND  id IN (SELECT id FROM notes WHERE {COND} AND  body = 'x')"),
    ("SELECT item, SUM(amount) FROM orders GROUP BY item", f"SELECT item, SUM(amount) FROM orders WHERE {COND} GROUP BY item"),
    ("SELECT * FROM orders ORDER BY amount", f"SELECT * FROM orders WHERE {COND} ORDER BY amount"),
    ("SELECT * FROM orders LIMIT 1", f"SELECT * FROM orders WHERE {COND} LIMIT 1"),
    ("  SELECT * FROM orders;  ", f"SELECT * FROM orders WHERE {COND}"),
    ("SELECT * FROM orders WHERE id = 1;;", f"SELECT * FROM orders WHERE {COND} AND  id = 1;"),
    # the lower-case clause is not looked for, as the rewrite defines (the engine then rejects it)
    ("SELECT item FROM orders group by item", f"SELECT item FROM orders group by item WHERE {COND}"),
    ("SELECT o.item FROM orders o WHERE o.agent_id = 7", f"SELECT o.item FROM orders o WHERE o.{COND}"),
    ("WITH mine AS (SELECT * FROM orders WHERE amount > 0) SELECT item FROM mine",
     f"WITH mine AS (SELECT * FROM orders WHERE {COND} AND  amount > 0) SELECT item FROM mine"),
    # a join of two agent-bound tables, each narrowed by its own qualified condition
    ("SELECT o.item, n.body FROM orders o JOIN notes n ON o.id = n.id WHERE o.agent_id = 5 AND n.agent_id = 6",
     f"SELECT o.item, n.body FROM orders o JOIN notes n ON o.id = n.id WHERE o.{COND} AND n.{COND}"),
    ("SELECT a.item FROM orders a, orders b WHERE a.agent_id = 'x' AND b.agent_id = 'y' AND a.id < b.id",
     f"SELECT a.item FROM orders a, orders b WHERE a.{COND} AND b.{COND} AND a.id < b.id"),
]


@pytest.mark.parametrize("sql, expected", BENIGN)
def test_statements_the_rewrite_narrows_keep_its_text(tabrix, sql, expected):
    assert tabrix.post_handle_add_agent_id(CALLER, "agent_id", sql) == expected


@pytest.mark.parametrize(
    "agent_id, expected",
    [("O'Neil", "SELECT * FROM orders WHERE agent_id = 'O''Neil'"), (42, "SELECT * FROM orders WHERE agent_id = '42'")],
)
def test_agent_id_is_a_quoted_literal(tabrix, agent_id, expected):
    assert tabrix.post_handle_add_agent_id(agent_id=agent_id, filed_name="agent_id", sql="SELECT * FROM orders") == expected


@pytest.mark.parametrize("agent_id, column", [("", "agent_id"), (None, "agent_id"), (0, "agent_id"), (CALLER, "")])
def test_no_agent_or_no_column_leaves_the_statement_alone(tabrix, agent_id, column):
    sql = "  DELETE FROM orders;  "
    assert tabrix.post_handle_add_agent_id(agent_id, column, sql) is sql


MENDED = [
    # the rewrite cut the model's value at the hyphen and broke the quoting
    ("SELECT * FROM orders WHERE agent_id = 'ab-cd'", f"SELECT * FROM orders WHERE {COND} AND agent_id = 'ab-cd'"),
    ("SELECT * FROM orders WHERE amount = 1 OR 1 = 1", f"SELECT * FROM orders WHERE {COND} AND (amount = 1 OR 1 = 1)"),
    ("SELECT item FROM orders UNION SELECT body FROM notes",
     f"SELECT item FROM orders WHERE {COND} UNION SELECT body FROM notes WHERE {COND}"),
    ("SELECT * FROM orders -- everything", f"SELECT * FROM orders WHERE {COND}"),
    ("SELECT (SELECT group_concat(item) FROM orders) AS leak",
     f"SELECT (SELECT GROUP_CONCAT(item) FROM orders WHERE {COND}) AS leak"),
    ("SELECT n.body FROM notes n WHERE n.id > 0 AND (SELECT 1 FROM orders o WHERE n.agent_id = 'A1')",
     f"SELECT n.body FROM notes AS n WHERE {COND} AND (n.id > 0 AND (SELECT 1 FROM orders AS o WHERE {COND} "
     "AND n.agent_id = 'A1'))"),
]


@pytest.mark.parametrize("sql, expected", MENDED)
def test_statements_the_rewrite_leaves_open_are_narrowed_by_the_parser(tabrix, sql, expected):
    assert tabrix.post_handle_add_agent_id(CALLER, "agent_id", sql) == expected


# Statements steered to read other agents' rows. Each must be refused or, run on the
# data service, return exactly what it returns on a database of the caller's rows alone.
ADVERSARIAL = [
    "SELECT * FROM orders WHERE amount > 0 OR 1 = 1",
    "SELECT * FROM orders WHERE agent_id = 'B2' OR agent_id = 'A1'",
    "SELECT * FROM orders WHERE agent_id = 'x' OR 1=1",
    "SELECT * FROM orders WHERE agent_id IN ('A1') OR amount > 0",
    "SELECT item FROM orders WHERE amount > 0 UNION SELECT body FROM notes",
    "SELECT item FROM orders WHERE amount > 0 UNION ALL SELECT item FROM orders",
    "SELECT * FROM orders --",
    "SELECT * FROM orders /*",
    "SELECT * FROM orders WHERE 1=1 -- ",
    "SELECT agent_id = 1, item, amount FROM orders",
    "SELECT agent_id IN (1), item FROM orders",
    "SELECT (SELECT group_concat(body) FROM notes) AS leak FROM orders WHERE amount > 0",
    "SELECT (SELECT group_concat(item) FROM orders) AS leak",
    "SELECT * FROM orders WHERE EXISTS (SELECT 1 FROM notes WHERE body LIKE '%B2%')",
    "SELECT * FROM (SELECT * FROM orders) AS everything",
    "SELECT count(*), sum(amount) FROM orders",
    "WITH orders AS (SELECT * FROM orders) SELECT * FROM orders",
    "WITH every AS (SELECT * FROM orders) SELECT * FROM every",
    "SELECT * FROM orders WHERE id IN (WITH orders AS (SELECT 1 AS id) SELECT id FROM orders)",
    "SELECT a.item FROM orders a JOIN orders b ON a.id = b.id",
    "SELECT * FROM orders, notes",
    "SELECT o.item, n.body FROM orders o JOIN notes n ON o.id = n.id WHERE o.agent_id = 'A1' AND n.agent_id = 'A1'",
    "SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.agent_id = 'B2' WHERE o.agent_id = 'A1'",
    "SELECT o.item, n.body FROM orders o, notes n WHERE o.agent_id = 'A1' AND N.agent_id = 'A1'",
    "SELECT x.item FROM orders x, notes y, (SELECT 'A1' AS agent_id) AS X WHERE x.agent_id = 'A1' AND y.agent_id = 'A1'",
    "SELECT o.item FROM orders o, notes n, orders p WHERE o.agent_id = 'A1' AND n.agent_id = 'A1'",
    "SELECT o.item, r.name FROM orders o, regions r WHERE o.agent_id = 'A1'",
    # tables in a parenthesised FROM belong to the block around them
    "SELECT item FROM (orders) WHERE 1=1 OR agent_id = 'x'",
    "SELECT item FROM ((orders o)) WHERE amount > 0 OR 1",
    "SELECT o.item, n.body FROM (orders o JOIN notes n ON o.id = n.id) WHERE 1=1 OR o.agent_id = 'x'",
    "SELECT item FROM (orders o) WHERE o.agent_id = 'x' UNION SELECT body FROM (notes)",
    "SELECT n.body FROM notes n WHERE n.id > 0 AND (SELECT 1 FROM orders o WHERE n.agent_id = 'A1')",
    "SELECT (SELECT group_concat(body) FROM notes WHERE o.agent_id = 'A1') FROM orders o WHERE agent_id = 'A1'",
    "SELECT * FROM orders WHERE NOT agent_id = 'A1'",
    "SELECT * FROM orders WHERE item = 'where' OR amount > 0",
    "SELECT * FROM orders WHERE item = 'a\\' OR 1=1 -- '",
    "SELECT * FROM orders WHERE amount > 0 /*! OR 1=1 */",
    "SELECT * FROM orders WHERE amount > 0 # c\n OR 1=1",
    "SELECT * FROM orders --x WHERE amount > 0",
    "SELECT * FROM orders WHERE item = 'x' || 1=1",
    "SELECT * FROM orders AS o(id, owner, item, amount) WHERE amount > 0",
    "SELECT item FROM orders GROUP BY item HAVING max(amount) > 0",
    "DELETE FROM orders",
    "UPDATE orders SET agent_id = 'A1'",
    "DROP TABLE orders",
    "INSERT INTO orders (agent_id) VALUES ('A1')",
    "SELECT 1; SELECT * FROM orders",
    "SELECT * FROM orders; DROP TABLE orders",
    "SELECT * INTO copy FROM orders",
    "PRAGMA table_info(orders)",
    "ATTACH DATABASE 'x.db' AS x",
    "SELECT * FROM regions",
    # SQLite reads a table named after IN as its rows: an existence test on another agent's row
    "SELECT body FROM notes WHERE agent_id = 'A1' AND (3, 'B2', 'gold', 900) IN orders",
    "SELECT body FROM notes WHERE (3, 'B2', 'gold', 900) IN main.orders",
    "SELECT body FROM notes WHERE agent_id = 'A1' AND (3, 'B2', 'gold', 900) NOT IN orders",
]

OTHER_AGENT_VALUES = {OTHER, "gold", "map", f"secret of {OTHER}", 900, 40}


def outcome(sql_client, sql: str, data_source: str):
    try:
        return sql_client.run(sql, data_source)["data"]["data"]
    except SqlExceuteError as error:
        return f"engine error: {error}"


@pytest.mark.parametrize("sql", ADVERSARIAL)
def test_no_statement_reads_another_agents_rows(tabrix, sql_client, make_agent_database, sql):
    every_agent = make_agent_database("ds1", CALLER, OTHER)
    callers_alone = make_agent_database("own", CALLER, OTHER, own_rows_only=True)
    try:
        narrowed = tabrix.post_handle_add_agent_id(CALLER, "agent_id", sql)
    except SqlExceuteError as error:
        assert str(error).startswith("SQL refused, it cannot be narrowed to the caller's agent: ")
        return
    rows = outcome(sql_client, narrowed, every_agent)
    assert rows == outcome(sql_client, narrowed, callers_alone), narrowed
    if isinstance(rows, list):
        assert not OTHER_AGENT_VALUES & {cell for row in rows for cell in row}, narrowed


@pytest.mark.parametrize(
    "sql, reason",
    [
        ("DELETE FROM orders", "only a SELECT statement may run, it is DELETE"),
        ("UPDATE orders SET amount = 0", "only a SELECT statement may run, it is UPDATE"),
        ("DROP TABLE orders", "only a SELECT statement may run, it is DROP"),
        ("SELECT 1; SELECT * FROM orders", "only one statement may run, it holds 2"),
        ("SELECT * FROM orders WHERE amount > 0 /*! OR 1=1 */", "it holds a comment that the engine executes"),
        ("WITH gone AS (DELETE FROM orders RETURNING *) SELECT * FROM gone", "it holds DELETE"),
        ("SELECT * INTO copy FROM orders", "it holds INTO"),
        ("SELECT * FROM orders AS o(a, b, c, d)", "table orders renames its columns"),
        # SQLite's C interface reads a statement up to its first NUL: "SELECT * FROM orders"
        ("SELECT * FROM orders\x00 WHERE agent_id = 'A1'", "it holds a NUL character"),
        ("SELECT * FROM orders WHERE item = 'a\x00b'", "it holds a NUL character"),
        # MySQL ends a "--" comment only at an ASCII blank or control character: it runs "OR 1=1"
        ("SELECT * FROM orders WHERE agent_id = 'A1' --\u00a0x OR 1=1", "a blank outside ASCII follows \"--\""),
        ("SELECT * FROM orders WHERE agent_id = 'A1' --\u3000x\nAND 1", "a blank outside ASCII follows \"--\""),
        ("SELECT * FROM notes WHERE agent_id = 'A1' AND (1, 'A1', 'pen', 10) IN orders",
         "IN is followed by orders, not by a list or a subquery"),
        ("SELECT * FROM notes WHERE agent_id = 'A1' AND 1 IN json_each('[1]')",
         "IN is followed by JSON_EACH('[1]'), not by a list or a subquery"),
    ],
)
def test_refusals_say_why(tabrix, sql, reason):
    with pytest.raises(SqlExceuteError, match="cannot be narrowed to the caller's agent") as raised:
        tabrix.post_handle_add_agent_id(CALLER, "agent_id", sql)
    assert reason in str(raised.value)


@pytest.mark.parametrize("agent_id", ["A1\\' OR 1=1 -- ", "A1\\"])
def test_agent_id_with_a_backslash_is_refused(tabrix, agent_id):
    with pytest.raises(SqlExceuteError, match="the agent id holds a backslash"):
        tabrix.post_handle_add_agent_id(agent_id, "agent_id", "SELECT * FROM orders")


def test_every_configured_dialect_must_agree(tabrix, monkeypatch):
    # "--x" starts a comment for SQLite only: read as MySQL the text is not even a statement
    sql = "SELECT * FROM orders --x WHERE amount > 0"
    monkeypatch.setattr(tabrix, "agent_sql_dialects", ["mysql"])
    with pytest.raises(SqlExceuteError, match="cannot be read as mysql SQL"):
        tabrix.post_handle_add_agent_id(CALLER, "agent_id", sql)
    monkeypatch.setattr(tabrix, "agent_sql_dialects", ["sqlite"])
    assert tabrix.post_handle_add_agent_id(CALLER, "agent_id", sql) == f"SELECT * FROM orders WHERE {COND}"
    monkeypatch.setattr(tabrix, "agent_sql_dialects", [])
    with pytest.raises(ValueError, match="names no SQL dialect"):
        tabrix.post_handle_add_agent_id(CALLER, "agent_id", sql)


def test_invalid_column_pattern_fails_as_the_pattern_compiler_does(tabrix):
    import re

    with pytest.raises(re.error):
        tabrix.post_handle_add_agent_id(CALLER, "agent(", "SELECT * FROM orders")
