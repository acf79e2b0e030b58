"""The other roads: a metric question through the metric service client of ``dialor``."""
from __future__ import annotations

import re
from dataclasses import dataclass, field

from demo.platform_services import Platform, demo_metrics

METRIC_QUESTION = "What was the daily revenue in the first week of January 2024?"
METRIC_TIMEOUT = 10  # seconds


@dataclass
class MetricAnswer:
    question: str
    catalogue: dict  # metric name -> {"name", "directory"}
    metric: str = ""
    dates: list = field(default_factory=list)
    rows: list = field(default_factory=list)  # mappings of the reply's headers to values


def named_metric(question: str, catalogue: dict) -> str:
    """The catalogue's metric that the question names (the first, in catalogue order)."""
    for name in catalogue:
        if re.search(rf"(?<!\w){re.escape(name)}(?!\w)", question, re.IGNORECASE):
            return name
    raise LookupError(f"the question names no metric of the catalogue: {question!r}")


def metric_road(platform: Platform, question: str = METRIC_QUESTION) -> MetricAnswer:
    """Reads the catalogue, picks the metric the question names, asks for its dates
    and then its data over that range."""
    from velorin.dialor import SelfMetricService

    service = SelfMetricService(platform.metric_api_key, platform.metric.url, METRIC_TIMEOUT)
    answer = MetricAnswer(question, service.fetch_metrics())
    answer.metric = named_metric(question, answer.catalogue)
    metric_id = {metric.name: metric.id for metric in demo_metrics()}[answer.metric]  # the host's catalogue ids
    answer.dates = service.metric_time_query(metric_id)
    reply = service.metric_query({"metricIdList": [metric_id], "metricNameList": [answer.metric],
                                  "dateRange": [answer.dates[0], answer.dates[-1]]})
    answer.rows = reply["table"]
    return answer
