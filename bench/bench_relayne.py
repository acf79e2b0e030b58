"""Answer stream parsing: a long model answer with citations (renumbering on) streamed
through `astreaming_parser`, side by side with a Python twin of the same parse in the
same chain: `RunnableGenerator(feed) | astreaming_parser` against
`RunnableGenerator(feed) | RunnableGenerator(python_twin)`.

The twin does what the parser does, through the same host and package calls: the
notice and error checks at the start and at the end, the response variables merged,
the thought marker, the model output read, the repetition context kept and the guard
asked, the first character time, citations renumbered, tag and citation-mark
beginnings held back, pieces emitted and logged, the flush, and the final record (distinct answer types and
models, token costs from the session's usage record, time stamps, thoughts, citation
filtering, feedback, images, the output record validated and dumped).

The pieces go in twice: as texts and as message chunks. Prints the CPU time of each
side (median of interleaved rounds) and the median of the per-round ratios (goal: at
most 1.0), and how the parser's time grows from 500 to 5,000 pieces (goal: at most 11
times). It also times the parser's own per-piece cost, driven directly without
LangChain's streaming machinery, at 1,000 and 10,000 pieces (the cost per piece must
not grow with the answer), beside the twin driven alike.
"""
from __future__ import annotations

import asyncio
import gc
import logging
import re
import statistics
import sys
import time
from collections.abc import Mapping
from datetime import datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

from langchain_core.messages import AIMessageChunk, BaseMessage  # noqa: E402
from langchain_core.prompts import ChatPromptTemplate  # noqa: E402
from langchain_core.runnables import RunnableGenerator  # noqa: E402
from pydantic import ValidationError  # noqa: E402

from configs.chain.feedback import answer_type_feedback_base  # noqa: E402
from utils.dbs import getall_redis_data, hscan_redis_data, set_thought  # noqa: E402
from utils.langfuse_tools import get_langfuse_trace  # noqa: E402
from utils.logger import logger  # noqa: E402
from utils.tools import get_now_time  # noqa: E402
from velorin.models import model_option_mapping  # noqa: E402
from velorin.protocol import StreamingOutputModel, TokenCostModel  # noqa: E402
from velorin.utils import (CitationManager, extract_sup_numbers, filter_documents_by_indices,  # noqa: E402
                           filter_documents_by_mapping, map_sup_numbers, remove_sup_tags)

ROUNDS = 9
GOAL, GROWTH_GOAL = 1.0, 11
WORDS = ["The", " pump", " needs", " oil", " every", " week", ",", " and", " the", " valve", " is", " checked",
         " monthly", "."]


def answer_pieces(count: int) -> list[str]:
    """Model pieces of an answer: words, a whole citation every 25 pieces and a citation
    split into tag pieces every 40."""
    pieces: list[str] = []
    while len(pieces) < count:
        i = len(pieces)
        if i % 40 == 39:
            pieces += ["<sup>", str(i % 5 + 1), "</sup>"]
        elif i % 25 == 24:
            pieces.append(f"<sup>{i % 3 + 1}</sup>")
        else:
            pieces.append(WORDS[i % len(WORDS)])
    return pieces[:count]


def response_variables() -> dict:
    return {"response_type": ["DOC"], "confidence": 0.5, "relevance": 0, "sources_documents": [], "LLM": ["bench"],
            "external_service": {}, "data_source_query": {}, "session_id": "bench"}


def run_config() -> dict:
    return {"metadata": {"time_stamp": {"chain_start_time": "2024-05-01 09:00:00"}},
            "input": {"session_id": "bench"}, "response_subscript_enabled": "true"}


# ---------------------------------------------------------------- the parser's Python twin

TAGS = ("<think>", "</think>", "<sup>", "</sup>")
OPEN_MARK = re.compile(r"<(s(u(p(>\s*(\d+\s*(<(/(s(u(p)?)?)?)?)?)?)?)?)?)?")  # a citation mark cut short
NOTICE_LEVELS = (("debugs", "debug", "debug_code"), ("infos", "info", "info_code"),
                 ("warnings", "warning", "warning_code"))
NO_ANSWER = "根据已知信息，无法回答该问题"
HIGH_QUALITY_TYPES = ("DbQuery", "QaDbQuery", "QaApi", "Metric")


def twin_event(event, code_key, notice):
    return {"event": event, "data": {"status_code": notice.status_code, code_key: getattr(notice, code_key),
                                     "message": notice.message}}


def twin_notice_event(config, keep_empty):
    metadata = config["metadata"]
    if keep_empty and not any(key in metadata and len(metadata[key]) > 0 for key, _, _ in NOTICE_LEVELS):
        return None
    for key, event, code_key in NOTICE_LEVELS:
        if key in metadata:
            for notice in metadata.pop(key):
                return twin_event(event, code_key, notice)
    return None


