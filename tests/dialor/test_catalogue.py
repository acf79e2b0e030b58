"""The metric catalogue: dimension names, metrics by name, the directory tree, and the
empty list that stands for every bad status or unreadable reply."""
from __future__ import annotations

import pytest
import requests
from services import Reply


def directory(name=None, *children, **extra) -> dict:
    node = {"type": "METRIC_DIRECTORY", **extra}
    if name is not None:
        node["name"] = name
    if children:
        node["children"] = list(children)
    return node


def metric(name, *children) -> dict:
    return {"type": "METRIC", "name": name, "children": list(children)}


def tree_reply(*children, **root) -> Reply:
    return Reply(200, {"code": 200, "data": {"type": "ROOT", "name": "root", "children": list(children), **root}})


def test_catalogue_from_the_service(service, metric_server, logs):
    assert service.fetch_dimensions() == ["地区", "渠道", "日期"]
    metrics = service.fetch_metrics()
    assert metrics == {"订单量": {"name": "订单量", "directory": "销售"},
                       "销售额": {"name": "销售额", "directory": "销售"},
                       "访问量": {"name": "访问量", "directory": "流量"}}
    assert list(metrics) == ["订单量", "销售额", "访问量"]
    assert all(list(entry) == ["name", "directory"] for entry in metrics.values())
    assert service.fetch_metric_tree() == [{"name": "销售", "children": []}, {"name": "流量", "children": []}]
    url = metric_server.url
    assert logs("debug") == [f"fetch dimensions url:{url}/api/dim", f"fetch metrics url:{url}/api/metrics",
                             f"fetch metrics url:{url}/api/catalog/tree"]
    assert logs("info") == ["response: <Response [200]>"]


@pytest.mark.parametrize(
    "data, expected",
    [
        ([], []),
        ([{"name": "地区"}, {"name": "地区", "id": 3}, {"name": 7}], ["地区", "地区", 7]),
    ],
    ids=["empty", "duplicates-and-numbers"],
)
def test_dimensions(service, metric_server, data, expected):
    metric_server.script(Reply(200, {"data": data}))
    assert service.fetch_dimensions() == expected


@pytest.mark.parametrize(
    "data, expected",
    [
        ([], {}),
        ([{"name": "a", "refBusinessDomainName": "d1"}, {"name": "b"}, {"name": "a", "refBusinessDomainName": "d2"}],
         {"a": {"name": "a", "directory": "d2"}, "b": {"name": "b", "directory": None}}),
    ],
    ids=["empty", "repeated-name-keeps-first-place"],
)
def test_metrics(service, metric_server, data, expected):
    metric_server.script(Reply(200, {"data": data}))
    result = service.fetch_metrics()
    assert result == expected and list(result) == list(expected) and type(result) is dict


@pytest.mark.parametrize(
    "reply, expected",
    [
        (tree_reply(directory("A", metric("M", directory("B"))), metric("N")), [{"name": "A", "children": []}]),
        (tree_reply(directory("A"), directory(), directory("C", directory("C1"), metric("m"), directory("C2"))),
         [{"name": "A", "children": []}, {"name": None, "children": []},
          {"name": "C", "children": [{"name": "C1", "children": []}, {"name": "C2", "children": []}]}]),
        (tree_reply(directory("a", directory("b", directory("c"))), directory("d", directory("e"))),
         [{"name": "a", "children": [{"name": "b", "children": [{"name": "c", "children": []}]}]},
          {"name": "d", "children": [{"name": "e", "children": []}]}]),
        (tree_reply({"type": "metric_directory", "name": "x"}, {"name": "no type"}, directory("y")),
         [{"name": "y", "children": []}]),
        (Reply(200, {"data": {"type": "METRIC_DIRECTORY", "name": "root"}}), []),
        (tree_reply(metric("M", None)), []),  # beneath a metric nothing is read
    ],
    ids=["metric-takes-its-subtree", "names-and-order", "nested-levels", "type-is-exact", "root-without-children",
         "metric-children-unread"],
)
def test_directory_tree(service, metric_server, reply, expected):
    metric_server.script(reply)
    result = service.fetch_metric_tree()
    assert result == expected
    assert all(list(entry) == ["name", "children"] for entry in result)


