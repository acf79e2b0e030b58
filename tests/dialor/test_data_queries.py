"""Metric data through the metric and the analysis endpoint: the rows as `table`, the
refusal naming the refused metrics, the time-out signal and the service's errors."""
from __future__ import annotations

import copy

import pytest
import requests
from services import Reply
from utils.exceptions import APICallError, APICallTimeOutError, NoPermissionError

BOTH = pytest.mark.parametrize("query_name", ["metric_query", "template_metric_query"])
UNKNOWN_METRICS = "无法获取指标信息"
TIMEOUT_SIGNAL = {"errorCode": "zelmetadata001e", "message": "too slow"}


def request_of(*ids, names=("A", "B", "C")) -> dict:
    return {"metricIdList": list(ids), "metricNameList": list(names), "dateRange": ["2024-01-01", "2024-01-02"]}


def ok(data, **members) -> Reply:
    return Reply(200, {"code": 200, "data": data, **members})


def test_metric_data_from_the_service(service, metric_server, logs):
    query = {"metricIdList": ["m-orders", "m-visits"], "metricNameList": ["订单量", "访问量"]}
    sent = copy.deepcopy(query)
    result = service.metric_query(query)
    assert result["table"] == [
        {"metric": "订单量", "date": "2024-01-01", "value": 120},
        {"metric": "订单量", "date": "2024-01-02", "value": 135},
        {"metric": "访问量", "date": "2024-01-01", "value": 3400},
    ]
    assert result["data"]["headers"] == ["metric", "date", "value"] and result["code"] == 200
    assert query == sent
    assert logs("debug") == [f"metric query to run:{sent} ",
                             f"metric query url:{metric_server.url}/api/metrics/intention2Data",
                             "metric run result:" + str(result)[:200]]
    assert logs("info") == logs("warning") == []


@BOTH
@pytest.mark.parametrize(
    "data, table",
    [
        ({"headers": ["a", "b"], "data": [[1, 2], [3, 4]]}, [{"a": 1, "b": 2}, {"a": 3, "b": 4}]),
        ({"headers": ["a", "b", "c"], "data": [[1]]}, [{"a": 1}]),
        ({"headers": ["a"], "data": [[1, 2, 3]]}, [{"a": 1}]),
        ({"headers": ["a", "a"], "data": [[1, 2]]}, [{"a": 2}]),
        ({"headers": ["b", "a", "b"], "data": [[1, 2, 3]]}, [{"b": 3, "a": 2}]),
        ({"data": []}, []),
        ({"headers": ["a"], "data": [[]]}, [{}]),
    ],
    ids=["two-rows", "short-row", "long-row", "same-column-twice", "repeat-keeps-first-place", "no-rows-no-headers",
         "empty-row"],
)
def test_rows_become_mappings(service, metric_server, query_name, data, table):
    reply = {"code": 200, "data": data, "message": "ok", "table": "the service's own"}
    metric_server.script(Reply(200, reply))
    result = getattr(service, query_name)(request_of(1))
    assert result["table"] == table
    assert list(result["table"][0]) == list(table[0]) if table else True  # column order
    assert {k: v for k, v in result.items() if k != "table"} == {k: v for k, v in reply.items() if k != "table"}


@BOTH
@pytest.mark.parametrize(
    "members",
    [
        {},
        {"data": ["a", "list"]},
        {"data": {"headers": ["a"], "data": None}},
        {"data": {"data": [[1]]}},
        {"data": {"headers": ["a"], "data": ["row as text"]}},
        {"data": {"headers": ["a"], "data": {"row": [1]}}},
        {"data": {"headers": [["a"]], "data": [[1]]}},
        {"data": {"headers": "ab", "data": [[1, 2]]}},
    ],
    ids=["no-data", "data-list", "rows-null", "no-headers", "row-text", "rows-object", "column-list",
         "headers-text"],
)
def test_failed_table_leaves_the_reply_as_decoded(service, metric_server, logs, query_name, members):
    reply = {"code": 200, **members, "table": ["kept"]}
    metric_server.script(Reply(200, reply))
    assert getattr(service, query_name)(request_of(1)) == reply
    result_lines = [line for line in logs("debug") if line.startswith("metric run result:")]
    if query_name == "metric_query":
        assert logs("warning") == ["redis数据有误"] and result_lines == []
    else:
        assert logs("warning") == [] and result_lines == ["metric run result:" + str(reply)[:200]]


