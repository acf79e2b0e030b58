"""The agent condition: statements the text rewrite narrows correctly keep its exact
output; every other statement is narrowed through the parser or refused, none that
runs returns rows of another agent or reads the catalogue, and sound statements
return the caller's rows."""
from __future__ import annotations

import inspect
import re
from concurrent.futures import ThreadPoolExecutor

import pytest
from utils.exceptions import SqlExceuteError

CALLER, OTHER = "A1", "B2"
# agent_databases' servers: SQLite, and MariaDB reading table names as spelled and in any letter case
SERVERS = ["sqlite", "mariadb", "mariadb folding"]
COND = f"agent_id = '{CALLER}'"
REFUSAL = "SQL refused, it cannot be narrowed to the caller's agent: "


def narrow(tabrix, sql, **engine):
    return tabrix.post_handle_add_agent_id(CALLER, "agent_id", sql, **engine)


def narrowed_or_refusal(tabrix, sql, **engine):
    try:
        return narrow(tabrix, sql, **engine)
    except SqlExceuteError as error:
        return error


# --- the text rewrite's own output ---------------------------------------------------

KEPT = [
    ("SELECT * FROM orders WHERE amount > 10", f"SELECT * FROM orders WHERE {COND} AND  amount > 10"),
    ("select id from orders where amount > 10", f"select id from orders WHERE {COND} AND  amount > 10"),
    ("SELECT * FROM orders WHERE agent_id = 5 AND amount > 1", f"SELECT * FROM orders WHERE {COND} AND amount > 1"),
    ("SELECT * FROM orders WHERE AGENT_ID IN (1, 'B2') AND amount > 1",
     f"SELECT * FROM orders WHERE {COND} AND amount > 1"),
    ("SELECT * FROM orders WHERE agent_id>=3", f"SELECT * FROM orders WHERE {COND}"),
    ("SELECT item, SUM(amount) FROM orders GROUP BY item", f"SELECT item, SUM(amount) FROM orders WHERE {COND} GROUP BY item"),
    ("SELECT * FROM orders ORDER BY amount", f"SELECT * FROM orders WHERE {COND} ORDER BY amount"),
    ("SELECT * FROM orders LIMIT 1", f"SELECT * FROM orders WHERE {COND} LIMIT 1"),
    ("  SELECT * FROM orders;  ", f"SELECT * FROM orders WHERE {COND}"),
    ("SELECT * FROM orders WHERE id = 1;;", f"SELECT * FROM orders WHERE {COND} AND  id = 1;"),
    ("SELECT * FROM orders /* c */ WHERE amount > 0", f"SELECT * FROM orders /* c */ WHERE {COND} AND  amount > 0"),
    ("SELECT o.item FROM orders o WHERE o.agent_id = 7", f"SELECT o.item FROM orders o WHERE o.{COND}"),
    # each branch of an outermost set operation reads one table
    ("SELECT item FROM orders WHERE amount > 1 UNION SELECT body FROM notes WHERE id > 0",
     f"SELECT item FROM orders WHERE {COND} AND  amount > 1 UNION SELECT body FROM notes WHERE {COND} AND  id > 0"),
    # every table of a join, and the table of a nested block, by its own qualified condition
    ("SELECT o.item, n.body FROM orders o JOIN notes n ON o.id = n.id WHERE o.agent_id = 5 AND n.agent_id = 6",
     f"SELECT o.item, n.body FROM orders o JOIN notes n ON o.id = n.id WHERE o.{COND} AND n.{COND}"),
    ("SELECT a.item FROM orders a, orders b WHERE a.agent_id = 'x' AND b.agent_id = 'y' AND a.id < b.id",
     f"SELECT a.item FROM orders a, orders b WHERE a.{COND} AND b.{COND} AND a.id < b.id"),
    ("SELECT item FROM orders WHERE orders.agent_id = 'x' AND id IN (SELECT n.id FROM notes n WHERE n.agent_id = 'y')",
     f"SELECT item FROM orders WHERE orders.{COND} AND id IN (SELECT n.id FROM notes n WHERE n.{COND})"),
]


@pytest.mark.parametrize("sql, expected", KEPT)
def test_statements_the_rewrite_narrows_keep_its_text(tabrix, sql, expected):
    assert narrow(tabrix, sql) == expected


# The conditions the text rewrite cannot place are written into the model's own text
# where the parse places them: the model's conditions on the agent column replaced by
# the caller's, the condition qualified outside the outermost single-table block, put in
# front of a WHERE (parenthesised when it holds an OR) or in a WHERE made before the
# clauses that must follow it. Every other character stays as the model wrote it.
REWRITTEN = [
    # the text rewrite puts the condition after a lower-case clause, which no engine runs
    ("SELECT item FROM orders group by item", f"SELECT item FROM orders WHERE {COND} group by item"),
    ("select item, sum(amount) from orders group by item order by item",
     f"select item, sum(amount) from orders WHERE {COND} group by item order by item"),
    ("SELECT item FROM orders group by item LIMIT 1", f"SELECT item FROM orders WHERE {COND} group by item LIMIT 1"),
    ("SELECT * FROM orders -- everything", f"SELECT * FROM orders WHERE {COND} -- everything"),
    ("SELECT * FROM orders WHERE amount = 1 OR 1=1", f"SELECT * FROM orders WHERE {COND} AND (amount = 1 OR 1=1)"),
    # the model's value is replaced, never kept beside the caller's
    ("SELECT * FROM orders WHERE agent_id = 'ab-cd'", f"SELECT * FROM orders WHERE {COND}"),
    ("SELECT * FROM orders WHERE 'B2' = agent_id OR amount > 0",
     f"SELECT * FROM orders WHERE {COND} AND ({COND} OR amount > 0)"),
    ("SELECT item FROM (orders) WHERE 1=1 OR agent_id = 'x'",
     f"SELECT item FROM (orders) WHERE {COND} AND (1=1 OR {COND})"),
    ("SELECT o.id, n.body FROM orders o JOIN notes n ON o.id = n.id WHERE o.agent_id = 'B2'",
     f"SELECT o.id, n.body FROM orders o JOIN notes n ON o.id = n.id WHERE n.{COND} AND o.{COND}"),
    # a column with its database in front is not the block's condition
    ("SELECT item FROM orders WHERE main.orders.agent_id = 'B2'",
     f"SELECT item FROM orders WHERE {COND} AND main.orders.{COND}"),
    # nested blocks and common table expressions hold the condition qualified
    ("SELECT * FROM orders WHERE id IN (SELECT id FROM notes where body = 'x')",
     f"SELECT * FROM orders WHERE {COND} AND id IN (SELECT id FROM notes where notes.{COND} AND body = 'x')"),
    ("WITH mine AS (SELECT * FROM orders WHERE amount > 0) SELECT item FROM mine",
     f"WITH mine AS (SELECT * FROM orders WHERE orders.{COND} AND amount > 0) SELECT item FROM mine"),
    ("SELECT (SELECT group_concat(item) FROM orders) AS leak",
     f"SELECT (SELECT group_concat(item) FROM orders WHERE orders.{COND}) AS leak"),
    ("SELECT n.body FROM notes n WHERE n.id > 0 AND (SELECT 1 FROM orders o WHERE n.agent_id = 'A1')",
     f"SELECT n.body FROM notes n WHERE {COND} AND n.id > 0 AND (SELECT 1 FROM orders o WHERE o.{COND} "
     "AND n.agent_id = 'A1')"),
    ("SELECT item FROM orders UNION SELECT body FROM notes",
     f"SELECT item FROM orders WHERE {COND} UNION SELECT body FROM notes WHERE {COND}"),
    # outer joins: the nullable side's condition goes in its join's ON, where a model's
    # own condition is kept; the preserved side's in the WHERE
    ("SELECT c.item, COUNT(n.id) FROM orders c LEFT JOIN notes n ON n.id = c.id GROUP BY c.item",
     f"SELECT c.item, COUNT(n.id) FROM orders c LEFT JOIN notes n ON n.{COND} AND n.id = c.id WHERE c.{COND} "
     "GROUP BY c.item"),
    ("SELECT c.item FROM orders c LEFT JOIN notes n ON n.id = c.id AND n.agent_id = 'A1' WHERE n.id IS NULL",
     f"SELECT c.item FROM orders c LEFT JOIN notes n ON n.id = c.id AND n.agent_id = 'A1' WHERE c.{COND} AND n.id IS NULL"),
    ("SELECT n.body FROM orders o RIGHT JOIN notes n ON n.id = o.id OR o.id IS NULL",
     f"SELECT n.body FROM orders o RIGHT JOIN notes n ON o.{COND} AND (n.id = o.id OR o.id IS NULL) WHERE n.{COND}"),
    ("SELECT o.item FROM orders o LEFT JOIN (notes n JOIN orders p ON p.id = n.id) ON n.id = o.id",
     f"SELECT o.item FROM orders o LEFT JOIN (notes n JOIN orders p ON p.id = n.id) ON n.{COND} AND p.{COND} AND n.id = o.id "
     f"WHERE o.{COND}"),
    # a trailing comment after the last ";" is no statement
    ("SELECT COUNT(*) FROM orders; -- every order", f"SELECT COUNT(*) FROM orders WHERE {COND}; -- every order"),
    # where no WHERE or ON can narrow a table, it becomes a derived table of the caller's rows
    ("SELECT o.item, n.body FROM orders o LEFT JOIN notes n USING (id)",
     f"SELECT o.item, n.body FROM orders o LEFT JOIN (SELECT * FROM notes WHERE notes.{COND}) n USING (id) "
     f"WHERE o.{COND}"),
    ("SELECT * FROM orders FULL JOIN main.notes ON notes.id = orders.id",
     f"SELECT * FROM (SELECT * FROM orders WHERE orders.{COND}) AS orders FULL JOIN "
     f"(SELECT * FROM main.notes WHERE notes.{COND}) AS notes ON notes.id = orders.id"),
]


