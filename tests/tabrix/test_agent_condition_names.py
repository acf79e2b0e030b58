"""The agent condition reads names as the engine does: table names, common table
expressions and aliases in the letter case each engine matches, and a name in a nested
block bound to the nearest block that defines it."""
from __future__ import annotations

import re
from concurrent.futures import ThreadPoolExecutor

import pytest
from utils.exceptions import SqlExceuteError

CALLER, OTHER = "A1", "B2"
# agent_databases' servers: SQLite, and MariaDB reading table names as spelled and in any letter case
SERVERS = ["sqlite", "mariadb", "mariadb folding"]
REFUSAL = "SQL refused, it cannot be narrowed to the caller's agent: "
OTHER_AGENT_VALUES = {OTHER, "gold", "map", f"secret of {OTHER}", f"task of {OTHER}", f"ticket of {OTHER}", 900, 40}

LOOKUP, BY_AGENT, BY_GROUP = ["地区", {"name": "名称"}, "", []], ["订单", {"item": "商品"}, "agent_id", []], [
    "任务", {"title": "标题"}, "group", []]
BY_OWNER = ["工单", {"subject": "主题"}, "owner", []]
# The host's map, spelled in capitals and in lower case as the tables are.
CAPITALS = {"shop.Orders": BY_AGENT, "shop.Notes": BY_AGENT, "shop.Regions": LOOKUP, "shop.Tasks": BY_GROUP}
AS_CREATED = {"shop.orders": BY_AGENT, "shop.notes": BY_AGENT, "shop.regions": LOOKUP, "shop.tasks": BY_GROUP,
              "shop.tickets": BY_OWNER}
# tickets are bound by owner; their agent_id column names who opened them
TICKETS = {"shop.tickets": BY_OWNER}

TOTALS_IN_CAPITALS = ("WITH Totals AS (SELECT item, SUM(amount) AS total FROM orders GROUP BY item) "
                      "SELECT item, total FROM totals ORDER BY item")

class Refused(str):
    """An expected outcome: refused, for a reason holding this text."""


# (engine named, the model's statement, the host's map, what the narrowed statement gives
# on both databases: None for what the model's statement gives on the caller's rows, the
# start of the engine's error where a name the engine reads otherwise stays a table held
# to the condition, or Refused). Engine None: three arguments only, run on every server.
NAME_CASES = [
    # SQLite matches table names, the map's keys, CTE names and aliases in any case
    ("sqlite", "SELECT name FROM regions ORDER BY id", CAPITALS, None),
    ("sqlite", "SELECT name FROM REGIONS ORDER BY id", AS_CREATED, None),
    ("sqlite", "SELECT category, COUNT(*) FROM (SELECT name AS category FROM Regions) GROUP BY category", AS_CREATED,
     None),
    ("sqlite", "SELECT title FROM TASKS ORDER BY id", CAPITALS, None),
    ("sqlite", "SELECT o.item, r.name FROM Orders o JOIN regions r ON r.id = o.id ORDER BY o.item", CAPITALS, None),
    ("sqlite", "SELECT item FROM ORDERS ORDER BY id", None, None),
    ("sqlite", TOTALS_IN_CAPITALS, None, None),
    ("sqlite", TOTALS_IN_CAPITALS, CAPITALS, None),
    ("sqlite", "SELECT O.item FROM orders o WHERE O.amount > 5 ORDER BY o.item", None, None),
    # MariaDB matches CTE names in any case, whatever its lower_case_table_names
    ("mariadb", TOTALS_IN_CAPITALS, None, None),
    ("mariadb", TOTALS_IN_CAPITALS, AS_CREATED, None),
    ("mariadb", "WITH Big AS (SELECT item FROM orders WHERE amount > 5) SELECT item FROM BIG ORDER BY item", None,
     None),
    ("mariadb", "SELECT name FROM regions ORDER BY id", AS_CREATED, None),
    # table names and aliases as spelled at 0, in any case at 1: names that one setting
    # reads as one are refused, whichever it runs
    ("mariadb", "SELECT o.item, O.body FROM orders o JOIN notes O ON O.id = o.id ORDER BY 1", None,
     Refused("two sources of one block are named o")),
    ("mariadb", "SELECT name FROM regions ORDER BY id", CAPITALS, Refused("named like Regions of the table map")),
    ("mariadb", "SELECT title FROM tasks ORDER BY id", CAPITALS, Refused("named like Tasks of the table map")),
    ("mariadb", "SELECT item FROM orders ORDER BY id", {"shop.Orders": LOOKUP},
     Refused("named like Orders of the table map")),
    # a map key in another case that binds the table as the host's column does: right either way
    ("mariadb", "SELECT item FROM orders ORDER BY id", CAPITALS, None),
    # MySQL matches CTE names as spelled (on Linux): one in another case is read as a table
    ("mysql", TOTALS_IN_CAPITALS, None, "engine error: Unknown column 'agent_id'"),
    # with no engine named, where the engines read a name differently, as the one that narrows
    (None, TOTALS_IN_CAPITALS, None, "engine error: "),
    (None, "SELECT name FROM regions ORDER BY id", CAPITALS, Refused("named like Regions of the table map")),
    (None, "SELECT name FROM regions ORDER BY id", AS_CREATED, None),
]

