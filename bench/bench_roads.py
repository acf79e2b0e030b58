"""CPU per small document and per question on the demo's roads, and velorin's own share.

The demo's platform (examples/demo) starts as `make demo` starts it: loopback services
in this process, the platform's records, the knowledge base's collections. Rounds
alternate the demo's documents down the road of one document (load, split, images,
vectors, full text, summary) and its questions down the road of one question
(synonyms, document properties, retrieval, the streamed answer). Each document round
starts from empty collections, so every round stores the documents once (stored again,
their chunks would add to the last round's and grow the work). Each unit's CPU time is
taken (every thread of this process, the loopback services' included, with numpy's
BLAS kept to one thread: its idle threads spin on a CPU while they wait for work) and
the medians are printed.

Then each road runs again under two profilers:
- Linux `perf`, attached to this process, with call stacks: the share of the samples
  whose own code (self time) lies in velorin's extension modules, runtime included
  (the Python code, LangChain and the host services that velorin calls count
  elsewhere), and the share whose call stack passes through them (what velorin's calls
  cost with everything they call: LangChain, the host, the stores; stacks unwound from
  DWARF, sampled at 499 Hz);
- Python's profiler: the share spent in LangChain's serialisation of each step at its
  start (`dumpd`, which describes the runnable: graph, schemas, signatures, reprs).
"""
from __future__ import annotations

import asyncio
import cProfile
import os
import pstats
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

for _threads in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):  # before numpy is loaded
    os.environ.setdefault(_threads, "1")

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(ROOT / "examples"))

ROUNDS = 9
PROFILED_ROUNDS = 5


def road_of_documents(platform):
    from demo import ingest, settings

    def run() -> None:
        for document in settings.DOCUMENTS:
            ingest.ingest_document(document, platform)
    return run


def empty_collections() -> None:
    """The knowledge base's collections made again, empty, before a round of documents."""
    from demo import platform_services

    platform_services.remove_collections()
    platform_services.prepare_stores()


def road_of_questions(loop):
    from demo import ask, settings

    def run() -> None:
        for question in settings.QUESTIONS:
            loop.run_until_complete(ask.ask(question))
    return run


def units(label: str):
    from demo import settings

    return len(settings.DOCUMENTS) if label == "document" else len(settings.QUESTIONS)


def cpu_time(fn) -> float:
    started = time.process_time()
    fn()
    return time.process_time() - started


def velorin_shares(run, prepare, rounds: int) -> tuple[float, float] | None:
    """The shares of perf samples whose own code lies in velorin's extension modules, and
    whose call stack passes through them; None when perf cannot record here."""
    perf = shutil.which("perf")
    if perf is None:
        return None
    import velorin

    package = str(Path(velorin.__file__).resolve().parent)
    with tempfile.TemporaryDirectory(prefix="bench-roads-") as work:
        data = os.path.join(work, "perf.data")
        recorder = subprocess.Popen([perf, "record", "-q", "--call-graph", "dwarf,16384", "-F", "499",
                                     "-p", str(os.getpid()), "-o", data],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf attaches to every thread before the rounds start
        for _ in range(rounds):
            prepare()
            run()
        recorder.send_signal(signal.SIGINT)  # perf writes its data and ends
        recorder.wait()
        script = subprocess.run([perf, "script", "-i", data, "-F", "ip,dso", "--full-source-path"],
                                capture_output=True, text=True, check=False).stdout
    stacks = [re.findall(r"\(([^()]*)\)\s*$", sample, re.M) for sample in script.split("\n\n") if sample.strip()]
    stacks = [dsos for dsos in stacks if dsos]
    if not stacks:
        return None
    own = sum(1 for dsos in stacks if dsos[0].startswith(package))
    passing = sum(1 for dsos in stacks if any(dso.startswith(package) for dso in dsos))
    return own / len(stacks), passing / len(stacks)


def serialisation_share(run, prepare, rounds: int) -> float:
    """The share of the profiled time spent in LangChain's `dumpd` (nested calls counted once)."""
    profiler = cProfile.Profile()
    for _ in range(rounds):
        prepare()
        profiler.enable()
        run()
        profiler.disable()
    stats = pstats.Stats(profiler)
    dumpd = sum(cumulative for (filename, _, name), (_, _, _, cumulative, _) in stats.stats.items()
                if name == "dumpd" and filename.endswith(os.path.join("load", "dump.py")))
    return dumpd / stats.total_tt


def main() -> None:
    # a pydantic schema name LangChain builds for the full-text step, as the demo quiets it
    warnings.filterwarnings("ignore", message="fields may not start with an underscore")
    from demo import platform_services

    platform = platform_services.start_platform()  # the demo's platform, records, stores and models
    loop = asyncio.new_event_loop()
    try:
        # label -> (what comes before a round, untimed; the round)
        roads = {"document": (empty_collections, road_of_documents(platform)),
                 "question": (lambda: None, road_of_questions(loop))}
        for prepare, run in roads.values():  # first runs (imports, caches, registry) are not timed
            prepare()
            run()
        times: dict = {label: [] for label in roads}
        for _ in range(ROUNDS):
            for label, (prepare, run) in roads.items():
                prepare()
                times[label].append(cpu_time(run) / units(label))
        print(f"bench_roads: the demo's roads, CPU time per unit, median of {ROUNDS} interleaved rounds")
        for label, (prepare, run) in roads.items():
            shares = velorin_shares(run, prepare, PROFILED_ROUNDS)
            described = serialisation_share(run, prepare, PROFILED_ROUNDS)
            own_text = (f"{shares[0] * 100:5.2f} % own code, {shares[1] * 100:5.2f} % by call stack"
                        if shares is not None else "not measured (perf cannot record here)")
            print(f"  per {label:8s} {statistics.median(times[label]) * 1e3:8.2f} ms | velorin {own_text} | "
                  f"LangChain's step serialisation {described * 100:5.1f} %")
    finally:
        loop.close()
        platform.stop()


if __name__ == "__main__":
    main()
