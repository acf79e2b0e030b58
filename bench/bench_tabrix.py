"""Text-to-SQL steps at scale.

Schema text: the streamed schema of 100 and 1,000 tables of 30 fields (goal: linear
growth, 1,000 tables in at most 50 ms).

Agent condition: the whole `post_handle_add_agent_id` per statement against sqlglot's
bare parse of the same statements in the same dialects (both configured dialects with
no engine named, and SQLite's or MySQL's alone with the engine named). The accepted set
holds statements as a language model writes them (none carries a condition of its own
on the agent column) whose text rewrite already narrows them (goal: at most 1.3x the
bare parse); the fallback set, reported apart, holds statements whose conditions are
spliced into the model's text where the parse places them, each then read again in
every dialect. Times are the process's CPU time, so that waits for the processor fall
on neither side; rounds of the check and of the bare parse alternate, so machine noise
falls on both, and each row prints the median of the per-round ratios. Then a chain of
1,000 and of 2,000 common table expressions (62 KB, under the size limit) shows the
cost growing linearly with the statement, and an oversized statement is refused before
it is read.
"""
from __future__ import annotations

import asyncio
import logging
import os
import re
import statistics
import sys
import time
from pathlib import Path

# The stand-in host imports numpy: its BLAS threads, spinning while they wait, would be
# counted in the process's CPU time on both sides of every ratio.
for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

FIELDS = 30
ROUNDS = 5
SCHEMA_GOAL_MS = 50.0
CONDITION_ROUNDS = 31
CONDITION_GOAL = 1.3

# Statements as a model writes them for a sales schema, which the text rewrite narrows
# as they stand: one table each, no condition of the model's own on the agent column.
ACCEPTED = [
    "SELECT COUNT(*) FROM orders",
    "SELECT status, COUNT(*) AS n, SUM(amount) AS total FROM orders GROUP BY status ORDER BY status",
    "SELECT id, amount FROM orders WHERE amount > 100 ORDER BY amount DESC LIMIT 5",
    "SELECT name, city FROM customers WHERE city IN ('Lyon', 'Oslo') ORDER BY name",
    "SELECT AVG(amount) AS average_order FROM orders WHERE status = 'paid'",
    "SELECT MAX(amount), MIN(amount) FROM orders WHERE order_date >= '2024-06-01'",
    "SELECT COUNT(DISTINCT customer_id) AS buyers FROM orders",
    "SELECT method, COUNT(*), SUM(paid) FROM payments GROUP BY method HAVING COUNT(*) > 1 ORDER BY method",
    "SELECT id, status, CASE WHEN amount >= 150 THEN 'large' ELSE 'small' END AS size FROM orders ORDER BY id",
    "SELECT COALESCE(city, 'unknown') AS city, COUNT(*) FROM customers GROUP BY COALESCE(city, 'unknown') ORDER BY 1",
    "SELECT * FROM orders WHERE status <> 'cancelled' AND quantity >= 2 ORDER BY id",
    "SELECT name FROM customers WHERE name LIKE '%smith%'",
    "SELECT id FROM orders WHERE amount BETWEEN 50 AND 200 ORDER BY id",
    "SELECT COUNT(*) FROM tickets WHERE status = 'open' AND priority >= 2",
    "SELECT DISTINCT status FROM orders ORDER BY status",
    "SELECT id, amount FROM orders ORDER BY amount DESC LIMIT 3 OFFSET 1",
    "SELECT SUM(quantity * amount) AS revenue FROM orders WHERE status IN ('paid', 'shipped')",
    "SELECT customer_id, COUNT(*) AS orders FROM orders GROUP BY customer_id ORDER BY orders DESC, customer_id",
    "SELECT product_id, SUM(quantity) AS units, AVG(amount) AS average FROM orders "
    "WHERE order_date BETWEEN '2024-01-01' AND '2024-12-31' GROUP BY product_id HAVING SUM(quantity) > 10 "
    "ORDER BY units DESC LIMIT 10",
    "SELECT id, name, signup_date FROM customers WHERE signup_date >= '2023-06-01' ORDER BY signup_date DESC",
    "SELECT status, ROUND(AVG(amount), 2) AS average FROM orders GROUP BY status HAVING AVG(amount) > 50",
    "SELECT id, amount, RANK() OVER (ORDER BY amount DESC) AS position FROM orders WHERE status = 'paid'",
    "SELECT UPPER(name) AS name, LENGTH(name) AS letters FROM customers WHERE city IS NOT NULL ORDER BY letters",
    "SELECT COUNT(*) AS refunds, SUM(paid) AS refunded FROM payments WHERE method = 'refund' AND paid < 0",
]
# Statements narrowed by the splice: joins, nested blocks, a lower-case clause.
FALLBACK = [
    "SELECT c.name, SUM(o.amount) AS total FROM customers c JOIN orders o ON o.customer_id = c.id "
    "GROUP BY c.name ORDER BY total DESC",
    "SELECT name FROM customers WHERE id IN (SELECT customer_id FROM orders WHERE amount > 150) ORDER BY name",
    "select status, count(*) from orders group by status order by status",
    "SELECT o.id, o.amount - COALESCE(p.paid, 0) AS outstanding FROM orders o LEFT JOIN payments p "
    "ON p.order_id = o.id WHERE o.status <> 'cancelled' ORDER BY o.id",
    "WITH totals AS (SELECT customer_id, SUM(amount) AS total FROM orders GROUP BY customer_id) "
    "SELECT c.name, t.total FROM customers c JOIN totals t ON t.customer_id = c.id ORDER BY t.total DESC",
]
ENGINES = {
    "no engine (mysql and sqlite)": ({}, ("mysql", "sqlite")),
    "sqlite engine": ({"data_source_type": "sqlite"}, ("sqlite",)),
    "mariadb engine": ({"data_source_type": "mariadb"}, ("mysql",)),
}