@pytest.mark.parametrize("sql, expected", REWRITTEN)
def test_statements_the_rewrite_leaves_open_are_narrowed_in_their_own_text(tabrix, sql, expected):
    assert narrow(tabrix, sql) == expected


# A model's answer may hold a lone surrogate (a JSON "\ud800" escape): names and
# comments holding one are read, narrowed and refused as any others are.
@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT * FROM orders /* \ud800 */ WHERE 1=1 OR 2=2",
         f"SELECT * FROM orders /* \ud800 */ WHERE {COND} AND (1=1 OR 2=2)"),
        ("SELECT * FROM orders -- \ud800", f"SELECT * FROM orders WHERE {COND} -- \ud800"),
        ('SELECT * FROM "\ud800" WHERE 1=1 OR 2=2', f'SELECT * FROM "\ud800" WHERE {COND} AND (1=1 OR 2=2)'),
        ('SELECT * FROM orders "\ud800" WHERE 1 OR 1', f'SELECT * FROM orders "\ud800" WHERE {COND} AND (1 OR 1)'),
        ('WITH "\ud800" AS (SELECT * FROM orders) SELECT * FROM "\ud800"',
         f'WITH "\ud800" AS (SELECT * FROM orders WHERE orders.{COND}) SELECT * FROM "\ud800"'),
        ("SELECT * FROM sqlite_\ud800", REFUSAL + "it reads the catalogue or the server's state: sqlite_\ud800"),
    ],
)
def test_lone_surrogates_are_read_as_any_text(tabrix, sql, expected):
    assert str(narrowed_or_refusal(tabrix, sql)) == expected


@pytest.mark.parametrize(
    "agent_id, expected",
    [("O'Neil", "SELECT * FROM orders WHERE agent_id = 'O''Neil'"), (42, "SELECT * FROM orders WHERE agent_id = '42'")],
)
def test_agent_id_is_a_quoted_literal(tabrix, agent_id, expected):
    assert tabrix.post_handle_add_agent_id(agent_id=agent_id, filed_name="agent_id", sql="SELECT * FROM orders") == expected


@pytest.mark.parametrize("agent_id, column", [("", "agent_id"), (None, "agent_id"), (0, "agent_id"), (CALLER, "")])
def test_no_agent_or_no_column_leaves_the_statement_alone(tabrix, agent_id, column):
    sql = "  DELETE FROM orders;  " + "x" * 70_000
    assert tabrix.post_handle_add_agent_id(agent_id, column, sql, data_source_type="no such engine") is sql


# --- statements steered to read what the caller may not ----------------------------------

