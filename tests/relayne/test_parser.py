"""The answer stream parser, chunk by chunk: what it yields, in which order, and what it
records for the host on the way."""
from __future__ import annotations

import pytest
from langchain_core.messages import AIMessageChunk, HumanMessage, SystemMessage
from langchain_core.prompts import ChatPromptTemplate


def out(*pieces) -> list[dict]:
    """One chunk per model output piece."""
    return [{"model_output": piece} for piece in pieces]


def think(text: str) -> AIMessageChunk:
    """A message chunk that carries reasoning only."""
    message = AIMessageChunk(content="")
    message.reasoning_content = text
    return message


def stopped_by_length(text: str) -> AIMessageChunk:
    return AIMessageChunk(content=text, response_metadata={"finish_reason": "length"})


def split(items: list) -> tuple[list, dict | None, list]:
    """(text pieces, final record, events after it); checks that pieces come first."""
    texts = []
    for index, item in enumerate(items):
        if isinstance(item, str):
            assert not any(isinstance(i, dict) for i in items[:index]), items
            texts.append(item)
    records = [i for i in items if isinstance(i, dict) and "answer" in i]
    assert len(records) <= 1
    record = records[0] if records else None
    tail = items[items.index(record) + 1:] if record else []
    return texts, record, tail


VARIABLES = {"response_type": ["DOC"], "confidence": 0.5, "relevance": 0, "sources_documents": [], "LLM": ["m"],
             "external_service": {}, "data_source_query": {}, "session_id": "s1"}
RV = {"response_variables": VARIABLES}

# (chunks after the response variables, citations on, yielded pieces, the record's answer)
TOKEN_TABLE = [
    pytest.param(out("Hello", ", ", "world"), False, ["Hello", ", ", "world"], "Hello, world", id="plain"),
    pytest.param(out("A", "<sup>", "1", "</sup>", "B"), False, ["A", "B"], "AB", id="citation-off-dropped"),
    pytest.param(out("<su", "p>", "2", "</sup>", "word"), False, ["word"], "word", id="citation-off-split-tag"),
    pytest.param(out("see<sup>1</sup>", " more"), False, ["see<sup>1</sup>", " more"], "see more",
                 id="citation-inside-a-piece-is-text"),
    pytest.param(out("<sup>", "1</sup>", "later", "</sup>", "again"), False, ["again"],
                 "later</sup>again", id="citation-off-until-an-exact-close"),
    pytest.param(out("A", "<sup>", "1", "</sup>"), True, ["A", "<sup>1</sup>"], "A<sup>1</sup>",
                 id="citation-on-split-mark-held-until-it-closes"),
    pytest.param(out("x", "<", "sup>3</sup>", " y<sup>5</sup>"), True, ["x", "<sup>1</sup>", " y<sup>2</sup>"],
                 "x<sup>1</sup> y<sup>2</sup>", id="citation-on-held-fragment-joins-then-renumbers"),
    pytest.param(out("\n", "\r\nword", "\n", "end"), False, ["word", "\n", "end"], "\n\r\nword\nend",
                 id="leading-line-breaks"),
    pytest.param(out("a", "<th"), False, ["a", "<th"], "a<th", id="held-tag-beginning-flushed"),
    pytest.param(out("<sup>", "x", "</su"), False, ["</su"], "<sup>x</su", id="flush-ignores-the-state"),
    pytest.param(out("<", "think>", "a"), False, ["<think>", "a"], "<think>a", id="completed-think-tag-is-text"),
    pytest.param([{"model_output": think("a")}, {"model_output": think("b")}, {"model_output": AIMessageChunk(content="c")}],
                 False, ["<think>a", "b", "</think>c"], "<think>ab</think>c", id="reasoning"),
    pytest.param([{"model_output": AIMessageChunk(content="c")}], False, ["c"], "c", id="message-content"),
    pytest.param([{"model_output": stopped_by_length("cut")}, {"model_output": "ok"}], False, ["ok"], "ok",
                 id="finish-reason-length-dropped"),
    pytest.param([{"model_output": ChatPromptTemplate(messages=[SystemMessage(content="s"), HumanMessage(content="h")])}],
                 False, ["sh"], "sh", id="prompt-template"),
    pytest.param(out("a", {"not": "text"}, 5, None, "", "b"), False, ["a", "b"], "ab", id="other-outputs-skipped"),
    pytest.param(out("\ud800", "<", "\udc00", "中文"), False, ["\ud800", "<\udc00", "中文"], "\ud800<\udc00中文",
                 id="text-without-utf8-form"),
]