FAILURES = [
    # operation, reply, error line written
    ("fetch_dimensions", Reply(200, "not json"), None),
    ("fetch_dimensions", Reply(200, {"code": 200}), None),
    ("fetch_dimensions", Reply(200, {"data": {"name": "x"}}), None),
    ("fetch_dimensions", Reply(200, {"data": [{"name": "x"}, {"id": 1}]}), None),
    ("fetch_dimensions", Reply(200, {"data": ["x"]}), None),
    ("fetch_metrics", Reply(200, "not json"), "fetch metrics api return error:200 - not json"),
    ("fetch_metrics", Reply(200, ["x"]), "fetch metrics api return error:200 - [\"x\"]"),
    ("fetch_metrics", Reply(200, {"data": None}), "fetch metrics api return error:200 - {\"data\": null}"),
    ("fetch_metrics", Reply(200, {"data": [{"name": "a"}, {"refBusinessDomainName": "d"}]}),
     "fetch metrics api return error:200 - "),
    ("fetch_metrics", Reply(200, {"data": [{"name": ["a"]}]}), "fetch metrics api return error:200 - "),
    ("fetch_metric_tree", Reply(200, "not json"), "fetch tree api return error:200 - not json"),
    ("fetch_metric_tree", Reply(200, {"data": []}), "fetch tree api return error:200 - {\"data\": []}"),
    ("fetch_metric_tree", tree_reply(directory("A", children=None)), "fetch tree api return error:200 - "),
    ("fetch_metric_tree", Reply(200, {"data": {"children": None}}), "fetch tree api return error:200 - "),
    ("fetch_metric_tree", tree_reply(directory("A"), "not a node"), "fetch tree api return error:200 - "),
    ("fetch_metric_tree", tree_reply(directory("A", directory("B", children="x"))),
     "fetch tree api return error:200 - "),
]
FAILURE_IDS = ["dims-not-json", "dims-no-data", "dims-data-object", "dims-record-without-name", "dims-record-text",
               "metrics-not-json", "metrics-not-object", "metrics-data-null", "metrics-record-without-name",
               "metrics-name-list", "tree-not-json", "tree-data-list", "tree-children-null", "tree-root-children-null",
               "tree-node-text", "tree-deep-children-text"]


@pytest.mark.parametrize("name, reply, error_line", FAILURES, ids=FAILURE_IDS)
def test_unreadable_reply_gives_an_empty_list(service, metric_server, logs, name, reply, error_line):
    metric_server.script(reply)
    result = getattr(service, name)()
    assert result == [] and type(result) is list
    if error_line is None:
        assert logs("error") == []
    else:
        [line] = logs("error")
        assert line.startswith(error_line)
        assert line == error_line.split(" - ")[0] + " - " + reply.encoded()[0].decode("utf-8")


@pytest.mark.parametrize("name", ["fetch_dimensions", "fetch_metrics", "fetch_metric_tree"])
@pytest.mark.parametrize("status", [201, 204, 401, 404, 500])
def test_other_status_gives_an_empty_list_silently(service, metric_server, logs, name, status):
    metric_server.script(Reply(status, {"code": status, "data": [{"name": "x"}]}))
    result = getattr(service, name)()
    assert result == [] and type(result) is list
    assert logs("error") == [] and logs("warning") == []
    # the dimension call shows the reply before it looks at the status
    assert logs("info") == ([f"response: <Response [{status}]>"] if name == "fetch_dimensions" else [])


def test_time_out_signal_is_not_examined(service, metric_server):
    metric_server.script(Reply(200, {"errorCode": "zelmetadata001e", "data": [{"name": "x"}]}))
    assert service.fetch_dimensions() == ["x"]


# --- deep catalogues -------------------------------------------------------------------

def chain_of_directories(depth: int) -> dict:
    root = {"type": "ROOT"}
    node = root
    for level in range(depth):
        child = directory(f"d{level}")
        node["children"] = [child, metric(f"m{level}")]
        node = child
    return root


def test_deep_catalogue_is_walked_whole(service, metric_server, monkeypatch):
    depth = 200_000  # far deeper than a walk that recursed could go on the native stack
    deep = {"code": 200, "data": chain_of_directories(depth)}
    monkeypatch.setattr(requests.Response, "json", lambda self, **kwargs: deep)
    result = service.fetch_metric_tree()
    level, entries = 0, result
    while entries:
        [entry] = entries
        assert entry["name"] == f"d{level}"
        level, entries = level + 1, entry["children"]
    assert level == depth


def test_catalogue_too_deep_to_read_is_a_reading_failure(service, metric_server, logs):
    depth = 5_000  # deeper than the JSON decoder goes under the interpreter's recursion limit
    body = '{"data": {"children": ' + '[{"type": "METRIC_DIRECTORY", "children": ' * depth + "[]" + "}]" * depth + "}}"
    metric_server.script(Reply(200, body.encode("utf-8")))
    assert service.fetch_metric_tree() == []
    [line] = logs("error")
    assert line.startswith("fetch tree api return error:200 - {\"data\"")