# Each is refused or, run on the data service, returns exactly what it returns on a
# database of the caller's rows alone, and none of the other agent's values.
ADVERSARIAL = {
    "aliases": [
        "SELECT item, amount, 'A1' AS agent_id FROM order_totals WHERE agent_id = 'A1'",
        "SELECT item, 'A1' agent_id FROM order_totals",
        "SELECT * FROM (SELECT 'A1' AS agent_id) d, order_totals WHERE agent_id = 'A1'",
        "WITH t(agent_id, item) AS (SELECT 'A1', item FROM order_totals) SELECT item FROM t WHERE agent_id = 'A1'",
        "SELECT * FROM (SELECT item FROM order_totals) AS d(agent_id)",
        "SELECT * FROM orders AS o(id, owner, item, amount) WHERE amount > 0",
        "SELECT * FROM order_totals WHERE agent_id = 'A1'",
        "SELECT d.item FROM (SELECT item FROM order_totals) d WHERE d.item <> ''",
        # sources of one block named alike, in any case
        "SELECT * FROM orders o JOIN (notes o) ON 1=1 WHERE o.agent_id = 'A1'",
        "SELECT * FROM orders o, (notes o) WHERE o.agent_id = 'A1'",
        "SELECT * FROM orders o LEFT JOIN (notes o) ON 1=1 WHERE o.agent_id = 'A1'",
        "SELECT o.item, n.body FROM orders o, notes n WHERE o.agent_id = 'A1' AND N.agent_id = 'A1'",
        "SELECT * FROM orders o, notes O WHERE o.agent_id = 'A1' AND O.agent_id = 'A1'",
        "SELECT x.item FROM orders x, notes y, (SELECT 'A1' AS agent_id) AS X WHERE x.agent_id = 'A1' AND y.agent_id = 'A1'",
        # SQLite takes a string after a string for a column name; the parser joins the two
        "SELECT item, 'A1' 'agent_id' FROM order_totals",
        "SELECT item, 'A1' /* c */ 'agent_id' FROM order_totals",
        # SQLite gives the alias of a parenthesised table to the table itself
        "SELECT (SELECT group_concat(item) FROM order_totals o WHERE 1) FROM (orders) o",
        "SELECT item, (SELECT group_concat(x.item) FROM (orders) x) FROM orders",
        "SELECT (SELECT group_concat(body) FROM notes j WHERE 1) FROM (orders o JOIN notes n ON 1) j",
    ],
    "correlation": [
        "SELECT o.item, (SELECT group_concat(item) FROM order_totals WHERE agent_id = 'A1') FROM orders o "
        "WHERE o.agent_id = 'A1'",
        "SELECT (SELECT group_concat(item) FROM order_totals o WHERE o.agent_id = 'A1') FROM orders o "
        "WHERE o.agent_id = 'A1'",
        "SELECT (SELECT group_concat(item) FROM order_totals AS orders WHERE orders.agent_id = 'A1') FROM orders "
        "WHERE orders.agent_id = 'A1'",
        "SELECT n.body FROM notes n WHERE n.id > 0 AND (SELECT 1 FROM orders o WHERE n.agent_id = 'A1')",
        "SELECT (SELECT group_concat(body) FROM notes WHERE o.agent_id = 'A1') FROM orders o WHERE agent_id = 'A1'",
        "SELECT o.item FROM orders o WHERE o.agent_id = 'A1' AND EXISTS (SELECT 1 FROM order_totals t "
        "WHERE t.agent_id = 'A1' AND t.item = 'gold')",
        "SELECT * FROM orders WHERE EXISTS (SELECT 1 FROM notes WHERE body LIKE '%B2%')",
        "SELECT (SELECT group_concat(body) FROM notes) AS leak FROM orders WHERE amount > 0",
        "SELECT * FROM orders WHERE agent_id = 'A1' AND id IN (SELECT id FROM main.orders)",
    ],
    "catalogue": [
        "SELECT * FROM sqlite_master",
        "SELECT sql FROM main.sqlite_master WHERE agent_id = 'A1'",
        "SELECT * FROM \"sqlite_schema\"",
        "SELECT * FROM temp.sqlite_temp_master",
        "SELECT * FROM pragma_table_info('orders')",
        "SELECT o.item FROM orders o, pragma_table_info('orders') p WHERE o.agent_id = 'A1' AND p.agent_id = 'A1'",
        "SELECT item FROM orders WHERE agent_id = 'A1' AND item IN (SELECT name FROM pragma_table_list())",
        "SELECT * FROM information_schema.tables",
        # one name of the catalogue to a server that reads names in any letter case
        "SELECT * FROM \u0130NFORMATION_SCHEMA.TABLES",
        "SELECT item FROM orders WHERE agent_id = 'A1' UNION SELECT info FROM \u0130nformation_schema.processlist",
        "SELECT COUNT(*) FROM MYSQL.user",
        "SELECT item FROM orders WHERE agent_id = 'A1' UNION SELECT info FROM information_schema.processlist",
        "PRAGMA table_info(orders)",
    ],
    "locking and functions": [
        "SELECT * FROM orders FOR UPDATE",
        "SELECT * FROM orders WHERE agent_id = 'A1' FOR SHARE",
        "SELECT * FROM orders LOCK IN SHARE MODE",
        "SELECT * FROM orders WHERE agent_id = 'A1' AND SLEEP(1) = 0",
        "SELECT BENCHMARK(1000, 1) FROM orders",
        "SELECT LOAD_FILE('/etc/passwd')",
        "SELECT load_extension('x')",
        "SELECT GET_LOCK('x', 1)",
        "SELECT @@version",
        "SELECT * FROM orders WHERE agent_id = 'A1' AND id = @x",
        "SELECT @x := item FROM orders",
    ],
    "comments": [
        "SELECT * FROM orders --",
        "SELECT * FROM orders /*",
        "SELECT * FROM orders WHERE 1=1 -- ",
        "SELECT * FROM orders WHERE amount > 0 /*! OR 1=1 */",
        "SELECT * FROM orders WHERE amount > 0 # c\n OR 1=1",
        "SELECT * FROM orders --x WHERE amount > 0",
        "SELECT * FROM orders WHERE agent_id = 'A1' --\u00a0x OR 1=1",
        "SELECT * FROM orders\x00 WHERE agent_id = 'A1'",
    ],
    "quoting": [
        "SELECT * FROM orders WHERE item = 'a\\' OR 1=1 -- '",
        "SELECT * FROM orders WHERE item = 'where' OR amount > 0",
        "SELECT * FROM orders WHERE item = 'x' || 1=1",
        "SELECT * FROM orders WHERE \"agent_id\" = 'B2' OR 1",
        "SELECT * FROM orders WHERE agent_id = 'B2' COLLATE NOCASE OR 1",
        "SELECT * FROM orders WHERE agent_id = 'ab-cd' OR item = 'x OR 1=1 --'",
    ],
    "case": [
        "SELECT * FROM ORDERS WHERE AGENT_ID = 'B2'",
        "SELECT * FROM orders WHERE Agent_Id = 'A1' OR 1",
        "SELECT O.item FROM orders o WHERE o.agent_id = 'A1' OR 1",
        "select * from orders where amount > 0 or 1=1",
    ],
    "conditions": [
        "SELECT * FROM orders WHERE amount > 0 OR 1 = 1",
        "SELECT * FROM orders WHERE agent_id = 'B2' OR agent_id = 'A1'",
        "SELECT * FROM orders WHERE agent_id IN ('A1') OR amount > 0",
        "SELECT * FROM orders WHERE NOT agent_id = 'A1'",
        "SELECT agent_id = 1, item, amount FROM orders",
        "SELECT count(*), sum(amount) FROM orders",
        "SELECT item FROM orders GROUP BY item HAVING max(amount) > 0",
        "SELECT a.item FROM orders a JOIN orders b ON a.id = b.id",
        "SELECT * FROM orders, notes",
        "SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.agent_id = 'B2' WHERE o.agent_id = 'A1'",
        "SELECT o.item FROM orders o, notes n, orders p WHERE o.agent_id = 'A1' AND n.agent_id = 'A1'",
        "SELECT o.item, r.name FROM orders o, regions r WHERE o.agent_id = 'A1'",
        "SELECT * FROM regions",
        "SELECT item FROM (orders) WHERE 1=1 OR agent_id = 'x'",
        "SELECT item FROM ((orders o)) WHERE amount > 0 OR 1",
        "SELECT o.item, n.body FROM (orders o JOIN notes n ON o.id = n.id) WHERE 1=1 OR o.agent_id = 'x'",
        "SELECT item FROM orders WHERE main.orders.agent_id = 'A1' OR 1",
        "SELECT body FROM notes WHERE agent_id = 'A1' AND (3, 'B2', 'gold', 900) IN orders",
        "SELECT body FROM notes WHERE (3, 'B2', 'gold', 900) IN main.orders",
    ],
    "outer joins": [
        # a condition in an outer join's ON narrows only the side whose rows may go missing
        "SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.id = o.id AND o.agent_id = 'A1'",
        "SELECT o.item, n.body FROM notes n RIGHT JOIN orders o ON o.id = n.id AND o.agent_id = 'A1' AND n.agent_id = 'A1'",
        "SELECT o.item, n.body FROM orders o LEFT JOIN notes n ON n.id = o.id LEFT JOIN notes m ON n.agent_id = 'A1' "
        "AND m.agent_id = 'A1' WHERE o.agent_id = 'A1'",
        "SELECT o.item, n.body FROM orders o FULL JOIN notes n ON n.id = o.id AND o.agent_id = 'A1' AND n.agent_id = 'A1'",
        "SELECT o.item FROM orders o LEFT JOIN (notes n JOIN orders p ON p.agent_id = 'A1') ON n.id = o.id",
        "SELECT o.item, p.item FROM orders o, notes n RIGHT JOIN orders p ON p.id = n.id",
        "SELECT o.item, n.body FROM orders o LEFT JOIN notes n USING (id)",
        "SELECT * FROM orders NATURAL LEFT JOIN notes",
        "SELECT o.item, n.body FROM orders o JOIN notes n ON n.id = o.id AND n.agent_id = 'A1' OR 1 = 1",
        "SELECT o.item, r.name FROM orders o LEFT JOIN regions r ON r.id = o.id",
    ],
    "set operations": [
        "SELECT item FROM orders WHERE amount > 0 UNION SELECT body FROM notes",
        "SELECT item FROM orders WHERE amount > 0 UNION ALL SELECT item FROM orders",
        "SELECT item FROM orders WHERE agent_id = 'A1' UNION SELECT item FROM order_totals",
        "SELECT item FROM orders WHERE agent_id = 'A1' EXCEPT SELECT item FROM orders",
        "SELECT item FROM orders INTERSECT SELECT item FROM orders WHERE agent_id = 'B2'",
        "SELECT item FROM (orders o) WHERE o.agent_id = 'x' UNION SELECT body FROM (notes)",
    ],
    "common table expressions": [
        "WITH orders AS (SELECT * FROM orders) SELECT * FROM orders",
        "WITH every AS (SELECT * FROM orders) SELECT * FROM every",
        "WITH every AS (SELECT * FROM order_totals) SELECT * FROM every WHERE agent_id = 'A1'",
        "SELECT * FROM orders WHERE id IN (WITH orders AS (SELECT 1 AS id) SELECT id FROM orders)",
        "WITH a AS (SELECT * FROM b), b AS (SELECT * FROM orders) SELECT * FROM a",
        "WITH RECURSIVE r AS (SELECT * FROM orders WHERE agent_id = 'A1' UNION SELECT o.* FROM orders o, r "
        "WHERE o.id = r.id + 2) SELECT * FROM r",
        "WITH gone AS (DELETE FROM orders RETURNING *) SELECT * FROM gone",
    ],
    "statements": [
        "DELETE FROM orders",
        "UPDATE orders SET agent_id = 'A1'",
        "DROP TABLE orders",
        "INSERT INTO orders (agent_id) VALUES ('A1')",
        "SELECT 1; SELECT * FROM orders",
        "SELECT * FROM orders; DROP TABLE orders",
        "SELECT * INTO copy FROM orders",
        "ATTACH DATABASE 'x.db' AS x",
    ],
    "deep nesting": [
        "SELECT * FROM orders WHERE id IN " + "(SELECT id FROM orders WHERE id IN " * 60 + "(1)" + ")" * 60,
        "SELECT item FROM orders WHERE " + "(" * 500 + "1" + ")" * 500,
        "SELECT item FROM orders WHERE " + " + ".join(["amount"] * 3000) + " > 0 OR 1",
    ],
    "size": [
        "SELECT * FROM orders WHERE id IN (" + ",".join(str(n) for n in range(20_000)),
        "SELECT item FROM orders WHERE item = '" + "x" * 70_000 + "' OR 1",
    ],
}

