"""The platform's data service: executes the SQL statement it receives for a data
source (or a knowledge base's table store) on a SQLite database and answers in the
platform's shape.

``POST /api/v1/datasources/<id>/execute`` and ``POST /api/v1/kb/<id>/tables/execute``
take ``{"query", "sql", "offset", "limit"}`` with the header ``zel-api-key`` (or a
``cookie``). A 200 answer holds ``errorCode``, ``message`` and ``data`` (``headers``,
``data`` rows, ``total``); a failing statement answers 200 with its error text as
``message``, and one that runs past the time limit with the time-out code
"zelmetadata001e". Databases are opened read-only: the service never changes them.
"""
from __future__ import annotations

import re
import sqlite3
import threading
import time
from pathlib import Path
from typing import Any
from urllib.parse import unquote

from services.loopback import LoopbackServer, RecordedRequest, Reply

TIMEOUT_CODE = "zelmetadata001e"
SQL_ERROR_CODE = "zelmetadata002e"
SUCCESS_MESSAGE = "Execute sql for specific datasource success"

_ROUTE = re.compile(r"^/api/v1/(?:(datasources)/([^/]+)/execute|(kb)/([^/]+)/tables/execute)$")
_PROGRESS_STEPS = 1000  # SQLite instructions between two looks at the clock


class DataServer(LoopbackServer):
    def __init__(self, api_key: str | None = None, time_limit: float = 5.0) -> None:
        super().__init__()
        self._api_key = api_key
        self.time_limit = self._default_time_limit = time_limit
        self._databases: dict[tuple[str, str], Path] = {}
        self.executed: list[str] = []
        self._data_lock = threading.Lock()

    # --- set-up ------------------------------------------------------------------------

    @property
    def sql_config_url(self) -> str:
        """The data-source endpoint template, with "{}" for the data-source id."""
        return f"{self.url}/api/v1/datasources/{{}}/execute"

    @property
    def table_kb_execute_url(self) -> str:
        """The knowledge-base table endpoint template, with "{}" for the id."""
        return f"{self.url}/api/v1/kb/{{}}/tables/execute"

    def add_database(self, data_source_id: Any, path: str | Path, kind: str = "datasources") -> None:
        """Serve the SQLite file at ``path`` for one data source (``kind="kb"``: a knowledge base)."""
        with self._data_lock:
            self._databases[(kind, str(data_source_id))] = Path(path)

    def reset(self) -> None:
        super().reset()
        with self._data_lock:
            self._databases.clear()
            self.executed.clear()
        self.time_limit = self._default_time_limit

    # --- requests ----------------------------------------------------------------------

    def handle(self, request: RecordedRequest) -> Reply:
        route = _ROUTE.match(request.path)
        if request.method != "POST" or route is None:
            return super().handle(request)
        if not self._authorised(request):
            return Reply(401, {"code": 401, "message": "invalid zel-api-key"})
        kind = route.group(1) or route.group(3)
        source_id = unquote(route.group(2) or route.group(4))
        with self._data_lock:
            path = self._databases.get((kind, source_id))
        if path is None:
            return Reply(404, {"code": 404, "message": f"no data source {source_id}"})
        try:
            body = request.json()
            sql = body["sql"]
            offset, limit = body.get("offset"), body.get("limit")
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            return Reply(400, {"code": 400, "message": f"bad request: {error}"})
        with self._data_lock:
            self.executed.append(sql)
        return self._execute(path, sql, offset, limit)

    def _authorised(self, request: RecordedRequest) -> bool:
        if request.headers.get("cookie"):
            return True
        return self._api_key is None or request.headers.get("zel-api-key") == self._api_key

    def _execute(self, path: Path, sql: str, offset: Any, limit: Any) -> Reply:
        deadline = time.monotonic() + self.time_limit
        connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True, check_same_thread=False)
        connection.set_progress_handler(lambda: time.monotonic() > deadline, _PROGRESS_STEPS)
        try:
            cursor = connection.execute(sql)
            headers = [column[0] for column in cursor.description or ()]
            rows = [[_json_value(value) for value in row] for row in cursor.fetchall()]
        except sqlite3.OperationalError as error:
            if str(error) == "interrupted":
                return _answer(TIMEOUT_CODE, f"query ran longer than {self.time_limit} s", None)
            return _answer(SQL_ERROR_CODE, str(error), None)
        except (sqlite3.Error, sqlite3.Warning) as error:
            return _answer(SQL_ERROR_CODE, str(error), None)
        finally:
            connection.close()
        start = int(offset or 0)
        page = rows[start:] if limit is None else rows[start:start + int(limit)]
        return _answer("", SUCCESS_MESSAGE, {"headers": headers, "data": page, "total": len(rows)})


def _answer(error_code: str, message: str, data: dict | None) -> Reply:
    return Reply(200, {"code": 200, "errorCode": error_code, "message": message, "data": data})


def _json_value(value: Any) -> Any:
    return value.hex() if isinstance(value, bytes) else value
