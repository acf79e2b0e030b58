"""Which synonym sets a request uses, their precedence, and the automaton built from them."""
from __future__ import annotations

import json

import pytest

from .conftest import APP_KEY, words_of

CAR_SETS = {
    "kb1": [("automobile", "car")],
    7: [("vehicle", "car", "auto")],
}


@pytest.mark.parametrize("sets, request_ids, stored_ids, mapping", [
    # an application-level set (kb…) wins over a tenant-level one; the tenant entry keeps "auto"
    (CAR_SETS, ["kb1", 7], None, {"auto": "vehicle", "car": "automobile"}),
    # the request's own list is used before the stored one
    (CAR_SETS, [7], ["kb1"], {"car": "vehicle", "auto": "vehicle"}),
    # no list in the request (or None): the application's stored list
    (CAR_SETS, "absent", ["kb1"], {"car": "automobile"}),
    (CAR_SETS, None, ["kb1"], {"car": "automobile"}),
    # -1 takes every stored set, reads no set by id and applies no precedence
    ({"kb1": [("automobile", "car")], "3": [("vehicle", "car", "auto")]}, [3, -1], None,
     {"car": "vehicle", "auto": "vehicle"}),
    # the text "-1" is an ordinary tenant-level id
    ({"-1": [("minus", "neg")], "4": [("four", "iv")]}, ["-1"], None, {"neg": "minus"}),
    # the same synonym in two tenant sets: the set listed later gives the word
    ({"1": [("first", "same")], "2": [("second", "same")]}, [2, 1], None, {"same": "first"}),
    # a tenant entry whose synonyms are all application-level, or that has none, is dropped
    ({"kb1": [("automobile", "car")], "5": [("vehicle", "car"), {"word": "empty"}, ("x", "y")]}, ["5", "kb1"], None,
     {"y": "x", "car": "automobile"}),
    # an application-level entry without a word still takes its synonyms from the tenant's entries
    ({"kb1": [("", "car")], "5": [("vehicle", "car", "auto")]}, ["5", "kb1"], None, {"auto": "vehicle"}),
    # entries with an empty word or no synonyms are ignored
    ({"6": [("", "a"), ("b",), ("c", "d")]}, ["6"], None, {"d": "c"}),
])
def test_sets_of_a_request_give_the_synonym_mapping(gather, synonym_sets, sets, request_ids, stored_ids, mapping):
    synonym_sets(sets, chosen=stored_ids)
    request = {"app_key": APP_KEY, "question": "q"}
    if request_ids != "absent":
        request["synonym_ids"] = request_ids
    output = gather(request)
    assert output["synonym_word_new"] == mapping
    assert words_of(output["synonym_word_actree"]) == sorted(mapping)


def test_merged_order_is_tenant_entries_then_application_entries(gather, synonym_sets):
    synonym_sets({"kb1": [("automobile", "car")], 7: [("vehicle", "bus", "car", "auto")]})
    output = gather({"app_key": APP_KEY, "synonym_ids": ["kb1", 7]})
    assert list(output["synonym_word_new"].items()) == [("bus", "vehicle"), ("auto", "vehicle"), ("car", "automobile")]


def test_duplicate_synonyms_stay_in_the_list_and_make_one_word(synonyms):
    flat = synonyms.synonym_word_redis_data_handle([{"word": "w", "synonyms": ["b", "a"]}, {"word": "v", "synonyms": ["b"]}])
    assert flat == (["b", "a", "b"], {"b": "v", "a": "w"})
    assert words_of(synonyms.build_actree("\n-\n".join(sorted(flat[0])))) == ["a", "b"]


@pytest.mark.parametrize("request_extra, stored_ids, reads", [
    ({}, None, [("get_redis_data", APP_KEY, "synonym_ids")]),          # nothing stored
    ({}, [], [("get_redis_data", APP_KEY, "synonym_ids")]),            # an empty stored list
    ({"synonym_ids": []}, ["kb1"], []),                                # the request's empty list: hash not read
    ({"synonym_ids": ["9"]}, None, [("get_redis_data", "synonyms", "9")]),  # a set with no usable entry
])
def test_nothing_to_replace_gives_question_and_history_only(gather, synonym_sets, redis_reads,
                                                            request_extra, stored_ids, reads):
    synonym_sets({"kb1": [("automobile", "car")], "9": [("", "x")]}, chosen=stored_ids)
    history = [{"role": "human", "content": "car"}]
    output = gather({"app_key": APP_KEY, "question": "car", "history": history, **request_extra})
    assert output == {"question": "car", "history": history} and output["history"] is history
    assert redis_reads == reads


@pytest.mark.parametrize("app_key", ["absent", "", None])
def test_request_without_app_key_reads_nothing(gather, redis_reads, app_key):
    request = {} if app_key == "absent" else {"app_key": app_key}
    assert gather(request) == {"question": "", "history": []}
    assert redis_reads == []


def test_output_carries_the_requests_own_history(gather, synonym_sets):
    synonym_sets({"1": [("w", "s")]}, chosen=["1"])
    history = []
    output = gather({"app_key": APP_KEY, "question": "s", "history": history, "app_id": "ignored"})
    assert list(output) == ["question", "history", "synonym_word_actree", "synonym_word_new"]
    assert output["history"] is history and output["question"] == "s"


@pytest.mark.parametrize("ids, reads", [
    (["kb1", 7], [("get_redis_data", "synonyms", "kb1"), ("get_redis_data", "synonyms", "7")]),
    ([7, -1], [("getall_redis_data", "synonyms")]),  # every set at once; 7 is not read apart
])
def test_sets_are_read_by_the_text_of_their_id(gather, synonym_sets, redis_reads, ids, reads):
    synonym_sets({"kb1": [("automobile", "car")], 7: [("vehicle", "auto")]})
    gather({"app_key": APP_KEY, "synonym_ids": ids})
    assert redis_reads == reads


