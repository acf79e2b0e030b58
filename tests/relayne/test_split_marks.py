"""Citation marks that the model's pieces split (citations on): every mark the user sees,
streamed and in the record, names the source the model cited, and the record keeps that
source. A split stream is compared with the stream of the same answer whose marks come
whole; over random splits, also with a small model of the parser written here."""
from __future__ import annotations

import asyncio
import random
import re

import pytest
from langchain_core.documents import Document

MARK = re.compile(r"<sup>\s*(\d+)\s*</sup>")
TITLES = [f"doc{n}" for n in range(1, 13)]


def hits() -> list[Document]:
    return [Document(page_content=f"text of {title}", metadata={"title": title, "score": 0.3,
                                                                 "image_url": f"img-{title}"})
            for title in TITLES]


async def stream(relayne, make_config, pieces: list[str], cite: bool = True) -> tuple[list[str], dict]:
    """(the text pieces yielded, the final record) of one stream of the pieces."""

    async def chunks():
        yield {"response_variables": relayne.charge.invoke({"recall_nodes": hits()})}
        for piece in pieces:
            yield {"model_output": piece}

    items = [item async for item in relayne._astreaming_parse(chunks(), make_config(cite=cite))]
    assert all(isinstance(item, str) for item in items[:-1]), items
    return items[:-1], items[-1]


def titles(record: dict) -> list[str]:
    return [source["title"] for source in record["sources_documents"]]


def cut(text: str, positions) -> list[str]:
    """The text in pieces, cut at the given positions."""
    bounds = [0, *sorted(set(p for p in positions if 0 < p < len(text))), len(text)]
    return [text[a:b] for a, b in zip(bounds, bounds[1:])]


def boundaries(pieces: list[str]) -> list[int]:
    positions, at = [], 0
    for piece in pieces:
        at += len(piece)
        positions.append(at)
    return positions


def split_marks(pieces: list[str], prefix: str, which) -> list[str]:
    """The pieces with each chosen mark (by its index among the answer's marks) cut after
    `prefix` characters of it ("" cuts it into one piece per character)."""
    text = "".join(pieces)
    extra = []
    for index, mark in enumerate(MARK.finditer(text)):
        if index not in which:
            continue
        if prefix:
            assert mark.group().startswith(prefix)
            extra.append(mark.start() + len(prefix))
        else:
            extra.extend(range(mark.start(), mark.end() + 1))
    return cut(text, boundaries(pieces) + extra)


def assert_marks_whole(pieces: list[str]) -> None:
    """No mark of the joined text straddles two yielded pieces."""
    per_piece = [m.group() for piece in pieces for m in MARK.finditer(piece)]
    assert per_piece == [m.group() for m in MARK.finditer("".join(pieces))]


async def test_the_reported_stream(relayne, make_config):
    pieces, record = await stream(relayne, make_config, ["x<sup>3</sup>", " y<sup>1</sup>", " z<sup>", "2", "</sup>"])
    assert pieces == ["x<sup>1</sup>", " y<sup>2</sup>", " z", "<sup>3</sup>"]
    assert record["answer"] == "x<sup>1</sup> y<sup>2</sup> z<sup>3</sup>"
    assert titles(record) == ["doc3", "doc1", "doc2"]
    assert record["answer_image_urls"] == ["img-doc3", "img-doc1", "img-doc2"]


# Answers as the model gives them with whole marks, and the marks to split.
ANSWERS = {
    "one new mark": (["Pumps", " need oil<sup>12</sup>", " weekly."], {0}),
    "a mark seen before": (["Pumps<sup>12</sup>", " need oil<sup>12</sup>", " weekly."], {1}),
    "several marks": (["A<sup>3</sup>", " b<sup>12</sup>", " c<sup>1</sup>", " d<sup>12</sup>."], {0, 1, 2, 3}),
    "marks side by side": (["A<sup>3</sup><sup>10</sup><sup>3</sup>", " end"], {0, 1, 2}),
    "blanks inside": (["A<sup> 12 </sup>", " b<sup>\u00a02</sup>"], {0, 1}),
}
PREFIXES = ["<", "<su", "<sup>", "<sup>1", "<sup>12<", "<sup>12</sup", ""]


