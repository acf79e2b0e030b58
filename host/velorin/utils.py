"""Stand-in for the host package module velorin.utils: the citation helpers.

A citation mark is a source number inside "<sup>" and "</sup>", such as
"<sup>2</sup>"; sources are numbered from 1 in the order they were recalled.
``CitationManager`` numbers the sources an answer cites anew, 1, 2, ... in the order
they are first cited; ``map_sup_numbers`` rewrites the marks through that mapping
and ``filter_documents_by_mapping`` keeps the cited sources in their new order, so
mark n of the rewritten answer names source n of the kept list, as long as every
cited number names a recalled source (a number with no source gets a new number
while streaming, but no place in the kept list).
"""
from __future__ import annotations

import re
from typing import Any, Iterable, Mapping, Optional, Sequence

SUP_MARK = re.compile(r"<sup>\s*(\d+)\s*</sup>")


def extract_sup_numbers(text: str) -> list[int]:
    """The source numbers of the text's citation marks, in order (repeats kept)."""
    return [int(number) for number in SUP_MARK.findall(text or "")]


def map_sup_numbers(text: str, mapping: Mapping[int, int]) -> str:
    """The text with each citation number replaced by its mapped number; numbers
    the mapping lacks stay as they are."""
    def renumber(match: re.Match) -> str:
        number = int(match.group(1))
        return f"<sup>{mapping.get(number, number)}</sup>"

    return SUP_MARK.sub(renumber, text or "")


def remove_sup_tags(text: str) -> str:
    """The text without its citation marks (tags and numbers)."""
    return SUP_MARK.sub("", text or "")


def filter_documents_by_indices(documents: Optional[Sequence[Any]], numbers: Iterable[int]) -> list:
    """The documents whose number (position from 1) is cited, in their own order."""
    cited = set(numbers)
    return [doc for position, doc in enumerate(documents or [], start=1) if position in cited]


def filter_documents_by_mapping(documents: Optional[Sequence[Any]], mapping: Mapping[int, int]) -> list:
    """The cited documents, ordered by their new numbers; numbers with no document are skipped."""
    documents = list(documents or [])
    kept = sorted((new, old) for old, new in mapping.items() if 1 <= old <= len(documents))
    return [documents[old - 1] for _, old in kept]


class CitationManager:
    """Numbers the sources of one answer in the order they are first cited."""

    def __init__(self) -> None:
        self.mapping: dict[int, int] = {}

    def get_mapped_number(self, number: int) -> int:
        """The new number of a cited source, registering it at its first citation."""
        if number not in self.mapping:
            self.mapping[number] = len(self.mapping) + 1
        return self.mapping[number]
