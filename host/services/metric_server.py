"""The platform's metric service: attribution analysis, the dates of a metric, metric
data through the metric and the analysis endpoint, dimensions, metrics and the
catalogue tree.

Callers authenticate with the header "zel-api-key" or with the session cookie.
Per server, metrics can be refused to every caller (403 with the refused ids; the
analysis endpoint answers 200 with code 403), slow (their queries come back with the
time-out signal "zelmetadata001e") or failing (500).
"""
from __future__ import annotations

import threading
from dataclasses import dataclass, field
from typing import Any, Optional, Union
from urllib.parse import unquote

from services.loopback import LoopbackServer, RecordedRequest, Reply

API_KEY_HEADER = "zel-api-key"
TIMEOUT_ERROR_CODE = "zelmetadata001e"
DIRECTORY_TYPE = "METRIC_DIRECTORY"
METRIC_TYPE = "METRIC"
ANALYSIS_KINDS = ("dimension", "factor")
DATA_HEADERS = ["metric", "date", "value"]

MetricId = Union[str, int]


@dataclass
class Metric:
    id: MetricId
    name: str
    domain: Optional[str] = None  # the business domain, also the metric's catalogue directory
    values: dict[str, float] = field(default_factory=dict)  # date -> value


def sample_metrics() -> list[Metric]:
    return [
        Metric("m-orders", "订单量", "销售", {"2024-01-01": 120, "2024-01-02": 135}),
        Metric("m-revenue", "销售额", "销售", {"2024-01-01": 8800.5, "2024-01-02": 9100.0}),
        Metric("m-visits", "访问量", "流量", {"2024-01-01": 3400}),
    ]


def sample_dimensions() -> list[str]:
    return ["地区", "渠道", "日期"]


def catalogue_of(metrics: list[Metric]) -> dict:
    """A root whose directories are the business domains, each holding its metrics."""
    directories: dict[str, dict] = {}
    for metric in metrics:
        if metric.domain is None:
            continue
        directory = directories.setdefault(metric.domain, {"type": DIRECTORY_TYPE, "name": metric.domain,
                                                           "children": []})
        directory["children"].append({"type": METRIC_TYPE, "name": metric.name, "id": metric.id})
    return {"type": "ROOT", "name": "全部指标", "children": list(directories.values())}


def _ok(data: Any) -> Reply:
    return Reply(200, {"code": 200, "message": "success", "data": data})


def _error(status: int, message: str, code: int | None = None, data: Any = None) -> Reply:
    return Reply(status, {"code": status if code is None else code, "message": message, "data": data})


def _timed_out(code: int = 200) -> Reply:
    return Reply(200, {"code": code, "errorCode": f"{TIMEOUT_ERROR_CODE}: query timeout",
                       "message": "metric query ran out of time", "data": None})