def split_cases() -> list:
    """(answer, prefix, the marks cut there): each chosen mark that has the prefix."""
    cases = []
    for answer, (whole, which) in ANSWERS.items():
        marks = [m.group() for m in MARK.finditer("".join(whole))]
        for prefix in PREFIXES:
            chosen = {i for i in which if marks[i].startswith(prefix)}
            if chosen:
                cases.append(pytest.param(answer, prefix, chosen, id=f"{answer}-{prefix or 'every character'}"))
    return cases


@pytest.mark.parametrize("answer, prefix, chosen", split_cases())
async def test_a_split_mark_gives_the_whole_marks_stream(relayne, make_config, answer, prefix, chosen):
    whole = ANSWERS[answer][0]
    split = split_marks(whole, prefix, chosen)
    assert len(split) > len(whole)
    expected_pieces, expected = await stream(relayne, make_config, whole)
    pieces, record = await stream(relayne, make_config, split)
    assert "".join(pieces) == "".join(expected_pieces)
    assert_marks_whole(pieces)
    assert record == expected


async def test_the_whole_marks_stream_itself(relayne, make_config):
    pieces, record = await stream(relayne, make_config, ANSWERS["several marks"][0])
    assert pieces == ["A<sup>1</sup>", " b<sup>2</sup>", " c<sup>3</sup>", " d<sup>2</sup>."]
    assert record["answer"] == "".join(pieces)
    assert titles(record) == ["doc3", "doc12", "doc1"]


# (pieces, yielded pieces, the record's answer, its sources)
HELD_TABLE = [
    pytest.param(["A", "<sup>", " is a tag"], ["A", "<sup> is a tag"], "A<sup> is a tag", TITLES,
                 id="prose-after-an-open-tag"),
    pytest.param(["A", "<sup>", "1"], ["A", "<sup>1"], "A<sup>1", TITLES, id="unclosed-at-the-end"),
    pytest.param(["A <", "b"], ["A ", "<b"], "A <b", TITLES, id="another-tag"),
    pytest.param(["A<sup>", "</su", "p> B"], ["A", "<sup></su", "p> B"], "A<sup></sup> B", TITLES,
                 id="no-digits-no-mark"),
    pytest.param(["A<sup>1 2</sup>"], ["A<sup>1 2</sup>"], "A<sup>1 2</sup>", TITLES, id="no-mark"),
    pytest.param(["A<sup>1", " 2</sup>"], ["A", "<sup>1 2</sup>"], "A<sup>1 2</sup>", TITLES, id="no-mark-split"),
    pytest.param(["<sup>", "2</sup>", "<sup>"], ["<sup>1</sup>", "<sup>"], "<sup>1</sup><sup>", ["doc2"],
                 id="open-tag-flushed"),
    # a mark still open after 32 characters is let go, so the stream stays live; the
    # record renumbers it and keeps the source it cites
    pytest.param(["a", "<sup>" + " " * 26, " ", "1</sup>"], ["a", "<sup>" + " " * 27, "1</sup>"],
                 "a<sup>1</sup>", ["doc1"], id="released-after-32-characters"),
    pytest.param(["A<sup>2</sup>", " B<sup>" + " " * 14, " " * 14, "1</sup>"],
                 ["A<sup>1</sup>", " B", "<sup>" + " " * 28, "1</sup>"],
                 "A<sup>1</sup> B<sup>2</sup>", ["doc2", "doc1"], id="released-after-another-mark"),
    pytest.param(["a", "<sup>" + " " * 25, " 1</sup>"], ["a", "<sup>1</sup>"], "a<sup>1</sup>", ["doc1"],
                 id="closed-within-32-characters"),
    pytest.param(["\n", "<sup>", "1</sup>", "\n"], ["<sup>1</sup>", "\n"], "\n<sup>1</sup>\n", ["doc1"],
                 id="leading-line-break"),
]


@pytest.mark.parametrize("pieces, expected, answer, sources", HELD_TABLE)
async def test_held_marks(relayne, make_config, pieces, expected, answer, sources):
    yielded, record = await stream(relayne, make_config, pieces)
    assert yielded == expected
    assert record["answer"] == answer and titles(record) == sources


