"""The configurable values' cost per run: each native piece against a Python twin
doing the same work, in one process.

Rows: `config_specs` of a free-value wrapper whose default runnable has run (every
run of a sequence that holds the wrapper reads it, to resolve the run's settings),
a run of that wrapper without a setting (its default runnable's `set_value`, which
finds its own cast and hands it back) and a run with a setting (a runnable of the
run's own, built from the declared fields). Native and Python batches alternate;
each row prints the median of the per-round ratios native / Python (above 1: the
native piece is slower).
"""
from __future__ import annotations

import copy
import sys
from pathlib import Path
from typing import Callable, List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

from langchain_core.pydantic_v1 import PrivateAttr  # noqa: E402
from langchain_core.runnables import ConfigurableField, RunnableSerializable  # noqa: E402
from langchain_core.runnables.config import ensure_config  # noqa: E402
from langchain_core.runnables.configurable import RunnableConfigurableFields  # noqa: E402

from bench_runtime import median_ratio, report  # noqa: E402  (rounds, goal and report as there)


# ---------------------------------------------------------------- Python twins

class RunnableValue(RunnableSerializable):
    value: Optional[str] = None
    values: Optional[List[Optional[str]]] = []
    dict_values: Optional[List[Optional[str]]] = []
    cast_fn: Callable = None
    _cast_results: Optional[dict] = PrivateAttr(default=None)

    def _own(self, field, current, cast_fn):
        note = (self._cast_results or {}).get(field)
        return note is not None and note[0] is cast_fn and note[1] is current

    def _write(self, field, cast_fn, product):
        results = dict(self._cast_results or {})
        current = self.__dict__[field]
        note = results.get(field)
        declared = note[2] if note is not None and note[1] is current else current
        results[field] = (cast_fn, product, declared)
        object.__setattr__(self, "_cast_results", results)
        self.__dict__[field] = product
        self.__fields_set__.add(field)

    def set_value(self):
        if not self.cast_fn:
            self.cast_fn = str
        cast_fn = self.cast_fn
        value = self.value
        if value is not None and not self._own("value", value, cast_fn):
            value = cast_fn(value)
            self._write("value", cast_fn, value)
        values = self.values
        if values and not self._own("values", values, cast_fn):
            values = [cast_fn(v) for v in values]
            self._write("values", cast_fn, values)
        dict_values = self.dict_values
        if dict_values and not self._own("dict_values", dict_values, cast_fn):
            merged = {}
            for item in dict_values:
                merged.update(cast_fn(item))
            dict_values = merged
            self._write("dict_values", cast_fn, merged)
        output = value if value is not None else values if values else dict_values
        self.__dict__["name"] = "set_value:" + str(output)[:10]
        self.__fields_set__.add("name")
        return output

    def invoke(self, input, config=None, **kwargs):
        return self.set_value()

    def _copy_and_set_values(self, values, fields_set, *, deep):
        shallow = super()._copy_and_set_values(dict(values), set(fields_set), deep=False)
        return copy.deepcopy(shallow) if deep else shallow


def declared_fields(runnable):
    results = getattr(runnable, "_cast_results", None) or {}
    return {field: note[2] for field, note in results.items()
            if runnable.__dict__.get(field) is note[1] and note[2] is not note[1]}


def declared(runnable, field):
    results = getattr(runnable, "_cast_results", None)
    if results is None:
        return getattr(runnable, field)
    note = results.get(field)
    current = runnable.__dict__.get(field)
    return note[2] if note is not None and note[1] is current else current


class DeclaredConfigurableFields(RunnableConfigurableFields):
    @property
    def config_specs(self):
        specs = super().config_specs
        by_id = {spec.id: field for field, spec in self.fields.items() if isinstance(spec, ConfigurableField)}
        if not by_id:
            return specs
        return [spec._replace(default=declared(self.default, by_id[spec.id])) if spec.id in by_id else spec
                for spec in specs]

    def _prepare(self, config=None):
        runnable = self.default
        fields = declared_fields(runnable)
        if not fields:
            return super()._prepare(config)
        config = ensure_config(config)
        configurable = config.get("configurable")
        replaced = [field for field, spec in self.fields.items()
                    if not isinstance(spec, ConfigurableField) or (configurable is not None and spec.id in configurable)]
        kept = {field: value for field, value in fields.items() if field not in replaced} if replaced else {}
        if not kept:
            return super()._prepare(config)
        declared_runnable = runnable.copy(update=kept)
        prepared = super(DeclaredConfigurableFields, self.copy(update={"default": declared_runnable}))._prepare(config)
        return prepared if prepared[0] is not declared_runnable else (runnable, prepared[1])


def python_wrapper():
    return DeclaredConfigurableFields(name="image_min_size", default=RunnableValue(value="64", cast_fn=int),
                                      fields={"value": ConfigurableField(id="image_min_size", name="image_min_size",
                                                                         description="")})


# ---------------------------------------------------------------- measuring

def read_specs(wrapper, n):
    for _ in range(n):
        wrapper.config_specs


def run_default(wrapper, n):
    for _ in range(n):
        wrapper.invoke(None)


def run_set(wrapper, n):
    config = {"configurable": {"image_min_size": "32"}}
    for _ in range(n):
        wrapper.invoke(None, config)


def main() -> None:
    import velorin.values as values

    native = values.create_config_runnable("image_min_size", "image_min_size", "64", "", int)
    python = python_wrapper()
    for wrapper in (native, python):
        assert wrapper.invoke(None) == 64 and wrapper.config_specs[0].default == "64"
    rows = [
        ("config_specs of a free-value wrapper that has run", lambda: median_ratio(read_specs, native, python, 500)),
        ("a run of a free-value wrapper without a setting", lambda: median_ratio(run_default, native, python, 2_000)),
        ("a run of a free-value wrapper with a setting", lambda: median_ratio(run_set, native, python, 500)),
    ]
    report("bench_values", rows)


if __name__ == "__main__":
    main()