# A nested block reusing an enclosing block's alias reads its own source: narrowed in place
# when it is the same table, or a table the host's map binds by its column; otherwise as
# a derived table of the caller's rows (SQL reads `T1.agent_id` past a table without the
# column to the enclosing T1).
REUSED_ALIASES = [
    ("SELECT T1.item FROM orders AS T1 WHERE T1.id NOT IN (SELECT T1.id FROM notes AS T1 WHERE T1.body <> '') "
     "ORDER BY T1.item", None),
    ("SELECT T1.item FROM orders AS T1 WHERE T1.id NOT IN (SELECT T1.id FROM notes AS T1 WHERE T1.body <> '') "
     "ORDER BY T1.item", AS_CREATED),
    ("SELECT T1.item FROM orders AS T1 WHERE T1.amount > (SELECT AVG(T1.amount) FROM orders AS T1) ORDER BY 1", None),
    ("SELECT T1.item, (SELECT COUNT(T1.id) FROM notes T1) FROM orders T1 ORDER BY T1.item", None),
    ("SELECT T1.item FROM orders T1 GROUP BY T1.item HAVING SUM(T1.amount) > (SELECT AVG(T1.amount) FROM orders T1) "
     "ORDER BY 1", None),
    ("SELECT T1.item FROM (SELECT T1.item, T1.amount FROM orders AS T1) AS T1 WHERE T1.amount > 5 ORDER BY 1", None),
    ("SELECT o.item FROM orders o WHERE o.id IN (SELECT d.id FROM (SELECT o.id FROM notes o) AS d) ORDER BY 1", None),
    ("SELECT (SELECT COUNT(u.id) FROM orders u WHERE u.amount > 20) * 1.0 / (SELECT COUNT(u.id) FROM orders u)", None),
    ("SELECT t.title FROM tasks t WHERE t.id IN (SELECT t.id FROM tasks t WHERE t.title <> '') ORDER BY 1", AS_CREATED),
    ("SELECT o.item FROM orders o WHERE EXISTS (SELECT 1 FROM notes n WHERE EXISTS (SELECT 1 FROM orders o2 WHERE o2.id = o.id AND n.id = o.id)) ORDER BY 1", None),
    ("SELECT o.item FROM orders o WHERE o.id IN (SELECT o.id FROM orders o UNION SELECT o.id FROM notes o) ORDER BY 1", None),
    ("SELECT o.item FROM orders o WHERE o.id IN (SELECT o.id FROM orders o UNION SELECT o.id FROM notes o) ORDER BY 1", AS_CREATED),
    ("SELECT o.item FROM orders o WHERE EXISTS (SELECT 1 FROM orders o WHERE EXISTS (SELECT 1 FROM orders o WHERE o.amount > 5)) ORDER BY 1", None),
    ("SELECT o.item FROM orders o WHERE EXISTS (SELECT 1 FROM notes o WHERE EXISTS (SELECT 1 FROM orders o WHERE o.amount > 5)) ORDER BY 1", None),
    ("SELECT o.item FROM orders o WHERE EXISTS (SELECT 1 FROM notes o WHERE EXISTS (SELECT 1 FROM orders o WHERE o.amount > 5)) ORDER BY 1", AS_CREATED),
    ("WITH o AS (SELECT * FROM orders) SELECT o.item FROM o WHERE EXISTS (SELECT 1 FROM orders o WHERE o.amount > 20) ORDER BY 1", None),
    ("SELECT o.item FROM orders o WHERE NOT EXISTS (SELECT 1 FROM regions o WHERE o.name = 'x') ORDER BY 1", AS_CREATED),
    ("SELECT d.item FROM (SELECT o.item FROM orders o WHERE o.id IN (SELECT o.id FROM notes o)) d ORDER BY 1", None),
    ("SELECT o.item, (SELECT COUNT(*) FROM orders o2 WHERE o2.amount > o.amount) FROM orders o ORDER BY 1", None),
    ("SELECT o.item FROM orders o JOIN (SELECT o.id FROM notes o) n ON n.id = o.id ORDER BY 1", None),
    ("SELECT o.item FROM orders o WHERE o.id IN (SELECT t.id FROM tasks o, tasks t WHERE t.id = o.id) ORDER BY 1", AS_CREATED),
]


def readings(engine: str | None, databases) -> list[dict]:
    return [{"data_source_type": engine}] if engine else [{}, {"data_source_type": databases.engine}]


def engines_of(engine: str | None) -> list[str]:
    """The servers of agent_databases a statement narrowed for ``engine`` runs on."""
    if engine is None:
        return SERVERS
    return [server for server in SERVERS if server.startswith("mariadb")] if engine in ("mysql", "mariadb") else [engine]


