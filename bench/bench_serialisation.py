"""What LangChain spends describing velorin's steps, against Python twins.

At the start of every step LangChain 0.2 serialises the runnable it runs
(`dumpd` -> `to_json` -> `get_graph`), which asks `inspect` for each function's
signature, builds input and output schemas, takes reprs and looks for the
functions' source (which a native function has none of). It also reads the
signature at every call, to know whether a step takes `config`.

Each row sets one of velorin's native steps beside a Python twin: a plain `def`,
`async def` or async generator with the same parameters and annotations, wrapped
the same way (`RunnableLambda`, `RunnableGenerator`). The last rows serialise
whole chains: `save_to_vs` beside the same composition of its Python twin (from
bench_vaulton), and the synonym chain beside the same composition of Python steps.
Native and Python batches alternate round after round (CPU time); each row prints
the median of the per-round ratios native / Python. Goal: at most 1.0 everywhere.
"""
from __future__ import annotations

import inspect
import logging
import statistics
import sys
import time
from pathlib import Path
from typing import Any, AsyncIterator

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from langchain_core.load.dump import dumpd  # noqa: E402
from langchain_core.runnables import RunnableGenerator, RunnableLambda  # noqa: E402
from langchain_core.runnables.utils import accepts_config, get_function_nonlocals  # noqa: E402

ROUNDS = 15
BATCH = 200
GOAL = 1.0


# ---------------------------------------------------------------- Python twins

def _save_to_vs(x):
    return x


def create_vs_by_yaml(inputs, config):
    return []


async def init_synonym_word_actree(input_data, config):
    return input_data


async def _astreaming_parse(chunks: AsyncIterator[Any], config) -> AsyncIterator[str]:
    async for chunk in chunks:
        yield chunk


# ---------------------------------------------------------------- what LangChain asks

def operations(step, runnable) -> dict:
    """Each thing LangChain does to describe or call a step that reads its function, as
    a callable. (A RunnableGenerator's repr, and so its dumpd, shows only its name.)"""
    ops = {
        "signature": lambda: inspect.signature(step),
        "accepts_config": lambda: accepts_config(step),
        "source lookup": lambda: get_function_nonlocals(step),
        "input schema": lambda: runnable.get_input_schema().schema(),
        "output schema": lambda: runnable.get_output_schema().schema(),
        "graph": lambda: runnable.get_graph().to_json(),
    }
    if not isinstance(runnable, RunnableGenerator):
        ops.update(repr=lambda: repr(runnable), dumpd=lambda: dumpd(runnable))
    return ops


def cpu_per_call(fn, count: int) -> float:
    started = time.process_time()
    for _ in range(count):
        fn()
    return (time.process_time() - started) / count


def compare(native, python, count: int = BATCH) -> tuple[float, float, float]:
    """(native seconds, Python seconds, median ratio) over interleaved rounds."""
    native_times, python_times = [], []
    for _ in range(ROUNDS):
        native_times.append(cpu_per_call(native, count))
        python_times.append(cpu_per_call(python, count))
    ratios = [n / p for n, p in zip(native_times, python_times)]
    return statistics.median(native_times), statistics.median(python_times), statistics.median(ratios)


def step_pairs():
    import velorin.relayne as relayne
    import velorin.synonyms as synonyms
    import velorin.vaulton as vaulton

    return [
        ("sync step (x)", vaulton._save_to_vs, _save_to_vs, RunnableLambda),
        ("sync step (inputs, config)", vaulton.create_vs_by_yaml, create_vs_by_yaml, RunnableLambda),
        ("async step (input_data, config)", synonyms.init_synonym_word_actree, init_synonym_word_actree,
         RunnableLambda),
        ("async generator, annotated", relayne._astreaming_parse, _astreaming_parse, RunnableGenerator),
    ]


def chain_pairs():
    import bench_synonyms
    import bench_vaulton
    import velorin.synonyms as synonyms
    import velorin.vaulton as vaulton

    return [
        ("save_to_vs", vaulton.save_to_vs, bench_vaulton.twin_chain()),
        ("synonyms chain", synonyms.chain, bench_synonyms.twin_chain()),
    ]


def main() -> None:
    logging.getLogger("velorin").setLevel(logging.WARNING)
    worst = 0.0
    print(f"bench_serialisation: CPU per operation, median of {ROUNDS} interleaved rounds; goal ratio <= {GOAL}")
    for label, native, python, wrap in step_pairs():
        print(f"  {label}:")
        native_ops, python_ops = operations(native, wrap(native)), operations(python, wrap(python))
        for name in native_ops:
            n, p, ratio = compare(native_ops[name], python_ops[name])
            worst = max(worst, ratio)
            print(f"    {name:15s} native {n * 1e6:9.2f} us | Python {p * 1e6:9.2f} us | ratio {ratio:6.3f}")
    for label, native, python in chain_pairs():
        n, p, ratio = compare(lambda: dumpd(native), lambda: dumpd(python), count=5)
        worst = max(worst, ratio)
        print(f"  dumpd of {label:16s} native {n * 1e3:7.3f} ms | Python twin {p * 1e3:7.3f} ms | ratio {ratio:6.3f}")
    print(f"  highest ratio: {worst:.3f} (goal <= {GOAL})")


if __name__ == "__main__":
    main()
