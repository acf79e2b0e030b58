"""The host's local token measure: every CJK character is one token, every run of
letters or digits is one token, every other visible character is one token."""
from __future__ import annotations

import hashlib
import re

_TOKEN = re.compile(r"[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff]|[^\W_]+|[^\w\s]|_", re.UNICODE)


def tokenize(text: str) -> list[str]:
    return _TOKEN.findall(text.lower())


def count_tokens(text: str) -> int:
    return len(_TOKEN.findall(text))


def token_hash(token: str, buckets: int) -> tuple[int, int]:
    """A stable bucket for the token and a sign (+1/-1) derived from the same digest."""
    digest = int.from_bytes(hashlib.blake2b(token.encode("utf-8"), digest_size=8).digest(), "big")
    return digest % buckets, 1 if (digest >> 63) & 1 else -1