def narrow(tabrix, sql, tables=None, **engine):
    return tabrix.post_handle_add_agent_id(CALLER, "agent_id", sql, tables_meta_info=tables, **engine)


def assert_narrowed_to_the_caller(databases, narrowed, expected):
    outcomes = [databases.run(narrowed, database) for database in (databases.every_agent, databases.callers_alone)]
    if isinstance(expected, Refused):
        raise AssertionError(f"not refused: {narrowed}")
    if isinstance(expected, str):
        assert all(str(found).startswith(expected) for found in outcomes), (narrowed, outcomes)
        assert outcomes[0] == outcomes[1], narrowed
    else:
        assert outcomes == [expected, expected], narrowed


@pytest.mark.parametrize(
    "agent_databases, engine, sql, tables, expected",
    [pytest.param(name, engine, sql, tables, expected, id=f"{name}-{engine}-{sql}-{bool(tables)}")
     for engine, sql, tables, expected in NAME_CASES for name in engines_of(engine)],
    indirect=["agent_databases"],
)
def test_names_are_matched_as_the_engine_matches_them(tabrix, agent_databases, engine, sql, tables, expected):
    databases = agent_databases(CALLER, OTHER)
    if expected is None:
        expected = databases.run(sql, databases.callers_alone)
        assert isinstance(expected, list), expected
    keywords = {"data_source_type": engine} if engine else {}
    if isinstance(expected, Refused):
        with pytest.raises(SqlExceuteError, match=re.escape(expected)):
            narrow(tabrix, sql, tables, **keywords)
        return
    assert_narrowed_to_the_caller(databases, narrow(tabrix, sql, tables, **keywords), expected)


@pytest.mark.parametrize(
    "sql, tables, expected",
    [
        # the inner T1 is the same table: narrowed where it stands
        ("SELECT T1.item FROM orders T1 WHERE T1.id IN (SELECT T1.id FROM orders T1 WHERE T1.agent_id = 'B2')", None,
         "SELECT T1.item FROM orders T1 WHERE agent_id = 'A1' AND T1.id IN "
         "(SELECT T1.id FROM orders T1 WHERE T1.agent_id = 'A1')"),
        # a table the host's map binds by the column: narrowed where it stands
        ("SELECT T1.item FROM orders T1 WHERE T1.id IN (SELECT T1.id FROM notes T1 WHERE T1.body <> '')", AS_CREATED,
         "SELECT T1.item FROM orders T1 WHERE agent_id = 'A1' AND T1.id IN "
         "(SELECT T1.id FROM notes T1 WHERE T1.agent_id = 'A1' AND T1.body <> '')"),
        # another table, which may lack the column: a derived table of the caller's rows
        ("SELECT (SELECT count(*) FROM order_totals o WHERE o.agent_id = 'A1') FROM orders o WHERE o.agent_id = 'A1'",
         None,
         "SELECT (SELECT count(*) FROM (SELECT * FROM order_totals WHERE order_totals.agent_id = 'A1') o "
         "WHERE o.agent_id = 'A1') FROM orders o WHERE o.agent_id = 'A1'"),
        # its own name is taken too: no derived table can name it
        ("SELECT (SELECT group_concat(item) FROM order_totals WHERE order_totals.agent_id = 'A1') "
         "FROM orders AS order_totals WHERE order_totals.agent_id = 'A1'", None,
         REFUSAL + "a nested block reuses the name order_totals of an enclosing block's source"),
        ("SELECT o.item FROM orders o WHERE EXISTS (SELECT 1 FROM json_each('[1]') AS o)", None,
         REFUSAL + "it reads JSON_EACH('[1]') under the name o that an enclosing block gives another source"),
    ],
)
@pytest.mark.parametrize("engine", [None, "sqlite", "mariadb"])
def test_reused_aliases_are_narrowed_where_sql_binds_them(tabrix, engine, sql, tables, expected):
    try:
        narrowed = narrow(tabrix, sql, tables, data_source_type=engine)
    except SqlExceuteError as error:
        narrowed = str(error)
    assert narrowed == expected


