"""Rewriting questions and histories with the standard words, through the chains."""
from __future__ import annotations

import asyncio
import inspect

import pytest
from velorin.protocol import ConversationHistory

from .conftest import APP_KEY

REPLACED = "synonym_word: from\n{}\nto\n{}"
UNCHANGED = "no need synonym replace: {}"
NO_AUTOMATON = "no synonym_word_actree "


def ask(chain, request: dict):
    return asyncio.run(chain.ainvoke(request))


@pytest.mark.parametrize("entries, question, expected, logged", [
    ([("cellphone", "cell")], "my cell", "my cellphone", REPLACED.format("my cell", "my cellphone")),
    # the first match replaces both; the second is skipped, the text already holds the new word
    ([("cellphone", "cell")], "cell and cell", "cellphone and cellphone", None),
    # a synonym inside its own standard word is left alone
    ([("cellphone", "cell")], "my cellphone", "my cellphone", UNCHANGED.format("my cellphone")),
    # occurrences inside words are replaced too
    ([("feline", "cat")], "cat category", "feline felineegory", None),
    # ab ends first; abc then changes nothing but still counts as a replacement
    ([("X", "ab"), ("Y", "abc")], "abcd", "Xcd", REPLACED.format("abcd", "Xcd")),
    # same end: the longer word first
    ([("P", "bc"), ("Q", "abc")], "abc", "Q", None),
    # replacements chain on the current text, but only words found in the given text apply
    ([("b", "a"), ("c", "b")], "a b", "c c", None),
    ([("b", "a"), ("c", "b")], "a", "b", None),
    ([("汽车", "轿车", "车子")], "我的轿车和车子", "我的汽车和汽车", None),
    ([("w", "s")], "", "", UNCHANGED.format("")),
])
def test_question_rewrites(synonyms, synonym_sets, logs, entries, question, expected, logged):
    synonym_sets({"1": entries}, chosen=["1"])
    request = {"app_id": "a1", "app_key": APP_KEY, "question": question}
    assert ask(synonyms.chain, request) == expected
    assert ask(synonyms.synonym_word_detect_chain, request) == expected
    if logged is not None:
        assert logs("info") == [logged, logged]


def test_history_messages_are_rewritten_in_the_requests_own_list(synonyms, synonym_sets, logs):
    synonym_sets({"1": [("cellphone", "cell")]}, chosen=["1"])
    plain = {"role": "human", "content": "my cell", "thoughts": ["t"]}
    record = ConversationHistory(role="anyone", content="cell here")
    history = [plain, record]
    result = ask(synonyms.synonym_history_detect_chain, {"app_key": APP_KEY, "history": history})
    assert result is history
    assert history[0] is plain and plain == {"role": "human", "content": "my cellphone", "thoughts": ["t"]}
    assert history[1] == {"role": "anyone", "content": "cellphone here", "thoughts": None}
    assert logs("info") == [REPLACED.format("my cell", "my cellphone"),
                                 REPLACED.format("cell here", "cellphone here")]


def test_empty_history_with_an_automaton_logs_nothing(synonyms, synonym_sets, logs):
    synonym_sets({"1": [("w", "s")]}, chosen=["1"])
    history = []
    assert ask(synonyms.synonym_history_detect_chain, {"app_key": APP_KEY, "history": history}) is history
    assert logs("info") == []


@pytest.mark.parametrize("chain_name, request_, expected, logged", [
    # no app_id: the question as it is, nothing read, nothing logged
    ("chain", {"app_key": APP_KEY, "question": "s"}, "s", []),
    ("chain", {"app_id": "", "question": "s"}, "s", []),
    ("chain", {"app_key": APP_KEY}, None, []),
    # an app_id but no app_key: no automaton
    ("chain", {"app_id": "a1", "question": "s"}, "s", [NO_AUTOMATON]),
    ("synonym_word_detect_chain", {}, "", [NO_AUTOMATON]),
    ("synonym_history_detect_chain", {"history": [{"content": "s"}]}, [{"content": "s"}], [NO_AUTOMATON]),
    ("synonym_history_detect_chain", {}, [], [NO_AUTOMATON]),
])
def test_without_synonyms_the_text_comes_back(synonyms, synonym_sets, redis_reads, logs,
                                              chain_name, request_, expected, logged):
    synonym_sets({"1": [("w", "s")]}, chosen=["1"])
    assert ask(getattr(synonyms, chain_name), request_) == expected
    assert logs("info") == logged
    assert redis_reads == []