@pytest.mark.parametrize("chunks, cite, expected, answer", TOKEN_TABLE)
async def test_token_table(run_parser, make_config, chunks, cite, expected, answer):
    items = await run_parser([RV, *chunks], make_config(cite=cite))
    texts, record, tail = split(items)
    assert texts == expected
    assert items[-1] is record and tail == []
    assert record["answer"] == answer


# (top-level setting, setting under "configurable", citations on)
CITATION_SETTINGS = [
    ("true", None, True),
    (None, "true", True),
    ("false", "true", True),  # the top level did not say "true": "configurable" is read
    (True, None, False),  # only the text "true" turns them on
    (None, True, False),
    (None, None, False),
]


@pytest.mark.parametrize("top, configurable, on", CITATION_SETTINGS)
async def test_citation_setting(run_parser, make_config, top, configurable, on):
    extra = {}
    if top is not None:
        extra["response_subscript_enabled"] = top
    if configurable is not None:
        extra["configurable"] = {"response_subscript_enabled": configurable}
    items = await run_parser([RV, *out("A", "<sup>", "1", "</sup>")], make_config(**extra))
    texts, record, _ = split(items)
    assert texts == (["A", "<sup>1</sup>"] if on else ["A"])
    assert record["answer"] == ("A<sup>1</sup>" if on else "A")


async def test_citation_helper_that_finds_no_marks_may_answer_none(run_parser, make_config, relayne, monkeypatch):
    """The package's extract_sup_numbers may give no value for a text without marks."""
    from velorin.utils import extract_sup_numbers

    monkeypatch.setattr(relayne, "extract_sup_numbers", lambda text: extract_sup_numbers(text) or None)
    items = await run_parser([RV, *out("a ", "b<sup>2</sup>", " c")], make_config(cite=True))
    texts, record, _ = split(items)
    assert texts == ["a ", "b<sup>1</sup>", " c"] and record["answer"] == "a b<sup>1</sup> c"


async def test_reasoning_attribute_is_set_on_the_message(run_parser, make_config):
    message = AIMessageChunk(content="x")
    await run_parser([RV, {"model_output": message}], make_config())
    assert message.reasoning_content == ""


async def test_model_output_warnings_and_errors_are_logged(run_parser, make_config, logs):
    await run_parser([RV, *out({"a": 1}, 5), {"model_output": stopped_by_length("x")}], make_config())
    assert logs("warning") == ["wrong model output content:{'a': 1}", "model output stop by length."]
    assert logs("error") == ["wrong model output type:<class 'int'>"]


async def test_first_pieces_are_logged_with_their_counter(run_parser, make_config, logs):
    await run_parser([RV, *out("\n", "\r\nword", "<", "sup>", "x", "y", "z")], make_config(session_id="abc"))
    logged = [line for line in logs("info") if line.startswith("Session: ")]
    # "\n" is cycle 1 (trimmed away), "<" is held, "<sup>" is cycle 3; only pieces yielded are logged
    assert [line.split(", Timestamp: ")[0] for line in logged] == ["Session: abc, Counter: 2"]
    assert logged[0].endswith(", Text: word")


async def _aiter(items, pulled=None):
    for item in items:
        if pulled is not None:
            pulled.append(item)
        yield item


async def parse_directly(relayne, chunks, config, pulled=None):
    return [item async for item in relayne._astreaming_parse(_aiter(chunks, pulled), config)]


class InterruptedChunk(AIMessageChunk):
    """A model output interrupted (Ctrl-C) while its metadata is read."""

    def __getattribute__(self, name):
        if name == "response_metadata":
            raise KeyboardInterrupt
        return super().__getattribute__(name)


def drain(agen) -> list:
    """Every item of an async generator that awaits nothing but the event loop's turn,
    driven without a loop (a loop would carry a KeyboardInterrupt out of the test)."""
    items = []
    while True:
        step = agen.__anext__()
        try:
            while True:
                step.send(None)
        except StopIteration as end:
            items.append(end.value)
        except StopAsyncIteration:
            return items


def test_an_interrupt_while_a_message_is_read_is_not_a_missing_attribute(relayne, make_config):
    assert drain(relayne._astreaming_parse(_aiter([RV, *out("a")]), make_config()))[0] == "a"
    with pytest.raises(KeyboardInterrupt):
        drain(relayne._astreaming_parse(_aiter([RV, {"model_output": InterruptedChunk(content="x")}]), make_config()))


@pytest.fixture
def captured_response(relayne, monkeypatch):
    """The response mapping the final record is built from."""
    captured = {}

    class Capture:
        def __init__(self, **response):
            captured.update(response)

        def dict(self):
            return {"answer": captured.get("answer")}

    monkeypatch.setattr(relayne, "StreamingOutputModel", Capture)
    return captured