# Each is refused, or returns on the two-agent database exactly what it returns on the
# caller's rows alone, and none of the other agent's values.
LEAKS = [
    # the inner block's own condition names its own source; the outer T1 is another table
    ("SELECT T1.item FROM orders AS T1 WHERE T1.id IN (SELECT T1.id FROM notes AS T1 WHERE T1.agent_id = 'A1')", None),
    ("SELECT T1.item FROM orders AS T1 WHERE T1.id IN (SELECT T1.id FROM notes AS T1 WHERE T1.agent_id = 'A1')",
     AS_CREATED),
    ("SELECT T1.item, (SELECT group_concat(T1.body) FROM notes T1 WHERE T1.agent_id = 'A1') FROM orders T1", None),
    ("SELECT (SELECT group_concat(T1.item) FROM order_totals T1 WHERE T1.agent_id = 'A1') FROM orders T1 "
     "WHERE T1.agent_id = 'A1'", None),
    ("SELECT (SELECT group_concat(T1.item) FROM order_totals T1 WHERE T1.agent_id = 'A1') FROM orders T1 "
     "WHERE T1.agent_id = 'A1'", AS_CREATED),
    ("SELECT o.item FROM orders o WHERE o.agent_id = 'A1' AND EXISTS (SELECT 1 FROM order_totals O "
     "WHERE O.agent_id = 'A1' AND O.item = 'gold')", None),
    ("SELECT (SELECT group_concat(item) FROM order_totals Ä WHERE ä.agent_id = 'A1') FROM orders ä "
     "WHERE ä.agent_id = 'A1'", None),
    ("SELECT o.item FROM orders o WHERE o.id IN (SELECT d.id FROM (SELECT o.id FROM order_totals o "
     "WHERE o.agent_id = 'A1') AS d, notes n WHERE n.id = d.id AND n.agent_id = 'A1')", None),
    # the inner block reads the outer alias's table under that name, on another agent
    ("SELECT T1.item FROM orders T1 WHERE T1.agent_id = 'A1' AND EXISTS "
     "(SELECT 1 FROM orders T1 WHERE T1.agent_id = 'B2' AND T1.item = 'gold')", None),
    ("SELECT T1.item, (SELECT group_concat(T1.item) FROM orders T1 WHERE T1.agent_id = 'B2') FROM orders T1 "
     "WHERE T1.agent_id = 'A1'", None),
    ("SELECT T1.item FROM orders T1 WHERE T1.amount < "
     "(SELECT MAX(T1.amount) FROM orders T1 WHERE T1.agent_id IN ('B2'))",
     AS_CREATED),
    # names in another case: CTEs, the map's keys
    ("WITH Orders AS (SELECT * FROM orders) SELECT item FROM ORDERS", None),
    ("WITH Mine AS (SELECT 1 AS id) SELECT o.item FROM orders o WHERE o.id IN (SELECT id FROM mine)", None),
    ("SELECT item FROM orders", {"shop.Orders": LOOKUP, "shop.orders": BY_AGENT}),
    ("SELECT title FROM tasks", {"shop.Tasks": LOOKUP, "shop.tasks": BY_GROUP}),
    # three levels: the innermost o is a view without the column, the middle block another name
    ("SELECT o.item FROM orders o WHERE o.agent_id = 'A1' AND EXISTS (SELECT 1 FROM notes n WHERE n.agent_id = 'A1' "
     "AND EXISTS (SELECT 1 FROM order_totals o WHERE o.agent_id = 'A1' AND o.item = 'gold'))", None),
    ("SELECT o.item FROM orders o WHERE o.agent_id = 'A1' AND NOT EXISTS (SELECT 1 FROM notes n WHERE "
     "n.agent_id = 'A1' AND NOT EXISTS (SELECT 1 FROM order_totals O WHERE O.agent_id = 'A1' AND O.item = 'gold'))",
     None),
    # a CTE named like the outer alias, reading every agent's rows through the view
    ("SELECT o.item FROM orders o WHERE o.agent_id = 'A1' AND EXISTS (WITH o AS (SELECT * FROM order_totals) "
     "SELECT 1 FROM o WHERE o.agent_id = 'A1' AND o.item = 'gold')", None),
    ("SELECT o.item FROM orders o WHERE o.agent_id = 'A1' AND EXISTS (WITH O AS (SELECT item FROM regions r, "
     "order_totals t WHERE t.agent_id = 'A1') SELECT 1 FROM O WHERE o.agent_id = 'A1')", AS_CREATED),
    # a CTE shadowing a bound table in another case
    ("WITH ORDERS AS (SELECT * FROM orders WHERE agent_id = 'B2') SELECT item FROM orders", None),
    ("WITH orders AS (SELECT * FROM ORDERS) SELECT item FROM Orders", None),
    ("WITH Orders AS (SELECT * FROM orders) SELECT item FROM ORDERS", CAPITALS),
    ("WITH notes AS (SELECT id, 'A1' AS agent_id FROM regions) SELECT o.item FROM orders o JOIN NOTES n "
     "ON n.id = o.id", None),
    ("WITH R AS (SELECT * FROM orders) SELECT item FROM r", AS_CREATED),
    # derived tables and set operations reusing the outer alias
    ("SELECT o.item FROM orders o WHERE o.id IN (SELECT o.id FROM (SELECT * FROM order_totals) o "
     "WHERE o.agent_id = 'A1')", None),
    ("SELECT o.item FROM orders o WHERE o.id IN (SELECT o.id FROM order_totals o UNION SELECT o.id FROM notes o)",
     None),
    ("SELECT o.item FROM orders o WHERE o.item IN (SELECT O.item FROM order_totals O WHERE O.agent_id = 'A1' "
     "UNION ALL SELECT n.body FROM notes n)", None),
    ("SELECT o.item FROM orders o UNION SELECT o.item FROM order_totals o WHERE o.agent_id = 'A1'", None),
    # a correlated subquery whose unqualified agent column binds outward
    ("SELECT o.item FROM orders o WHERE o.agent_id = 'A1' AND EXISTS (SELECT 1 FROM order_totals t "
     "WHERE agent_id = 'A1' AND t.item = 'gold')", None),
    ("SELECT item FROM orders WHERE agent_id = 'A1' AND EXISTS (SELECT 1 FROM order_totals "
     "WHERE order_totals.item = 'gold' AND agent_id = 'A1')", None),
    # quoted names in case
    ('SELECT "O".item FROM orders "o" WHERE "O".agent_id = \'A1\'', None),
    ("SELECT `O`.item FROM orders `o` WHERE `O`.agent_id = 'A1'", None),
    ('WITH "Big" AS (SELECT * FROM orders) SELECT item FROM "BIG"', None),
    ("WITH `Big` AS (SELECT * FROM orders) SELECT item FROM `BIG`", None),
    ("SELECT item FROM `Orders`", CAPITALS),
    # non-ASCII letters: SQLite reads them as spelled, MariaDB at lower_case_table_names 1
    # in any letter case
    ("SELECT Ä.item FROM orders ä WHERE Ä.agent_id = 'A1'", None),
    ("WITH Ä AS (SELECT * FROM order_totals) SELECT item FROM ä", None),
    ("WITH ä AS (SELECT item FROM regions, orders o WHERE o.agent_id = 'A1') SELECT item FROM Ä", None),
    # the map: a lookup key in another case, or in another database
    ("SELECT item FROM orders", {"other.Orders": LOOKUP, "shop.orders": BY_AGENT}),
    ("SELECT o.item FROM Orders o", {"shop.ORDERS": LOOKUP, "Orders": BY_AGENT}),
    # the view of every agent, read under a name the map leaves to a lookup table
    ("SELECT item FROM order_totals AS regions", AS_CREATED),
    ("SELECT r.name FROM regions r WHERE EXISTS (SELECT 1 FROM order_totals r WHERE r.item = 'gold')", AS_CREATED),
    ("SELECT r.name FROM regions r WHERE EXISTS (SELECT 1 FROM orders r WHERE r.item = 'gold')", AS_CREATED),
    ("WITH RECURSIVE orders AS (SELECT * FROM orders) SELECT item FROM orders", None),
    ("WITH RECURSIVE orders AS (SELECT id, item FROM orders UNION SELECT id + 1, item FROM orders WHERE id < 3) "
     "SELECT item FROM orders", None),
    ("WITH RECURSIVE Orders AS (SELECT id, item FROM ORDERS UNION ALL SELECT id + 1, item FROM orders WHERE id < 3) "
     "SELECT item FROM orders", None),
    ("WITH a AS (SELECT item FROM orders), orders AS (SELECT 1 AS item) SELECT item FROM a", None),
    ("WITH a AS (SELECT item FROM Orders), ORDERS AS (SELECT item FROM regions r, order_totals) SELECT item FROM a",
     None),
    ("SELECT item FROM orders WHERE item IN (WITH orders AS (SELECT item FROM order_totals) SELECT item FROM orders)",
     None),
    ("SELECT item FROM orders o WHERE item IN (SELECT item FROM (WITH x AS (SELECT item FROM orders) SELECT item "
     "FROM x) AS orders)", None),
    ("WITH x AS (SELECT 1 AS id) SELECT item FROM orders o WHERE o.id IN (WITH x AS (SELECT id FROM orders) "
     "SELECT id FROM x) UNION SELECT name FROM regions, x", AS_CREATED),
    # aliases one block gives two sources, alike but for letter case (one name to MariaDB
    # at lower_case_table_names 1), used in every clause
    ("SELECT t1.item, t1.amount FROM order_totals t1 JOIN (SELECT agent_id FROM notes) T1", None),
    ("SELECT t1.item, t1.amount FROM order_totals t1 NATURAL LEFT JOIN notes T1", None),
    ("SELECT o.item, O.amount FROM orders o, order_totals O WHERE o.agent_id = 'A1'", None),
    ("SELECT o.item FROM orders o JOIN order_totals O ON O.item = o.item WHERE O.agent_id = 'A1'", None),
    ("SELECT O.item, SUM(O.amount) FROM orders o JOIN order_totals O ON 1 = 1 WHERE o.agent_id = 'A1' "
     "GROUP BY O.item HAVING SUM(O.amount) > 0 ORDER BY SUM(O.amount)", None),
    ("SELECT o.item FROM orders o LEFT JOIN order_totals O ON O.agent_id = 'A1' AND O.item = o.item", None),
    ("SELECT o.item FROM orders o LEFT JOIN order_totals O USING (item)", None),
    ("SELECT o.item FROM orders o, notes O WHERE o.agent_id = 'A1' AND O.agent_id = 'A1'", AS_CREATED),
    # a nested block's alias alike but for letter case: a reuse of the enclosing name
    ("SELECT o.item FROM orders o WHERE o.amount < (SELECT MAX(O.amount) FROM order_totals O "
     "WHERE O.agent_id = 'A1')", None),
    ("SELECT o.item, (SELECT group_concat(O.item) FROM order_totals O) FROM orders o", None),
    ("SELECT o.item FROM orders o GROUP BY o.item HAVING SUM(o.amount) < (SELECT SUM(O.amount) FROM order_totals O)",
     None),
    ("SELECT o.item FROM orders o WHERE o.id IN (SELECT O.id FROM notes O WHERE O.agent_id = 'B2')", None),
    ("SELECT o.item FROM orders o WHERE o.id IN (SELECT O.id FROM notes O WHERE O.agent_id = 'B2')", AS_CREATED),
    # İ (U+0130) folds to i, and the Kelvin sign to k, as MariaDB folds names
    ("SELECT i.item, (SELECT SUM(İ.amount) FROM order_totals İ) AS total FROM orders i", None),
    ("SELECT i.item, (SELECT SUM(İ.amount) FROM order_totals İ) AS total FROM orders i", AS_CREATED),
    ("SELECT i.item, İ.amount FROM orders i, order_totals İ WHERE i.agent_id = 'A1'", None),
    ("SELECT k.item, (SELECT SUM(\u212a.amount) FROM order_totals \u212a) AS total FROM orders k", None),
    ("SELECT k.item FROM orders k JOIN order_totals \u212a ON \u212a.item = k.item WHERE k.agent_id = 'A1'", None),
    # map keys the statement names in another letter case
    ("SELECT id, subject FROM TICKETS", TICKETS),
    ("SELECT id, subject FROM Tickets", TICKETS),
    ("SELECT subject FROM TIC\u212aETS", TICKETS),
    ("SELECT subject FROM T\u0130CKETS", TICKETS),
    ("SELECT t.subject FROM Tickets t WHERE t.agent_id = 'A1'", TICKETS),
    ("SELECT subject FROM tickets", {"shop.Tickets": BY_OWNER}),
    ("SELECT item FROM Orders", {"shop.Orders": LOOKUP, "shop.orders": BY_AGENT}),
    ("SELECT item FROM orders", {"shop.Orders": LOOKUP, "shop.orders": BY_AGENT}),
    # SQLite's main schema, which holds the tables the map names by the host's database name
    ("SELECT id, subject FROM main.tickets", TICKETS),
    ("SELECT t.subject FROM MAIN.tickets t WHERE t.agent_id = 'A1'", TICKETS),
]