# ---------------------------------------------------------------------- random splits


HOLD_TAGS = ("<think>", "</think>", "<sup>", "</sup>")
# A text that a mark could still grow from: "<sup>", blanks, digits, blanks, "</sup>", cut short.
OPEN_MARK = re.compile(r"<(s(u(p(>\s*(\d+\s*(<(/(s(u(p)?)?)?)?)?)?)?)?)?)?")


def model_pieces(pieces: list[str]) -> list[str]:
    """What the parser yields for text pieces with citations on, written from the rules:
    marks renumbered by first citation; a mark that has begun (within the last 31
    characters) waits with what follows it; a window that is a proper beginning of a
    hold-back tag waits whole; line breaks before the first visible text are dropped."""
    mapping: dict[int, int] = {}
    window, out, visible = "", [], False

    def renumber(match):
        number = mapping.setdefault(int(match.group(1)), len(mapping) + 1)
        return f"<sup>{number}</sup>"

    def give(text):
        nonlocal visible
        if not visible:
            text = text.lstrip("\r\n")
        if text:
            visible = True
            out.append(text)

    for piece in pieces:
        window = MARK.sub(renumber, window + piece)
        starts = [at for at in range(max(0, len(window) - 31), len(window)) if OPEN_MARK.fullmatch(window[at:])]
        if starts:
            size = starts[0]
        elif any(tag.startswith(window) and tag != window for tag in HOLD_TAGS):
            size = 0
        else:
            size = len(window)
        if size:
            give(window[:size])
            window = window[size:]
    if window:
        give(window)
    return out


WORDS = ["Pumps", " need", " oil", ".", " 3 < 4", " <b>bold</b>", "\n", " ", "<", "</sup>", "<sup> is a tag",
         "<su", "<th", "１２", "\r\n"]
MARKS = ["<sup>{}</sup>", "<sup> {} </sup>", "<sup>{}  </sup>", "<sup>\t{}</sup>"]


def random_answer(rng: random.Random) -> list[str]:
    """An answer in model pieces whose marks come whole."""
    pieces = []
    for _ in range(rng.randint(1, 14)):
        if rng.random() < 0.4:
            number = rng.choice(["1", "2", "3", "12", "٣", "07"])
            pieces.append(rng.choice(MARKS).format(number))
        else:
            pieces.append(rng.choice(WORDS))
    return pieces


@pytest.mark.parametrize("seed", range(60))
async def test_random_splits_against_the_model_and_the_whole_marks_stream(relayne, make_config, seed):
    rng = random.Random(seed)
    whole = random_answer(rng)
    text = "".join(whole)
    splits = [cut(text, rng.sample(range(1, len(text)), min(len(text) - 1, rng.randint(1, 12))))
              for _ in range(3)] if len(text) > 1 else []
    # the streams run side by side, as a service's do
    results = await asyncio.gather(*(stream(relayne, make_config, pieces) for pieces in [whole, *splits]))
    (expected_pieces, expected), *others = results
    assert expected_pieces == model_pieces(whole)
    for pieces, (yielded, record) in zip(splits, others):
        assert yielded == model_pieces(pieces), pieces
        assert "".join(yielded) == "".join(expected_pieces)
        assert record == expected


def test_the_model_reads_marks_as_the_citation_helpers_do():
    from velorin.utils import extract_sup_numbers

    for text, numbers in [("<sup>1</sup>", [1]), ("<sup> ٣\u00a0</sup>", [3]), ("<sup>1 2</sup>", []), ("<sup></sup>", [])]:
        assert extract_sup_numbers(text) == numbers
        assert bool(MARK.fullmatch(text)) == bool(numbers)
        assert all(OPEN_MARK.fullmatch(text[:end]) for end in range(1, len(text))) == bool(numbers)


# ---------------------------------------------------------------------- citations off


async def test_citations_off_keep_dropping_split_citations(relayne, make_config):
    pieces, record = await stream(relayne, make_config, ["x", "<su", "p>", "2", "</sup>", " y<sup>1</sup>"], cite=False)
    assert pieces == ["x", " y<sup>1</sup>"]
    assert record["answer"] == "x y" and titles(record) == ["doc1", "doc2"]