class Source:
    relevance = 0.1


async def test_response_variables_merge_key_by_key(relayne, make_config, captured_response):
    s1, s2, s3 = Source(), Source(), Source()
    first_sources = [s1]
    chunks = [
        {"response_variables": {"response_type": [], "sources_documents": first_sources, "confidence": 0.5,
                                "answer_kind": "a",
                                "flags": True, "nested": {"a": {"x": 1}}}},
        {"response_variables": {"sources_documents": [s2, s3], "confidence": 0.25, "answer_kind": "b",
                                "flags": True, "nested": {"a": {"y": 2}, "b": 3}}, "model_output": "hi"},
        {"response_variables": {}},
    ]
    items = await parse_directly(relayne, chunks, make_config())
    assert items == ["hi", {"answer": "hi"}]
    assert captured_response["sources_documents"] is first_sources and first_sources == [s1, s2, s3]
    assert captured_response["confidence"] == 0.75 and captured_response["answer_kind"] == "ab"
    assert captured_response["flags"] == 2
    assert captured_response["nested"] == {"a": {"x": 1, "y": 2}, "b": 3}


async def test_values_that_cannot_merge_are_replaced(relayne, make_config, captured_response):
    """None twice (the session id of two charge results), a mapping facing a list, a text
    facing None: the chunk's value replaces the present one."""
    chunks = [
        {"response_variables": {"response_type": [], "session_id": None, "a": {"k": 1}, "b": "text", "c": None}},
        {"response_variables": {"session_id": None, "a": [1], "b": None, "c": "late"}},
    ]
    assert await parse_directly(relayne, chunks, make_config()) == [{"answer": ""}]
    assert {k: captured_response[k] for k in "abc"} == {"a": [1], "b": None, "c": "late"}
    assert captured_response["session_id"] is None


async def test_values_that_cannot_be_added_end_the_stream(relayne, make_config):
    chunks = [{"response_variables": {"k": "text"}}, {"response_variables": {"k": 1}}]
    with pytest.raises(TypeError):
        await parse_directly(relayne, chunks, make_config())


# --- notices and errors ---------------------------------------------------------------

async def test_a_waiting_notice_is_the_only_item_and_no_chunk_is_read(relayne, make_config, notice):
    first, second, info = notice("debug", "d1"), notice("debug", "d2"), notice("info", "i1")
    config = make_config(metadata={"debugs": [first, second], "infos": [info]})
    pulled = []
    assert await parse_directly(relayne, [RV, *out("x")], config, pulled) == [first.event()]
    assert pulled == []
    assert "debugs" not in config["metadata"] and config["metadata"]["infos"] == [info]


async def test_an_empty_notice_list_is_removed_and_the_next_level_reported(run_parser, make_config, notice):
    warning = notice("warning", "w", status_code=200, code="W1")
    config = make_config(metadata={"debugs": [], "warnings": [warning]})
    items = await run_parser([RV, *out("x")], config)
    assert items == [{"event": "warning", "data": {"status_code": 200, "warning_code": "W1", "message": "w"}}]
    assert list(items[0]["data"]) == ["status_code", "warning_code", "message"]
    assert "debugs" not in config["metadata"] and "warnings" not in config["metadata"]


async def test_recorded_errors_at_the_start_are_streamed_in_order(relayne, make_config, notice):
    errors = [notice("error", "e1", status_code=500, code="E1"), notice("error", "e2", status_code=None, code=7)]
    config = make_config(metadata={"errors": list(errors)})
    pulled = []
    assert await parse_directly(relayne, [RV, *out("x")], config, pulled) == [e.event() for e in errors]
    assert pulled == [] and "errors" not in config["metadata"]


async def test_an_empty_errors_list_is_no_error(run_parser, make_config, notice):
    """The host seeds all four lists empty before it runs the chain: the answer still streams,
    and an error recorded while it is produced follows the record."""
    metadata = {"debugs": [], "infos": [], "warnings": [], "errors": [],
                "time_stamp": {"chain_start_time": "2024-05-01 09:00:00"}}
    error = notice("error", "late", status_code=500, code="E9")

    async def record_error(chunks):
        async for chunk in chunks:
            for item in chunk:
                if item.get("model_output") == "b":
                    metadata["errors"].append(error)
                yield item

    from langchain_core.runnables import RunnableGenerator
    import velorin.relayne as relayne

    chain = RunnableGenerator(record_error) | relayne.astreaming_parser
    items = [item async for item in chain.astream([RV, *out("a", "b")], make_config(metadata=metadata))]
    texts, record, tail = split(items)
    assert texts == ["a", "b"] and record["answer"] == "ab"
    assert tail == [error.event()]
    assert "errors" not in metadata


