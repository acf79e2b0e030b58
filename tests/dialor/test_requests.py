"""What every operation sends: method, path, headers, body, credentials, time-out and
certificate check, and the transport failures that reach the caller."""
from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Callable

import pytest
import requests
from services import Reply
from utils.exceptions import APICallError, NoPermissionError


def metric_request() -> dict:
    return {"metricIdList": ["m-orders", "m-revenue"], "metricNameList": ["订单量", "销售额"],
            "dateRange": ["2024-01-01", "2024-01-02"]}


@dataclass
class Operation:
    name: str
    arguments: Callable[[], tuple]  # fresh arguments per call: some operations change their mapping
    method: str
    path: str
    content_type: bool
    body: Any = None  # the JSON body the service receives; None: no body

    def __call__(self, service, *extra, **keywords):
        return getattr(service, self.name)(*self.arguments(), *extra, **keywords)


OPERATIONS = [
    Operation("metric_analysis", lambda: ({"type": "dimension", "metricId": "m-orders", "dim": "地区"},), "POST",
              "/api/metrics-attribution/dimension", True, {"metricId": "m-orders", "dim": "地区"}),
    Operation("metric_time_query", lambda: ("m-orders",), "GET", "/api/metrics/m-orders/dates", False),
    Operation("metric_query", lambda: (metric_request(),), "POST", "/api/metrics/intention2Data", True,
              metric_request()),
    Operation("template_metric_query", lambda: (metric_request(),), "POST", "/api/analysis/intention2Data", True,
              metric_request()),
    Operation("fetch_dimensions", tuple, "GET", "/api/dim", True),
    Operation("fetch_metrics", tuple, "GET", "/api/metrics", True),
    Operation("fetch_metric_tree", tuple, "GET", "/api/catalog/tree", True),
]
each_operation = pytest.mark.parametrize("operation", OPERATIONS, ids=[o.name for o in OPERATIONS])

# One reply every operation reads as a success.
ANY_SUCCESS = Reply(200, {"code": 200, "data": {"headers": [], "data": []}})
CLIENT_HEADERS = {"host", "user-agent", "accept-encoding", "accept", "connection", "content-length"}


@each_operation
def test_exact_request(service, metric_server, api_key, operation):
    result = operation(service)
    [request] = metric_server.requests
    assert (request.method, request.path, request.query) == (operation.method, operation.path, {})
    own_headers = {name: value for name, value in request.headers.items() if name not in CLIENT_HEADERS}
    expected = {"zel-api-key": api_key}
    if operation.content_type:
        expected["content-type"] = "application/json"
    assert own_headers == expected
    if operation.body is None:
        assert request.body == b""
    else:  # the encoder's defaults: ASCII only, non-ASCII as \u escapes
        assert request.body == json.dumps(operation.body).encode("ascii")
        assert b"\\u" in request.body
    assert result not in ([], None)  # the sample data answers every operation


@each_operation
@pytest.mark.parametrize("cookie_given", [None, "", "the session cookie"], ids=["none", "empty", "given"])
def test_credentials(dialor, metric_server, api_key, session_cookie, operation, cookie_given):
    cookie = session_cookie if cookie_given else cookie_given
    # with a cookie, the token plays no part: the service would refuse this one
    token = "a refused token" if cookie else api_key
    service = dialor.SelfMetricService(token, metric_server.url, 5)
    result = operation(service, cookie)  # by position
    [request] = metric_server.requests
    sent = {name: request.headers.get(name) for name in ("cookie", "zel-api-key")}
    assert sent == ({"cookie": cookie, "zel-api-key": None} if cookie else {"cookie": None, "zel-api-key": api_key})
    assert result not in ([], None), "the service refused the credentials"


UNKNOWN_CREDENTIALS = {
    "metric_analysis": {"code": 401, "message": "unauthorized", "data": []},
    "metric_time_query": APICallError,
    "metric_query": NoPermissionError,
    "template_metric_query": NoPermissionError,
    "fetch_dimensions": [],
    "fetch_metrics": [],
    "fetch_metric_tree": [],
}


@each_operation
def test_unknown_credentials(dialor, metric_server, operation):
    service = dialor.SelfMetricService("a refused token", metric_server.url, 5)
    outcome = UNKNOWN_CREDENTIALS[operation.name]
    if isinstance(outcome, type):
        with pytest.raises(outcome) as caught:
            operation(service, cookie="a refused cookie")
        if outcome is NoPermissionError:  # no metric was named in the refusal
            assert caught.value.args == ("",) and caught.value.details["status_code"] == 401
    else:
        assert operation(service, cookie="a refused cookie") == outcome
    assert metric_server.requests[0].headers["cookie"] == "a refused cookie"


@each_operation
def test_cookie_by_name(service, metric_server, session_cookie, operation):
    operation(service, cookie=session_cookie)
    assert metric_server.requests[0].headers.get("cookie") == session_cookie


@each_operation
def test_base_url_is_used_as_given(dialor, metric_server, api_key, operation):
    metric_server.script(ANY_SUCCESS)
    operation(dialor.SelfMetricService(api_key, metric_server.url + "/prefix/", 5))
    assert metric_server.requests[0].path == "/prefix/" + operation.path


def test_settings_are_read_at_each_call(dialor, metric_server, api_key, refused_url):
    service = dialor.SelfMetricService("old-token", refused_url, 5)
    service.metric_service_config_url = metric_server.url
    service.metric_service_config_token = api_key
    assert service.fetch_dimensions() == ["地区", "渠道", "日期"]
    assert metric_server.requests[0].headers["zel-api-key"] == api_key