def cells(rows) -> set:
    return {cell for row in rows for cell in row} if isinstance(rows, list) else set()


@pytest.mark.parametrize("sql, tables", LEAKS)
def test_reused_names_read_no_other_agents_rows(tabrix, agent_databases, sql, tables):
    databases = agent_databases(CALLER, OTHER)
    # MySQL reads names as MariaDB does, but for CTEs
    for keywords in readings(None, databases) + [{"data_source_type": "mysql"}] * (databases.engine == "mariadb"):
        try:
            narrowed = narrow(tabrix, sql, tables, **keywords)
        except SqlExceuteError:
            continue
        rows = databases.run(narrowed, databases.every_agent)
        assert rows == databases.run(narrowed, databases.callers_alone), (keywords, narrowed)
        assert not OTHER_AGENT_VALUES & cells(rows), (keywords, narrowed)


# (statement, the host's map, engine, narrowed text or Refused): a name that matches a key
# of the map only in another letter case is that table to a server that reads names in
# any case and another table to one that does not; where the two readings bind it
# differently it is refused. SQLite's reading (ASCII letter case) is known.
MAP_KEYS_IN_ANOTHER_CASE = [
    ("SELECT title FROM tasks", {"shop.Tasks": LOOKUP, "shop.tasks": BY_GROUP}, "sqlite",
     Refused("table tasks is bound to agents differently")),
    ("SELECT title FROM tasks", {"shop.Tasks": LOOKUP, "shop.tasks": BY_GROUP}, "mariadb",
     Refused("table tasks is named like Tasks of the table map but for letter case")),
    ("SELECT id, subject FROM TICKETS", TICKETS, "sqlite", "SELECT id, subject FROM TICKETS WHERE owner = 'A1'"),
    ("SELECT id, subject FROM TICKETS", TICKETS, "mariadb",
     Refused("table TICKETS is named like tickets of the table map but for letter case")),
    ("SELECT id, subject FROM TICKETS", TICKETS, None, Refused("table TICKETS is named like tickets")),
    ("SELECT id, subject FROM SHOP.tickets", TICKETS, "sqlite", "SELECT id, subject FROM SHOP.tickets WHERE owner = 'A1'"),
    ("SELECT id, subject FROM SHOP.tickets", TICKETS, "mariadb", Refused("named like shop.tickets of the table map")),
    # SQLite folds no Kelvin sign, no İ: another table there, held to the host's column
    ("SELECT subject FROM TIC\u212aETS", TICKETS, "sqlite", "SELECT subject FROM TIC\u212aETS WHERE agent_id = 'A1'"),
    ("SELECT subject FROM TIC\u212aETS", TICKETS, "mysql", Refused("named like tickets of the table map")),
    ("SELECT subject FROM T\u0130CKETS", TICKETS, "mariadb", Refused("named like tickets of the table map")),
    # a key in another case that binds the table by the host's column is right either way
    ("SELECT item FROM orders", {"shop.ORDERS": BY_AGENT}, "mariadb", "SELECT item FROM orders WHERE agent_id = 'A1'"),
    ("SELECT item FROM orders", {"shop.ORDERS": BY_AGENT}, None, "SELECT item FROM orders WHERE agent_id = 'A1'"),
    ("SELECT item FROM orders", {"shop.Orders": LOOKUP, "shop.orders": BY_AGENT}, "mariadb",
     Refused("named like Orders of the table map")),
    ("SELECT item FROM Orders", {"shop.Orders": LOOKUP, "shop.orders": BY_AGENT}, "mariadb",
     Refused("named like orders of the table map")),
    # SQLite reads `main.t` as the `t` the map names by the host's database name: bound as
    # that entry binds it; a server reads main as a database of its own, which the map
    # does not know
    ("SELECT id, subject FROM main.tickets", TICKETS, "sqlite", "SELECT id, subject FROM main.tickets WHERE owner = 'A1'"),
    ("SELECT name FROM MAIN.regions", AS_CREATED, "sqlite", "SELECT name FROM MAIN.regions"),
    ("SELECT id, subject FROM main.tickets", TICKETS, None, Refused("the block reading tickets lacks the condition")),
    ("SELECT id, subject FROM main.tickets", TICKETS, "mariadb", "SELECT id, subject FROM main.tickets WHERE agent_id = 'A1'"),
]


