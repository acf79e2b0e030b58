"""Text-to-SQL steps at scale.

Schema text: the streamed schema of 100 and 1,000 tables of 30 fields (goal: linear
growth, 1,000 tables in at most 50 ms).

Agent condition: the whole `post_handle_add_agent_id` per statement against sqlglot's
bare parse of the same statements in the same dialects (both configured dialects, and
SQLite's alone as a named engine). The accepted set holds statements whose text rewrite
already narrows them (goal: at most 1.3x the bare parse); the fallback set, reported
apart, holds statements whose conditions are spliced into the model's text where the
parse places them, each then read again in every dialect. Rounds of the check and of the bare parse alternate, so machine noise
falls on both; each row prints the median of the per-round ratios. Then a chain of
1,000 and of 2,000 common table expressions (62 KB, under the size limit) shows the
cost growing linearly with the statement, and an oversized statement is refused
before it is read.
"""
from __future__ import annotations

import asyncio
import logging
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

FIELDS = 30
ROUNDS = 5
SCHEMA_GOAL_MS = 50.0
CONDITION_ROUNDS = 21
CONDITION_GOAL = 1.3

# Statements as a model writes them, which the text rewrite narrows as they stand.
ACCEPTED = {
    "filter and order": "SELECT item, amount FROM orders WHERE amount > 10 ORDER BY amount DESC",
    "grouped": "SELECT item, SUM(amount) AS total FROM orders GROUP BY item ORDER BY total DESC LIMIT 5",
    "model's condition": "SELECT * FROM orders WHERE agent_id IN ('a', 'b') AND amount BETWEEN 1 AND 100",
    "join by alias": ("SELECT o.item, n.body FROM orders o JOIN notes n ON o.id = n.id "
                      "WHERE o.agent_id = 'x' AND n.agent_id = 'y' AND o.amount > 5"),
    "nested block": ("SELECT item, amount FROM orders WHERE orders.agent_id = 'x' AND id IN "
                     "(SELECT n.id FROM notes n WHERE n.agent_id = 'y' AND n.body LIKE '%late%')"),
    "date range": ("SELECT item, COUNT(*) AS orders, AVG(amount) AS average FROM orders "
                   "WHERE created BETWEEN '2024-01-01' AND '2024-12-31' AND amount > 0 "
                   "GROUP BY item HAVING COUNT(*) > 2 ORDER BY average DESC LIMIT 10"),
    "union": "SELECT item FROM orders WHERE amount > 1 UNION SELECT body FROM notes WHERE id > 0",
}
# Statements narrowed by the splice: a nested block, a top-level OR, a lower-case clause.
FALLBACK = {
    "subquery": "SELECT * FROM orders WHERE id IN (SELECT id FROM notes WHERE body = 'x')",
    "top-level OR": "SELECT * FROM orders WHERE amount = 1 OR item = 'pen'",
    "lower-case clause": "select item, sum(amount) from orders group by item order by item",
    "join without conditions": "SELECT o.item, n.body FROM orders o JOIN notes n ON o.id = n.id WHERE o.amount > 5",
}
ENGINES = {"mysql and sqlite": ({}, ("mysql", "sqlite")), "sqlite engine": ({"data_source_type": "sqlite"}, ("sqlite",))}


def tables_map(count: int) -> dict:
    return {
        f"sales.table_{t}": [f"第{t}张业务表", {f"column_{f}": f"字段{f}的业务含义" for f in range(FIELDS)}, "agent_id", []]
        for t in range(count)
    }


def best_of(run, rounds: int = ROUNDS) -> float:
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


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
    """Median of check / baseline over alternating rounds, and the check's median time."""
    ratios, times = [], []
    for _ in range(CONDITION_ROUNDS):
        started = time.perf_counter()
        check()
        checked = time.perf_counter() - started
        started = time.perf_counter()
        baseline()
        ratios.append(checked / (time.perf_counter() - started))
        times.append(checked)
    return statistics.median(ratios), statistics.median(times)


def cte_chain(count: int) -> str:
    first = "c0 AS (SELECT * FROM orders WHERE orders.agent_id = 'x')"
    return "WITH " + first + "".join(f", c{n} AS (SELECT * FROM c{n - 1})" for n in range(1, count)) + \
        f" SELECT * FROM c{count - 1}"


def report_agent_condition(tabrix, sqlglot) -> None:
    from utils.exceptions import SqlExceuteError

    for label, statements in (("accepted", ACCEPTED), ("fallback", FALLBACK)):
        for engine_label, (engine, dialects) in ENGINES.items():
            sqls = list(statements.values())
            ratio, seconds = median_ratio(narrowing(tabrix, sqls, engine), bare_parse(sqlglot, sqls, dialects))
            goal = ""
            if label == "accepted":
                goal = f", goal <= {CONDITION_GOAL}x: {'met' if ratio <= CONDITION_GOAL else 'missed'}"
            print(f"agent condition, {label} path, {engine_label}: {len(sqls)} statements "
                  f"({', '.join(statements)}), {seconds / len(sqls) * 1e6:.0f} us per statement, "
                  f"x{ratio:.2f} the bare parse{goal}")
    half, whole = cte_chain(1_000), cte_chain(2_000)
    small, large = (best_of(narrowing(tabrix, [sql], {}), 3) for sql in (half, whole))
    large_parse = best_of(bare_parse(sqlglot, [whole], ("mysql", "sqlite")), 3)
    print(f"agent condition, chain of common table expressions: 1,000 ({len(half) / 1024:.0f} KB) {small * 1e3:.0f} ms, "
          f"2,000 ({len(whole) / 1024:.0f} KB) {large * 1e3:.0f} ms, growth x{large / small:.1f} (linear: x2), "
          f"x{large / large_parse:.2f} the bare parse")
    oversized = "SELECT * FROM orders WHERE id IN (" + ",".join(str(n) for n in range(60_000))
    started = time.perf_counter()
    try:
        tabrix.post_handle_add_agent_id("A1", "agent_id", oversized)
        raise AssertionError("an oversized statement was not refused")
    except SqlExceuteError:
        pass
    print(f"agent condition, oversized statement ({len(oversized) / 1024:.0f} KB): refused in "
          f"{(time.perf_counter() - started) * 1e3:.2f} ms")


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
