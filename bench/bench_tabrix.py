"""Text-to-SQL steps at scale: the streamed schema text of 100 and 1,000 tables of 30
fields (goal: linear growth, 1,000 tables in at most 50 ms), and the agent condition
applied to 100 and 1,000 statements (half kept as written, half narrowed by the SQL
parser). Prints the best of several rounds and the growth from 100 to 1,000.
"""
from __future__ import annotations

import asyncio
import logging
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

FIELDS = 30
ROUNDS = 5
SCHEMA_GOAL_MS = 50.0


def tables_map(count: int) -> dict:
    return {
        f"sales.table_{t}": [f"第{t}张业务表", {f"column_{f}": f"字段{f}的业务含义" for f in range(FIELDS)}, "agent_id", []]
        for t in range(count)
    }


def statements(count: int) -> list[str]:
    shapes = [
        "SELECT item, amount FROM orders_{n} WHERE amount > {n} ORDER BY amount",
        "SELECT item FROM orders_{n} WHERE amount > {n} OR item = 'x' UNION SELECT body FROM notes_{n}",
    ]
    return [shapes[n % 2].format(n=n) for n in range(count)]


def best_of(run) -> float:
    times = []
    for _ in range(ROUNDS):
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


def agent_condition_seconds(tabrix, count: int) -> float:
    sqls = statements(count)
    return best_of(lambda: [tabrix.post_handle_add_agent_id("A1", "agent_id", sql) for sql in sqls])


def main() -> int:
    import velorin.tabrix as tabrix

    logging.getLogger("velorin").setLevel(logging.WARNING)

    small, large = schema_seconds(tabrix, 100), schema_seconds(tabrix, 1_000)
    print(f"schema text, {FIELDS} fields per table: 100 tables {small * 1e3:.2f} ms, "
          f"1,000 tables {large * 1e3:.2f} ms, growth x{large / small:.1f} (linear: x10), "
          f"goal {SCHEMA_GOAL_MS:.0f} ms: {'met' if large * 1e3 <= SCHEMA_GOAL_MS else 'missed'}")
    small, large = agent_condition_seconds(tabrix, 100), agent_condition_seconds(tabrix, 1_000)
    print(f"agent condition: 100 statements {small * 1e3:.1f} ms, 1,000 statements {large * 1e3:.1f} ms "
          f"({large:.2f} ms per statement), growth x{large / small:.1f} (linear: x10)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