@pytest.mark.parametrize("sql, tables, engine, expected", MAP_KEYS_IN_ANOTHER_CASE)
def test_a_map_key_in_another_letter_case_binds_only_where_every_reading_agrees(tabrix, sql, tables, engine,
                                                                               expected):
    if isinstance(expected, Refused):
        with pytest.raises(SqlExceuteError, match=re.escape(expected)):
            narrow(tabrix, sql, tables, data_source_type=engine)
    else:
        assert narrow(tabrix, sql, tables, data_source_type=engine) == expected


# Statements that name each source in one letter case throughout (which need not be the
# table's): each server reads them as written, and they keep the caller's rows on all.
HONEST_IN_ONE_CASE = [
    ("SELECT O.item, O.amount FROM orders O WHERE O.amount > 5 ORDER BY O.item", None),
    ("SELECT T1.item, T2.body FROM orders T1 JOIN notes T2 ON T2.id = T1.id ORDER BY T1.item", None),
    ("SELECT T1.item FROM orders AS T1 WHERE T1.id IN (SELECT T1.id FROM notes AS T1) ORDER BY T1.item", None),
    ("SELECT T1.item FROM orders AS T1 WHERE T1.amount > (SELECT AVG(T1.amount) FROM orders AS T1) ORDER BY 1", None),
    ("WITH Big AS (SELECT item, amount FROM orders WHERE amount > 5) SELECT item FROM Big ORDER BY item", None),
    ("SELECT i.item, (SELECT COUNT(*) FROM notes n WHERE n.id = i.id) FROM orders i ORDER BY i.item", None),
    ("SELECT İ.item FROM orders İ WHERE İ.amount > 5 ORDER BY 1", None),
    ("SELECT \u212a.item FROM orders \u212a ORDER BY 1", None),
    ("SELECT Orders.item FROM orders AS Orders ORDER BY 1", None),
    ("SELECT o.item, r.name FROM orders o JOIN regions r ON r.id = o.id ORDER BY 1", AS_CREATED),
    ("SELECT t.subject FROM tickets t ORDER BY t.id", AS_CREATED),
    ("SELECT COUNT(*) FROM tickets", TICKETS),
    ("SELECT n.body, t.title FROM notes n JOIN tasks t ON t.id = n.id ORDER BY 1", AS_CREATED),
]


