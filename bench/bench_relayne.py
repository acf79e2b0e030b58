"""Answer stream parsing: a long model answer with citations (renumbering on) streamed
through `astreaming_parser`, side by side with LangChain's `StrOutputParser` over the
same model pieces, both fed by the same upstream streaming step.

The pieces go in twice: as texts (StrOutputParser at its cheapest) and as message
chunks. For message chunks LangChain itself adds every input chunk of a step to the
last (its trace of the step's input), which costs StrOutputParser, whose input is
the message chunks, more than the parser, whose input is mappings around them.

Prints the time of each, their ratio (goal: at most 1.5), and how the parser's time
grows from 500 to 5,000 pieces (goal: at most 11 times). It also times the parser's
own per-piece cost, driven directly without LangChain's streaming machinery, at
1,000 and 10,000 pieces (the cost per piece must not grow with the answer), beside
a Python twin of the same per-piece work calling the same host functions.
"""
from __future__ import annotations

import asyncio
import gc
import logging
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

from langchain_core.messages import AIMessageChunk  # noqa: E402
from langchain_core.output_parsers import StrOutputParser  # noqa: E402
from langchain_core.runnables import RunnableGenerator  # noqa: E402

ROUNDS = 9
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


async def _feed(inputs):
    async for chunks in inputs:
        for chunk in chunks:
            yield chunk


async def drain(chain, chunks, config) -> int:
    count = 0
    async for _ in chain.astream(chunks, config):
        count += 1
    return count


async def best_times(runs: dict) -> dict:
    """The best time of each run (chain, chunk maker, config maker), the runs taken in
    turn round after round, so that a busy moment of the machine hits them alike."""
    times: dict = {label: [] for label in runs}
    for _ in range(ROUNDS):
        for label, (chain, make_chunks, make_config) in runs.items():
            chunks, config = make_chunks(), make_config()
            gc.collect()
            started = time.perf_counter()
            await drain(chain, chunks, config)
            times[label].append(time.perf_counter() - started)
    return {label: min(values) for label, values in times.items()}


def as_text(piece: str) -> str:
    return piece


def as_message(piece: str) -> AIMessageChunk:
    return AIMessageChunk(content=piece)


def parser_chunks(count: int, form=as_text):
    pieces = answer_pieces(count)
    return lambda: [{"response_variables": response_variables()}, *({"model_output": form(p)} for p in pieces)]


def model_pieces(count: int, form=as_text):
    pieces = answer_pieces(count)
    return lambda: [form(p) for p in pieces]


async def direct_per_piece(parse, count: int) -> float:
    """Seconds per piece of `_astreaming_parse` over a plain async iterator."""

    async def chunks(items):
        for item in items:
            yield item

    times = []
    for _ in range(ROUNDS):
        items = parser_chunks(count)()
        gc.collect()
        started = time.perf_counter()
        async for _ in parse(chunks(items), run_config()):
            pass
        times.append(time.perf_counter() - started)
    return min(times) / count


TAGS = ("<think>", "</think>", "<sup>", "</sup>")