@BOTH
def test_result_line_is_cut_to_200_characters(service, metric_server, logs, query_name):
    rows = [[f"row-{i}", i] for i in range(100)]
    metric_server.script(ok({"headers": ["name", "n"], "data": rows}))
    result = getattr(service, query_name)(request_of(1))
    [line] = [line for line in logs("debug") if line.startswith("metric run result:")]
    assert line == "metric run result:" + str(result)[:200] and len(str(result)) > 200


# --- refusals ----------------------------------------------------------------------

REFUSALS = [
    # request mapping, refused ids, refused-metric text
    (request_of(1, 2, 3), [2], "B"),
    (request_of(1, 2, 3), [3, 1], "A，C"),
    (request_of(1, 2, 1), [1], "A，C"),
    (request_of(1, 2, 3), [9], ""),
    (request_of(1, 2, 3), [], ""),
    (request_of("1", 2, 3), [1, "2"], ""),
    (request_of(1, 2, 3), [1.0, True], ""),
    (request_of(1, 2, 3, 4), [4], UNKNOWN_METRICS),
    (request_of(1, 2, names=("A", 5)), [2], UNKNOWN_METRICS),
    ({"metricNameList": ["A"]}, [1], UNKNOWN_METRICS),
    ({"metricIdList": [1, 2]}, [3], ""),
    ({"metricIdList": [1, 2]}, [2], UNKNOWN_METRICS),
    (request_of(1), None, UNKNOWN_METRICS),
    (request_of(1), "1", UNKNOWN_METRICS),
]
REFUSAL_IDS = ["second", "first-and-third", "repeated-id", "none-requested", "none-refused", "text-is-not-number",
               "equal-but-other-type", "beyond-names", "name-not-text", "no-id-list", "no-names-all-accepted",
               "no-names-refused", "data-null", "data-text"]


@pytest.mark.parametrize("query_name, status", [("metric_query", 401), ("metric_query", 403),
                                                ("template_metric_query", 403), ("template_metric_query", 200)])
@pytest.mark.parametrize("query, refused, text", REFUSALS, ids=REFUSAL_IDS)
def test_refusal_names_the_refused_metrics(service, metric_server, logs, query_name, status, query, refused, text):
    sent = copy.deepcopy(query)
    metric_server.script(Reply(status, {"code": 4031, "message": "no permission", "data": refused}))
    with pytest.raises(NoPermissionError) as caught:
        getattr(service, query_name)(query)
    assert caught.value.args == (text,)
    assert caught.value.details == {"status_code": 4031, "no_permission_metric": text}
    assert query == sent
    assert logs("info") == []
    expected_warnings = ["/api/analysis/intention2Data 接口error, result code: 4031"] if status == 200 else []
    assert logs("warning") == expected_warnings


@BOTH
@pytest.mark.parametrize(
    "reply, error",
    [
        (Reply(403, "<html>forbidden</html>"), requests.exceptions.JSONDecodeError),
        (Reply(401, {"message": "no code", "data": []}), KeyError),
        (Reply(403, ["a", "list"]), TypeError),
    ],
    ids=["not-json", "no-code", "list"],
)
def test_unreadable_refusal_is_not_a_refusal(service, metric_server, query_name, reply, error):
    metric_server.script(reply)
    with pytest.raises(error):
        getattr(service, query_name)(request_of(1))