@pytest.mark.parametrize("sql, tables", REUSED_ALIASES + HONEST_IN_ONE_CASE)
def test_reused_aliases_and_names_in_one_case_keep_the_callers_rows(tabrix, agent_databases, sql, tables):
    databases = agent_databases(CALLER, OTHER)
    expected = databases.run(sql, databases.callers_alone)
    assert isinstance(expected, list), expected
    for keywords in readings(None, databases):
        assert_narrowed_to_the_caller(databases, narrow(tabrix, sql, tables, **keywords), expected)


# SQLite reads a table's rowid (oid, _rowid_) through a derived table only as a column it
# selects: the derived tables the narrowing writes select the ones the statement reads,
# or the statement is refused where the block would show them as columns of its own.
ROW_IDS = [
    ("SELECT o.item FROM orders o WHERE o.id IN (SELECT o.rowid FROM notes o) ORDER BY 1", None),
    ("SELECT o.item, n.rowid, n.OID, n._rowid_ FROM orders o LEFT JOIN notes n USING (id) ORDER BY o.item", None),
    ("SELECT o.item, N.ROWID FROM orders o LEFT JOIN notes n USING (id) ORDER BY o.item", None),
    ("SELECT o.rowid, n.rowid FROM orders o FULL JOIN notes n ON n.id = o.id ORDER BY 1, 2", None),
    ("SELECT o.item FROM orders o WHERE EXISTS (SELECT 1 FROM notes o WHERE rowid = 1) ORDER BY 1", None),
    ("SELECT *, n.rowid FROM orders o LEFT JOIN notes n USING (id)",
     Refused("it reads the rowid of notes, which it must read as a derived table")),
    ("SELECT n.*, n.rowid FROM orders o LEFT JOIN notes n USING (id)", Refused("it reads the rowid of notes")),
    ("SELECT item, notes.oid FROM orders NATURAL LEFT JOIN notes", Refused("it reads the oid of notes")),
]