def tables_map(count: int) -> dict:
    return {
        f"sales.table_{t}": [f"第{t}张业务表", {f"column_{f}": f"字段{f}的业务含义" for f in range(FIELDS)}, "agent_id", []]
        for t in range(count)
    }


def best_of(run, rounds: int = ROUNDS) -> float:
    return min(cpu_seconds(run) for _ in range(rounds))


def cpu_seconds(run) -> float:
    started = time.process_time()
    run()
    return time.process_time() - started


def schema_seconds(tabrix, count: int) -> float:
    chunk = {"data_src_data": tables_map(count)}

    async def feed():
        yield chunk

    async def collect():
        return [c async for c in tabrix.get_table_schema(feed())]

    return best_of(lambda: asyncio.run(collect()))


def narrowing(tabrix, statements, engine):
    return lambda: [tabrix.post_handle_add_agent_id("A1", "agent_id", sql, **engine) for sql in statements]


def bare_parse(sqlglot, statements, dialects):
    return lambda: [sqlglot.parse(sql, read=dialect) for sql in statements for dialect in dialects]


def median_ratio(check, baseline) -> tuple[float, float]:
    """Median of check / baseline over alternating rounds (which goes first alternates
    too), and the check's median CPU time."""
    check(), baseline()  # the parser's caches and the guard's tables, made before timing
    ratios, times = [], []
    for round_number in range(CONDITION_ROUNDS):
        if round_number % 2:
            parsed = cpu_seconds(baseline)
            checked = cpu_seconds(check)
        else:
            checked = cpu_seconds(check)
            parsed = cpu_seconds(baseline)
        ratios.append(checked / parsed)
        times.append(checked)
    return statistics.median(ratios), statistics.median(times)


def cte_chain(count: int) -> str:
    first = "c0 AS (SELECT * FROM orders WHERE orders.agent_id = 'x')"
    return "WITH " + first + "".join(f", c{n} AS (SELECT * FROM c{n - 1})" for n in range(1, count)) + \
        f" SELECT * FROM c{count - 1}"