@pytest.mark.parametrize("chain_name, request_", [
    ("chain", {"app_id": "a1", "app_key": APP_KEY, "question": "an empty synonym"}),
    ("synonym_history_detect_chain", {"app_key": APP_KEY, "history": [{"content": "an empty synonym"}]}),
])
def test_set_of_only_empty_synonyms_searches_nothing(synonyms, synonym_sets, logs, chain_name, request_):
    synonym_sets({"1": [("word", "")]}, chosen=["1"])
    result = ask(getattr(synonyms, chain_name), request_)
    assert result in ("an empty synonym", [{"content": "an empty synonym"}])
    assert logs("info") == [UNCHANGED.format("an empty synonym")]


@pytest.mark.parametrize("entry, question, expected", [
    (("car", "auto\n-\nmobile", "auto"), "mobile auto", "mobile car"),
    (("cross", "a\n-", "mark"), "a mark", "a cross"),
])
def test_question_keeps_what_a_splittable_synonym_would_have_deleted(synonyms, synonym_sets, entry, question, expected):
    synonym_sets({"1": [entry]}, chosen=["1"])
    assert ask(synonyms.chain, {"app_id": "a1", "app_key": APP_KEY, "question": question}) == expected


def test_chain_needs_an_async_run_when_it_rewrites(synonyms, synonym_sets):
    synonym_sets({"1": [("w", "s")]}, chosen=["1"])
    assert synonyms.chain.invoke({"question": "s"}) == "s"  # no app_id: nothing asynchronous runs
    with pytest.raises(TypeError, match="ainvoke"):
        synonyms.chain.invoke({"app_id": "a1", "app_key": APP_KEY, "question": "s"})


@pytest.mark.parametrize("chain_name, request_, error", [
    ("chain", {"app_id": "a1", "app_key": APP_KEY, "question": None}, TypeError),
    ("synonym_history_detect_chain", {"app_key": APP_KEY, "history": [{"role": "human"}]}, KeyError),
    ("synonym_history_detect_chain", {"app_key": APP_KEY, "history": ["text"]}, AttributeError),
])
def test_failures_reach_the_caller(synonyms, synonym_sets, chain_name, request_, error):
    synonym_sets({"1": [("w", "s")]}, chosen=["1"])
    with pytest.raises(error):
        ask(getattr(synonyms, chain_name), request_)


def test_chains_and_steps_as_the_host_sees_them(synonyms):
    assert synonyms.chain.name == "synonyms_chain_branch"
    assert synonyms.synonym_word_detect_chain.name == "synonym_word_detect_chain"
    assert synonyms.synonym_history_detect_chain.name == "synonym_word_detect_chain"
    for step in ("init_synonym_word_actree", "synonym_word_detect", "synonym_history_detect"):
        assert inspect.iscoroutinefunction(getattr(synonyms, step))
    assert list(inspect.signature(synonyms.init_synonym_word_actree).parameters) == ["input_data", "config"]


async def test_concurrent_requests_share_the_cached_automaton(synonyms, synonym_sets):
    synonym_sets({"1": [("cellphone", "cell")], "2": [("cellphone", "cell")]})
    requests = [{"app_id": "a", "app_key": APP_KEY, "synonym_ids": [str(1 + n % 2)], "question": f"cell {n}"}
                for n in range(20)]
    answers = await asyncio.gather(*(synonyms.chain.ainvoke(r) for r in requests))
    assert answers == [f"cellphone {n}" for n in range(20)]
    assert synonyms.build_actree.cache_info().misses == 1


class RecordingMapping(dict):
    """A synonym mapping that keeps the key objects it was asked for."""

    def __init__(self, *args):
        super().__init__(*args)
        self.asked = []

    def get(self, key, default=None):
        self.asked.append(key)
        return super().get(key, default)


def test_scan_hands_over_the_automatons_own_word_objects(synonyms):
    automaton = synonyms.build_actree("cell\n-\nphone")
    mapping = RecordingMapping({"cell": "C", "phone": "P"})
    step = synonyms.synonym_word_detect({"question": "cell phone", "synonym_word_actree": automaton,
                                         "synonym_word_new": mapping})
    assert asyncio.run(step) == "C P"
    stored = {word: automaton.get(word)[1] for word in ("cell", "phone")}
    assert [id(key) for key in mapping.asked] == [id(stored["cell"]), id(stored["phone"])]