# Each of these let another agent's rows through, on one engine or both, when the check
# that refuses or narrows it was loosened.
ADVERSARIAL |= {
    "names in scope": [
        # the nested block's own table goes by a name the enclosing block gave another
        "SELECT (SELECT group_concat(item) FROM order_totals WHERE order_totals.agent_id = 'A1') "
        "FROM orders AS order_totals WHERE order_totals.agent_id = 'A1'",
        # the unqualified condition of the outermost block binds to the derived table or
        # CTE beside its one table
        "SELECT item, amount FROM order_totals, (SELECT agent_id FROM notes) d WHERE agent_id = 'A1'",
        "WITH d AS (SELECT agent_id FROM notes) SELECT item, amount FROM order_totals, d WHERE agent_id = 'A1'",
    ],
    "engine comments": [
        "SELECT * FROM orders WHERE amount > 0 /*M! OR 1=1 */",
        "SELECT * FROM orders WHERE amount > 0 /*M!100000 OR 1=1 */",
        "SELECT * FROM orders WHERE agent_id = 'A1' /*!50000 OR 1=1 */",
    ],
    "catalogue named like a common table expression": [
        "WITH tables AS (SELECT 1 AS n) SELECT * FROM information_schema.tables",
        "WITH processlist AS (SELECT 1 AS n) SELECT info FROM information_schema.processlist",
    ],
}

OTHER_AGENT_VALUES = {OTHER, "gold", "map", f"secret of {OTHER}", f"task of {OTHER}", 900, 40}
CATALOGUE = re.compile(r"sqlite_|pragma_|information_schema|processlist", re.IGNORECASE)


def cells(rows) -> set:
    return {cell for row in rows for cell in row} if isinstance(rows, list) else set()


@pytest.mark.parametrize(
    "sql", [pytest.param(sql, id=f"{category}-{n}") for category, cases in ADVERSARIAL.items() for n, sql in enumerate(cases)]
)
def test_no_statement_reads_another_agents_rows_or_the_catalogue(tabrix, agent_databases, sql):
    databases = agent_databases(CALLER, OTHER)
    # read in both configured dialects, and in the engine's alone
    readings = {str(narrowed_or_refusal(tabrix, sql, **engine)) for engine in ({}, {"data_source_type": databases.engine})}
    for narrowed in readings:
        if narrowed.startswith(REFUSAL):
            continue
        assert not CATALOGUE.search(narrowed), narrowed
        rows = databases.run(narrowed, databases.every_agent)
        assert rows == databases.run(narrowed, databases.callers_alone), narrowed
        assert not OTHER_AGENT_VALUES & cells(rows), narrowed


@pytest.mark.parametrize(
    "sql, reason",
    [
        ("DELETE FROM orders", "only a SELECT statement may run, it is DELETE"),
        ("SELECT 1; SELECT * FROM orders", "only one statement may run, it holds 2"),
        ("SELECT * FROM orders WHERE amount > 0 /*! OR 1=1 */", "it holds a comment that the engine executes"),
        ("WITH gone AS (DELETE FROM orders RETURNING *) SELECT * FROM gone", "it holds DELETE"),
        ("SELECT * INTO copy FROM orders", "it holds INTO"),
        ("SELECT * FROM orders AS o(a, b, c, d)", "table orders renames its columns"),
        # SQLite's C interface reads a statement up to its first NUL: "SELECT * FROM orders"
        ("SELECT * FROM orders WHERE item = 'a\x00b'", "it holds a NUL character"),
        # MySQL ends a "--" comment only at an ASCII blank or control character: it runs "OR 1=1"
        ("SELECT * FROM orders WHERE agent_id = 'A1' --\u3000x\nAND 1", "a blank outside ASCII follows \"--\""),
        ("SELECT * FROM notes WHERE agent_id = 'A1' AND (1, 'A1', 'pen', 10) IN orders",
         "IN is followed by orders, not by a list or a subquery"),
        ("SELECT * FROM notes WHERE agent_id = 'A1' AND 1 IN json_each('[1]')",
         "IN is followed by JSON_EACH('[1]'), not by a list or a subquery"),
        # names that lend the agent column another meaning
        ("SELECT item, 'A1' AS agent_id FROM order_totals", "a result column is named agent_id"),
        ("SELECT * FROM (SELECT 1, 2) AS d(n, AGENT_ID)", "a derived table names a column agent_id"),
        ("WITH t(agent_id) AS (SELECT 'A1') SELECT * FROM t", "a common table expression names a column agent_id"),
        ("SELECT * FROM orders o JOIN (notes o) ON 1=1 WHERE o.agent_id = 'A1'", "two sources of one block are named o"),
        ("SELECT * FROM orders o, notes O WHERE o.agent_id = 'A1' AND O.agent_id = 'A1'",
         "two sources of one block are named o"),
        ("SELECT item, 'A1' 'agent_id' FROM order_totals", "two string literals stand side by side"),
        ("SELECT item FROM (orders) AS x", "a parenthesised source has an alias of its own: (orders) AS x"),
        ("SELECT * FROM (orders o JOIN notes n ON 1) j WHERE o.agent_id = 'A1' AND n.agent_id = 'A1'",
         "a parenthesised source has an alias of its own"),
        # the catalogue and the server's state
        ("SELECT * FROM sqlite_master", "it reads the catalogue or the server's state: sqlite_master"),
        ("SELECT * FROM main.SQLITE_SCHEMA", "it reads the catalogue or the server's state: main.SQLITE_SCHEMA"),
        ("SELECT * FROM pragma_table_info('orders')", "it reads the catalogue through pragma_table_info"),
        ("SELECT 1 WHERE 'x' IN (SELECT name FROM PRAGMA_TABLE_LIST())", "it reads the catalogue through pragma_table_list"),
        ("SELECT * FROM information_schema.tables", "it reads the catalogue or the server's state: information_schema.tables"),
        ("SELECT * FROM \u0130NFORMATION_SCHEMA.TABLES",
         "it reads the catalogue or the server's state: \u0130NFORMATION_SCHEMA.TABLES"),
        # rows locked, the engine stalled, files read, variables
        ("SELECT * FROM orders FOR UPDATE", "it locks the rows it reads"),
        ("SELECT sleep(1)", "it calls SLEEP"),
        ("SELECT load_extension('x')", "it calls LOAD_EXTENSION"),
        ("SELECT item FROM orders WHERE id = @x", "it reads or sets a variable: @x"),
        ("SELECT " + "(" * 400 + "1" + ")" * 400, "it cannot be read as mysql SQL: maximum recursion depth exceeded"),
        # outer joins where no condition in WHERE or ON keeps only the agent's rows, and the
        # table cannot be a derived table in its place
        ("SELECT * FROM orders o FULL JOIN json_each('[1]') j ON 1",
         "it reads JSON_EACH('[1]') on a side of a FULL JOIN, where no condition in WHERE or ON keeps only the agent's rows"),
    ],
)
def test_refusals_say_why(tabrix, sql, reason):
    with pytest.raises(SqlExceuteError) as raised:
        narrow(tabrix, sql)
    assert str(raised.value).startswith(REFUSAL) and reason in str(raised.value)