def twin_errors(config, keep_empty):
    metadata = config["metadata"]
    if "errors" not in metadata or (keep_empty and len(metadata["errors"]) == 0):
        return None
    return metadata.pop("errors")


def twin_merge_dicts(d1, d2):
    for key, value in d2.items():
        if key not in d1:
            d1[key] = value
        elif isinstance(d1[key], dict) and isinstance(value, dict):
            twin_merge_dicts(d1[key], value)
        elif hasattr(d1[key], "__add__") and hasattr(value, "__add__"):
            d1[key] += value
        else:
            d1[key] = value
    return d1


def twin_guard(window, config):
    settings = config.get("configurable", {})
    size = settings.get("duplicated_window_size") or 40
    settings.get("duplicated_threashold")
    if not window or len(window) <= size:
        return False, ""
    raise AssertionError("the window is kept at its size")


def twin_emit(text, **kwargs):
    counter = kwargs.get("counter", 0)
    if counter <= 3:  # the first pieces are logged, their time formatted for it
        moment = datetime.fromtimestamp(kwargs.get("timestamp", 0.0)).strftime("%Y-%m-%d %H:%M:%S.%f")
        logger.info("Session: {}, Counter: {}, Timestamp: {}, Text: {}".format(
            kwargs.get("session_id", "unknown_session"), counter, moment, text))
    return text


def twin_token_costs(session_id):
    costs = []
    usage = hscan_redis_data("usage:" + str(session_id), "*")
    if not isinstance(usage, Mapping):
        return costs
    for model_id, entry in usage.items():
        if not isinstance(entry, Mapping):
            continue
        entry.update({"model_name": model_option_mapping.get(model_id), "id": model_id})
        try:
            TokenCostModel(**entry)
        except ValidationError:
            continue
        costs.append(entry)
    return costs


def twin_time_stamps(metadata):
    stamps = metadata.get("time_stamp")
    if stamps is None:
        stamps = {}
    stamps["chain_end_time"] = get_now_time()
    if not stamps.get("first_char_time"):
        stamps["first_char_time"] = stamps["chain_end_time"]
    return stamps


def twin_citation_pass(filter_pass, report):
    started = time.time()
    try:
        filter_pass()
    except Exception as error:
        report(error)
    cost = time.time() - started
    if cost > 0.01:
        logger.debug("format answer cost:{}s".format(cost))


def twin_filter_by_mapping(response, mappings):
    def filter_pass():
        answer, sources = response.get("answer", ""), response.get("sources_documents")
        if len(mappings) < 1:
            return
        new_answer, new_sources = map_sup_numbers(answer, mappings), filter_documents_by_mapping(sources, mappings)
        response["answer"], response["sources_documents"] = new_answer, new_sources
    twin_citation_pass(filter_pass, lambda error: logger.error(
        "filter_source_and_format_answer error:{} mapping:{}".format(error, mappings)))


def twin_filter_by_sup(response):
    def filter_pass():
        answer, sources = response.get("answer", ""), response.get("sources_documents")
        numbers = extract_sup_numbers(answer)
        if numbers is None or len(numbers) < 1:
            return
        new_answer, new_sources = remove_sup_tags(answer), filter_documents_by_indices(sources, numbers)
        response["answer"], response["sources_documents"] = new_answer, new_sources
    twin_citation_pass(filter_pass, lambda error: logger.error("filter_source_and_format_answer error:{}".format(error)))


def twin_feedback(x):
    types, sources = x["response_type"], x.get("sources_documents")
    if "UNKNOWN" in types:
        chosen = [answer_type_feedback_base["recall_missing"]]
    elif (sources and sources[0].relevance > 0.95) or any(t in HIGH_QUALITY_TYPES for t in types):
        chosen = [answer_type_feedback_base["high_quality_answer"]]
    elif sources and sources[0].relevance > 0.5:
        chosen = [answer_type_feedback_base["similar_answer"]]
    else:
        chosen = []
    x["feedback"] = chosen
    return x


def twin_final_record(response, answer, session_id, cite, manager, trace, span, metadata):
    for key in ("response_type", "LLM"):
        if response.get(key):
            response[key] = list(dict.fromkeys(response[key]))
    response["usage"] = {"time_stamp": twin_time_stamps(metadata), "token_cost": twin_token_costs(session_id)}
    response["answer"] = answer
    response["thoughts"] = getall_redis_data("thought:" + str(session_id))
    if cite:
        twin_filter_by_mapping(response, manager.mapping)
    else:
        twin_filter_by_sup(response)
    response = twin_feedback(response)
    if NO_ANSWER in response["answer"]:
        response["feedback"], response["sources_documents"] = [answer_type_feedback_base["recall_missing"]], []
    images = []
    for source in response["sources_documents"]:
        if getattr(source, "image_url", None):
            images.extend(source.image_url)
    if images:
        response["answer_image_urls"] = images
    if trace and span is not None:
        span.end()
    return StreamingOutputModel(**response).dict()