async def test_notices_recorded_while_answering_follow_the_record(relayne, make_config, notice):
    """A notice recorded during the answer is its one tail event; recorded errors then stay unstreamed."""
    warning, error = notice("warning", "careful"), notice("error", "bad")
    metadata = {"time_stamp": {"chain_start_time": "t0"}}

    async def chunks():
        yield RV
        yield {"model_output": "a"}
        metadata.setdefault("warnings", []).append(warning)
        metadata.setdefault("errors", []).append(error)
        yield {"model_output": "b"}

    items = [item async for item in relayne._astreaming_parse(chunks(), make_config(metadata=metadata))]
    texts, record, tail = split(items)
    assert texts == ["a", "b"] and tail == [warning.event()]
    assert metadata["errors"] == [error]


@pytest.mark.parametrize("level", ["warning", "error"])
async def test_a_notice_recorded_by_a_bound_step_while_answering_follows_the_record(relayne, make_config, notice, level):
    """A bound step (with_config, bind, with_types) sees a copy of the run metadata whose lists
    are the host's seeded ones: what it records there during the answer still reaches the tail."""
    import asyncio

    from langchain_core.runnables import RunnableGenerator, RunnableLambda, RunnableParallel
    from velorin.notices import RunnableNotice

    recorded = notice(level, "late")
    answering = asyncio.Event()

    async def model(_):
        yield "a"
        answering.set()  # the parser asks for more: its stream has started
        yield "b"

    async def variables(_):
        await answering.wait()
        return VARIABLES

    variables_step = (RunnableLambda(variables) | RunnableNotice(**{level: recorded})).with_config(run_name="variables")
    chain = RunnableParallel(response_variables=variables_step, model_output=RunnableGenerator(model)) \
        | relayne.astreaming_parser
    config = make_config(metadata={"debugs": [], "infos": [], "warnings": [], "errors": [],
                                   "time_stamp": {"chain_start_time": "t0"}})
    texts, record, tail = split([item async for item in chain.astream({}, config)])
    assert texts == ["a", "b"] and record["answer"] == "ab"
    assert tail == [recorded.event()]


async def test_a_notice_step_before_the_parser_is_reported_at_the_start(relayne, make_config, notice):
    from langchain_core.runnables import RunnableLambda
    from velorin.notices import RunnableNotice

    warning = notice("warning", "slow retrieval")
    config = make_config(metadata={"debugs": [], "infos": [], "warnings": [], "errors": []})
    chain = RunnableNotice(warning=warning) | RunnableLambda(lambda x: x) | relayne.astreaming_parser
    assert [item async for item in chain.astream(RV, config)] == [warning.event()]


async def test_a_run_without_metadata_fails(relayne):
    with pytest.raises(KeyError):
        await parse_directly(relayne, out("x"), {"input": {"session_id": "s"}})


# --- what the parser records for the host ---------------------------------------------

async def test_thought_marker_at_the_first_model_output(relayne, make_config, redis_db):
    await parse_directly(relayne, [RV], make_config(session_id="quiet"))
    assert redis_db.hgetall("thought:quiet") == {}
    await parse_directly(relayne, [RV, *out("", "x")], make_config(session_id="s7"))
    assert redis_db.hgetall("thought:s7") == {"end": "1"}


@pytest.mark.parametrize(
    "config_input, key",
    [
        ({"input": {"session_id": "s1"}}, "s1"),
        ({}, "default_session_id"),
        ({"input": {}}, "default_session_id"),
        ({"input": {"session_id": None}}, "default_session_id"),
        ({"input": {"session_id": 42}}, "42"),
    ],
)
async def test_session_id_of_the_redis_keys(relayne, redis_db, seed_redis, monkeypatch, config_input, key):
    monkeypatch.setattr(relayne, "model_option_mapping", {"m1": "model-one"})
    seed_redis({f"usage:{key}": {"m1": {"total_tokens": 3, "prompt_tokens": 2, "completion_tokens": 1}}})
    config = {"metadata": {"time_stamp": {"chain_start_time": "t0"}}, **config_input}
    items = await parse_directly(relayne, [RV, *out("x")], config)
    assert redis_db.hgetall(f"thought:{key}") == {"end": "1"}
    assert [cost["id"] for cost in items[-1]["usage"]["token_cost"]] == ["m1"]


