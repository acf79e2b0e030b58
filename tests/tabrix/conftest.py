"""Fixtures of the text-to-SQL tests: the module, the loopback data
service with SQLite databases, the same databases on MariaDB, and the platform's
records in Redis."""
from __future__ import annotations

import asyncio
import os
import secrets
import sqlite3
from contextlib import contextmanager
from decimal import Decimal
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator
from urllib.parse import unquote, urlsplit

import pytest
from services.data_server import DataServer
from utils.exceptions import SqlExceuteError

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


# The tables bound to agents, and the column each is bound by (`tickets` through the
# host's map: its own agent_id column says who opened a ticket, not whose it is).
BOUND_TABLES = (("orders", "agent_id"), ("notes", "agent_id"), ("tasks", "group"), ("tickets", "owner"))


def create_agent_database(path: Path, caller: str, other: str) -> Path:
    """Tables with rows of two agents, ``orders`` and ``notes`` (both bound by
    ``agent_id``), ``tasks`` (bound by a column named ``group``) and ``tickets`` (bound
    by ``owner``; the other agent's ticket was opened by the caller, so its agent_id is
    the caller's), ``regions``, a table of no agent, and ``order_totals``, a view of
    every agent's orders without the agent column. The other agent's values are "gold",
    900, "map", 40, "secret of <other>", "task of <other>" and "ticket of <other>"."""
    connection = sqlite3.connect(path)
    connection.executescript(
        """
        CREATE TABLE orders (id INTEGER PRIMARY KEY, agent_id TEXT, item TEXT, amount INTEGER);
        CREATE TABLE notes (id INTEGER PRIMARY KEY, agent_id TEXT, body TEXT);
        CREATE TABLE regions (id INTEGER PRIMARY KEY, name TEXT);
        CREATE TABLE tasks (id INTEGER PRIMARY KEY, "group" TEXT, title TEXT);
        CREATE TABLE tickets (id INTEGER PRIMARY KEY, owner TEXT, agent_id TEXT, subject TEXT);
        CREATE VIEW order_totals AS SELECT item, amount FROM orders;
        """
    )
    connection.executemany("INSERT INTO orders (agent_id, item, amount) VALUES (?, ?, ?)",
                           [(caller, "pen", 10), (caller, "ink", 25), (other, "gold", 900), (other, "map", 40)])
    connection.executemany("INSERT INTO notes (agent_id, body) VALUES (?, ?)",
                           [(caller, "mine"), (other, f"secret of {other}")])
    connection.executemany("INSERT INTO regions (name) VALUES (?)", [("north",), ("south",)])
    connection.executemany('INSERT INTO tasks ("group", title) VALUES (?, ?)', [(caller, "write"), (other, f"task of {other}")])
    connection.executemany("INSERT INTO tickets (owner, agent_id, subject) VALUES (?, ?, ?)",
                           [(caller, caller, "late delivery"), (other, caller, f"ticket of {other}")])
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
                for table_name, column in BOUND_TABLES:
                    connection.execute(f'DELETE FROM {table_name} WHERE "{column}" <> ?', (caller,))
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


# --- the same databases on MariaDB -----------------------------------------------------

MARIADB_TABLES = """
    CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, agent_id VARCHAR(32), item VARCHAR(64), amount INT,
                         INDEX by_item (item), FULLTEXT INDEX item_words (item));
    CREATE TABLE notes (id INT AUTO_INCREMENT PRIMARY KEY, agent_id VARCHAR(32), body TEXT);
    CREATE TABLE regions (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(32));
    CREATE TABLE tasks (id INT AUTO_INCREMENT PRIMARY KEY, `group` VARCHAR(32), title VARCHAR(64));
    CREATE TABLE tickets (id INT AUTO_INCREMENT PRIMARY KEY, owner VARCHAR(32), agent_id VARCHAR(32), subject VARCHAR(64));
    CREATE VIEW order_totals AS SELECT item, amount FROM orders
"""
# Bounds a statement that would stall the server (seconds).
MARIADB_STATEMENT_SECONDS = 10


