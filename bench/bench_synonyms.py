"""Synonym rewriting against 10,000 synonyms: gathering the sets of a request, and
rewriting 1,000 questions.

Gathering (`init_synonym_word_actree`, per request) is timed beside a Python twin that
makes the same host calls (the application's list of set ids, then one read per set),
applies the application level's precedence, flattens, sorts, joins the key text and
takes the automaton from its own cache, with the same two trace spans opened and
ended. The sets: a tenant-level one and an application-level one ("kb…") that share
1,000 synonyms, 10,000 synonyms after precedence. Each request is driven to its end
directly, as the event loop's first step would (it never suspends); the run is
traced. Goal: gathering / twin <= 1.0.

The detection step `synonym_word_detect`, awaited once per question as the chain
awaits it, is timed beside a bare pyahocorasick scan-and-join over the same automaton
and mapping, and beside the same step written in Python (`async def`, awaited alike).
Also printed: the one-off cost of the first request, which builds the automaton.
Sides alternate round after round; figures are CPU time.
"""
from __future__ import annotations

import functools
import json
import logging
import random
import statistics
import string
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

from ahocorasick import Automaton  # noqa: E402
from langchain_core.runnables import RunnableBranch, RunnableLambda, RunnableSequence  # noqa: E402

from utils.dbs import get_redis_data, getall_redis_data  # noqa: E402
from utils.langfuse_tools import get_langfuse_trace, traces  # noqa: E402
from utils.logger import logger  # noqa: E402

SYNONYMS = 10_000
SYNONYMS_PER_WORD = 5
SHARED_SYNONYMS = 1_000  # in both sets; the application's set wins them
QUESTIONS = 1_000
ROUNDS = 7
GATHER_ROUNDS = 21
APP_KEY = "bench_app"
TENANT_SET, APP_SET = "bench", "kb_bench"
RUN_CONFIG = {"metadata": {"trace_id": "bench_synonyms"}}
DETECT_GOAL = 1.2
GATHER_GOAL = 1.0
SEPARATOR = "\n-\n"