async def python_twin(chunks, config):
    """The parser's per-piece work written in Python: response variables merged, the
    model output read, the repetition context kept, the guard asked, the first
    character time, citations renumbered, tag beginnings held back, pieces emitted.
    (No notices at the start and no final record.)"""
    import velorin.relayne as relayne
    from langchain_core.messages import BaseMessage
    from utils.dbs import set_thought
    from velorin.utils import CitationManager, extract_sup_numbers, map_sup_numbers

    metadata = config["metadata"]
    response, context, answer = {}, [], []
    session_id = (config.get("input") or {}).get("session_id") or "default_session_id"
    cite = config.get("response_subscript_enabled") == "true"
    manager, window, status, counter = CitationManager(), "", "go", 0
    thought_marked = first_sent = thinking = False
    async for chunk in chunks:
        variables = chunk.get("response_variables")
        if variables:
            for key, value in variables.items():
                response[key] = response[key] + value if key in response else value
            await asyncio.sleep(0)
        output = chunk.get("model_output")
        if output is None or isinstance(output, dict):
            continue
        if not thought_marked:
            set_thought(session_id, "end", 1)
            thought_marked = True
        if not output:
            continue
        delta = ""
        if isinstance(output, BaseMessage):
            if not hasattr(output, "reasoning_content"):
                output.reasoning_content = ""
            piece = output.content or output.reasoning_content
            if bool(output.reasoning_content) != thinking:
                thinking = not thinking
                tag = "<think>" if thinking else "</think>"
                context.extend(tag)
                delta += tag
            context.append([piece])
            delta += piece
        elif type(output) is str:
            context.append([output])
            delta += output
        size = config.get("configurable", {}).get("duplicated_window_size") or 40
        context = context[-size:]
        repeat, _ = twin_guard(context, config)
        if not metadata.get("time_stamp", {}).get("first_char_time"):
            metadata["time_stamp"]["first_char_time"] = relayne.get_now_time()
        window += delta
        answer.append(delta)
        if cite:
            numbers = extract_sup_numbers(window)
            for number in numbers:
                manager.get_mapped_number(number)
            if numbers:
                window = map_sup_numbers(window, manager.mapping)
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
                text = window[:emit_size]
                if not first_sent:
                    text = text.lstrip("\r\n")
                if text:
                    first_sent = True
                    yield twin_emit(text=text, session_id=session_id, counter=counter, timestamp=time.time())
            if status == "stop once":
                status = "go"
            window = window[emit_size:]
    if window:
        yield window


def twin_guard(window, config):
    settings = config.get("configurable", {})
    size = settings.get("duplicated_window_size") or 40
    settings.get("duplicated_threashold")
    if not window or len(window) <= size:
        return False, ""
    raise AssertionError("the window is kept at its size")


def twin_emit(text, **kwargs):
    # Like the parser's own path, the time is formatted only for a piece that is logged.
    from datetime import datetime

    counter = kwargs.get("counter", 0)
    if counter <= 3:
        moment = datetime.fromtimestamp(kwargs.get("timestamp", 0.0)).strftime("%Y-%m-%d %H:%M:%S.%f")
        logging.getLogger("velorin").info(f"Session: {kwargs.get('session_id')}, Counter: {counter}, "
                                          f"Timestamp: {moment}, Text: {text}")
    return text


async def main() -> None:
    from velorin.relayne import _astreaming_parse, astreaming_parser

    logging.getLogger("velorin").setLevel(logging.WARNING)  # the first pieces' info lines stay out of the output

    parser_chain = RunnableGenerator(_feed) | astreaming_parser
    str_chain = RunnableGenerator(_feed) | StrOutputParser()

    for form in (as_text, as_message):
        runs = {}
        for count in (500, 5_000):
            runs[("parser", count)] = (parser_chain, parser_chunks(count, form), run_config)
            runs[("str", count)] = (str_chain, model_pieces(count, form), dict)
        best = await best_times(runs)
        print(f"pieces {form.__name__.replace('_', ' ')}:")
        for count in (500, 5_000):
            native, baseline = best[("parser", count)], best[("str", count)]
            print(f"  {count:>5} pieces  astreaming_parser {native * 1e3:8.1f} ms   StrOutputParser "
                  f"{baseline * 1e3:8.1f} ms   ratio {native / baseline:5.2f}  (goal <= 1.5)")
        growth = best[("parser", 5_000)] / best[("parser", 500)]
        print(f"  astreaming_parser 5,000 vs 500 pieces: {growth:5.2f}x the time (goal <= 11)")

    for name, parse in (("_astreaming_parse", _astreaming_parse), ("Python twin", python_twin)):
        small, large = await direct_per_piece(parse, 1_000), await direct_per_piece(parse, 10_000)
        print(f"{name:>17} alone: {small * 1e6:6.2f} us/piece at 1,000 pieces, {large * 1e6:6.2f} us/piece at "
              f"10,000   ratio {large / small:5.2f}")


if __name__ == "__main__":
    asyncio.run(main())