def _plain(cell: Any) -> Any:
    """A cell as the data service's JSON gives it: numbers as int or float."""
    if isinstance(cell, Decimal):
        return int(cell) if cell == cell.to_integral_value() else float(cell)
    return cell


class MariaDBAgentDatabases:
    """The databases of ``create_agent_database`` on a MariaDB server: ``every_agent``
    holds both agents' rows, ``callers_alone`` the caller's only (the same ids).
    Statements run through an account that may only read them, so they stay as built.
    ``engine`` is the data source type the host names, ``server`` which server it is."""

    engine = "mariadb"

    def __init__(self, url: str, server: str, caller: str, other: str):
        self.server = server
        import pymysql

        self._pymysql = pymysql
        address = urlsplit(url)
        self._server = {"host": address.hostname or "127.0.0.1", "port": address.port or 3306, "charset": "utf8mb4",
                        "autocommit": True}
        self._admin_account = {"user": unquote(address.username or "root"), "password": unquote(address.password or "")}
        tag = f"{os.getpid()}_{secrets.token_hex(3)}"
        self.every_agent, self.callers_alone = f"velorin_every_{tag}", f"velorin_own_{tag}"
        self._reader = f"velorin_reader_{tag}"
        reader_password = secrets.token_hex(12)
        with self._admin() as cursor:
            for database in (self.every_agent, self.callers_alone):
                cursor.execute(f"CREATE DATABASE `{database}` CHARACTER SET utf8mb4")
                cursor.execute(f"USE `{database}`")
                for statement in MARIADB_TABLES.split(";"):
                    cursor.execute(statement)
                cursor.executemany("INSERT INTO orders (agent_id, item, amount) VALUES (%s, %s, %s)",
                                   [(caller, "pen", 10), (caller, "ink", 25), (other, "gold", 900), (other, "map", 40)])
                cursor.executemany("INSERT INTO notes (agent_id, body) VALUES (%s, %s)",
                                   [(caller, "mine"), (other, f"secret of {other}")])
                cursor.executemany("INSERT INTO regions (name) VALUES (%s)", [("north",), ("south",)])
                cursor.executemany("INSERT INTO tasks (`group`, title) VALUES (%s, %s)",
                                   [(caller, "write"), (other, f"task of {other}")])
                cursor.executemany("INSERT INTO tickets (owner, agent_id, subject) VALUES (%s, %s, %s)",
                                   [(caller, caller, "late delivery"), (other, caller, f"ticket of {other}")])
            for table_name, column in BOUND_TABLES:
                cursor.execute(f"DELETE FROM `{self.callers_alone}`.{table_name} WHERE `{column}` <> %s", (caller,))
            cursor.execute(f"CREATE USER '{self._reader}'@'%%' IDENTIFIED BY %s", (reader_password,))
            for database in (self.every_agent, self.callers_alone):
                cursor.execute(f"GRANT SELECT ON `{database}`.* TO '{self._reader}'@'%'")
        self._reader_account = {"user": self._reader, "password": reader_password}
        self._readers: dict[str, Any] = {}

    @contextmanager
    def _admin(self) -> Iterator[Any]:
        connection = self._pymysql.connect(**self._server, **self._admin_account)
        try:
            with connection.cursor() as cursor:
                yield cursor
        finally:
            connection.close()

    def run(self, sql: str, database: str) -> list | str:
        """The rows of ``sql`` on ``database`` (lists of cells), or "engine error: <the
        server's message>" with the database's name left out, so that the two
        databases' errors compare equal."""
        if database not in self._readers:
            self._readers[database] = self._pymysql.connect(
                **self._server, **self._reader_account, database=database,
                init_command=f"SET SESSION max_statement_time = {MARIADB_STATEMENT_SECONDS}")
        try:
            with self._readers[database].cursor() as cursor:
                cursor.execute(sql)
                return [[_plain(cell) for cell in row] for row in cursor.fetchall()]
        except self._pymysql.MySQLError as error:
            if not self._readers[database].open:  # lost: the next statement gets a new one
                del self._readers[database]
            return "engine error: " + str(error.args[-1]).replace(database, "<database>")

    def close(self) -> None:
        for connection in self._readers.values():
            connection.close()
        with self._admin() as cursor:
            for database in (self.every_agent, self.callers_alone):
                cursor.execute(f"DROP DATABASE IF EXISTS `{database}`")
            cursor.execute(f"DROP USER IF EXISTS '{self._reader}'@'%'")