def twin_open_mark(window):
    """Where a citation mark begins that the window's end cuts off, within its last 31 characters."""
    at = window.find("<", max(0, len(window) - 31))
    while at != -1:
        if OPEN_MARK.fullmatch(window, at):
            return at
        at = window.find("<", at + 1)
    return len(window)


def twin_piece(text, first_sent, session_id, counter):
    """(the piece to yield or None, whether a visible piece has now been sent)"""
    if not first_sent and text:
        text = text.lstrip("\r\n")
        if not text:
            return None, False
    return twin_emit(text=text, session_id=session_id, counter=counter, timestamp=time.time()), True


async def python_twin(chunks, config):
    """The parser written in Python: the same start, cycles, flush, record and tail."""
    trace, span = get_langfuse_trace(config), None
    response, context, answer = {}, [], []
    event = twin_notice_event(config, True)
    if event is not None:
        yield event
        return
    errors = twin_errors(config, True)
    if errors is not None:
        for error in errors:
            yield twin_event("error", "error_code", error)
        return
    metadata = config["metadata"]
    session_id = (config.get("input") or {}).get("session_id")
    session_id = "default_session_id" if session_id is None else str(session_id)
    if metadata.get("time_stamp") is None:
        metadata["time_stamp"] = {"chain_start_time": get_now_time()}
    cite = (config.get("response_subscript_enabled") == "true"
            or config.get("configurable", {}).get("response_subscript_enabled") == "true")
    manager, window, status, counter = CitationManager(), "", "go", 0
    thought_marked = first_sent = thinking = False
    async for chunk in chunks:
        variables = chunk.get("response_variables")
        if variables:
            for key, value in variables.items():
                if key not in response:
                    response[key] = value
                elif hasattr(response[key], "__add__") and hasattr(value, "__add__"):
                    response[key] += value
                elif isinstance(response[key], dict) and isinstance(value, dict):
                    response[key] = twin_merge_dicts(response[key], value)
                else:
                    response[key] = value
            await asyncio.sleep(0)
        output = chunk.get("model_output")
        if output is None:
            continue
        if isinstance(output, dict):
            logger.warning("wrong model output content:{}".format(output))
            continue
        if not thought_marked:
            set_thought(session_id, "end", 1)
            thought_marked = True
        if not output:
            continue
        delta = ""
        if isinstance(output, BaseMessage):
            if (getattr(output, "response_metadata", None) or {}).get("finish_reason") == "length":
                logger.warning("model output stop by length.")
                continue
            if not hasattr(output, "reasoning_content"):
                output.reasoning_content = ""
            if not output.content and not output.reasoning_content:
                continue
            if bool(output.reasoning_content) != thinking:
                thinking = not thinking
                tag = "<think>" if thinking else "</think>"
                context.extend(tag)
                delta += tag
            piece = output.content or output.reasoning_content
            context.append([piece])
            delta += piece
        elif type(output) is str:
            context.append([output])
            delta += output
        elif type(output) is ChatPromptTemplate:
            for message in output.messages:
                context.append([message.content])
                delta += message.content
        else:
            logger.error("wrong model output type:{}".format(type(output)))
        size = config.get("configurable", {}).get("duplicated_window_size") or 40
        context = context[-size:]
        twin_guard(context, config)
        if not metadata.get("time_stamp", {}).get("first_char_time"):
            metadata["time_stamp"]["first_char_time"] = get_now_time()
        window += delta
        answer.append(delta)
        if cite:
            numbers = extract_sup_numbers(window)
            for number in numbers:
                manager.get_mapped_number(number)
            if numbers:
                window = map_sup_numbers(window, manager.mapping)
        open_mark = twin_open_mark(window) if cite else len(window)
        if open_mark < len(window):
            emit_size = open_mark  # a citation mark that has begun waits to be renumbered whole
        else:
            emit_size = max(len(window), 1)
            for tag in TAGS:
                if not tag.startswith(window):
                    continue
                if window.endswith(tag):
                    if not cite and tag == "<sup>":
                        status = "never"
                    elif not cite and tag == "</sup>":
                        status = "stop once"
                    break
                emit_size = 0
        if emit_size > 0:
            counter += 1
            if status == "go":
                piece, first_sent = twin_piece(window[:emit_size], first_sent, session_id, counter)
                if piece is not None:
                    yield piece
            if status == "stop once":
                status = "go"
            window = window[emit_size:]
        if trace and span is None and delta.strip():
            span = trace.span(name="zelStrOutputParser")
    if window:
        counter += 1
        piece, first_sent = twin_piece(window, first_sent, session_id, counter)
        if piece is not None:
            yield piece
    yield twin_final_record(response, "".join(answer), session_id, cite, manager, trace, span, metadata)
    event = twin_notice_event(config, False)
    if event is not None:
        yield event
        return
    for error in twin_errors(config, False) or []:
        yield twin_event("error", "error_code", error)


