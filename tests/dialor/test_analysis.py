"""The attribution analysis (the service's answer comes back whatever it is) and the
dates of one metric (errors and the time-out signal raise)."""
from __future__ import annotations

import pytest
import requests
from services import Reply
from utils.exceptions import APICallError, APICallTimeOutError

TIMEOUT_BODY = {"code": 200, "errorCode": "E-zelmetadata001e-7", "message": "query ran out of time",
                "data": ["2024-01-01"]}


# --- metric_analysis -------------------------------------------------------------------

def test_analysis_sends_the_mapping_without_its_kind(service, metric_server, logs):
    query = {"type": "factor", "metricId": "m-orders", "dim": "地区"}
    result = service.metric_analysis(query)
    assert result["code"] == 200 and result["data"]["kind"] == "factor"
    assert query == {"metricId": "m-orders", "dim": "地区"}  # the caller's own mapping lost `type`
    assert metric_server.requests[0].json() == query
    assert logs("debug") == [
        "metric query to run:{'type': 'factor', 'metricId': 'm-orders', 'dim': '地区'} ",
        f"metric query url:{metric_server.url}/api/metrics-attribution/factor",
        f"metric run result:{result}",
    ]
    assert logs("info") == []


@pytest.mark.parametrize(
    "reply, info",
    [
        (Reply(400, {"code": 400, "message": "bad dimension"}), None),
        (Reply(403, {"code": 403, "message": "no permission", "data": ["m-orders"]}), None),
        (Reply(401, {"code": 401, "message": "unauthorized"}), "metric query api return error:401 - "),
        (Reply(404, {"code": 404, "message": "no such analysis"}), "metric query api return error:404 - "),
        (Reply(500, ["engine", "failure"]), "metric query api return error:500 - "),
        (Reply(200, TIMEOUT_BODY), "metric query run timeout error:query ran out of time"),
        (Reply(403, {"errorCode": "zelmetadata001e"}), "metric query run timeout error:"),
    ],
    ids=["400", "403", "401", "404", "500-list", "timeout-signal", "timeout-without-message"],
)
def test_analysis_returns_every_answer(service, metric_server, logs, reply, info):
    metric_server.script(reply)
    assert service.metric_analysis({"type": "dimension", "metricId": "m-orders"}) == reply.body
    if info is None:
        assert logs("info") == []
        assert logs("debug")[-1].startswith("metric run result:")
    else:
        [line] = logs("info")
        assert line.startswith(info)
        if reply.status != 200 and "timeout" not in info:  # the error text holds the body as sent
            assert line == info + reply.encoded()[0].decode("utf-8")
        assert not logs("debug")[-1].startswith("metric run result:")


@pytest.mark.parametrize("error_code", ["", None, 1234, ["zelmetadata001e"]], ids=["empty", "null", "number", "list"])
def test_analysis_other_error_codes_carry_no_signal(service, metric_server, logs, error_code):
    metric_server.script(Reply(200, {"code": 200, "errorCode": error_code, "data": 1}))
    service.metric_analysis({"type": "dimension"})
    assert logs("info") == [] and logs("debug")[-1].startswith("metric run result:")


@pytest.mark.parametrize(
    "reply, error",
    [
        (Reply(500, "<html>engine down</html>"), requests.exceptions.JSONDecodeError),
        (Reply(200, "not json"), requests.exceptions.JSONDecodeError),
        (Reply(200, ["a", "list"]), TypeError),
        (Reply(403, "null"), TypeError),
    ],
    ids=["500-not-json", "200-not-json", "200-list", "403-null"],
)
def test_analysis_unreadable_answers_fail_after_the_kind_was_removed(service, metric_server, reply, error):
    metric_server.script(reply)
    query = {"type": "dimension", "metricId": "m-orders", "dim": "地区"}
    with pytest.raises(error):
        service.metric_analysis(query)
    assert query == {"metricId": "m-orders", "dim": "地区"}


def test_analysis_without_kind_sends_nothing(service, metric_server):
    query = {"metricId": "m-orders"}
    with pytest.raises(KeyError, match="type"):
        service.metric_analysis(query)
    assert query == {"metricId": "m-orders"} and metric_server.requests == []


def test_analysis_with_unknown_metric_from_the_service(service, metric_server):
    assert service.metric_analysis({"type": "dimension", "metricId": "nope"}) == {
        "code": 400, "message": "unknown metrics: nope", "data": None}


# --- metric_time_query -----------------------------------------------------------------

def test_dates_of_a_metric(service, metric_server, logs):
    assert service.metric_time_query("m-orders") == ["2024-01-01", "2024-01-02"]
    reply = {"code": 200, "message": "success", "data": ["2024-01-01", "2024-01-02"]}
    assert logs("debug") == ["metric query to run:m-orders ",
                             f"metric query url:{metric_server.url}/api/metrics/m-orders/dates",
                             "metric run result:" + str(reply)[:30]]


@pytest.mark.parametrize(
    "body, expected",
    [
        ({"code": 200}, []),
        ({"data": None}, []),
        ({"data": []}, []),
        ({"data": 0}, []),
        ({"data": ""}, []),
        ({"data": {}}, []),
        ({"data": {"start": "2024-01-01"}}, {"start": "2024-01-01"}),
        ({"data": "2024-01-01"}, "2024-01-01"),
        ({"data": ["2024-01-01"], "errorCode": ""}, ["2024-01-01"]),
    ],
    ids=["missing", "null", "empty-list", "zero", "empty-text", "empty-object", "object", "text", "empty-code"],
)
def test_dates_value(service, metric_server, body, expected):
    metric_server.script(Reply(200, body))
    result = service.metric_time_query(7)
    assert result == expected and type(result) is type(expected)


def test_empty_dates_are_a_new_list_each_time(service, metric_server):
    metric_server.script(Reply(200, {}), Reply(200, {}))
    first, second = service.metric_time_query(1), service.metric_time_query(1)
    first.append("x")
    assert second == []


@pytest.mark.parametrize("status", [201, 204, 400, 403, 404, 500])
def test_dates_status_other_than_200_raises(service, metric_server, logs, status):
    metric_server.script(Reply(status, b"not json at all"))
    with pytest.raises(APICallError) as caught:
        service.metric_time_query("m-orders")
    assert caught.type is APICallError and caught.value.args == ("",)
    assert logs("info") == [f"metric query api return error:{status} - " + ("" if status == 204 else "not json at all")]


def test_dates_time_out_signal_raises_even_with_data(service, metric_server, logs):
    metric_server.script(Reply(200, TIMEOUT_BODY))
    with pytest.raises(APICallTimeOutError):
        service.metric_time_query("m-orders")
    assert logs("info") == ["metric query run timeout error:query ran out of time"]
    assert not any(line.startswith("metric run result:") for line in logs("debug"))


@pytest.mark.parametrize("flag, error", [("slow", APICallTimeOutError), ("failing", APICallError),
                                         ("refused", APICallError)])
def test_dates_against_the_service_flags(service, metric_server, flag, error):
    getattr(metric_server, flag).add("m-visits")
    with pytest.raises(error):
        service.metric_time_query("m-visits")


@pytest.mark.parametrize("reply, error", [(Reply(200, "<html/>"), requests.exceptions.JSONDecodeError),
                                          (Reply(200, [1, 2]), TypeError)], ids=["not-json", "list"])
def test_dates_unreadable_answer(service, metric_server, reply, error):
    metric_server.script(reply)
    with pytest.raises(error):
        service.metric_time_query("m-orders")
