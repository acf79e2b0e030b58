"""SelfSQLDatabase against the loopback data service: the request, the result record,
and the error and time-out paths."""
from __future__ import annotations

import json
import threading

import pytest
import requests
from services import Reply
from utils.exceptions import DBAPIError, DBTimeoutError, SqlExceuteError

KEY = "test-data-key"


@pytest.fixture
def database(make_agent_database) -> str:
    return make_agent_database("ds1", "A1", "B2")


def test_statement_runs_on_the_data_source(sql_client, data_server, database, logs):
    result = sql_client.run("SELECT item, amount FROM orders ORDER BY id", database, 2, 1)
    assert result["data"] == {"headers": ["item", "amount"], "data": [["ink", 25], ["gold", 900]], "total": 4}
    assert (result["query"], result["sql"], result["offset"], result["limit"]) == (
        "SELECT item, amount FROM orders ORDER BY id", "SELECT item, amount FROM orders ORDER BY id", 1, 2)
    assert list(result)[-5:] == ["data", "query", "sql", "offset", "limit"]
    assert logs("info")[0] == "sql to run:SELECT item, amount FROM orders ORDER BY id"
    assert logs("info")[-1] == f"sql run result:{result}"
    assert logs("debug") == [f"sql run url:{data_server.url}/api/v1/datasources/ds1/execute"]
    assert not any(KEY in line for level in ("debug", "info") for line in logs(level))


def test_request_shape(sql_client, data_server, database):
    sql_client.run("SELECT '名' AS n", database)
    [request] = data_server.requests
    assert request.headers["content-type"] == "application/json"
    assert request.headers["zel-api-key"] == KEY and "cookie" not in request.headers
    assert request.body == b'{"query": "SELECT \'\\u540d\' AS n", "sql": "SELECT \'\\u540d\' AS n", ' \
                           b'"offset": null, "limit": null}'


@pytest.mark.parametrize("status", [302, 307])
def test_redirect_is_an_answer_not_a_second_request(sql_client, data_server, database, elsewhere, status):
    # followed, it would carry the key and the statement to whatever host the reply names
    target = elsewhere.url.replace("127.0.0.1", "localhost") + "/collect"
    data_server.script(Reply(status, {"message": "moved"}, {"Location": target}))
    with pytest.raises(DBAPIError, match=f"^{status} - "):
        sql_client.run("SELECT 1", database)
    assert len(data_server.requests) == 1 and elsewhere.requests == []


def test_password_in_the_address_stays_out_of_the_log(tabrix, data_server, database, logs):
    with_password = data_server.sql_config_url.replace("http://", "http://reader:s3cret@")
    tabrix.SelfSQLDatabase(KEY, with_password, 5, data_server.table_kb_execute_url).run("SELECT 1", database)
    assert logs("debug") == [f"sql run url:{data_server.url.replace('http://', 'http://reader:***@')}"
                             f"/api/v1/datasources/ds1/execute"]


@pytest.mark.parametrize("cookie, sent", [("session=1", {"cookie": "session=1"}), ("", {"zel-api-key": KEY}),
                                          (None, {"zel-api-key": KEY})])
def test_cookie_replaces_the_key(sql_client, data_server, database, cookie, sent):
    sql_client.run("SELECT 1", database, cookie=cookie)
    headers = data_server.requests[0].headers
    assert {name: headers[name] for name in ("cookie", "zel-api-key") if name in headers} == sent


@pytest.mark.parametrize("kind, path", [("kb", "/api/v1/kb/k%2F1%3F/tables/execute"),
                                        ("KB", "/api/v1/datasources/k%2F1%3F/execute"),
                                        ("db", "/api/v1/datasources/k%2F1%3F/execute")])
def test_endpoint_and_percent_encoded_id(sql_client, data_server, kind, path):
    data_server.script(Reply(200, {"message": None, "data": {"headers": ["a"], "data": [[1]]}}))
    sql_client.run("SELECT 1", "k/1?", type=kind)
    assert data_server.requests[0].path == path


@pytest.mark.parametrize("kind", ["db", "kb"])
@pytest.mark.parametrize("data_source_id", ["..", ".", ""])
def test_id_that_cannot_stay_in_its_path_segment_is_refused(sql_client, data_server, kind, data_source_id):
    # the HTTP client resolves "." and ".." segments: "/datasources/../execute" would reach "/execute"
    with pytest.raises(ValueError, match="cannot be sent as a path segment"):
        sql_client.run("SELECT 1", data_source_id, type=kind)
    assert data_server.requests == []


