"""Fixtures of the text-to-SQL tests: the module, the loopback data
service with SQLite databases, and the platform's records in Redis."""
from __future__ import annotations

import asyncio
import sqlite3
from pathlib import Path
from typing import Any, Callable, Iterable

import pytest
from services.data_server import DataServer

DATA_API_KEY = "test-data-key"


@pytest.fixture
def tabrix():
    import velorin.tabrix as module

    return module


@pytest.fixture
def run_stream() -> Callable[..., list]:
    """``run_stream(step, chunks, *args)``: drives an async generator step over the
    chunks (fed as an async stream) and returns what it yields."""

    def run(step, chunks: Iterable[Any], *args) -> list:
        async def feed():
            for chunk in chunks:
                yield chunk

        async def collect():
            return [item async for item in step(feed(), *args)]

        return asyncio.run(collect())

    return run


# --- the data service ----------------------------------------------------------------

_data_server = DataServer(api_key=DATA_API_KEY)


@pytest.fixture(scope="session")
def _running_data_server():
    _data_server.start()
    yield _data_server
    _data_server.stop()


@pytest.fixture
def data_server(_running_data_server) -> DataServer:
    """The loopback data service (``add_database``, ``executed``, ``script``, ``time_limit``)."""
    _running_data_server.reset()
    yield _running_data_server
    _running_data_server.reset()


@pytest.fixture
def sql_client(tabrix, data_server):
    """A SelfSQLDatabase of the loopback data service, with a 5 s time-out."""
    return tabrix.SelfSQLDatabase(DATA_API_KEY, data_server.sql_config_url, 5, data_server.table_kb_execute_url)


def create_agent_database(path: Path, caller: str, other: str) -> Path:
    """Two tables with rows of two agents, ``orders`` and ``notes`` (both bound by
    ``agent_id``), ``regions``, a table of no agent, and ``order_totals``, a view of
    every agent's orders without the agent column. The other agent's values are
    "gold", 900, "map", 40 and "secret of <other>"."""
    connection = sqlite3.connect(path)
    connection.executescript(
        """
        CREATE TABLE orders (id INTEGER PRIMARY KEY, agent_id TEXT, item TEXT, amount INTEGER);
        CREATE TABLE notes (id INTEGER PRIMARY KEY, agent_id TEXT, body TEXT);
        CREATE TABLE regions (id INTEGER PRIMARY KEY, name TEXT);
        CREATE VIEW order_totals AS SELECT item, amount FROM orders;
        """
    )
    connection.executemany("INSERT INTO orders (agent_id, item, amount) VALUES (?, ?, ?)",
                           [(caller, "pen", 10), (caller, "ink", 25), (other, "gold", 900), (other, "map", 40)])
    connection.executemany("INSERT INTO notes (agent_id, body) VALUES (?, ?)",
                           [(caller, "mine"), (other, f"secret of {other}")])
    connection.executemany("INSERT INTO regions (name) VALUES (?)", [("north",), ("south",)])
    connection.commit()
    connection.close()
    return path


@pytest.fixture(scope="session")
def _agent_database_files(tmp_path_factory) -> Callable[..., Path]:
    """The databases are only ever read: each kind is built once per session."""
    built: dict[tuple, Path] = {}

    def file_of(caller: str, other: str, own_rows_only: bool) -> Path:
        key = (caller, other, own_rows_only)
        if key not in built:
            path = create_agent_database(tmp_path_factory.mktemp("agents") / "agents.db", caller, other)
            if own_rows_only:
                connection = sqlite3.connect(path)
                for table_name in ("orders", "notes"):
                    connection.execute(f"DELETE FROM {table_name} WHERE agent_id <> ?", (caller,))
                connection.commit()
                connection.close()
            built[key] = path
        return built[key]

    return file_of


@pytest.fixture
def make_agent_database(_agent_database_files, data_server) -> Callable[..., str]:
    """``make_agent_database(data_source_id, caller, other, own_rows_only=False)``: serves a
    ``create_agent_database`` as that data source; with ``own_rows_only`` the other
    agent's rows are deleted."""

    def make(data_source_id: str, caller: str, other: str, own_rows_only: bool = False) -> str:
        data_server.add_database(data_source_id, _agent_database_files(caller, other, own_rows_only))
        return data_source_id

    return make


# --- records in Redis ----------------------------------------------------------------

SALES_TABLES = {
    "t1": {"table_name": "orders", "table_business_def": "订单",
           "fields": [{"field_id": 1, "name": "id", "business_def": "订单号", "enabled": "true"},
                      {"field_id": 2, "name": "agent_id", "business_def": "坐席", "enabled": "true"},
                      {"field_id": 3, "name": "amount", "business_def": "金额", "enabled": "true"}],
           "agent_id_binding_field": [2], "table_binding_prompts": ["只查本月"]},
    "t2": {"table_name": "customers",
           "fields": [{"field_id": 1, "name": "id", "business_def": "客户号", "enabled": "true"},
                      {"field_id": 2, "name": "name", "business_def": "", "enabled": True}]},
}


@pytest.fixture
def sales_records(seed_redis) -> dict:
    """Data source 7 ("销售库", no type) with the database "sales" (tables orders and
    customers), and data source "ds-b" ("pg") with the database "stock" (table items)."""
    records = {
        "data_srcs": {
            "7": {"db_ids": ["d1"], "data_src_name": "销售库"},
            "ds-b": {"db_ids": ["d2"], "data_src_name": "库存", "data_src_type": "pg"},
        },
        "dbs": {
            "d1": {"db_name": "sales", "table_ids": ["t1", "t2"]},
            "d2": {"db_name": "stock", "table_ids": ["t3"]},
        },
        "tables": {
            **SALES_TABLES,
            "t3": {"table_name": "items", "table_business_def": "",
                   "fields": [{"field_id": "f1", "name": "sku", "business_def": "货号", "enabled": "true"}],
                   "agent_id_binding_field": []},
        },
    }
    seed_redis(records)
    return records