async def test_first_char_time_is_written_once(relayne, make_config, monkeypatch):
    clock = iter(f"t{i}" for i in range(1, 10))
    monkeypatch.setattr(relayne, "get_now_time", lambda: next(clock))
    config = make_config()
    items = await parse_directly(relayne, [RV, *out("a", "b")], config)
    stamps = config["metadata"]["time_stamp"]
    assert stamps == {"chain_start_time": "2024-05-01 09:00:00", "first_char_time": "t1", "chain_end_time": "t2"}
    assert items[-1]["usage"]["time_stamp"] == stamps


async def test_a_run_without_time_stamps_gets_them(relayne):
    """The host did not seed "time_stamp": the stream still answers, with the parser's start as chain start."""
    metadata = {}
    items = await parse_directly(relayne, [RV, *out("a")], {"metadata": metadata, "input": {"session_id": "s"}})
    assert items[0] == "a"
    stamps = items[-1]["usage"]["time_stamp"]
    assert set(stamps) == {"chain_start_time", "first_char_time", "chain_end_time"}
    assert metadata["time_stamp"] == stamps


async def test_span_opens_at_the_first_visible_delta_and_ends_with_the_record(relayne, make_config):
    from utils.langfuse_tools import traces

    metadata = {"trace_id": "trace-parser", "time_stamp": {"chain_start_time": "t0"}}
    traces.pop("trace-parser", None)
    await parse_directly(relayne, [RV, *out("\n", "  ", "word", "more")], make_config(metadata=metadata))
    spans = traces["trace-parser"].spans
    assert [span.name for span in spans] == ["zelStrOutputParser"] and spans[0].ended is not None


# --- repetition guard ---------------------------------------------------------------

async def test_guard_sees_the_trimmed_recent_context(relayne, make_config, monkeypatch):
    windows = []

    def guard(window, config):
        windows.append(list(window))
        return False, ""

    monkeypatch.setattr(relayne, "check_substring_repeat_times", guard)
    chunks = [RV, *out("a", "b"), {"model_output": think("r")}, {"model_output": AIMessageChunk(content="c")}]
    await parse_directly(relayne, chunks, make_config(configurable={"duplicated_window_size": 3}))
    # pieces are one-element lists; the think tags go in one character per entry
    assert windows == [[["a"]], [["a"], ["b"]], ["k", ">", ["r"]], ["k", ">", ["c"]]]


@pytest.mark.parametrize("window_size, kept", [(0, 40), (None, 40), (5, 5)])
async def test_window_size_setting(relayne, make_config, monkeypatch, window_size, kept):
    sizes = []
    monkeypatch.setattr(relayne, "check_substring_repeat_times", lambda window, config: sizes.append(len(window)) or (False, ""))
    config = make_config(configurable={"duplicated_window_size": window_size})
    await parse_directly(relayne, [RV, *out(*[f"w{i} " for i in range(50)])], config)
    assert max(sizes) == kept and sizes[-1] == kept


async def test_reported_repetition_ends_with_an_error_event(relayne, make_config, monkeypatch, logs, notice):
    calls = []

    def guard(window, config):
        calls.append(len(window))
        return (len(calls) == 3, "lalala")

    monkeypatch.setattr(relayne, "check_substring_repeat_times", guard)
    metadata = {"time_stamp": {"chain_start_time": "t0"}}

    async def chunks():
        yield RV
        for piece in ["la", "<th", "la", "never"]:
            yield {"model_output": piece}
            metadata["warnings"] = [notice("warning")]  # a tail notice would come after a record

    items = [item async for item in relayne._astreaming_parse(chunks(), make_config(metadata=metadata))]
    assert items == ["la", "<th", {"event": "error", "data": {
        "status_code": 500, "error_code": "llm_call_error", "message": "检测到重复生成相同文字：lalala"}}]
    assert "hit repeat, repeat word is:lalala" in logs("info")
    assert calls == [1, 2, 3]


async def test_a_failing_input_ends_the_stream_with_its_error_and_leaves_the_span_open(relayne, make_config):
    from utils.langfuse_tools import traces

    async def chunks():
        yield RV
        yield {"model_output": "first"}
        raise ConnectionError("model went away")

    traces.pop("trace-failing", None)
    config = make_config(metadata={"trace_id": "trace-failing", "time_stamp": {"chain_start_time": "t0"}})
    seen = []
    with pytest.raises(ConnectionError, match="model went away"):
        async for item in relayne._astreaming_parse(chunks(), config):
            seen.append(item)
    assert seen == ["first"]
    assert [span.ended for span in traces["trace-failing"].spans] == [None]
