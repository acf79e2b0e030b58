import json
import threading

import pytest

from velorin.mintor import Mintor, reload_config
from velorin.values import RunnableValue

THREADS = 16
ROUNDS = 60


class Filter:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


VARIABLES = [
    {"name": "filter", "type": "class", "class": "Filter", "kwargs": [
        {"key": "scope", "type": "configurable", "value": "scope"},
        {"key": "limit", "type": "int", "value": "10"},
    ]},
    {"name": "tags", "type": "class", "class": "Filter", "kwargs": [
        {"key": "any", "type": "list", "value": [{"type": "configurable", "value": "scope"}]},
    ]},
]
CONFIGURABLES = [
    {"type": "value", "name": "Scope", "id": "scope", "default": "public", "cast_fn": "str"},
    {"type": "multiple-option", "name": "Shape", "id": "shape", "default": ["a"],
     "options": {"a": '{"x": 1}', "b": '{"x": 2, "y": 2}'}, "description": "shape", "cast_fn": "json"},
]


def test_sixteen_threads_build_and_run_shared_value_runnables(busy_switching):
    runnables = reload_config(CONFIGURABLES)
    shared_json = RunnableValue(value='{"k": [1, 2]}', cast_fn=json.loads)
    shared_values = RunnableValue(values=['{"a": 1}', '"b"'], cast_fn=json.loads)
    start = threading.Barrier(THREADS)
    failures = []
    filters_by_scope = {}
    lock = threading.Lock()

    def work(index):
        scope = f"scope-{index % 4}"
        shape = ["a", "b"] if index % 2 else ["a"]
        start.wait()
        for _ in range(ROUNDS):
            built = Mintor(VARIABLES, CONFIGURABLES, [], {"scope": scope}, {"Filter": Filter})
            built.build()
            search_filter = built.get("filter")
            checks = [
                (search_filter.kwargs, {"scope": scope, "limit": 10}),
                (built.get("tags").kwargs, {"any": [scope]}),
                (shared_json.invoke({}), {"k": [1, 2]}),
                (shared_values.invoke({}), [{"a": 1}, "b"]),
                (runnables["scope"].invoke({}, {"configurable": {"scope": scope}}), scope),
                (runnables["scope"].invoke({}), "public"),
                (runnables["shape"].invoke({}, {"configurable": {"shape": shape}}),
                 {"x": 2, "y": 2} if index % 2 else {"x": 1}),
            ]
            for got, expected in checks:
                if got != expected:
                    failures.append((index, got, expected))
            with lock:
                filters_by_scope.setdefault(scope, set()).add(id(search_filter))

    def guarded(index):
        try:
            work(index)
        except Exception as error:  # reported below with the thread's index
            failures.append((index, repr(error)))

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert sorted(filters_by_scope) == [f"scope-{i}" for i in range(4)]
    # Concurrent first builds may each construct; afterwards every request shares one object.
    shared = [Mintor(VARIABLES, CONFIGURABLES, [], {"scope": s}, {"Filter": Filter}).get("filter") for s in filters_by_scope]
    assert all(id(obj) in filters_by_scope[s] for s, obj in zip(filters_by_scope, shared))
