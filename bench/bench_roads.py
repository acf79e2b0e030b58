"""CPU per small document and per question on the demo's roads, and velorin's own share.

The demo's platform (examples/demo) starts as `make demo` starts it: loopback services
in this process, the platform's records, the knowledge base's collections. Rounds
alternate the demo's documents down the road of one document (load, split, images,
vectors, full text, summary) and its questions down the road of one question
(synonyms, document properties, retrieval, the streamed answer). Each unit's CPU time
is taken (every thread of this process, the loopback services' included) and the
medians are printed.

Then each road runs again under two profilers:
- Linux `perf`, attached to this process: the share of the samples whose own code
  (self time) lies in velorin's extension modules, runtime included; the Python code,
  LangChain and the host services that velorin calls count elsewhere;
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

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(ROOT / "examples"))

ROUNDS = 9
PROFILED_ROUNDS = 5


def start_platform():
    """The demo's platform, records and stores, as `make demo` prepares them."""
    from demo import platform_services

    platform = platform_services.start_services()  # before anything reads the host's configuration
    platform_services.remove_previous_run()
    platform_services.seed_records(platform)
    platform_services.prepare_stores()
    platform_services.register_scripted_models()
    return platform


def road_of_documents(platform):
    from demo import ingest, settings

    def run() -> None:
        for document in settings.DOCUMENTS:
            ingest.ingest_document(document, platform)
    return run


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


def velorin_share(run, rounds: int) -> float | None:
    """The share of perf samples whose own code lies in velorin's extension modules; None
    when perf cannot record here."""
    perf = shutil.which("perf")
    if perf is None:
        return None
    import velorin

    package = str(Path(velorin.__file__).resolve().parent)
    with tempfile.TemporaryDirectory(prefix="bench-roads-") as work:
        data = os.path.join(work, "perf.data")
        recorder = subprocess.Popen([perf, "record", "-q", "-F", "2000", "-p", str(os.getpid()), "-o", data],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf attaches to every thread before the rounds start
        for _ in range(rounds):
            run()
        recorder.send_signal(signal.SIGINT)  # perf writes its data and ends
        recorder.wait()
        report = subprocess.run([perf, "report", "-i", data, "--stdio", "--no-children", "--sort", "dso", "-v"],
                                capture_output=True, text=True, check=False).stdout
    shares = re.findall(r"^\s*([\d.]+)%\s+(\S+)", report, re.M)
    if not shares:
        return None
    return sum(float(share) for share, dso in shares if dso.startswith(package)) / 100


def serialisation_share(run, rounds: int) -> float:
    """The share of the profiled time spent in LangChain's `dumpd` (nested calls counted once)."""
    profiler = cProfile.Profile()
    profiler.enable()
    for _ in range(rounds):
        run()
    profiler.disable()
    stats = pstats.Stats(profiler)
    dumpd = sum(cumulative for (filename, _, name), (_, _, _, cumulative, _) in stats.stats.items()
                if name == "dumpd" and filename.endswith(os.path.join("load", "dump.py")))
    return dumpd / stats.total_tt


def main() -> None:
    # a pydantic schema name LangChain builds for the full-text step, as the demo quiets it
    warnings.filterwarnings("ignore", message="fields may not start with an underscore")
    platform = start_platform()
    loop = asyncio.new_event_loop()
    try:
        roads = {"document": road_of_documents(platform), "question": road_of_questions(loop)}
        for run in roads.values():  # first runs (imports, caches, registry) are not timed
            run()
        times: dict = {label: [] for label in roads}
        for _ in range(ROUNDS):
            for label, run in roads.items():
                times[label].append(cpu_time(run) / units(label))
        print(f"bench_roads: the demo's roads, CPU time per unit, median of {ROUNDS} interleaved rounds")
        for label, run in roads.items():
            own = velorin_share(run, PROFILED_ROUNDS)
            described = serialisation_share(run, PROFILED_ROUNDS)
            own_text = f"{own * 100:5.2f} %" if own is not None else "not measured (perf cannot record here)"
            print(f"  per {label:8s} {statistics.median(times[label]) * 1e3:8.2f} ms | velorin's own code "
                  f"{own_text} | LangChain's step serialisation {described * 100:5.1f} %")
    finally:
        loop.close()
        platform.stop()


if __name__ == "__main__":
    main()
