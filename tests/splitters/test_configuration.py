"""The "splitters" configuration entry, read once at import: several splitters, the
default one, and entries that stop the import."""
from __future__ import annotations

import json

import pytest

TOKEN_SPLITTER = "RecursiveCharacterTextSplitterByToken"
SEPARATORS = {"name": "separators", "type": "value", "default": '["\\\\n", " ", ""]', "cast_fn": "str"}


def splitters_entry(configurables: dict, default: str = TOKEN_SPLITTER) -> dict:
    return {"configurables": {"splitters": {"configurables": configurables, "defaults": {"default": default}}}}


NO_OVERLAP = {"name": "chunk_overlap", "type": "value", "default": 0, "cast_fn": "int"}


def chunk_size(default) -> dict:
    return {"name": "chunk_size", "type": "value", "default": default, "cast_fn": "int"}


def split_with_each_choice():
    import json
    import logging

    from langchain_core.documents import Document

    import velorin.splitters as splitters

    logging.disable(logging.CRITICAL)
    seen = []
    real = splitters.splitter_class_def

    def recording(inputs, name):
        seen.append([name, sorted(inputs)])
        return real(inputs, name)

    splitters.splitter_class_def = recording
    results = []
    for configurable in [{}, {"splitter_name": "RecursiveCharacterTextSplitterByToken"}]:
        try:
            chunks = splitters.splitter.invoke({"docs": [Document(page_content="a b c d e")]},
                                               {"configurable": configurable})["docs"]
            results.append([c.page_content for c in chunks])
        except KeyError as error:
            results.append(["KeyError", str(error)])
    print(json.dumps([seen, results]))


def test_the_run_names_a_splitter_other_than_the_default(run_scenario):
    # "Other" is the default and has no parameters: its chain is the construction step
    # alone, which finds no class of that name
    config = splitters_entry({"Other": {"configs": []}, TOKEN_SPLITTER: {"configs": [SEPARATORS, chunk_size(2), NO_OVERLAP]}},
                             default="Other")
    seen, results = run_scenario(split_with_each_choice, config=config).json()
    assert seen == [["Other", ["docs", "splitter_name"]],
                    [TOKEN_SPLITTER, ["chunk_overlap", "chunk_size", "docs", "separators", "splitter_name"]]]
    assert results == [["KeyError", "'Other'"], ["a b", "c d", "e"]]


def import_and_split():
    import json

    from langchain_core.documents import Document

    try:
        import velorin.splitters as splitters
    except ValueError as error:
        print(json.dumps(["refused", str(error)]))
        return
    chunks = splitters.splitter.invoke({"docs": [Document(page_content="a b c")]},
                                       {"configurable": {"chunk_size": 1, "chunk_overlap": 0}})["docs"]
    print(json.dumps(["split", [c.page_content for c in chunks]]))


def test_splitters_that_declare_one_parameter_differently_stop_the_import(run_scenario):
    # one run value sets the parameter of every splitter that declares it, and the runnable
    # framework refuses two different declarations of one key on every run
    same = splitters_entry({TOKEN_SPLITTER: {"configs": [SEPARATORS, chunk_size(2), NO_OVERLAP]},
                            "Other": {"configs": [SEPARATORS, chunk_size(2), NO_OVERLAP]}})
    assert run_scenario(import_and_split, config=same).json() == ["split", ["a", "b", "c"]]
    different = splitters_entry({TOKEN_SPLITTER: {"configs": [SEPARATORS, chunk_size(2), NO_OVERLAP]},
                                 "Other": {"configs": [SEPARATORS, chunk_size(300), NO_OVERLAP]}})
    refused, message = run_scenario(import_and_split, config=different).json()
    assert refused == "refused" and "chunk_size" in message


