"""Synonym rewriting: 1,000 questions against a 10,000-synonym set.

The detection step `synonym_word_detect`, awaited once per question as the chain
awaits it, is timed beside a bare pyahocorasick scan-and-join over the same automaton
and mapping, and beside the same step written in Python (`async def`, awaited alike). Also printed: the
one-off cost of gathering the set from Redis and building its automaton, and the cost
of a later request, which gets the automaton from the cache.
"""
from __future__ import annotations

import logging
import random
import string
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

SYNONYMS = 10_000
SYNONYMS_PER_WORD = 5
QUESTIONS = 1_000
ROUNDS = 7
APP_KEY = "bench_app"
GOAL = 1.2


def make_set(rng: random.Random) -> list[dict]:
    """SYNONYMS distinct lower-case synonyms of 5 to 9 letters, five per upper-case word."""
    synonyms: set[str] = set()
    while len(synonyms) < SYNONYMS:
        synonyms.add("".join(rng.choices(string.ascii_lowercase, k=rng.randint(5, 9))))
    ordered = sorted(synonyms)
    rng.shuffle(ordered)
    return [{"word": f"WORD{n}", "synonyms": ordered[n * SYNONYMS_PER_WORD:(n + 1) * SYNONYMS_PER_WORD]}
            for n in range(SYNONYMS // SYNONYMS_PER_WORD)]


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


def python_rewrite(automaton, mapping, question: str, logger) -> str:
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


async def python_detect(input_data: dict, logger) -> str:
    """The detection step written in Python."""
    automaton = input_data.get("synonym_word_actree")
    if automaton is None:
        logger.info("no synonym_word_actree ")
        return input_data.get("question", "")
    return python_rewrite(automaton, input_data["synonym_word_new"], input_data.get("question", ""), logger)


async def await_each(step, inputs: list[dict], *args) -> list[str]:
    return [await step(i, *args) for i in inputs]


def drive(coroutine):
    """Runs a coroutine that never suspends, as the event loop's first step would."""
    try:
        coroutine.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("the step suspended")


def timed(fn) -> float:
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def main() -> None:
    import asyncio

    import velorin.synonyms as synonyms
    from app.analysis_records import choose_synonym_sets, save_synonym_set
    from utils.dbs import delete_redis_data
    from utils.logger import logger

    logging.getLogger("velorin").setLevel(logging.WARNING)  # log calls run, no handler writes
    rng = random.Random(13)
    entries = make_set(rng)
    questions = make_questions(rng, entries)
    save_synonym_set("bench", entries)
    choose_synonym_sets(APP_KEY, ["bench"])
    request = {"app_key": APP_KEY, "question": "", "history": []}

    synonyms.build_actree.cache_clear()
    gathered = {}
    first = timed(lambda: gathered.update(asyncio.run(synonyms.init_synonym_word_actree(request, {}))))
    later = min(timed(lambda: asyncio.run(synonyms.init_synonym_word_actree(request, {}))) for _ in range(ROUNDS))
    automaton, mapping = gathered["synonym_word_actree"], gathered["synonym_word_new"]
    assert synonyms.build_actree.cache_info().misses == 1
    key_text = "\n-\n".join(sorted(s for e in entries for s in e["synonyms"]))
    build = min(timed(lambda: synonyms.build_actree.__wrapped__(key_text)) for _ in range(3))

    inputs = [{"question": q, "history": [], "synonym_word_actree": automaton, "synonym_word_new": mapping}
              for q in questions]
    detect = synonyms.synonym_word_detect
    native_out = drive(await_each(detect, inputs))
    assert native_out == [bare_scan_and_join(automaton, mapping, q) for q in questions]
    assert native_out == drive(await_each(python_detect, inputs, logger))
    assert sum(a != q for a, q in zip(native_out, questions)) > QUESTIONS // 2

    native = bare = python = float("inf")
    for _ in range(ROUNDS):  # interleaved, so warm-up favours no side
        native = min(native, timed(lambda: drive(await_each(detect, inputs))))
        bare = min(bare, timed(lambda: [bare_scan_and_join(automaton, mapping, q) for q in questions]))
        python = min(python, timed(lambda: drive(await_each(python_detect, inputs, logger))))

    delete_redis_data("synonyms", "bench")
    delete_redis_data(APP_KEY)
    ratio = native / bare
    print(f"bench_synonyms: {QUESTIONS} questions, {SYNONYMS} synonyms, best of {ROUNDS}")
    print(f"  one-off: gather from Redis and build the automaton: {first * 1e3:8.1f} ms "
          f"(of which building: {build * 1e3:.1f} ms)")
    print(f"  later request (automaton from the cache):           {later * 1e3:8.1f} ms")
    print(f"  bare pyahocorasick scan-and-join:                   {bare * 1e6 / QUESTIONS:8.2f} us/question")
    print(f"  the same step written in Python:                    {python * 1e6 / QUESTIONS:8.2f} us/question")
    print(f"  synonym_word_detect:                                {native * 1e6 / QUESTIONS:8.2f} us/question")
    print(f"  ratio synonym_word_detect / bare scan:              {ratio:8.3f} (goal <= {GOAL})")
    print(f"  ratio synonym_word_detect / Python step:            {native / python:8.3f}")


if __name__ == "__main__":
    main()