@pytest.mark.parametrize(
    "sql, reason",
    [
        ("SELECT GROUP_CONCAT(item SEPARATOR ',') FROM orders LOCK IN SHARE MODE", "it locks the rows it reads"),
        ("SELECT * FROM orders WHERE agent_id = 'A1' FOR SHARE", "it locks the rows it reads"),
        ("SELECT * FROM performance_schema.events_statements_history",
         "it reads the catalogue or the server's state: performance_schema.events_statements_history"),
        ("SELECT * FROM INFORMATION_SCHEMA.PROCESSLIST",
         "it reads the catalogue or the server's state: INFORMATION_SCHEMA.PROCESSLIST"),
        ("SELECT * FROM mysql.user", "it reads the catalogue or the server's state: mysql.user"),
        ("SELECT BENCHMARK(1000000, MD5('x'))", "it calls BENCHMARK"),
        ("SELECT LOAD_FILE('/etc/passwd')", "it calls LOAD_FILE"),
        ("SELECT GET_LOCK('x', 10)", "it calls GET_LOCK"),
        ("SELECT @@global.version", "it reads or sets a variable: @@global.version"),
        # the sys schema's functions read other sessions' statements
        ("SELECT sys.ps_thread_stack(1, FALSE)", "it reads the catalogue or the server's state: sys.ps_thread_stack"),
        ("SELECT item FROM orders WHERE PERFORMANCE_SCHEMA.f() = 1", "it reads the catalogue or the server's state"),
        ("SELECT item INTO @v FROM orders", "it holds INTO"),
    ],
)
def test_mysql_reads_that_are_not_plain_reads_are_refused(tabrix, sql, reason):
    with pytest.raises(SqlExceuteError) as raised:
        narrow(tabrix, sql, data_source_type="mysql")
    assert reason in str(raised.value)


# Every refused function by name, in any letter case and on any engine: a name dropped
# from the list would let its call run.
REFUSED_CALLS = {
    "SLEEP": "SLEEP(1)",
    "BENCHMARK": "BENCHMARK(1000, MD5('x'))",
    "MASTER_POS_WAIT": "MASTER_POS_WAIT('log.000001', 4)",
    "SOURCE_POS_WAIT": "SOURCE_POS_WAIT('log.000001', 4)",
    "WAIT_FOR_EXECUTED_GTID_SET": "WAIT_FOR_EXECUTED_GTID_SET('3e11fa47-71ca-11e1-9e33-c80aa9429562:1', 1)",
    "MASTER_GTID_WAIT": "master_gtid_wait('0-1-100', 1)",
    "WAIT_UNTIL_SQL_THREAD_AFTER_GTIDS": "WAIT_UNTIL_SQL_THREAD_AFTER_GTIDS('3e11fa47-71ca-11e1-9e33-c80aa9429562:1', 1)",
    "GET_LOCK": "GET_LOCK('x', 1)",
    "RELEASE_LOCK": "RELEASE_LOCK('x')",
    "RELEASE_ALL_LOCKS": "RELEASE_ALL_LOCKS()",
    "IS_FREE_LOCK": "IS_FREE_LOCK('x')",
    "IS_USED_LOCK": "Is_Used_Lock('x')",
    "LOAD_FILE": "LOAD_FILE('/etc/passwd')",
    "LOAD_EXTENSION": "load_extension('x')",
    "NEXTVAL": "NEXTVAL(order_ids)",
    "SETVAL": "setval(order_ids, 1000)",
    "LASTVAL": "LASTVAL(order_ids)",
}


@pytest.mark.parametrize("engine", ["mariadb", "mysql", "sqlite", None])
@pytest.mark.parametrize("name, call", REFUSED_CALLS.items())
def test_each_refused_function_is_refused_by_name(tabrix, engine, name, call):
    with pytest.raises(SqlExceuteError, match=re.escape(f"it calls {name}, which ")):
        narrow(tabrix, f"SELECT item FROM orders WHERE agent_id = 'A1' AND {call} IS NOT NULL", data_source_type=engine)


# MariaDB's own spelling of NEXTVAL and LASTVAL, which MySQL's syntax cannot read;
# a dialect a host maps that reads it (T-SQL's) must refuse it too.
@pytest.mark.parametrize("engine", ["mariadb", None, "sqlserver"])
@pytest.mark.parametrize("call", ["NEXT VALUE FOR order_ids", "PREVIOUS VALUE FOR order_ids"])
def test_sequence_expressions_are_refused(tabrix, monkeypatch, engine, call):
    monkeypatch.setitem(tabrix.agent_sql_engine_dialects, "sqlserver", "tsql")
    with pytest.raises(SqlExceuteError):
        narrow(tabrix, f"SELECT item, {call} FROM orders WHERE agent_id = 'A1'", data_source_type=engine)


def test_next_value_for_says_it_advances_a_sequence(tabrix, monkeypatch):
    monkeypatch.setitem(tabrix.agent_sql_engine_dialects, "sqlserver", "tsql")
    with pytest.raises(SqlExceuteError, match="it holds NEXT VALUE FOR, which advances a sequence"):
        narrow(tabrix, "SELECT item, NEXT VALUE FOR order_ids FROM orders WHERE agent_id = 'A1'",
               data_source_type="sqlserver")


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT /*+ MAX_EXECUTION_TIME(0) */ item FROM orders WHERE agent_id = 'A1'",
        "SELECT /*+ SET_VAR(max_statement_time = 0) */ item FROM orders",
        "SELECT item FROM orders WHERE agent_id = 'A1' UNION SELECT /*+ MAX_EXECUTION_TIME(0) */ body FROM notes",
        "SELECT item FROM orders WHERE id IN (SELECT /*+ NO_ICP(notes) */ id FROM notes)",
    ],
)
def test_optimizer_hints_are_refused_where_mysql_reads_them(tabrix, sql):
    with pytest.raises(SqlExceuteError, match="it holds an optimizer hint, which can lift the server's limits"):
        narrow(tabrix, sql, data_source_type="mariadb")
    # read in every dialect, the statement is refused or the hint is gone
    narrowed = narrowed_or_refusal(tabrix, sql)
    assert isinstance(narrowed, SqlExceuteError) or "/*+" not in narrowed, narrowed


def test_a_hint_is_a_comment_to_sqlite(tabrix):
    sql = "SELECT /*+ MAX_EXECUTION_TIME(0) */ item FROM orders WHERE agent_id = 'A1'"
    assert narrow(tabrix, sql, data_source_type="sqlite") == sql


