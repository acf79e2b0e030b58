"""A suspended streaming step that its own input or output refers back to is collected,
as a Python async generator holding the same objects would be (its twin, below)."""
from __future__ import annotations

import gc
import weakref

import pytest
from stepping import Pause, advance


async def python_table_schema(chunks):
    """What get_table_schema holds across its suspensions, written in Python."""
    tables = None
    async for chunk in chunks:
        if "data_src_data" in chunk:
            tables = chunk["data_src_data"]
    for table_name, entry in list(tables.items()):
        yield {"tables_info": table_name, "table_names": [table_name], "entry": entry}


async def python_metadata_response(chunks, config):
    """What make_sql_chain_metadata_response holds across its suspensions, written in Python."""
    async for chunk in chunks:
        if chunk.get("sql_data"):
            chunk["data_source_query_info"] = {"sql": chunk.get("sql", "")}
            yield chunk


PAUSE = object()


async def source(items, kept):
    """An async input whose frame keeps `kept` (a list) alive; at PAUSE among the items
    its consumer is left waiting."""
    for item in items:
        if item is PAUSE:
            await Pause()
        else:
            yield item


def sql_chunk():
    return {"sql_data": {"headers": ["h"], "data": [[1]]}, "sql": "SELECT 1"}


def schema_waiting_on_its_input(step):
    kept = []
    gen = step(source([{"data_src_data": {"db.t1": ["", {"f": "d"}, "", []]}}, PAUSE], kept))
    assert advance(gen) is None
    kept.append(gen)
    return weakref.ref(gen)


def schema_holding_a_table_entry(step):
    entry = ["", {"f": "d"}, "", []]
    gen = step(source([{"data_src_data": {"db.t1": entry}}], []))
    assert advance(gen)["table_names"] == ["db.t1"]
    entry.append(gen)  # the table map outlives the read of the input
    return weakref.ref(gen)


def response_held_by_its_input(step):
    kept = []
    gen = step(source([sql_chunk(), sql_chunk()], kept), None)
    assert "data_source_query_info" in advance(gen)
    kept.append(gen)
    return weakref.ref(gen)


def response_held_by_the_chunk_it_passed_on(step):
    gen = step(source([sql_chunk(), sql_chunk()], []), None)
    advance(gen)["consumer"] = gen
    return weakref.ref(gen)


CASES = [
    ("get_table_schema", python_table_schema, schema_waiting_on_its_input),
    ("get_table_schema", python_table_schema, schema_holding_a_table_entry),
    ("make_sql_chain_metadata_response", python_metadata_response, response_held_by_its_input),
    ("make_sql_chain_metadata_response", python_metadata_response, response_held_by_the_chunk_it_passed_on),
]


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
@pytest.mark.parametrize("native_name, twin, suspended", CASES, ids=[case[2].__name__ for case in CASES])
def test_a_cycle_through_a_suspended_step_is_collected(tabrix, native, native_name, twin, suspended):
    ref = suspended(getattr(tabrix, native_name) if native else twin)
    gc.collect()
    assert ref() is None