class MetricServer(LoopbackServer):
    def __init__(self, api_key: str = "EMPTY", cookie: str = "zel_session=loopback") -> None:
        super().__init__()
        self._api_key = api_key
        self._cookie = cookie
        self._data_lock = threading.Lock()
        self.seed()

    def seed(self, metrics: list[Metric] | None = None, dimensions: list[str] | None = None,
             catalogue: dict | None = None) -> None:
        """Replaces the served data (the samples by default) and clears every flag."""
        metrics = sample_metrics() if metrics is None else metrics
        with self._data_lock:
            self.metrics = {str(m.id): m for m in metrics}
            self.dimensions = sample_dimensions() if dimensions is None else dimensions
            self.catalogue = catalogue_of(metrics) if catalogue is None else catalogue
            self.refused: set[str] = set()
            self.slow: set[str] = set()
            self.failing: set[str] = set()

    def reset(self) -> None:
        super().reset()
        self.seed()

    # --- routing ---------------------------------------------------------------------

    def handle(self, request: RecordedRequest) -> Reply:
        if not self._authenticated(request):
            return _error(401, "unauthorized", data=[])
        segments = [unquote(s) for s in request.path.split("/")[1:]]
        route = (request.method, *segments)
        if route == ("GET", "api", "dim"):
            return _ok([{"name": name} for name in self.dimensions])
        if route == ("GET", "api", "metrics"):
            return _ok([self._metric_record(m) for m in self.metrics.values()])
        if route == ("GET", "api", "catalog", "tree"):
            return _ok(self.catalogue)
        if len(route) == 5 and route[:3] == ("GET", "api", "metrics") and route[4] == "dates":
            return self._dates(route[3])
        if len(route) == 4 and route[:3] == ("POST", "api", "metrics-attribution"):
            return self._analysis(route[3], request)
        if route == ("POST", "api", "metrics", "intention2Data"):
            return self._data(request, refusal_status=403)
        if route == ("POST", "api", "analysis", "intention2Data"):
            return self._data(request, refusal_status=200)
        return _error(404, f"no route for {request.method} {request.path}")

    def _authenticated(self, request: RecordedRequest) -> bool:
        return (request.headers.get(API_KEY_HEADER) == self._api_key
                or request.headers.get("cookie") == self._cookie)

    # --- answers ---------------------------------------------------------------------

    @staticmethod
    def _metric_record(metric: Metric) -> dict:
        record = {"id": metric.id, "name": metric.name}
        if metric.domain is not None:
            record["refBusinessDomainName"] = metric.domain
        return record

    def _problem(self, ids: list[str], refusal: Reply | None) -> Reply | None:
        """The reply for unknown, refused, failing or slow metrics among ``ids``."""
        unknown = [i for i in ids if i not in self.metrics]
        if unknown:
            return _error(400, f"unknown metrics: {', '.join(unknown)}")
        if refusal is not None and any(i in self.refused for i in ids):
            return refusal
        if any(i in self.failing for i in ids):
            return _error(500, "metric engine failure")
        if any(i in self.slow for i in ids):
            return _timed_out()
        return None

    def _dates(self, metric_id: str) -> Reply:
        if metric_id not in self.metrics:
            return _error(404, f"no metric {metric_id}")
        refusal = _error(403, "no permission", data=[metric_id])
        return self._problem([metric_id], refusal) or _ok(sorted(self.metrics[metric_id].values))

    def _analysis(self, kind: str, request: RecordedRequest) -> Reply:
        if kind not in ANALYSIS_KINDS:
            return _error(404, f"no analysis kind {kind}")
        body = _json_object(request)
        if body is None or "metricId" not in body:
            return _error(400, "metricId is required")
        metric_id = str(body["metricId"])
        refusal = _error(403, "no permission", data=[body["metricId"]])
        problem = self._problem([metric_id], refusal)
        if problem is not None:
            return problem
        metric = self.metrics[metric_id]
        share = round(1 / len(self.dimensions), 4) if self.dimensions else 0
        return _ok({"metricId": body["metricId"], "kind": kind,
                    "contributions": [{"dimension": d, "share": share} for d in self.dimensions],
                    "total": sum(metric.values.values())})

    def _data(self, request: RecordedRequest, refusal_status: int) -> Reply:
        body = _json_object(request)
        ids = body.get("metricIdList") if body is not None else None
        if not isinstance(ids, list) or not ids:
            return _error(400, "metricIdList is required")
        refused = [i for i in ids if str(i) in self.refused]
        refusal = _error(refusal_status, "no permission", code=403, data=refused)
        problem = self._problem([str(i) for i in ids], refusal)
        if problem is not None:
            return problem
        rows = [[m.name, date, value] for m in (self.metrics[str(i)] for i in ids)
                for date, value in sorted(m.values.items())]
        return _ok({"headers": list(DATA_HEADERS), "data": rows})


def _json_object(request: RecordedRequest) -> dict | None:
    try:
        body = request.json()
    except ValueError:
        return None
    return body if isinstance(body, dict) else None