@pytest.mark.parametrize("sets, chosen, spans", [
    ({"1": [("w", "s")]}, ["1"], [("redis_synonym", True), ("build_actree", True)]),
    # every way of finding nothing to build ends the reading span
    ({"1": [("", "s")]}, ["1"], [("redis_synonym", True)]),       # no usable entry
    ({"1": [("w", "s")]}, [], [("redis_synonym", True)]),         # no set
    ({"1": [("w", "a\n-\nb")]}, ["1"], [("redis_synonym", True)]),  # only synonyms the key text would split
])
def test_reading_and_building_are_traced(gather, synonym_sets, trace, sets, chosen, spans):
    synonym_sets(sets, chosen=chosen)
    gather({"app_key": APP_KEY, "question": "s"}, trace.config)
    assert trace.spans() == spans


def test_no_app_key_ends_the_open_span(gather, trace):
    gather({"question": "q"}, trace.config)
    assert trace.spans() == [("redis_synonym", True)]


# --- the automaton and its cache ------------------------------------------------------

def test_automaton_words_carry_their_position_and_text(synonyms):
    automaton = synonyms.build_actree("ab\n-\nb\n-\nab")
    assert sorted(automaton.items()) == [("ab", (2, "ab")), ("b", (1, "b"))]  # a repeated word keeps the later value
    assert list(automaton.iter("xab")) == [(2, (2, "ab")), (2, (1, "b"))]   # the longer word first at one end


def test_same_synonyms_in_any_order_share_one_cached_automaton(gather, synonyms, synonym_sets):
    synonym_sets({"1": [("w", "b", "a")], "2": [("v", "c")], "3": [("v", "c"), ("w", "a", "b")]})
    first = gather({"app_key": APP_KEY, "synonym_ids": ["1", "2"]})["synonym_word_actree"]
    second = gather({"app_key": APP_KEY, "synonym_ids": ["3"]})["synonym_word_actree"]
    again = gather({"app_key": APP_KEY, "synonym_ids": ["2", "1"]})["synonym_word_actree"]
    assert first is second is again
    assert synonyms.build_actree.cache_info()[:2] == (2, 1)  # hits, misses


def test_cache_keeps_the_128_most_recently_used_automata(synonyms):
    first = synonyms.build_actree("w0")
    for n in range(1, 128):
        synonyms.build_actree(f"w{n}")
    assert synonyms.build_actree("w0") is first  # used again: now the most recent
    synonyms.build_actree("w128")                # drops the least recent, "w1"
    assert synonyms.build_actree("w0") is first
    misses = synonyms.build_actree.cache_info().misses
    synonyms.build_actree("w1")
    assert synonyms.build_actree.cache_info().misses == misses + 1
    assert synonyms.build_actree.cache_info().currsize == 128


@pytest.mark.parametrize("argument", [{"word": "w", "synonyms": ["s"]}, None, "text"])
def test_flattening_anything_but_a_list_gives_nothing(synonyms, argument):
    assert synonyms.synonym_word_redis_data_handle(argument) == ([], {})
    assert synonyms.synonym_word_redis_data_handle(redis_data_synonym=[{"word": "w", "synonyms": ["s"]}]) == (
        ["s"], {"s": "w"})


# --- failures -------------------------------------------------------------------------

@pytest.mark.parametrize("sets, ids, error", [
    ({"kb1": [{"synonyms": ["car"]}]}, ["kb1"], KeyError),   # an application-level entry without "word"
    ({"7": [{"synonyms": ["car"]}]}, [7], KeyError),         # a tenant-level one
    ({"7": [("w", "s", 5)]}, [7], TypeError),                # a synonym that is not text
    ({}, ["missing"], TypeError),                            # a set that is not stored
    ({"1": "not json"}, [-1], json.JSONDecodeError),         # a stored set that is not JSON
])
def test_failures_end_the_step(gather, synonym_sets, redis_db, sets, ids, error):
    raw = {set_id: entries for set_id, entries in sets.items() if isinstance(entries, str)}
    synonym_sets({set_id: entries for set_id, entries in sets.items() if set_id not in raw})
    for set_id, text in raw.items():
        redis_db.hset("synonyms", set_id, text)
    with pytest.raises(error):
        gather({"app_key": APP_KEY, "synonym_ids": ids})


def test_entries_gathered_through_minus_one_are_not_checked_for_a_word(gather, synonym_sets):
    synonym_sets({"kb1": [{"synonyms": ["car"]}, ("w", "s")]})
    assert gather({"app_key": APP_KEY, "synonym_ids": [-1]})["synonym_word_new"] == {"s": "w"}


# --- synonyms the joined key text cannot keep whole ----------------------------------

@pytest.mark.parametrize("bad", ["auto\n-\nmobile", "a\n-"])
def test_synonym_the_separator_would_split_is_dropped_with_a_warning(gather, synonym_sets, logs, bad):
    synonym_sets({"1": [("car", bad, "auto")]}, chosen=["1"])
    output = gather({"app_key": APP_KEY})
    assert output["synonym_word_new"] == {"auto": "car"}
    assert words_of(output["synonym_word_actree"]) == ["auto"]
    [warning] = logs("warning")
    assert repr(bad) in warning


def test_only_splittable_synonyms_leave_nothing_to_replace(gather, synonym_sets):
    synonym_sets({"1": [("car", "a\n-\nb")]}, chosen=["1"])
    assert gather({"app_key": APP_KEY, "question": "a"}) == {"question": "a", "history": []}