# ---------------------------------------------------------------- driving both sides

async def _feed(inputs):
    async for chunks in inputs:
        for chunk in chunks:
            yield chunk


async def drain(chain, chunks, config) -> list:
    return [item async for item in chain.astream(chunks, config)]


def as_text(piece: str) -> str:
    return piece


def as_message(piece: str) -> AIMessageChunk:
    return AIMessageChunk(content=piece)


def parser_chunks(count: int, form=as_text):
    pieces = answer_pieces(count)
    return lambda: [{"response_variables": response_variables()}, *({"model_output": form(p)} for p in pieces)]


async def interleaved_times(runs: dict) -> dict:
    """CPU seconds of each run (chain, chunk maker) per round, the runs taken in turn round
    after round, so that a busy moment of the machine hits them alike."""
    times: dict = {label: [] for label in runs}
    for round_number in range(ROUNDS):
        # every other round in the reverse order, so that a drift of the machine favours no run
        for label, (chain, make_chunks) in list(runs.items())[::-1 if round_number % 2 else 1]:
            chunks, config = make_chunks(), run_config()
            gc.collect()
            started = time.process_time()
            await drain(chain, chunks, config)
            times[label].append(time.process_time() - started)
    return times


def same_stream(ours: list, twin: list) -> bool:
    """Both yield the same pieces, then a record with the same answer and fields."""
    return (ours[:-1] == twin[:-1] and ours[-1]["answer"] == twin[-1]["answer"]
            and ours[-1].keys() == twin[-1].keys())


async def direct_per_piece(parse, count: int) -> float:
    """CPU seconds per piece of a parse over a plain async iterator (median of rounds)."""

    async def chunks(items):
        for item in items:
            yield item

    times = []
    for _ in range(ROUNDS):
        items = parser_chunks(count)()
        gc.collect()
        started = time.process_time()
        async for _ in parse(chunks(items), run_config()):
            pass
        times.append(time.process_time() - started)
    return statistics.median(times) / count


async def main() -> None:
    from velorin.relayne import _astreaming_parse, astreaming_parser

    logging.getLogger("velorin").setLevel(logging.WARNING)  # the first pieces' info lines stay out of the output

    parser_chain = RunnableGenerator(_feed) | astreaming_parser
    twin_chain = RunnableGenerator(_feed) | RunnableGenerator(python_twin)
    check = parser_chunks(200)
    assert same_stream(await drain(parser_chain, check(), run_config()), await drain(twin_chain, check(), run_config()))

    print(f"bench_relayne: CPU time, median of {ROUNDS} interleaved rounds")
    for form in (as_text, as_message):
        runs = {}
        for count in (500, 5_000):
            runs[("parser", count)] = (parser_chain, parser_chunks(count, form))
            runs[("twin", count)] = (twin_chain, parser_chunks(count, form))
        times = await interleaved_times(runs)
        print(f"pieces {form.__name__.replace('_', ' ')}:")
        for count in (500, 5_000):
            native, twin = times[("parser", count)], times[("twin", count)]
            ratio = statistics.median(n / t for n, t in zip(native, twin))
            print(f"  {count:>5} pieces  astreaming_parser {statistics.median(native) * 1e3:8.1f} ms   Python twin "
                  f"{statistics.median(twin) * 1e3:8.1f} ms   ratio {ratio:5.2f}  (goal <= {GOAL})")
        growth = statistics.median(times[("parser", 5_000)]) / statistics.median(times[("parser", 500)])
        print(f"  astreaming_parser 5,000 vs 500 pieces: {growth:5.2f}x the time (goal <= {GROWTH_GOAL})")

    for name, parse in (("_astreaming_parse", _astreaming_parse), ("Python twin", python_twin)):
        small, large = await direct_per_piece(parse, 1_000), await direct_per_piece(parse, 10_000)
        print(f"{name:>17} alone: {small * 1e6:6.2f} us/piece at 1,000 pieces, {large * 1e6:6.2f} us/piece at "
              f"10,000   ratio {large / small:5.2f}")


if __name__ == "__main__":
    asyncio.run(main())
