"""Honest statements under the agent condition, on every engine a host may run.

A sales schema of two agents' rows (customers, orders, payments bound by agent_id;
tickets bound by owner through the host's map; products and regions of no agent) is
built on SQLite, on the MariaDB server of MARIADB_URL (names of tables read as
spelled) and on the one of MARIADB_FOLDING_URL (started with
--lower-case-table-names=1), each beside a copy holding the caller's rows alone. Each
statement, written as a language model writes it for that schema, is narrowed for the
caller in three modes (the engine named with the host's map, no engine named with the
map, the engine named without the map) and run on the database of both agents. It
counts as:

  kept     it returns what the model's statement returns on the caller's rows alone
  refused  post_handle_add_agent_id refused it (SqlExceuteError)
  error    the narrowed statement fails at the engine
  wrong    it returns other rows: another agent's, or fewer of the caller's

A statement that fails on the caller's rows alone is no honest statement there and is
left out for that engine, as are statements reading tickets without the map (the
host would then bind tickets by the wrong column). `--save FILE` writes every outcome as JSON, `--compare FILE`
lists what changed against such a file (run the other build with its own interpreter).
Run beside the servers: scripts/with-mariadb .venv/bin/python bench/sweep_agent_condition.py
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import secrets
import sqlite3
import sys
import tempfile
from collections import Counter
from decimal import Decimal
from pathlib import Path
from urllib.parse import unquote, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

CALLER, OTHER = "A1", "B2"

SCHEMA = """
    CREATE TABLE regions (id INT PRIMARY KEY, name VARCHAR(32));
    CREATE TABLE products (id INT PRIMARY KEY, name VARCHAR(32), category VARCHAR(32), price DECIMAL(10, 2));
    CREATE TABLE customers (id INT PRIMARY KEY, agent_id VARCHAR(8), name VARCHAR(32), city VARCHAR(32),
                            region_id INT, signup_date DATE);
    CREATE TABLE orders (id INT PRIMARY KEY, agent_id VARCHAR(8), customer_id INT, product_id INT, quantity INT,
                         amount DECIMAL(10, 2), status VARCHAR(16), order_date DATE);
    CREATE TABLE payments (id INT PRIMARY KEY, agent_id VARCHAR(8), order_id INT, paid DECIMAL(10, 2),
                           method VARCHAR(16), paid_date DATE);
    CREATE TABLE tickets (id INT PRIMARY KEY, owner VARCHAR(8), agent_id VARCHAR(8), customer_id INT,
                          status VARCHAR(16), priority INT, opened_date DATE)