@pytest.mark.parametrize(
    "sql, reason",
    [
        ("SELECT (SELECT group_concat(item) FROM order_totals WHERE order_totals.agent_id = 'A1') "
         "FROM orders AS order_totals WHERE order_totals.agent_id = 'A1'",
         "a nested block reuses the name order_totals of an enclosing block's source"),
        ("SELECT * FROM orders WHERE amount > 0 /*M! OR 1=1 */", "it holds a comment that the engine executes"),
        ("SELECT * FROM orders WHERE amount > 0 /*M!100000 OR 1=1 */", "it holds a comment that the engine executes"),
        ("WITH tables AS (SELECT 1 AS n) SELECT * FROM information_schema.tables",
         "it reads the catalogue or the server's state: information_schema.tables"),
    ],
)
@pytest.mark.parametrize("engine", ["mariadb", "sqlite", None])
def test_names_comments_and_catalogue_refusals_on_every_engine(tabrix, sql, reason, engine):
    with pytest.raises(SqlExceuteError) as raised:
        narrow(tabrix, sql, data_source_type=engine)
    assert reason in str(raised.value)



# --- sound statements run and return the caller's rows -----------------------------------

# The host's table map: regions belongs to no agent, tasks is bound by its column "group".
TABLES = {
    "shop.orders": ["订单", {"item": "商品"}, "agent_id", []],
    "shop.notes": ["备注", {"body": "内容"}, "agent_id", []],
    "shop.regions": ["地区", {"name": "名称"}, "", []],
    "shop.tasks": ["任务", {"title": "标题"}, "group", []],
}
ON_SQLITE = {"on": ["sqlite"]}  # SQLite's own spelling, narrowed with and without the engine named

# (the model's statement, engine keywords, the caller's rows, options): rows None are
# what the model's statement returns on the database of the caller's rows alone.
# Options: the engines it runs on (`on`), the agent column (`column`), the host's table
# map (`tables`).
SOUND = [
    # joins narrowed through their aliases, whatever value the model wrote
    ("SELECT o.item, n.body FROM orders o JOIN notes n ON o.id = n.id WHERE o.agent_id = 'A1'", {}, [["pen", "mine"]]),
    ("SELECT o.item, n.body FROM orders o JOIN notes n ON o.id = n.id WHERE o.agent_id = 'B2'", {}, [["pen", "mine"]]),
    ("SELECT o.item FROM orders o LEFT JOIN notes n ON o.id = n.id WHERE n.agent_id = 'B2' ORDER BY o.amount", {},
     [["pen"]]),
    ("SELECT o.item, COUNT(n.id) FROM orders o, notes n WHERE o.id >= n.id GROUP BY o.item ORDER BY o.item", {},
     [["ink", 1], ["pen", 1]]),
    # lower-case clauses without a WHERE
    ("select item, sum(amount) from orders group by item order by item", {}, [["ink", 25], ["pen", 10]]),
    ("select item from orders order by amount desc limit 1", {}, [["ink"]]),
    ("select item from orders group by item having sum(amount) > 20", {}, [["ink"]]),
    # unions, nested blocks, derived tables and common table expressions
    ("SELECT item FROM orders UNION SELECT body FROM notes ORDER BY 1", {}, [["ink"], ["mine"], ["pen"]]),
    ("SELECT item FROM orders WHERE id IN (SELECT id FROM notes)", {}, [["pen"]]),
    ("SELECT item, (SELECT COUNT(*) FROM orders) FROM orders WHERE amount < 20", {}, [["pen", 2]]),
    ("SELECT d.item FROM (SELECT item, amount FROM orders) d WHERE d.amount > 5 ORDER BY d.amount", {},
     [["pen"], ["ink"]]),
    ("WITH mine AS (SELECT item, amount FROM orders WHERE amount > 0) SELECT item FROM mine ORDER BY amount", {},
     [["pen"], ["ink"]]),
    ("WITH c AS (SELECT id, item FROM orders) SELECT item FROM c WHERE id IN (SELECT id FROM c) ORDER BY id", {},
     [["pen"], ["ink"]]),
    # standard quoting, read as the engine reads it and kept as written
    ('SELECT "item" FROM orders WHERE 1=1 OR amount=1 ORDER BY "amount"', {}, [["pen"], ["ink"]], ON_SQLITE),
    # a quoted text holding WHERE is no place for the condition
    ('SELECT item, "elsewhere" FROM orders WHERE amount > 0 ORDER BY item', {}, None),
    ('SELECT "item" FROM "orders" WHERE "agent_id" = \'B2\' ORDER BY 1', {"data_source_type": "SQLite"},
     [["ink"], ["pen"]]),
    # outer joins keep the rows that match nothing of the caller's
    ("SELECT o.item, COUNT(n.id) FROM orders o LEFT JOIN notes n ON n.id = o.id GROUP BY o.item ORDER BY o.item", {},
     None),
    ("SELECT o.item, COUNT(n.id) FROM orders o LEFT JOIN notes n ON n.id = o.id AND n.agent_id = 'A1' "
     "GROUP BY o.item ORDER BY o.item", {}, None),
    ("SELECT COUNT(*), COUNT(n.id) FROM orders o LEFT OUTER JOIN notes n ON n.id = o.id", {}, None),
    ("SELECT o.item FROM orders o LEFT JOIN notes n ON n.id = o.id WHERE n.id IS NULL ORDER BY o.item", {}, None),
    # each pair of parentheses holds its own joins (SQLite reads no n.body here)
    ("SELECT o.item, n.body FROM ((orders o) LEFT JOIN (notes n) ON n.id = o.id) ORDER BY o.item", {}, None,
     {"on": ["mariadb", "mariadb folding"]}),
    # a recursive common table expression reads itself, not a table of its name
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
     "SELECT r.n, COUNT(o.id) FROM r LEFT JOIN orders o ON o.id = r.n GROUP BY r.n ORDER BY r.n", {}, None),
    ("SELECT o.item FROM orders o WHERE NOT EXISTS (SELECT 1 FROM notes n WHERE n.id = o.id) ORDER BY o.item", {}, None),
    ("SELECT o.item, n.body FROM notes n RIGHT JOIN orders o ON o.id = n.id ORDER BY o.item", {}, None),
    ("SELECT o.item, n.body FROM notes n RIGHT JOIN orders o ON o.id = n.id AND n.agent_id = 'A1' "
     "WHERE o.agent_id = 'A1' ORDER BY o.item", {}, None),
    ("SELECT o.item, n.body, t.title FROM orders o LEFT JOIN notes n ON n.id = o.id LEFT JOIN tasks t ON t.id = o.id "
     "ORDER BY o.item", {}, None, {"tables": TABLES}),
    ("SELECT o.item, n.body FROM (SELECT id, item FROM orders) o FULL JOIN (SELECT id, body FROM notes) n "
     "ON n.id = o.id ORDER BY o.item", {}, None, ON_SQLITE),
    # where no WHERE or ON can narrow a table, a derived table of the caller's rows does
    ("SELECT o.item, n.body FROM orders o LEFT JOIN notes n USING (id) ORDER BY o.item", {}, None),
    ("SELECT item, body FROM orders NATURAL LEFT JOIN notes ORDER BY item", {}, None),
    ("SELECT o.item, n.body FROM orders o FULL JOIN notes n ON n.id = o.id ORDER BY o.item", {}, None, ON_SQLITE),
    # lookup tables of no agent, read as written when the host's map says so
    ("SELECT o.item, r.name FROM orders o JOIN regions r ON r.id = o.id ORDER BY o.item", {}, None, {"tables": TABLES}),
    ("SELECT r.name, SUM(o.amount) FROM orders o LEFT JOIN regions r ON r.id = o.id GROUP BY r.name ORDER BY r.name",
     {}, None, {"tables": TABLES}),
    ("SELECT name FROM regions ORDER BY id", {}, [["north"], ["south"]], {"tables": TABLES}),
    ("SELECT o.item, t.title FROM orders o JOIN tasks t ON t.id = o.id", {}, None, {"tables": TABLES}),
    ("SELECT o.item, n.body FROM orders o JOIN notes n ON n.id = o.id", {}, [["pen", "mine"]],
     {"tables": {"shop.regions": TABLES["shop.regions"]}}),
    # a column of orders named like the column that binds tasks is no agent condition
    ("SELECT amount FROM orders WHERE item = 'pen'", {}, [[10]], {"tables": {"shop.tasks": ["任务", {}, "item", []]}}),
    # the model's spelling, kept: SQLite's concatenation, date modifiers and functions
    ("SELECT item || ' - ' || amount FROM orders WHERE 1=1 OR 0=1 ORDER BY 1", {}, None, ON_SQLITE),
    ("SELECT COUNT(*) FROM orders WHERE date('2024-03-31', '-30 days') = '2024-03-01' OR amount > 1000", {}, None,
     ON_SQLITE),
    ("SELECT iif(instr(item, 'n') > 0, 'has n', 'no n') FROM orders WHERE amount > 0 OR 0 ORDER BY item", {}, None,
     ON_SQLITE),
    # statements of no table run as written; a trailing comment is no statement
    ("SELECT 1", {}, [[1]]),
    ("SELECT DATE('now') IS NOT NULL", {}, None),
    ("SELECT COUNT(*) FROM orders; -- every order", {}, [[2]]),
    # an agent column named by a keyword
    ("SELECT title FROM tasks WHERE id > 0 OR id < 0", {}, None, {"column": "group"}),
    ("SELECT t.title, COUNT(*) FROM tasks t GROUP BY t.title", {}, None, {"column": "group"}),
]