@pytest.mark.parametrize(
    "value, segment",
    [("m-1_x.y~z", "m-1_x.y~z"), (42, "42"), ("a/b?c", "a%2Fb%3Fc"), ("50%", "50%25"), ("#top", "%23top"),
     ("a b", "a%20b"), ("订单", "%E8%AE%A2%E5%8D%95"), ("...", "..."), ("../x", "..%2Fx")],
)
def test_caller_values_stay_one_path_segment(service, metric_server, value, segment):
    metric_server.script(ANY_SUCCESS, ANY_SUCCESS)
    service.metric_time_query(value)
    service.metric_analysis({"type": value})
    assert [r.path for r in metric_server.requests] == [f"/api/metrics/{segment}/dates",
                                                        f"/api/metrics-attribution/{segment}"]


@pytest.mark.parametrize("value", ["", ".", ".."])
def test_values_that_cannot_stay_one_segment_are_refused(service, metric_server, value):
    with pytest.raises(ValueError, match="metric id"):
        service.metric_time_query(value)
    query = {"type": value, "metricId": "m-orders"}
    with pytest.raises(ValueError, match="analysis type"):
        service.metric_analysis(query)
    assert query == {"type": value, "metricId": "m-orders"}
    assert metric_server.requests == []


@each_operation
@pytest.mark.parametrize("timeout, whole", [(0.2, 0.2), ((0.1, 0.2), 0.3)], ids=["seconds", "connect-and-read"])
def test_time_out_reaches_the_caller(dialor, silent_metric_server, api_key, logs, operation, timeout, whole):
    service = dialor.SelfMetricService(api_key, silent_metric_server.url, timeout)
    with pytest.raises(requests.exceptions.ReadTimeout, match=f"time limit of {whole:g} s"):
        operation(service)
    assert len(silent_metric_server.requests) == 1
    assert logs("error") == [] and not any("error" in line for line in logs("info"))


REDIRECTED = {
    "metric_analysis": {"code": 307, "message": "moved"},  # the service's own answer, as for any status
    "metric_time_query": APICallError,
    "metric_query": APICallError,
    "template_metric_query": APICallError,
    "fetch_dimensions": [],
    "fetch_metrics": [],
    "fetch_metric_tree": [],
}


@each_operation
@pytest.mark.parametrize("status", [302, 307])
def test_redirect_is_an_answer_not_a_second_request(service, metric_server, elsewhere, operation, status):
    # followed, it would carry the token (and the body) to whatever host the reply names
    target = elsewhere.url.replace("127.0.0.1", "localhost") + "/collect"
    metric_server.script(Reply(status, {"code": 307, "message": "moved"}, {"Location": target}))
    outcome = REDIRECTED[operation.name]
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            operation(service)
    else:
        assert operation(service) == outcome
    assert len(metric_server.requests) == 1 and elsewhere.requests == []


@each_operation
def test_refused_connection_reaches_the_caller(dialor, refused_url, operation):
    with pytest.raises(requests.exceptions.ConnectionError):
        operation(dialor.SelfMetricService("token", refused_url, 5))


@each_operation
def test_certificate_is_verified(dialor, untrusted_tls_url, operation):
    with pytest.raises(requests.exceptions.SSLError, match="CERTIFICATE_VERIFY_FAILED"):
        operation(dialor.SelfMetricService("token", untrusted_tls_url, 5))


def test_credentials_stay_out_of_logs_and_reprs(dialor, metric_server, api_key, session_cookie, logs):
    service = dialor.SelfMetricService(api_key, metric_server.url, 5)
    metric_server.refused.add("m-orders")  # failures log too
    for operation in OPERATIONS:
        for cookie in (None, session_cookie):
            try:
                operation(service, cookie=cookie)
            except Exception as error:  # refusals and errors of the host
                assert api_key not in repr(error) and session_cookie not in repr(error)
    text = "\n".join(logs()) + repr(service) + str(service)
    assert logs("debug") and api_key not in text and session_cookie not in text


@each_operation
@pytest.mark.parametrize("userinfo, shown", [("reader:s3cret@", "reader:***@"), ("reader:@", "***@"),
                                             ("reader@", "***@")], ids=["password", "empty-password", "user-only"])
def test_password_in_the_address_stays_out_of_logs(dialor, metric_server, api_key, logs, operation, userinfo, shown):
    host = metric_server.url.removeprefix("http://")
    metric_server.script(ANY_SUCCESS)
    operation(dialor.SelfMetricService(api_key, f"http://{userinfo}{host}/base", 5))
    assert metric_server.requests[0].path == "/base" + operation.path
    [url_line] = [line for line in logs("debug") if " url:" in line]
    assert url_line.endswith(f"url:http://{shown}{host}/base{operation.path}")
    assert "s3cret" not in "\n".join(logs())


def test_construction(dialor, metric_server):
    by_position = dialor.SelfMetricService("t", "http://x", 3, region="ignored")
    by_name = dialor.SelfMetricService(metric_service_config_timeout=3, metric_service_config_url="http://x",
                                       metric_service_config_token="t")
    for service in (by_position, by_name):
        assert (service.metric_service_config_token, service.metric_service_config_url,
                service.metric_service_config_timeout) == ("t", "http://x", 3)
    assert metric_server.requests == []  # nothing is sent at construction
    with pytest.raises(TypeError):
        dialor.SelfMetricService("t", "http://x")
    assert dialor.SelfMetricService.__bases__ == (object,)


def test_metric_model(dialor):
    from pydantic import ValidationError

    model = dialor.MetricModel(id=7, name="订单量")
    assert list(dialor.MetricModel.__fields__) == ["id", "name"]
    assert model.dict() == {"id": "7", "name": "订单量"}
    with pytest.raises(ValidationError):
        dialor.MetricModel(id="7")