def make_set(rng: random.Random) -> list[dict]:
    """SYNONYMS distinct lower-case synonyms of 5 to 9 letters, five per upper-case word."""
    synonyms: set[str] = set()
    while len(synonyms) < SYNONYMS:
        synonyms.add("".join(rng.choices(string.ascii_lowercase, k=rng.randint(5, 9))))
    ordered = sorted(synonyms)
    rng.shuffle(ordered)
    return [{"word": f"WORD{n}", "synonyms": ordered[n * SYNONYMS_PER_WORD:(n + 1) * SYNONYMS_PER_WORD]}
            for n in range(SYNONYMS // SYNONYMS_PER_WORD)]


def split_sets(entries: list[dict]) -> tuple[list[dict], list[dict]]:
    """(tenant-level entries, application-level entries), SHARED_SYNONYMS in both."""
    half, shared = len(entries) // 2, SHARED_SYNONYMS // SYNONYMS_PER_WORD
    tenant = [dict(e, word=e["word"] + "_T") for e in entries[:half + shared]]
    return tenant, entries[half:]


# ---------------------------------------------------------------- the gathering's Python twin

@functools.lru_cache(maxsize=128)
def twin_build_actree(words_str):
    automaton = Automaton()
    for position, piece in enumerate(words_str.split(SEPARATOR)):
        automaton.add_word(piece, (position, piece))
    automaton.make_automaton()
    return automaton


def twin_flatten(entries):
    synonyms, mapping = [], {}
    if not isinstance(entries, list):
        return synonyms, mapping
    for entry in entries:
        word, entry_synonyms = entry.get("word", ""), entry.get("synonyms", [])
        if word and entry_synonyms:
            synonyms.extend(entry_synonyms)
            for synonym in entry_synonyms:
                mapping[synonym] = word
    return synonyms, mapping


def twin_listed_entries(ids):
    """Tenant-level entries left after the application level's precedence, then the application's."""
    app_level, tenant_level = [], []
    for set_id in ids:
        field = str(set_id)
        (app_level if field.startswith("kb") else tenant_level).extend(get_redis_data("synonyms", field))
    app_synonyms = set()
    for entry in app_level:
        entry["word"]
        app_synonyms.update(entry.get("synonyms") or [])
    kept = []
    for entry in tenant_level:
        entry["word"]
        remaining = [s for s in entry.get("synonyms") or [] if s not in app_synonyms]
        if remaining:
            entry["synonyms"] = remaining
            kept.append(entry)
    return kept + app_level


async def twin_init_synonym_word_actree(input_data, config):
    trace = get_langfuse_trace(config)
    span = trace.span(name="redis_synonym") if trace else None
    output = {"question": input_data.get("question", ""), "history": input_data.get("history", [])}
    app_key = input_data.get("app_key")
    ids = input_data.get("synonym_ids") if app_key else None
    if app_key and ids is None:
        ids = get_redis_data(app_key, "synonym_ids") or []
    if not app_key:
        merged = []
    elif -1 in ids:
        merged = [entry for text in getall_redis_data("synonyms").values() for entry in json.loads(text)]
    else:
        merged = twin_listed_entries(ids)
    synonyms, mapping = twin_flatten(merged)
    if not synonyms:
        if span:
            span.end()
        return output
    if span:
        span.end()
        span = trace.span(name="build_actree")
    synonyms.sort()
    automaton = twin_build_actree(SEPARATOR.join(synonyms))
    if span:
        span.end()
    output["synonym_word_actree"] = automaton
    output["synonym_word_new"] = mapping
    return output


def make_questions(rng: random.Random, entries: list[dict]) -> list[str]:
    """Questions of about 80 characters holding 0 to 3 synonyms among digits and blanks
    (which no synonym contains), so both sides find the same matches."""
    synonyms = [s for e in entries for s in e["synonyms"]]
    questions = []
    for _ in range(QUESTIONS):
        pieces = ["".join(rng.choices(string.digits + " ", k=20)) for _ in range(4)]
        for _ in range(rng.randint(0, 3)):
            pieces.insert(rng.randint(0, len(pieces)), rng.choice(synonyms))
        questions.append(" ".join(pieces))
    return questions


def bare_scan_and_join(automaton, mapping, question: str) -> str:
    parts, last = [], 0
    for end, (_, word) in automaton.iter(question):
        start = end - len(word) + 1
        if start < last:
            continue
        parts.append(question[last:start])
        parts.append(mapping.get(word, ""))
        last = end + 1
    parts.append(question[last:])
    return "".join(parts)


def python_rewrite(automaton, mapping, question: str) -> str:
    """The detection step's rewrite of one text, written in Python."""
    current, applied = question, {}
    for _, (_, synonym) in automaton.iter(question):
        word = mapping.get(synonym, "")
        if synonym in word and word in current:
            continue
        current = current.replace(synonym, word)
        applied[synonym] = word
    if applied:
        logger.info("synonym_word: from\n{}\nto\n{}".format(question, current))
    else:
        logger.info("no need synonym replace: {}".format(current))
    return current


async def python_detect(input_data):
    """The detection step written in Python."""
    automaton = input_data.get("synonym_word_actree")
    if automaton is None:
        logger.info("no synonym_word_actree ")
        return input_data.get("question", "")
    return python_rewrite(automaton, input_data["synonym_word_new"], input_data.get("question", ""))


def without_app(input_data):
    return not input_data.get("app_id")


def question_unchanged(input_data):
    return input_data.get("question")


def twin_chain():
    """The question chain composed as the native one is, of the Python steps."""
    detect_chain = RunnableSequence(RunnableLambda(twin_init_synonym_word_actree), RunnableLambda(python_detect),
                                    name="synonym_word_detect_chain")
    branch = RunnableBranch((RunnableLambda(without_app), RunnableLambda(question_unchanged)), detect_chain)
    branch.name = "synonyms_chain_branch"
    return branch


async def await_each(step, inputs: list[dict], *args) -> list[str]:
    return [await step(i, *args) for i in inputs]


def drive(coroutine):
    """Runs a coroutine that never suspends, as the event loop's first step would."""
    try:
        coroutine.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("the step suspended")


def cpu_time(fn) -> float:
    started = time.process_time()
    fn()
    return time.process_time() - started


def interleaved(sides: dict, rounds: int) -> dict:
    """CPU seconds of each side per round, the sides taken in turn."""
    times: dict = {label: [] for label in sides}
    for round_number in range(rounds):
        # every other round in the reverse order, so that a drift of the machine favours no side
        for label, fn in list(sides.items())[::-1 if round_number % 2 else 1]:
            times[label].append(cpu_time(fn))
        traces.clear()  # the run's trace keeps every span it opened
    return times


def median(times: list) -> float:
    return statistics.median(times)


def median_ratio(times: list, baseline: list) -> float:
    """The median of the per-round ratios."""
    return statistics.median(t / b for t, b in zip(times, baseline))


def seed_sets(entries: list[dict]) -> None:
    from app.analysis_records import choose_synonym_sets, save_synonym_set

    tenant, application = split_sets(entries)
    save_synonym_set(TENANT_SET, tenant)
    save_synonym_set(APP_SET, application)
    choose_synonym_sets(APP_KEY, [TENANT_SET, APP_SET])


def bench_gathering(synonyms) -> dict:
    request = {"app_key": APP_KEY, "question": "", "history": []}
    synonyms.build_actree.cache_clear()
    first = cpu_time(lambda: drive(synonyms.init_synonym_word_actree(request, RUN_CONFIG)))
    ours = drive(synonyms.init_synonym_word_actree(request, RUN_CONFIG))
    twin = drive(twin_init_synonym_word_actree(request, RUN_CONFIG))
    assert synonyms.build_actree.cache_info().misses == 1
    assert ours["synonym_word_new"] == twin["synonym_word_new"] and len(twin["synonym_word_new"]) == SYNONYMS
    times = interleaved({"native": lambda: drive(synonyms.init_synonym_word_actree(request, RUN_CONFIG)),
                         "twin": lambda: drive(twin_init_synonym_word_actree(request, RUN_CONFIG))}, GATHER_ROUNDS)
    key_text = SEPARATOR.join(sorted(ours["synonym_word_new"]))
    build = median([cpu_time(lambda: synonyms.build_actree.__wrapped__(key_text)) for _ in range(3)])
    return {"first": first, "build": build, **times, "gathered": ours}


def bench_detection(synonyms, gathered: dict, questions: list[str]) -> dict:
    automaton, mapping = gathered["synonym_word_actree"], gathered["synonym_word_new"]
    inputs = [{"question": q, "history": [], "synonym_word_actree": automaton, "synonym_word_new": mapping}
              for q in questions]
    detect = synonyms.synonym_word_detect
    native_out = drive(await_each(detect, inputs))
    assert native_out == [bare_scan_and_join(automaton, mapping, q) for q in questions]
    assert native_out == drive(await_each(python_detect, inputs))
    assert sum(a != q for a, q in zip(native_out, questions)) > QUESTIONS // 2
    return interleaved({"native": lambda: drive(await_each(detect, inputs)),
                        "bare": lambda: [bare_scan_and_join(automaton, mapping, q) for q in questions],
                        "python": lambda: drive(await_each(python_detect, inputs))}, ROUNDS)


def main() -> None:
    import velorin.synonyms as synonyms
    from utils.dbs import delete_redis_data

    logging.getLogger("velorin").setLevel(logging.WARNING)  # log calls run, no handler writes
    rng = random.Random(13)
    entries = make_set(rng)
    questions = make_questions(rng, entries)
    seed_sets(entries)
    try:
        gathering = bench_gathering(synonyms)
        detection = bench_detection(synonyms, gathering["gathered"], questions)
    finally:
        delete_redis_data("synonyms", TENANT_SET)
        delete_redis_data("synonyms", APP_SET)
        delete_redis_data(APP_KEY)

    native, twin = median(gathering["native"]), median(gathering["twin"])
    print(f"bench_synonyms: {SYNONYMS} synonyms in two sets, CPU time, medians of interleaved rounds")
    print(f"  gathering, first request (builds the automaton): {gathering['first'] * 1e3:8.2f} ms "
          f"(of which building: {gathering['build'] * 1e3:.2f} ms)")
    print(f"  gathering per later request ({GATHER_ROUNDS} rounds):")
    print(f"    init_synonym_word_actree      {native * 1e3:8.3f} ms")
    print(f"    Python twin                   {twin * 1e3:8.3f} ms")
    print(f"    ratio to the twin             {median_ratio(gathering['native'], gathering['twin']):8.3f}"
          f" (goal <= {GATHER_GOAL})")
    per_question = {label: median(values) * 1e6 / QUESTIONS for label, values in detection.items()}
    print(f"  detection, {QUESTIONS} questions ({ROUNDS} rounds):")
    print(f"    bare pyahocorasick scan-and-join  {per_question['bare']:8.2f} us/question")
    print(f"    the same step written in Python   {per_question['python']:8.2f} us/question")
    print(f"    synonym_word_detect               {per_question['native']:8.2f} us/question")
    print(f"    ratio to the bare scan            {median_ratio(detection['native'], detection['bare']):8.3f}"
          f" (goal <= {DETECT_GOAL})")
    print(f"    ratio to the Python step          {median_ratio(detection['native'], detection['python']):8.3f}")


if __name__ == "__main__":
    main()