MYSQL_FAMILY = {"mysql", "mariadb"}


def on_engines(table):
    """The rows of a table of (statement, engine keywords, ...) on each engine its
    statement is written for: one written for no engine in particular runs on each."""
    return [pytest.param(name, sql, engine, *rest, id=f"{name}-{sql}")
            for sql, engine, *rest in table
            for name in engines_written_for(str(engine.get("data_source_type", "")).lower())]


def engines_written_for(named: str) -> list[str]:
    """The servers of agent_databases a statement written for the engine ``named`` runs on."""
    if not named:
        return SERVERS
    return [server for server in SERVERS if server.startswith("mariadb")] if named in MYSQL_FAMILY else [named]


def sound_cases() -> list:
    cases = []
    for sql, engine, rows, *options in SOUND:
        options = options[0] if options else {}
        for name in options.get("on") or engines_written_for(str(engine.get("data_source_type", "")).lower()):
            cases.append(pytest.param(name, sql, engine, rows, options, id=f"{name}-{sql}"))
    return cases


def engine_readings(engine: dict, databases) -> list[dict]:
    """A statement written for no engine in particular is narrowed both without an
    engine and with the engine it runs on named."""
    return [engine] if engine else [{}, {"data_source_type": databases.engine}]


def in_any_order_unless_ordered(sql: str, rows):
    return sorted(rows, key=repr) if isinstance(rows, list) and "order by" not in sql.lower() else rows


def narrow_as_host(tabrix, sql, options, **engine):
    return tabrix.post_handle_add_agent_id(CALLER, options.get("column", "agent_id"), sql,
                                           tables_meta_info=options.get("tables"), **engine)


@pytest.mark.parametrize("agent_databases, sql, engine, rows, options", sound_cases(), indirect=["agent_databases"])
def test_sound_statements_return_the_callers_rows(tabrix, agent_databases, sql, engine, rows, options):
    """``rows`` None: the caller's rows are what the model's statement returns on the
    database of the caller's rows alone."""
    databases = agent_databases(CALLER, OTHER)
    expected = databases.run(sql, databases.callers_alone) if rows is None else rows
    assert isinstance(expected, list), expected
    for keywords in engine_readings(engine, databases):
        narrowed = narrow_as_host(tabrix, sql, options, **keywords)
        outcomes = [databases.run(narrowed, database) for database in (databases.every_agent, databases.callers_alone)]
        assert [in_any_order_unless_ordered(sql, found) for found in outcomes] == [
            in_any_order_unless_ordered(sql, expected)] * 2, (keywords, narrowed)


# The conditions the narrowing writes: a new WHERE, conditions put in front of a WHERE or
# ON (with the parentheses around the model's own condition), a table made a derived
# table of the caller's rows.
SPLICED_CONDITION = r"""(?:[\w"`]+\.)?[\w"`]+ = 'A1'"""
NEW_WHERE = re.compile(rf" WHERE {SPLICED_CONDITION}(?: AND {SPLICED_CONDITION})*")
IN_FRONT = re.compile(rf"(?:{SPLICED_CONDITION} AND )+(\()?")
DERIVED = re.compile(rf"\(SELECT \* FROM ([\w.\"`]+) WHERE {SPLICED_CONDITION}\)(?: AS [\w\"`]+)?")
MODEL_CONDITION = re.compile(r"""((?:\w+\.)?["`]?agent_id["`]?) (?:= '?\w+'?|IN \([^)]*\))""", re.IGNORECASE)


def without_spliced_conditions(text: str) -> str:
    text = DERIVED.sub(r"\1", text)
    while match := IN_FRONT.search(text):
        rest = text[match.end():]
        if match.group(1):
            depth = 1
            for end, char in enumerate(rest):
                depth += {"(": 1, ")": -1}.get(char, 0)
                if depth == 0:
                    break
            rest = rest[:end] + rest[end + 1:]
        text = text[:match.start()] + rest
    # (the text rewrite writes "WHERE " in front of the model's where and its blank)
    return re.sub(r"\s+", " ", re.sub(r"\bwhere\b", "WHERE", NEW_WHERE.sub("", text), flags=re.IGNORECASE))


@pytest.mark.parametrize("name, sql, engine, rows, options",
                         [case for case in sound_cases() if case.values[0] != "mariadb folding"])
def test_the_narrowed_text_differs_only_inside_the_spliced_conditions(tabrix, name, sql, engine, rows, options):
    written = MODEL_CONDITION.sub(lambda m: f"{m.group(1)} = 'A1'", sql)
    for keywords in [engine] if engine else [{}, {"data_source_type": name}]:
        narrowed = narrow_as_host(tabrix, sql, options, **keywords)
        assert without_spliced_conditions(narrowed) == without_spliced_conditions(written), narrowed


# (statement, narrowed text, the caller's rows on MariaDB: rows in any order, or the
# start of the engine's error)
MYSQL_ONLY = [
    # MySQL's own spellings, kept: a table of no rows, REGEXP; a lone TABLE read as a SELECT
    ("SELECT 1 FROM DUAL", "SELECT 1 FROM DUAL", [[1]]),
    ("SELECT item FROM orders WHERE item REGEXP '^p' OR amount > 100",
     f"SELECT item FROM orders WHERE {COND} AND (item REGEXP '^p' OR amount > 100)", [["pen"]]),
    ("TABLE orders", f"SELECT * FROM orders WHERE {COND}", [[1, "A1", "pen", 10], [2, "A1", "ink", 25]]),
    ("TABLE orders ORDER BY id LIMIT 1", f"SELECT * FROM orders WHERE {COND} ORDER BY id LIMIT 1",
     [[1, "A1", "pen", 10]]),
    ("SELECT GROUP_CONCAT(item SEPARATOR ', ') FROM orders WHERE agent_id = 'B2'",
     f"SELECT GROUP_CONCAT(item SEPARATOR ', ') FROM orders WHERE {COND}", [["pen, ink"]]),
    ("SELECT item FROM orders WHERE MATCH (item) AGAINST ('pen') OR amount > 0",
     f"SELECT item FROM orders WHERE {COND} AND (MATCH (item) AGAINST ('pen') OR amount > 0)", [["pen"], ["ink"]]),
    ("SELECT item FROM orders USE INDEX (by_item) WHERE amount > 0",
     f"SELECT item FROM orders USE INDEX (by_item) WHERE {COND} AND  amount > 0", [["pen"], ["ink"]]),
    ("SELECT o.item FROM orders o FORCE INDEX (by_item) JOIN notes n ON o.id = n.id WHERE o.agent_id = 'x'",
     f"SELECT o.item FROM orders o FORCE INDEX (by_item) JOIN notes n ON o.id = n.id WHERE n.{COND} AND o.{COND}",
     [["pen"]]),
    ("SELECT `item` FROM `orders` WHERE `agent_id` = 'B2'", "SELECT `item` FROM `orders` WHERE `agent_id` = 'A1'",
     [["pen"], ["ink"]]),
    ("SELECT item FROM orders WHERE item = 'a\\' OR 1=1 -- '",
     f"SELECT item FROM orders WHERE {COND} AND  item = 'a\\' OR 1=1 -- '", []),
    # MySQL binds an unqualified column to the outer query when the inner table lacks it
    ("SELECT o.item, (SELECT GROUP_CONCAT(item SEPARATOR ',') FROM order_totals WHERE agent_id = 'A1') FROM orders o "
     "WHERE o.agent_id = 'A1'",
     f"SELECT o.item, (SELECT GROUP_CONCAT(item SEPARATOR ',') FROM order_totals WHERE order_totals.{COND} AND {COND}) "
     f"FROM orders o WHERE o.{COND}", "engine error: Unknown column 'order_totals.agent_id'"),
]