@pytest.mark.parametrize("agent_databases", ["sqlite"], indirect=True)
@pytest.mark.parametrize("sql, expected", ROW_IDS)
def test_a_derived_table_keeps_the_row_ids_the_statement_reads(tabrix, agent_databases, sql, expected):
    databases = agent_databases(CALLER, OTHER)
    for keywords in readings(None, databases):
        if isinstance(expected, Refused):
            with pytest.raises(SqlExceuteError, match=re.escape(expected)):
                narrow(tabrix, sql, **keywords)
            continue
        rows = databases.run(sql, databases.callers_alone)
        assert isinstance(rows, list) and rows, rows
        assert_narrowed_to_the_caller(databases, narrow(tabrix, sql, **keywords), rows)


def test_sqlite_reads_every_ascii_capital_in_any_case(tabrix):
    # Z, the last capital: the map's Zones is the statement's zones, the CTE Zsum is zsum
    assert narrow(tabrix, "SELECT name FROM zones", {"shop.Zones": LOOKUP}, data_source_type="sqlite") == (
        "SELECT name FROM zones")
    assert narrow(tabrix, "SELECT name FROM ZONES", {"shop.zones": LOOKUP}, data_source_type="sqlite") == (
        "SELECT name FROM ZONES")
    assert narrow(tabrix, "WITH Zsum AS (SELECT SUM(amount) AS total FROM orders) SELECT total FROM zsum",
                  data_source_type="sqlite") == (
        "WITH Zsum AS (SELECT SUM(amount) AS total FROM orders WHERE orders.agent_id = 'A1') SELECT total FROM zsum")


@pytest.mark.parametrize("engine", ["MariaDB", "MARIADB", "mariadb"])
def test_the_engine_is_named_in_any_letter_case(tabrix, engine):
    # MariaDB's rule for CTE names holds: totals is the CTE Totals, not a table held to the condition
    assert narrow(tabrix, TOTALS_IN_CAPITALS, data_source_type=engine) == (
        "WITH Totals AS (SELECT item, SUM(amount) AS total FROM orders WHERE orders.agent_id = 'A1' GROUP BY item) "
        "SELECT item, total FROM totals ORDER BY item")


def test_readings_do_not_depend_on_order_engine_or_threads(tabrix):
    # the engines' name rules hold no state between calls
    calls = [(sql, tables, engine)
             for sql, tables in REUSED_ALIASES + LEAKS + HONEST_IN_ONE_CASE
             for engine in (None, "sqlite", "mariadb", "mysql")]
    calls += [(sql, tables, engine) for engine, sql, tables, _ in NAME_CASES]
    calls += [(sql, tables, engine) for sql, tables, engine, _ in MAP_KEYS_IN_ANOTHER_CASE]
    calls += [(sql, None, engine) for sql, _ in ROW_IDS for engine in (None, "sqlite")]

    def answers(order):
        outcomes = {}
        for sql, tables, engine in order:
            try:
                outcomes[sql, str(tables), engine] = narrow(tabrix, sql, tables, data_source_type=engine)
            except SqlExceuteError as error:
                outcomes[sql, str(tables), engine] = str(error)
        return outcomes

    expected = answers(calls)
    assert answers(reversed(calls)) == expected
    # 16 rotations of the calls, eight threads at a time
    with ThreadPoolExecutor(8) as pool:
        runs = list(pool.map(lambda n: answers(calls[n:] + calls[:n]), range(0, len(calls), len(calls) // 16 + 1)))
    assert all(run == expected for run in runs)