@pytest.mark.parametrize("entry, error", [
    ({TOKEN_SPLITTER: {"configs": None}}, "KeyError: 'configs'"),  # None: absent
    ({TOKEN_SPLITTER: {"configs": [{**SEPARATORS, "cast_fn": "eval"}]}}, "KeyError: 'eval'"),
    ({TOKEN_SPLITTER: {"configs": [{"name": "chunk_size", "type": "value", "default": 1}]}}, "KeyError: 'cast_fn'"),
])
def test_entries_that_stop_the_import(run_scenario, entry, error):
    def scenario():
        import velorin.splitters  # noqa: F401

    result = run_scenario(scenario, config=splitters_entry(entry), check=False)
    assert result.returncode != 0 and error in result.stderr


def split_in_turns():
    """Splits once per run of RUNS, in order, then asynchronously, then from eight
    threads at once; prints which splitter cut what, and whether the settings the
    splitter declares stayed as they were."""
    import asyncio
    import json
    import os
    import sys
    from concurrent.futures import ThreadPoolExecutor

    from langchain_core.documents import Document

    import velorin.splitters as splitters

    sys.setswitchinterval(1e-6)
    runs = json.loads(os.environ["RUNS"])
    real = splitters.splitter_class_def

    def either_name_splits_by_token(inputs, name):
        sizes = [inputs["chunk_size"], inputs["chunk_overlap"]]
        return [[name, sizes, chunk.page_content] for chunk in real(inputs, "RecursiveCharacterTextSplitterByToken")]

    splitters.splitter_class_def = either_name_splits_by_token

    def mapping():
        return {"docs": [Document(page_content="a b c d")]}

    def run(configurable):
        return splitters.splitter.invoke(mapping(), {"configurable": configurable})["docs"]

    async def run_async():
        return [(await splitters.splitter.ainvoke(mapping(), {"configurable": c}))["docs"] for c in runs]

    before = splitters.splitter.config_specs
    outcome = {"sync": [run(c) for c in runs], "async": asyncio.run(run_async())}
    with ThreadPoolExecutor(8) as pool:
        outcome["threads"] = list(pool.map(run, runs * 2))
    outcome["settings_kept"] = splitters.splitter.config_specs == before
    print(json.dumps(outcome))


def cuts(name, size, pieces):
    return [[name, [size, 0], piece] for piece in pieces]


# (run configuration, what the run cuts)
SPLIT_RUNS = {
    "token splitter first": [({"splitter_name": TOKEN_SPLITTER}, cuts(TOKEN_SPLITTER, 2, ["a b", "c d"])),
                             ({"splitter_name": "Other"}, cuts("Other", 2, ["a b", "c d"])),
                             ({"chunk_size": 1}, cuts(TOKEN_SPLITTER, 1, ["a", "b", "c", "d"])),
                             ({}, cuts(TOKEN_SPLITTER, 2, ["a b", "c d"])),
                             ({"splitter_name": "Other", "chunk_size": "3"}, cuts("Other", 3, ["a b c", "d"]))],
    "other first": [({"splitter_name": "Other", "chunk_size": 1}, cuts("Other", 1, ["a", "b", "c", "d"])),
                    ({}, cuts(TOKEN_SPLITTER, 2, ["a b", "c d"])),
                    ({"splitter_name": "Other"}, cuts("Other", 2, ["a b", "c d"])),
                    ({"splitter_name": TOKEN_SPLITTER, "chunk_size": "3"}, cuts(TOKEN_SPLITTER, 3, ["a b c", "d"])),
                    ({"splitter_name": "Other"}, cuts("Other", 2, ["a b", "c d"]))],
}


@pytest.mark.parametrize("order", SPLIT_RUNS)
def test_two_splitters_sharing_parameters_split_in_any_order(run_scenario, order):
    runs = SPLIT_RUNS[order]
    config = splitters_entry({TOKEN_SPLITTER: {"configs": [SEPARATORS, chunk_size(2), NO_OVERLAP]},
                              "Other": {"configs": [SEPARATORS, chunk_size(2), NO_OVERLAP]}})
    outcome = run_scenario(split_in_turns, config=config, env={"RUNS": json.dumps([c for c, _ in runs])}).json()
    expected = [chunks for _, chunks in runs]
    assert outcome["sync"] == expected
    assert outcome["async"] == expected
    assert outcome["threads"] == expected * 2
    assert outcome["settings_kept"]