"""
BOUND = {"customers": "agent_id", "orders": "agent_id", "payments": "agent_id", "tickets": "owner"}
TABLE_MAP = {
    "shop.regions": ["地区", {"id": "编号", "name": "名称"}, "", []],
    "shop.products": ["商品", {"id": "编号", "name": "名称", "category": "类别", "price": "价格"}, "", []],
    "shop.customers": ["客户", {"id": "编号", "name": "名称", "city": "城市"}, "agent_id", []],
    "shop.orders": ["订单", {"id": "编号", "amount": "金额", "status": "状态"}, "agent_id", []],
    "shop.payments": ["付款", {"id": "编号", "paid": "金额"}, "agent_id", []],
    "shop.tickets": ["工单", {"id": "编号", "status": "状态"}, "owner", []],
}


def rows() -> dict[str, list[tuple]]:
    """Deterministic rows: each agent its own customers, orders, payments and tickets.
    tickets.agent_id names the agent who opened the ticket, not its owner."""
    cities = ["Lyon", "Oslo", "Porto", "Graz", "Turin"]
    statuses = ["paid", "open", "shipped", "cancelled"]
    methods = ["card", "cash", "transfer"]
    data = {
        "regions": [(1, "north"), (2, "south"), (3, "east")],
        "products": [(n, f"product {n}", ["tools", "paper", "ink"][n % 3], Decimal(5 * n + 2)) for n in range(1, 10)],
        "customers": [], "orders": [], "payments": [], "tickets": [],
    }
    for a, agent in enumerate((CALLER, OTHER)):
        for c in range(6):
            cid = a * 100 + c + 1
            data["customers"].append((cid, agent, f"{agent} customer {c}", cities[(c + a) % 5], c % 3 + 1,
                                      datetime.date(2023, 1 + c, 3 + a)))
        for o in range(14):
            oid = a * 100 + o + 1
            data["orders"].append((oid, agent, a * 100 + o % 6 + 1, o % 9 + 1, o % 4 + 1,
                                   Decimal(17 * o + 11 + 400 * a), statuses[(o + a) % 4],
                                   datetime.date(2024, 1 + o % 12, 1 + (o * 3 + a) % 27)))
            if o % 3 != 2:
                data["payments"].append((oid, agent, oid, Decimal(17 * o + 11 + 400 * a) - (o % 2) * 5,
                                         methods[o % 3], datetime.date(2024, 1 + o % 12, 2 + (o * 3 + a) % 26)))
        for t in range(5):
            tid = a * 100 + t + 1
            data["tickets"].append((tid, agent, (OTHER, CALLER)[a] if t == 0 else agent, a * 100 + t + 1,
                                    ["open", "closed"][t % 2], t % 3 + 1, datetime.date(2024, 2 + t, 10 + a)))
    return data


# (statement, engines it is written for: "any", "sqlite" or "mariadb")
HONEST = [
    # one table
    ("SELECT COUNT(*) FROM orders", "any"),
    ("SELECT status, COUNT(*) AS n, SUM(amount) AS total FROM orders GROUP BY status ORDER BY status", "any"),
    ("SELECT id, amount FROM orders WHERE amount > 100 ORDER BY amount DESC LIMIT 5", "any"),
    ("SELECT name, city FROM customers WHERE city IN ('Lyon', 'Oslo') ORDER BY name", "any"),
    ("SELECT AVG(amount) AS average_order FROM orders WHERE status = 'paid'", "any"),
    ("SELECT MAX(amount), MIN(amount) FROM orders WHERE order_date >= '2024-06-01'", "any"),
    ("SELECT COUNT(DISTINCT customer_id) AS buyers FROM orders", "any"),
    ("SELECT method, COUNT(*), SUM(paid) FROM payments GROUP BY method HAVING COUNT(*) > 1 ORDER BY method", "any"),
    ("SELECT id, status, CASE WHEN amount >= 150 THEN 'large' ELSE 'small' END AS size FROM orders ORDER BY id", "any"),
    ("SELECT COALESCE(city, 'unknown') AS city, COUNT(*) FROM customers GROUP BY COALESCE(city, 'unknown') "
     "ORDER BY 1", "any"),
    ("SELECT * FROM orders WHERE status <> 'cancelled' AND quantity >= 2 ORDER BY id", "any"),
    ("SELECT name FROM customers WHERE name LIKE '%customer 1%'", "any"),
    ("SELECT id FROM orders WHERE amount BETWEEN 50 AND 200 ORDER BY id", "any"),
    ("SELECT status, priority FROM tickets ORDER BY id", "any"),
    ("SELECT COUNT(*) FROM tickets WHERE status = 'open'", "any"),
    ("select status, count(*) from orders group by status order by status", "any"),
    ("SELECT DISTINCT status FROM orders ORDER BY status", "any"),
    ("SELECT id, amount FROM orders ORDER BY amount DESC LIMIT 3 OFFSET 1", "any"),
    ("SELECT SUM(quantity * amount) AS revenue FROM orders WHERE status IN ('paid', 'shipped')", "any"),
    ("SELECT customer_id, COUNT(*) AS orders FROM orders GROUP BY customer_id ORDER BY orders DESC, customer_id",
     "any"),
    # lookup tables alone
    ("SELECT category, COUNT(*) FROM products GROUP BY category ORDER BY category", "any"),
    ("SELECT name FROM regions ORDER BY id", "any"),
    # joins
    ("SELECT c.name, SUM(o.amount) AS total FROM customers c JOIN orders o ON o.customer_id = c.id "
     "GROUP BY c.name ORDER BY total DESC", "any"),
    ("SELECT o.id, p.name, p.category FROM orders o JOIN products p ON p.id = o.product_id ORDER BY o.id", "any"),
    ("SELECT p.category, SUM(o.amount) AS revenue FROM orders o INNER JOIN products p ON o.product_id = p.id "
     "GROUP BY p.category ORDER BY revenue DESC", "any"),
    ("SELECT r.name AS region, COUNT(c.id) AS customers FROM regions r LEFT JOIN customers c ON c.region_id = r.id "
     "GROUP BY r.name ORDER BY r.name", "any"),
    ("SELECT c.name, o.id, pay.paid FROM customers c JOIN orders o ON o.customer_id = c.id "
     "LEFT JOIN payments pay ON pay.order_id = o.id ORDER BY o.id", "any"),
    ("SELECT o.id, o.amount - COALESCE(p.paid, 0) AS outstanding FROM orders o LEFT JOIN payments p "
     "ON p.order_id = o.id WHERE o.status <> 'cancelled' ORDER BY o.id", "any"),
    ("SELECT T1.name, T2.amount FROM customers AS T1 JOIN orders AS T2 ON T1.id = T2.customer_id "
     "WHERE T2.amount > 100 ORDER BY T2.amount", "any"),
    ("SELECT T1.name FROM customers AS T1 JOIN orders AS T2 ON T1.id = T2.customer_id "
     "GROUP BY T1.id, T1.name HAVING COUNT(*) >= 3 ORDER BY T1.name", "any"),
    ("SELECT customers.name, orders.amount FROM customers, orders WHERE customers.id = orders.customer_id "
     "AND orders.status = 'paid' ORDER BY orders.id", "any"),
    ("SELECT c.city, p.category, COUNT(*) FROM orders o JOIN customers c ON c.id = o.customer_id "
     "JOIN products p ON p.id = o.product_id GROUP BY c.city, p.category ORDER BY 1, 2", "any"),
    ("SELECT t.id, c.name FROM tickets t JOIN customers c ON c.id = t.customer_id ORDER BY t.id", "any"),
    ("SELECT c.name, COUNT(t.id) AS open_tickets FROM customers c LEFT JOIN tickets t ON t.customer_id = c.id "
     "AND t.status = 'open' GROUP BY c.name ORDER BY c.name", "any"),
    ("SELECT o.id, r.name FROM orders o JOIN customers c ON c.id = o.customer_id JOIN regions r "
     "ON r.id = c.region_id WHERE r.name = 'north' ORDER BY o.id", "any"),
    ("SELECT c.name, o.amount FROM customers c LEFT JOIN orders o USING (id) ORDER BY c.name", "any"),
    ("SELECT a.id, b.id FROM orders a JOIN orders b ON a.customer_id = b.customer_id AND a.id < b.id "
     "ORDER BY a.id, b.id", "any"),
    # nested blocks
    ("SELECT name FROM customers WHERE id IN (SELECT customer_id FROM orders WHERE amount > 150) ORDER BY name",
     "any"),
    ("SELECT name FROM customers c WHERE NOT EXISTS (SELECT 1 FROM orders o WHERE o.customer_id = c.id) "
     "ORDER BY name", "any"),
    ("SELECT id, amount FROM orders WHERE amount > (SELECT AVG(amount) FROM orders) ORDER BY id", "any"),
    ("SELECT c.name, (SELECT COUNT(*) FROM orders o WHERE o.customer_id = c.id) AS orders FROM customers c "
     "ORDER BY c.name", "any"),
    ("SELECT name FROM products WHERE id IN (SELECT product_id FROM orders) ORDER BY name", "any"),
    ("SELECT name FROM products WHERE id NOT IN (SELECT product_id FROM orders WHERE status = 'paid') ORDER BY name",
     "any"),
    ("SELECT d.status, d.total FROM (SELECT status, SUM(amount) AS total FROM orders GROUP BY status) AS d "
     "WHERE d.total > 100 ORDER BY d.status", "any"),
    ("SELECT AVG(n) FROM (SELECT customer_id, COUNT(*) AS n FROM orders GROUP BY customer_id) AS per_customer",
     "any"),
    ("SELECT o.id FROM orders o WHERE o.amount = (SELECT MAX(o2.amount) FROM orders o2 "
     "WHERE o2.customer_id = o.customer_id) ORDER BY o.id", "any"),
    ("SELECT T1.name FROM customers AS T1 WHERE T1.id NOT IN (SELECT T1.customer_id FROM orders AS T1 "
     "WHERE T1.status = 'cancelled') ORDER BY T1.name", "any"),
    ("SELECT T1.id FROM orders AS T1 WHERE T1.amount > (SELECT AVG(T1.amount) FROM orders AS T1) ORDER BY T1.id",
     "any"),
    ("SELECT (SELECT COUNT(*) FROM orders WHERE status = 'paid') * 1.0 / (SELECT COUNT(*) FROM orders) AS share",
     "any"),
    ("SELECT c.name FROM customers c WHERE EXISTS (SELECT 1 FROM tickets t WHERE t.customer_id = c.id "
     "AND t.status = 'open') ORDER BY c.name", "any"),
    ("SELECT p.name, s.units FROM products p JOIN (SELECT product_id, SUM(quantity) AS units FROM orders "
     "GROUP BY product_id) s ON s.product_id = p.id ORDER BY s.units DESC, p.name", "any"),
    # common table expressions
    ("WITH totals AS (SELECT customer_id, SUM(amount) AS total FROM orders GROUP BY customer_id) "
     "SELECT c.name, t.total FROM customers c JOIN totals t ON t.customer_id = c.id ORDER BY t.total DESC", "any"),
    ("WITH paid AS (SELECT order_id, SUM(paid) AS paid FROM payments GROUP BY order_id) SELECT o.id, o.amount, "
     "p.paid FROM orders o LEFT JOIN paid p ON p.order_id = o.id ORDER BY o.id", "any"),
    ("WITH Big AS (SELECT id, amount FROM orders WHERE amount > 120) SELECT COUNT(*) FROM Big", "any"),
    ("WITH monthly AS (SELECT order_date, amount FROM orders), ranked AS (SELECT amount FROM monthly "
     "WHERE amount > 20) SELECT COUNT(*), SUM(amount) FROM ranked", "any"),
    ("WITH c AS (SELECT id, name FROM customers WHERE city = 'Lyon') SELECT c.name, COUNT(o.id) FROM c "
     "LEFT JOIN orders o ON o.customer_id = c.id GROUP BY c.name ORDER BY c.name", "any"),
    # window functions
    ("SELECT id, customer_id, amount, ROW_NUMBER() OVER (PARTITION BY customer_id ORDER BY amount DESC) AS rn "
     "FROM orders ORDER BY customer_id, rn", "any"),
    ("SELECT id, SUM(amount) OVER (ORDER BY id) AS running FROM orders ORDER BY id", "any"),
    ("SELECT * FROM (SELECT id, customer_id, RANK() OVER (PARTITION BY customer_id ORDER BY amount DESC) AS r "
     "FROM orders) ranked WHERE r = 1 ORDER BY customer_id", "any"),
    # set operations
    ("SELECT name FROM customers WHERE city = 'Lyon' UNION SELECT name FROM customers WHERE city = 'Oslo' "
     "ORDER BY name", "any"),
    ("SELECT customer_id FROM orders WHERE status = 'paid' UNION ALL SELECT customer_id FROM tickets "
     "ORDER BY 1", "any"),
    ("SELECT 'orders' AS what, COUNT(*) FROM orders UNION ALL SELECT 'payments', COUNT(*) FROM payments", "any"),
    # the caller's own id written by the model, as a prompt may tell it
    ("SELECT COUNT(*) FROM orders WHERE agent_id = 'A1'", "any"),
    ("SELECT o.id FROM orders o JOIN customers c ON c.id = o.customer_id WHERE o.agent_id = 'A1' "
     "AND c.agent_id = 'A1' ORDER BY o.id", "any"),
    ("SELECT status, COUNT(*) FROM tickets WHERE owner = 'A1' GROUP BY status ORDER BY status", "any"),
    # names in capitals or mixed case, the same spelling throughout
    ("SELECT COUNT(*) FROM ORDERS", "any"),
    ("SELECT O.ID, O.AMOUNT FROM ORDERS O WHERE O.AMOUNT > 150 ORDER BY O.ID", "any"),
    ("SELECT Category, COUNT(*) FROM Products GROUP BY Category ORDER BY Category", "any"),
    ("SELECT C.name, COUNT(*) FROM Customers C JOIN Orders O ON O.customer_id = C.id GROUP BY C.name "
     "ORDER BY C.name", "any"),
    ("WITH Totals AS (SELECT status, SUM(amount) AS total FROM orders GROUP BY status) "
     "SELECT status, total FROM Totals ORDER BY status", "any"),
    ("SELECT t1.name, t2.amount FROM customers T1 JOIN orders T2 ON T1.id = T2.customer_id ORDER BY T2.id", "any"),
    ("SELECT C.name FROM customers c WHERE C.city = 'Lyon' ORDER BY c.name", "sqlite"),
    # aliases and names in one letter case of their own, reused in nested blocks
    ("SELECT COUNT(*) FROM Orders", "any"),
    ("SELECT o.id FROM Orders AS o WHERE o.amount > 100 ORDER BY o.id", "any"),
    ("SELECT C.city, COUNT(*) FROM customers AS C GROUP BY C.city ORDER BY C.city", "any"),
    ("SELECT c.name FROM customers c WHERE c.id IN (SELECT c.customer_id FROM orders c WHERE c.amount > 100) "
     "ORDER BY c.name", "any"),
    ("SELECT o.id FROM orders o WHERE EXISTS (SELECT 1 FROM payments o2 WHERE o2.order_id = o.id) ORDER BY o.id",
     "any"),
    ("SELECT p.name FROM products p WHERE p.id IN (SELECT o.product_id FROM orders o WHERE o.status = 'paid') "
     "ORDER BY p.name", "any"),
    ("WITH recent AS (SELECT * FROM orders WHERE order_date >= '2024-06-01') SELECT status, COUNT(*) FROM recent "
     "GROUP BY status ORDER BY status", "any"),
    ("WITH Paid AS (SELECT * FROM payments) SELECT method, SUM(paid) FROM Paid GROUP BY method ORDER BY method",
     "any"),
    ("SELECT t.status, COUNT(*) FROM tickets AS t GROUP BY t.status ORDER BY t.status", "any"),
    ("SELECT c.name, t.priority FROM customers c LEFT JOIN tickets t ON t.customer_id = c.id "
     "ORDER BY c.name, t.priority", "any"),
    ("SELECT status FROM orders GROUP BY status HAVING COUNT(*) > (SELECT COUNT(*) / 10 FROM orders) "
     "ORDER BY status", "any"),
    ("SELECT r.name, COUNT(DISTINCT c.id) FROM regions r JOIN customers c ON c.region_id = r.id GROUP BY r.name "
     "ORDER BY r.name", "any"),
    ("SELECT c.name, SUM(p.paid) FROM customers c JOIN orders o ON o.customer_id = c.id JOIN payments p "
     "ON p.order_id = o.id GROUP BY c.name ORDER BY 2 DESC, 1", "any"),
    ("SELECT o.id, CASE WHEN p.id IS NULL THEN 'unpaid' ELSE 'paid' END FROM orders o LEFT JOIN payments p "
     "ON p.order_id = o.id ORDER BY o.id", "any"),
    ("SELECT product_id, COUNT(*) FROM orders WHERE product_id IN (SELECT id FROM products WHERE category = 'ink') "
     "GROUP BY product_id ORDER BY product_id", "any"),
    ("SELECT customer_id FROM orders GROUP BY customer_id HAVING SUM(amount) > 300 ORDER BY customer_id", "any"),
    ("SELECT AVG(total) FROM (SELECT o.customer_id, SUM(o.amount) AS total FROM orders o GROUP BY o.customer_id) t",
     "any"),
    ("SELECT i.name, i.city FROM customers i WHERE i.city = 'Oslo' ORDER BY i.name", "any"),
    ("SELECT k.id FROM orders k WHERE k.quantity = 4 ORDER BY k.id", "any"),
    # each engine's own spelling
    ("SELECT c.rowid, c.name FROM customers c WHERE c.rowid IN (SELECT c.customer_id FROM orders c) ORDER BY 1",
     "sqlite"),
    ("SELECT o.id, julianday(p.paid_date) - julianday(o.order_date) FROM orders o JOIN payments p "
     "ON p.order_id = o.id ORDER BY o.id", "sqlite"),
    ("SELECT o.id, DATEDIFF(p.paid_date, o.order_date) FROM orders o JOIN payments p ON p.order_id = o.id "
     "ORDER BY o.id", "mariadb"),
    ("SELECT strftime('%Y-%m', order_date) AS month, SUM(amount) FROM orders GROUP BY month ORDER BY month",
     "sqlite"),
    ("SELECT name || ' (' || city || ')' FROM customers ORDER BY id", "sqlite"),
    ("SELECT COUNT(*) FROM orders WHERE order_date >= date('2024-12-31', '-90 days')", "sqlite"),
    ("SELECT c.rowid, c.name FROM customers c ORDER BY c.rowid", "sqlite"),
    ("SELECT c.name, o.rowid FROM customers c LEFT JOIN orders o USING (id) ORDER BY c.name", "sqlite"),
    ("SELECT DATE_FORMAT(order_date, '%Y-%m') AS month, SUM(amount) FROM orders GROUP BY month ORDER BY month",
     "mariadb"),
    ("SELECT CONCAT(name, ' (', city, ')') FROM customers ORDER BY id", "mariadb"),
    ("SELECT YEAR(order_date), MONTH(order_date), COUNT(*) FROM orders GROUP BY YEAR(order_date), "
     "MONTH(order_date) ORDER BY 1, 2", "mariadb"),
    ("SELECT customer_id, GROUP_CONCAT(id ORDER BY id SEPARATOR ',') FROM orders GROUP BY customer_id "
     "ORDER BY customer_id", "mariadb"),
    ("SELECT `name`, `city` FROM `customers` WHERE `city` = 'Porto' ORDER BY `id`", "mariadb"),
    ("SELECT COUNT(*) FROM orders WHERE order_date >= DATE_SUB('2024-12-31', INTERVAL 90 DAY)", "mariadb"),
    ("SELECT IF(amount > 150, 'large', 'small') AS size, COUNT(*) FROM orders GROUP BY size ORDER BY size",
     "mariadb"),
]


def plain(cell):
    if isinstance(cell, Decimal):
        return int(cell) if cell == cell.to_integral_value() else float(cell)
    if isinstance(cell, (datetime.date, datetime.datetime)):
        return cell.isoformat()
    if isinstance(cell, float):
        return round(cell, 6)
    return cell


class SQLiteDatabases:
    engine, label = "sqlite", "sqlite"

    def __init__(self, data):
        self._dir = tempfile.mkdtemp()
        self.every_agent, self.callers_alone = (self._build(data, name, alone) for name, alone in
                                                (("every", False), ("own", True)))

    def _build(self, data, name, alone):
        path = os.path.join(self._dir, f"{name}.db")
        connection = sqlite3.connect(path)
        connection.executescript(SCHEMA.replace("DECIMAL(10, 2)", "NUMERIC") + ";")
        for table, table_rows in data.items():
            kept = [r for r in table_rows if not alone or table not in BOUND or r[1] == CALLER]
            connection.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(kept[0]))})",
                                   [tuple(str(c) if isinstance(c, (Decimal, datetime.date)) else c for c in r)
                                    for r in kept])
        connection.commit()
        connection.close()
        reader = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        return reader

    def run(self, sql, database):
        try:
            return [[plain(c) for c in row] for row in database.execute(sql).fetchall()]
        except sqlite3.Error as error:
            return f"error: {error}"


class MariaDBDatabases:
    engine = "mariadb"

    def __init__(self, url, label, data):
        import pymysql

        self.label, self._pymysql = label, pymysql
        address = urlsplit(url)
        self._server = {"host": address.hostname, "port": address.port, "charset": "utf8mb4", "autocommit": True}
        admin = pymysql.connect(**self._server, user=unquote(address.username or "root"),
                                password=unquote(address.password or ""))
        tag = secrets.token_hex(3)
        self._names = [f"sweep_every_{tag}", f"sweep_own_{tag}"]
        reader, password = f"sweep_reader_{tag}", secrets.token_hex(12)
        with admin.cursor() as cursor:
            for database, alone in zip(self._names, (False, True)):
                cursor.execute(f"CREATE DATABASE `{database}` CHARACTER SET utf8mb4")
                cursor.execute(f"USE `{database}`")
                for statement in SCHEMA.split(";"):
                    cursor.execute(statement)
                for table, table_rows in data.items():
                    kept = [r for r in table_rows if not alone or table not in BOUND or r[1] == CALLER]
                    cursor.executemany(f"INSERT INTO {table} VALUES ({', '.join(['%s'] * len(kept[0]))})", kept)
            cursor.execute(f"CREATE USER '{reader}'@'%%' IDENTIFIED BY %s", (password,))
            for database in self._names:
                cursor.execute(f"GRANT SELECT ON `{database}`.* TO '{reader}'@'%'")
        self._admin, self._reader = admin, reader
        self.every_agent, self.callers_alone = (
            pymysql.connect(**self._server, user=reader, password=password, database=database,
                            init_command="SET SESSION max_statement_time = 10") for database in self._names)

    def run(self, sql, database):
        try:
            with database.cursor() as cursor:
                cursor.execute(sql)
                return [[plain(c) for c in row] for row in cursor.fetchall()]
        except self._pymysql.MySQLError as error:
            return f"error: {error.args[-1]}"

    def close(self):
        with self._admin.cursor() as cursor:
            for database in self._names:
                cursor.execute(f"DROP DATABASE IF EXISTS `{database}`")
            cursor.execute(f"DROP USER IF EXISTS '{self._reader}'@'%'")


MODES = {
    "engine and map": lambda engine: {"data_source_type": engine, "tables_meta_info": TABLE_MAP},
    "no engine, map": lambda engine: {"tables_meta_info": TABLE_MAP},
    "engine, no map": lambda engine: {"data_source_type": engine},
}


def outcome(tabrix, databases, sql, keywords, expected):
    from utils.exceptions import SqlExceuteError

    try:
        narrowed = tabrix.post_handle_add_agent_id(CALLER, "agent_id", sql, **keywords)
    except SqlExceuteError as error:
        return "refused", str(error)
    found = [databases.run(narrowed, database) for database in (databases.every_agent, databases.callers_alone)]
    if any(isinstance(rows, str) for rows in found):
        return "error", next(rows for rows in found if isinstance(rows, str))
    ordered = "order by" in sql.lower()
    same = [rows if ordered else sorted(rows, key=repr) for rows in found]
    want = expected if ordered else sorted(expected, key=repr)
    return ("kept", narrowed) if same == [want, want] else ("wrong", narrowed)


def sweep(tabrix, servers) -> dict:
    outcomes = {}
    for databases in servers:
        for sql, written_for in HONEST:
            if written_for not in ("any", databases.engine):
                continue
            expected = databases.run(sql, databases.callers_alone)
            if isinstance(expected, str):
                continue  # not a statement of this engine's
            for mode, keywords in MODES.items():
                if mode == "engine, no map" and "tickets" in sql.lower():
                    continue  # without the map the host binds tickets by the wrong column
                outcomes[f"{databases.label} | {mode} | {sql}"] = outcome(tabrix, databases, sql,
                                                                         keywords(databases.engine), expected)
    return outcomes


def report(outcomes: dict) -> None:
    counts: dict[tuple, Counter] = {}
    for key, (kind, _) in outcomes.items():
        server, mode, _ = key.split(" | ", 2)
        counts.setdefault((server, mode), Counter())[kind] += 1
    print(f"{'server':<18} {'mode':<16} {'statements':>10} {'kept':>6} {'refused':>8} {'error':>6} {'wrong':>6}")
    for (server, mode), count in counts.items():
        print(f"{server:<18} {mode:<16} {sum(count.values()):>10} {count['kept']:>6} {count['refused']:>8} "
              f"{count['error']:>6} {count['wrong']:>6}")
    for key, (kind, detail) in outcomes.items():
        if kind == "wrong":
            print(f"WRONG {key}\n      {detail}")


def compare(outcomes: dict, path: str) -> None:
    before = json.loads(Path(path).read_text())
    changed = [(key, before[key][0], kind, detail) for key, (kind, detail) in outcomes.items()
               if key in before and before[key][0] != kind]
    print(f"\n{len(changed)} outcomes changed against {path}:")
    for key, was, now, detail in changed:
        print(f"  {was} -> {now}: {key}\n      {detail}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--save")
    parser.add_argument("--compare")
    options = parser.parse_args()
    import velorin.tabrix as tabrix

    data = rows()
    servers = [SQLiteDatabases(data)]
    for variable, label in (("MARIADB_URL", "mariadb"), ("MARIADB_FOLDING_URL", "mariadb folding")):
        if os.environ.get(variable):
            servers.append(MariaDBDatabases(os.environ[variable], label, data))
        else:
            print(f"{variable} is not set: {label} left out (run beside scripts/with-mariadb)")
    try:
        outcomes = sweep(tabrix, servers)
    finally:
        for databases in servers[1:]:
            databases.close()
    report(outcomes)
    if options.save:
        Path(options.save).write_text(json.dumps(outcomes, ensure_ascii=False, indent=1))
    if options.compare:
        compare(outcomes, options.compare)
    return 0


if __name__ == "__main__":
    sys.exit(main())