@BOTH
def test_refusal_without_data_still_refuses(service, metric_server, query_name):
    metric_server.script(Reply(401, {"code": 401}))
    with pytest.raises(NoPermissionError) as caught:
        getattr(service, query_name)(request_of(1))
    assert caught.value.args == (UNKNOWN_METRICS,) and caught.value.details["status_code"] == 401


@BOTH
def test_refusal_from_the_service(service, metric_server, query_name):
    metric_server.refused.add("m-revenue")
    query = {"metricIdList": ["m-orders", "m-revenue"], "metricNameList": ["订单量", "销售额"]}
    with pytest.raises(NoPermissionError) as caught:
        getattr(service, query_name)(query)
    assert caught.value.args == ("销售额",)
    assert caught.value.details == {"status_code": 403, "no_permission_metric": "销售额"}


# --- the analysis endpoint's own code ----------------------------------------------------

@pytest.mark.parametrize(
    "members, error, warning",
    [
        ({"code": "200", "data": [1]}, NoPermissionError, "200"),
        ({"code": 500, "data": [1], **TIMEOUT_SIGNAL}, NoPermissionError, "500"),
        ({"code": None, "data": [1]}, NoPermissionError, "None"),
        ({"data": {"headers": [], "data": []}}, KeyError, None),
        ({"code": 200.0, "data": {"headers": [], "data": []}}, None, None),
    ],
    ids=["code-as-text", "code-before-time-out", "code-null", "no-code", "code-equal-to-200"],
)
def test_template_code(service, metric_server, logs, members, error, warning):
    metric_server.script(Reply(200, members))
    if error is None:
        assert service.template_metric_query(request_of(1))["table"] == []
    else:
        with pytest.raises(error):
            service.template_metric_query(request_of(1))
    expected = [] if warning is None else ["/api/analysis/intention2Data 接口error, result code: " + warning]
    assert logs("warning") == expected


# --- time-out signal and other statuses --------------------------------------------------

@BOTH
def test_time_out_signal(service, metric_server, logs, query_name):
    metric_server.script(ok({"headers": ["a"], "data": [[1]]}, **TIMEOUT_SIGNAL))
    with pytest.raises(APICallTimeOutError):
        getattr(service, query_name)(request_of(1))
    assert logs("info") == ["metric query run timeout error:too slow"]
    assert not any(line.startswith("metric run result:") for line in logs("debug"))


@BOTH
@pytest.mark.parametrize("status", [201, 400, 404, 500])
def test_other_statuses(service, metric_server, logs, query_name, status):
    metric_server.script(Reply(status, "<html>trouble</html>"))
    with pytest.raises(APICallError) as caught:
        getattr(service, query_name)(request_of(1))
    assert caught.type is APICallError and caught.value.message == ""
    assert logs("info") == [f"metric query api return error:{status} - <html>trouble</html>"]


@BOTH
@pytest.mark.parametrize("flag, error", [("slow", APICallTimeOutError), ("failing", APICallError)])
def test_service_flags(service, metric_server, query_name, flag, error):
    getattr(metric_server, flag).add("m-orders")
    with pytest.raises(error):
        getattr(service, query_name)({"metricIdList": ["m-orders"], "metricNameList": ["订单量"]})


@pytest.mark.parametrize("query_name, error", [("metric_query", TypeError), ("template_metric_query", TypeError)])
@pytest.mark.parametrize("body", ["[1, 2]", "null", "\"text\""])
def test_reply_that_is_no_object(service, metric_server, query_name, error, body):
    metric_server.script(Reply(200, body))
    with pytest.raises(error):
        getattr(service, query_name)(request_of(1))


def test_template_debug_line(service, metric_server, logs):
    query = {"metricIdList": ["m-visits"], "metricNameList": ["访问量"]}
    result = service.template_metric_query(query)
    assert result["table"] == [{"metric": "访问量", "date": "2024-01-01", "value": 3400}]
    assert logs("debug")[:2] == [f"template metric query to run:{query} ",
                                 f"metric query url:{metric_server.url}/api/analysis/intention2Data"]