def text_rewrite(sql: str) -> str:
    """The condition written into the text as the accepted path returns it: after every
    WHERE, or before the first GROUP BY, ORDER BY or LIMIT, or at the end."""
    condition = "agent_id = 'A1'"
    if re.search("WHERE", sql, re.IGNORECASE):
        return re.sub("WHERE", f"WHERE {condition} AND ", sql, flags=re.IGNORECASE)
    for clause in ("GROUP BY", "ORDER BY", "LIMIT"):
        if clause in sql:
            return sql.replace(clause, f"WHERE {condition} {clause}")
    return f"{sql} WHERE {condition}"


def report_agent_condition(tabrix, sqlglot) -> None:
    from utils.exceptions import SqlExceuteError

    for engine, _ in ENGINES.values():
        for sql in ACCEPTED:
            narrowed = tabrix.post_handle_add_agent_id("A1", "agent_id", sql, **engine)
            assert narrowed == text_rewrite(sql), f"not on the accepted path: {sql} -> {narrowed}"

    for label, sqls in (("accepted", ACCEPTED), ("fallback", FALLBACK)):
        for engine_label, (engine, dialects) in ENGINES.items():
            ratio, seconds = median_ratio(narrowing(tabrix, sqls, engine), bare_parse(sqlglot, sqls, dialects))
            goal = ""
            if label == "accepted":
                # The check reads the statement as it will run, the condition written in:
                # that text's bare parse is the part of the ratio no check of it can drop.
                written = [text_rewrite(sql) for sql in sqls]
                floor, _ = median_ratio(bare_parse(sqlglot, written, dialects), bare_parse(sqlglot, sqls, dialects))
                goal = (f" (the narrowed text's bare parse alone x{floor:.2f}), goal <= {CONDITION_GOAL}x: "
                        f"{'met' if ratio <= CONDITION_GOAL else 'missed'}")
            print(f"agent condition, {label} path, {engine_label}: {len(sqls)} statements, "
                  f"{seconds / len(sqls) * 1e6:.0f} us CPU per statement, x{ratio:.2f} the bare parse{goal}")
    half, whole = cte_chain(1_000), cte_chain(2_000)
    small, large = (best_of(narrowing(tabrix, [sql], {}), 3) for sql in (half, whole))
    large_parse = best_of(bare_parse(sqlglot, [whole], ("mysql", "sqlite")), 3)
    print(f"agent condition, chain of common table expressions: 1,000 ({len(half) / 1024:.0f} KB) {small * 1e3:.0f} ms, "
          f"2,000 ({len(whole) / 1024:.0f} KB) {large * 1e3:.0f} ms, growth x{large / small:.1f} (linear: x2), "
          f"x{large / large_parse:.2f} the bare parse")
    oversized = "SELECT * FROM orders WHERE id IN (" + ",".join(str(n) for n in range(60_000))
    started = time.process_time()
    try:
        tabrix.post_handle_add_agent_id("A1", "agent_id", oversized)
        raise AssertionError("an oversized statement was not refused")
    except SqlExceuteError:
        pass
    print(f"agent condition, oversized statement ({len(oversized) / 1024:.0f} KB): refused in "
          f"{(time.process_time() - started) * 1e3:.2f} ms")


def main() -> int:
    import sqlglot

    import velorin.tabrix as tabrix

    logging.getLogger("velorin").setLevel(logging.WARNING)

    small, large = schema_seconds(tabrix, 100), schema_seconds(tabrix, 1_000)
    print(f"schema text, {FIELDS} fields per table: 100 tables {small * 1e3:.2f} ms, "
          f"1,000 tables {large * 1e3:.2f} ms, growth x{large / small:.1f} (linear: x10), "
          f"goal {SCHEMA_GOAL_MS:.0f} ms: {'met' if large * 1e3 <= SCHEMA_GOAL_MS else 'missed'}")
    report_agent_condition(tabrix, sqlglot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
