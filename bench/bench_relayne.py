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
1,000 and 10,000 pieces: the cost per piece must not grow with the answer.
"""
from __future__ import annotations

import asyncio
import logging
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

from langchain_core.messages import AIMessageChunk  # noqa: E402
from langchain_core.output_parsers import StrOutputParser  # noqa: E402
from langchain_core.runnables import RunnableGenerator  # noqa: E402

ROUNDS = 7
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


async def time_pipeline(chain, make_chunks, make_config) -> float:
    times = []
    for _ in range(ROUNDS):
        chunks, config = make_chunks(), make_config()
        started = time.perf_counter()
        await drain(chain, chunks, config)
        times.append(time.perf_counter() - started)
    return min(times)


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
        started = time.perf_counter()
        async for _ in parse(chunks(items), run_config()):
            pass
        times.append(time.perf_counter() - started)
    return min(times) / count


async def main() -> None:
    from velorin.relayne import _astreaming_parse, astreaming_parser

    logging.getLogger("velorin").setLevel(logging.WARNING)  # the first pieces' info lines stay out of the output

    parser_chain = RunnableGenerator(_feed) | astreaming_parser
    str_chain = RunnableGenerator(_feed) | StrOutputParser()

    for form in (as_text, as_message):
        results = {}
        print(f"pieces {form.__name__.replace('_', ' ')}:")
        for count in (500, 5_000):
            native = await time_pipeline(parser_chain, parser_chunks(count, form), run_config)
            baseline = await time_pipeline(str_chain, model_pieces(count, form), dict)
            results[count] = native
            print(f"  {count:>5} pieces  astreaming_parser {native * 1e3:8.1f} ms   StrOutputParser "
                  f"{baseline * 1e3:8.1f} ms   ratio {native / baseline:5.2f}  (goal <= 1.5)")
        print(f"  astreaming_parser 5,000 vs 500 pieces: {results[5_000] / results[500]:5.2f}x the time (goal <= 11)")

    small, large = await direct_per_piece(_astreaming_parse, 1_000), await direct_per_piece(_astreaming_parse, 10_000)
    print(f"_astreaming_parse alone: {small * 1e6:6.2f} us/piece at 1,000 pieces, {large * 1e6:6.2f} us/piece at 10,000"
          f"   ratio {large / small:5.2f}")


if __name__ == "__main__":
    asyncio.run(main())