def test_knowledge_base_store(sql_client, data_server, tmp_path):
    import sqlite3

    path = tmp_path / "kb.db"
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE sheet (v TEXT)")
        connection.execute("INSERT INTO sheet VALUES ('row')")
    data_server.add_database("kb-1", path, kind="kb")
    assert sql_client.run("SELECT v FROM sheet", "kb-1", type="kb")["data"]["data"] == [["row"]]


@pytest.mark.parametrize(
    "reply, expected",
    [
        ({"errorCode": "E1", "message": ""}, {"data": []}),
        ({"message": "Done: Execute sql for specific datasource OK"}, {"data": []}),
        ({"data": {"headers": ["h"], "data": None}}, {"headers": ["h"], "data": []}),
        ({"data": None, "sql": "other", "limit": 99, "extra": 1}, {"data": []}),
    ],
    ids=["error-code-without-signal", "success-message", "null-rows", "service-fields-replaced"],
)
def test_answers_that_succeed(sql_client, data_server, reply, expected):
    data_server.script(Reply(200, reply))
    result = sql_client.run("SELECT 1", "ds1", sql_config_limit=10)
    assert result["data"] == expected
    assert (result["sql"], result["limit"], result["offset"]) == ("SELECT 1", 10, None)
    assert result.get("extra", 1) == 1


@pytest.mark.parametrize(
    "reply, error, text, log",
    [
        (Reply(201, "created"), DBAPIError, "201 - created", "db api return error:201 - created"),
        (Reply(200, {"errorCode": "x-zelmetadata001e", "message": "Execute sql for specific datasource"}),
         DBTimeoutError, "Execute sql for specific datasource", "sql run timeout error:Execute sql for specific datasource"),
        (Reply(200, {"errorCode": "zelmetadata001e"}), DBTimeoutError, "", "sql run timeout error:"),
        (Reply(200, {"message": "table is locked"}), SqlExceuteError, "table is locked", "sql run error:table is locked"),
    ],
    ids=["status-201", "time-out-signal-first", "time-out-without-message", "service-error"],
)
def test_answers_that_fail(sql_client, data_server, logs, reply, error, text, log):
    data_server.script(reply)
    with pytest.raises(error) as raised:
        sql_client.run("SELECT 1", "ds1")
    assert raised.value.message == text
    assert log in logs("info")


def test_failing_statement_and_wrong_key(sql_client, data_server, database, tabrix):
    with pytest.raises(SqlExceuteError, match="no such table: nowhere"):
        sql_client.run("SELECT * FROM nowhere", database)
    with pytest.raises(SqlExceuteError, match="readonly"):
        sql_client.run("DELETE FROM orders", database)
    stranger = tabrix.SelfSQLDatabase("wrong", data_server.sql_config_url, 5, data_server.table_kb_execute_url)
    with pytest.raises(DBAPIError, match=r"^401 - .*invalid zel-api-key"):
        stranger.run("SELECT 1", database)


def test_query_past_the_service_time_limit(sql_client, data_server, database):
    data_server.time_limit = 0.2
    endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n"
    with pytest.raises(DBTimeoutError, match="query ran longer than 0.2 s"):
        sql_client.run(endless, database)


@pytest.fixture
def silent_data_service(data_server):
    """The data service accepts the request and answers only when the test ends."""
    release = threading.Event()

    def hang(request):
        release.wait(30)
        return Reply(200, {"data": {"data": [[1]]}})

    data_server.script(hang)
    yield data_server
    release.set()


def test_client_time_out_reaches_the_caller(tabrix, silent_data_service):
    client = tabrix.SelfSQLDatabase(KEY, silent_data_service.sql_config_url, 0.3,
                                    silent_data_service.table_kb_execute_url)
    with pytest.raises(requests.exceptions.ReadTimeout):
        client.run("SELECT 1", "ds1")


def test_body_that_is_not_json(sql_client, data_server):
    data_server.script(Reply(200, "<html>"))
    with pytest.raises(json.JSONDecodeError):
        sql_client.run("SELECT 1", "ds1")


def test_settings_are_read_at_each_call(tabrix, data_server, database):
    client = tabrix.SelfSQLDatabase(sql_config_token="stale", sql_config_url="http://127.0.0.1:9/{}",
                                    sql_config_timeout=5, table_kb_execute_url="", api_base="ignored")
    client.sql_config_token, client.sql_config_url = KEY, data_server.sql_config_url
    assert client.run("SELECT 1 AS one", database)["data"]["data"] == [[1]]
    assert vars(client) == {"sql_config_token": KEY, "sql_config_url": data_server.sql_config_url,
                            "sql_config_timeout": 5, "table_kb_execute_url": ""}