# The MariaDB servers scripts/with-mariadb starts: one that reads table names as spelled
# (lower_case_table_names 0, Linux's default), and one that reads them in any letter case
# (lower_case_table_names 1, as on Windows and several hosted services).
MARIADB_SERVERS = {"mariadb": "MARIADB_URL", "mariadb folding": "MARIADB_FOLDING_URL"}


@pytest.fixture(scope="session")
def _mariadb_databases() -> Iterator[Callable[..., MariaDBAgentDatabases]]:
    built: dict[tuple, MariaDBAgentDatabases] = {}

    def databases_of(server: str, caller: str, other: str) -> MariaDBAgentDatabases:
        url = os.environ.get(MARIADB_SERVERS[server])
        if not url:
            pytest.skip(f"no MariaDB server: {MARIADB_SERVERS[server]} is not set "
                        "(make test starts both with scripts/with-mariadb)")
        if (server, caller, other) not in built:
            built[server, caller, other] = MariaDBAgentDatabases(url, server, caller, other)
        return built[server, caller, other]

    yield databases_of
    for databases in built.values():
        databases.close()


@pytest.fixture
def mariadb_agent_databases(_mariadb_databases) -> Callable[..., MariaDBAgentDatabases]:
    """``mariadb_agent_databases(caller, other)``: the two-agent database and its
    caller-only copy on the MariaDB server of ``MARIADB_URL``, built once per session
    (the tests only read them); ``run(sql, database)`` gives rows or the engine's error.
    Skips when no server is set (``make test`` always sets one)."""
    return lambda caller, other: _mariadb_databases("mariadb", caller, other)


class SQLiteAgentDatabases:
    """The databases of ``create_agent_database`` on the data service (SQLite), read
    through SelfSQLDatabase, with the interface of MariaDBAgentDatabases."""

    engine = server = "sqlite"

    def __init__(self, sql_client, make_agent_database, caller: str, other: str):
        self._sql_client = sql_client
        self.every_agent = make_agent_database("ds1", caller, other)
        self.callers_alone = make_agent_database("own", caller, other, own_rows_only=True)

    def run(self, sql: str, database: str) -> list | str:
        """The rows of ``sql`` on ``database``, or "engine error: <the service's error>"."""
        try:
            return self._sql_client.run(sql, database)["data"]["data"]
        except SqlExceuteError as error:
            return f"engine error: {error}"


SERVERS = ["sqlite", *MARIADB_SERVERS]


@pytest.fixture(params=SERVERS)
def agent_databases(request) -> Callable[..., SQLiteAgentDatabases | MariaDBAgentDatabases]:
    """``agent_databases(caller, other)``: the two-agent database and its caller-only
    copy on each server in turn: SQLite and both MariaDB servers (``engine`` is its data
    source type, ``server`` one of SERVERS; ``run(sql, database)`` gives rows or the
    engine's error). Parametrise ``agent_databases`` indirectly with server names to
    run on those alone."""
    if request.param in MARIADB_SERVERS:
        databases_of = request.getfixturevalue("_mariadb_databases")
        return lambda caller, other: databases_of(request.param, caller, other)
    sql_client, make_agent_database = request.getfixturevalue("sql_client"), request.getfixturevalue("make_agent_database")
    return lambda caller, other: SQLiteAgentDatabases(sql_client, make_agent_database, caller, other)