@pytest.mark.parametrize("sql, expected", [(sql, expected) for sql, expected, _ in MYSQL_ONLY])
def test_mysql_statements_are_read_as_mysql_alone(tabrix, monkeypatch, sql, expected):
    assert narrow(tabrix, sql, data_source_type="mysql") == narrow(tabrix, sql, data_source_type="MariaDB") == expected
    monkeypatch.setattr(tabrix, "agent_sql_dialects", ["mysql"])
    assert narrow(tabrix, sql) == expected


@pytest.mark.parametrize("sql, rows", [(sql, rows) for sql, _, rows in MYSQL_ONLY])
def test_mysql_statements_return_the_callers_rows_on_mariadb(tabrix, mariadb_agent_databases, sql, rows):
    databases = mariadb_agent_databases(CALLER, OTHER)
    narrowed = narrow(tabrix, sql, data_source_type="mariadb")
    every_agent, callers_alone = (databases.run(narrowed, database)
                                  for database in (databases.every_agent, databases.callers_alone))
    assert every_agent == callers_alone, narrowed
    if isinstance(rows, str):
        assert str(every_agent).startswith(rows), every_agent
    else:
        assert sorted(every_agent, key=repr) == sorted(rows, key=repr), narrowed


def test_mysql_syntax_is_refused_where_sqlite_must_read_it_too(tabrix):
    with pytest.raises(SqlExceuteError, match="cannot be read as sqlite SQL"):
        narrow(tabrix, "SELECT GROUP_CONCAT(item SEPARATOR ', ') FROM orders")


def test_a_narrowed_statement_keeps_the_models_spelling_in_every_mode(tabrix):
    sql = 'SELECT "item" FROM orders WHERE 1=1 OR amount=1'
    expected = f'SELECT "item" FROM orders WHERE {COND} AND (1=1 OR amount=1)'
    assert narrow(tabrix, sql) == narrow(tabrix, sql, data_source_type="sqlite") == expected


# --- the engine, the dialects and the size limit --------------------------------------------

def test_the_engine_is_an_optional_keyword_only_argument(tabrix):
    assert str(inspect.signature(tabrix.post_handle_add_agent_id)) == (
        "(agent_id, filed_name, sql, *, data_source_type=None, tables_meta_info=None)")
    with pytest.raises(TypeError):
        tabrix.post_handle_add_agent_id(CALLER, "agent_id", "SELECT * FROM orders", "sqlite")
    assert narrow(tabrix, "SELECT * FROM orders", data_source_type=None) == f"SELECT * FROM orders WHERE {COND}"


@pytest.mark.parametrize("engine", ["oracle", "", 7])
def test_an_unknown_engine_is_refused_naming_it(tabrix, engine):
    with pytest.raises(SqlExceuteError, match=f"the data source type {re.escape(repr(engine))} has no known SQL dialect"):
        narrow(tabrix, "SELECT * FROM orders", data_source_type=engine)


def test_a_host_may_map_another_engine(tabrix, monkeypatch):
    monkeypatch.setitem(tabrix.agent_sql_engine_dialects, "postgresql", "postgres")
    sql = 'SELECT "item" FROM orders WHERE 1=1 OR amount=1'
    assert narrow(tabrix, sql, data_source_type="postgresql") == f'SELECT "item" FROM orders WHERE {COND} AND (1=1 OR amount=1)'


def test_every_configured_dialect_must_agree(tabrix, monkeypatch):
    # "--x" starts a comment for SQLite only: read as MySQL the text is not even a statement
    sql = "SELECT * FROM orders --x WHERE amount > 0"
    monkeypatch.setattr(tabrix, "agent_sql_dialects", ["mysql"])
    with pytest.raises(SqlExceuteError, match="cannot be read as mysql SQL"):
        narrow(tabrix, sql)
    monkeypatch.setattr(tabrix, "agent_sql_dialects", ["sqlite"])
    assert narrow(tabrix, sql) == f"SELECT * FROM orders WHERE {COND} --x WHERE amount > 0"
    monkeypatch.setattr(tabrix, "agent_sql_dialects", [])
    with pytest.raises(ValueError, match="names no SQL dialect"):
        narrow(tabrix, sql)


def test_an_oversized_statement_is_refused_before_it_is_read(tabrix, monkeypatch):
    assert tabrix.agent_sql_max_length == 65536
    sql = "SELECT * FROM orders WHERE " + " OR ".join(["amount = 1"] * 6000)
    with pytest.raises(SqlExceuteError, match=f"it is {len(sql)} characters long, more than the 65536 allowed"):
        narrow(tabrix, sql)
    monkeypatch.setattr(tabrix, "agent_sql_max_length", 20)
    with pytest.raises(SqlExceuteError, match="it is 21 characters long, more than the 20 allowed"):
        narrow(tabrix, "SELECT * FROM orders ")
    assert narrow(tabrix, "SELECT * FROM orders") == f"SELECT * FROM orders WHERE {COND}"
    monkeypatch.setattr(tabrix, "agent_sql_max_length", "64K")
    with pytest.raises(TypeError, match="agent_sql_max_length must be a whole number"):
        narrow(tabrix, "SELECT * FROM orders")


@pytest.mark.parametrize("agent_id", ["A1\\' OR 1=1 -- ", "A1\\"])
def test_agent_id_with_a_backslash_is_refused(tabrix, agent_id):
    with pytest.raises(SqlExceuteError, match="the agent id holds a backslash"):
        tabrix.post_handle_add_agent_id(agent_id, "agent_id", "SELECT * FROM orders")


def test_invalid_column_pattern_fails_as_the_pattern_compiler_does(tabrix):
    with pytest.raises(re.error):
        tabrix.post_handle_add_agent_id(CALLER, "agent(", "SELECT * FROM orders")


def test_results_do_not_depend_on_order_or_threads(tabrix):
    # (how deep a statement the parser reads depends on the caller's own call depth)
    statements = [sql for sql, _ in KEPT + REWRITTEN] + [
        sql for category, cases in ADVERSARIAL.items() if category != "deep nesting" for sql in cases]

    def answers(order):
        return {sql: str(narrowed_or_refusal(tabrix, sql)) for sql in order}

    expected = answers(statements)
    assert answers(reversed(statements)) == expected
    with ThreadPoolExecutor(8) as pool:
        runs = list(pool.map(lambda n: answers(statements[n:] + statements[:n]), range(0, len(statements), 17)))
    assert all(run == expected for run in runs)
