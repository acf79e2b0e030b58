"""Text splitters measured in the host's local tokens (no tokenizer download)."""
from __future__ import annotations

from typing import Any

from langchain_text_splitters import RecursiveCharacterTextSplitter

from community.tokens import count_tokens

DEFAULT_SEPARATORS = ["\n\n", "\n", "。", "！", "？", ". ", " ", ""]


class RecursiveCharacterTextSplitterByToken(RecursiveCharacterTextSplitter):
    """LangChain's recursive splitter whose chunk size and overlap count tokens."""

    def __init__(self, chunk_size: int = 512, chunk_overlap: int = 0, **kwargs: Any) -> None:
        kwargs.setdefault("separators", DEFAULT_SEPARATORS)
        kwargs.setdefault("keep_separator", "end")
        kwargs.setdefault("length_function", count_tokens)
        super().__init__(chunk_size=chunk_size, chunk_overlap=chunk_overlap, **kwargs)
