"""Scripted chat models that read their prompt, so whole pipelines run offline.

``PassageAnswerModel`` answers a question from the numbered passages in its prompt
(``format_passages`` writes them as "[1] text"): it picks the passages' sentences that
share the most words with the question and cites each with a mark "<sup>n</sup>",
the number of its passage. When no sentence shares enough words it gives the
platform's fixed no-answer phrase. It streams its answer word by word, each citation
mark as one piece, and reports token usage on its last piece.

``PropertyReaderModel`` plays the document-property extractor: for each property
the prompt defines and it has known values for, it answers the values that the
question names, as one JSON object in a fenced block.
"""
from __future__ import annotations

import json
import math
import re
from collections import Counter
from typing import Any, Dict, Iterator, List, Optional, Sequence

from langchain_core.callbacks import CallbackManagerForLLMRun
from langchain_core.documents import Document
from langchain_core.language_models.chat_models import BaseChatModel
from langchain_core.messages import AIMessage, AIMessageChunk, BaseMessage, HumanMessage
from langchain_core.outputs import ChatGeneration, ChatGenerationChunk, ChatResult

from community.tokens import count_tokens

NO_ANSWER = "根据已知信息，无法回答该问题"
QUESTION_LABEL = "用户问题："  # where the property-extraction prompt puts the question
MAX_SENTENCES = 3
MIN_SHARED_WORDS = 2
RELATIVE_FLOOR = 0.8
_STATEMENT_ENDS = (".", "!", "。", "！")

_PASSAGE = re.compile(r"^\[(\d+)\][ \t]*(.*?)(?=^\[\d+\]|\Z)", re.MULTILINE | re.DOTALL)
_SENTENCE_END = re.compile(r"(?<=[.!?。！？])\s+|\n+")
_WORD = re.compile(r"[^\W_]+", re.UNICODE)
_STREAM_PIECE = re.compile(r"<sup>\d+</sup>|[^\s<]+\s*|\s+|<")
_STOPWORDS = frozenset("""
    a an the is are was were be been do does did how what which who whom when where why can could
    should would will i me my you your he she it its we our they their of to in on for and or with
    by at from as this that these those there any about much many please tell get got has have had
    take takes give gives
""".split())


def format_passages(documents: Sequence[Document]) -> str:
    """The documents as numbered passages, one block each, numbered from 1 (blank
    lines dropped, so a passage never looks like two)."""
    def lines(text: str) -> str:
        return "\n".join(" ".join(line.split()) for line in text.splitlines() if line.strip())

    return "\n\n".join(f"[{n}] {lines(doc.page_content)}" for n, doc in enumerate(documents, start=1))


def _content_words(text: str) -> set[str]:
    words = set()
    for word in _WORD.findall(text.lower()):
        if word in _STOPWORDS:
            continue
        words.add(word[:-1] if len(word) > 3 and word.endswith("s") else word)
    return words


def _passages(text: str) -> list[tuple[int, str]]:
    return [(int(number), body.strip()) for number, body in _PASSAGE.findall(text)]


def _answer_sentences(question: str, passages: list[tuple[int, str]]) -> list[tuple[int, str]]:
    """(passage number, sentence) pairs that answer the question, in passage order.

    A sentence scores the rarity-weighted words it shares with the question; the
    best ones (at least two shared words, within a fifth of the best score) are kept."""
    candidates, seen = [], set()
    for order, (number, body) in enumerate(passages):
        for position, sentence in enumerate(s.strip() for s in _SENTENCE_END.split(body)):
            # only statements answer: headings and questions restate the ask
            if sentence in seen or not sentence.endswith(_STATEMENT_ENDS):
                continue
            seen.add(sentence)
            candidates.append((order, position, number, sentence, _content_words(sentence)))
    if not candidates:
        return []
    wanted = _content_words(question)
    frequency = Counter(word for *_, words in candidates for word in words & wanted)
    weight = {word: math.log(1 + len(candidates) / count) for word, count in frequency.items()}
    scored = []
    for order, position, number, sentence, words in candidates:
        shared = words & wanted
        if len(shared) >= MIN_SHARED_WORDS:
            scored.append((sum(weight[word] for word in shared), order, position, number, sentence))
    if not scored:
        return []
    floor = max(score for score, *_ in scored) * RELATIVE_FLOOR
    best_first = sorted((item for item in scored if item[0] >= floor), key=lambda item: (-item[0], item[1], item[2]))
    chosen = sorted(best_first[:MAX_SENTENCES], key=lambda item: (item[1], item[2]))
    return [(number, sentence) for _, _, _, number, sentence in chosen]


def _last_human_text(messages: List[BaseMessage]) -> str:
    for message in reversed(messages):
        if isinstance(message, HumanMessage):
            return str(message.content)
    return ""


def _prompt_text(messages: List[BaseMessage]) -> str:
    return "\n".join(str(message.content) for message in messages)


class _ScriptedChatModel(BaseChatModel):
    """Streams ``reply(messages)`` in pieces; the last piece carries the token usage."""

    def reply(self, messages: List[BaseMessage]) -> str:
        raise NotImplementedError

    def _usage(self, messages: List[BaseMessage], answer: str) -> dict:
        prompt_tokens, answer_tokens = count_tokens(_prompt_text(messages)), count_tokens(answer)
        return {"input_tokens": prompt_tokens, "output_tokens": answer_tokens,
                "total_tokens": prompt_tokens + answer_tokens}

    def _generate(self, messages: List[BaseMessage], stop: Optional[List[str]] = None,
                  run_manager: Optional[CallbackManagerForLLMRun] = None, **kwargs: Any) -> ChatResult:
        answer = self.reply(messages)
        message = AIMessage(content=answer, usage_metadata=self._usage(messages, answer))
        return ChatResult(generations=[ChatGeneration(message=message)])

    def _stream(self, messages: List[BaseMessage], stop: Optional[List[str]] = None,
                run_manager: Optional[CallbackManagerForLLMRun] = None, **kwargs: Any) -> Iterator[ChatGenerationChunk]:
        answer = self.reply(messages)
        pieces = _STREAM_PIECE.findall(answer) or [""]
        for index, piece in enumerate(pieces):
            last = index == len(pieces) - 1
            message = AIMessageChunk(content=piece, usage_metadata=self._usage(messages, answer) if last else None)
            chunk = ChatGenerationChunk(message=message)
            if run_manager:
                run_manager.on_llm_new_token(piece, chunk=chunk)
            yield chunk


class PassageAnswerModel(_ScriptedChatModel):
    """Answers the last human message from the "[n] text" passages of the prompt."""

    @property
    def _llm_type(self) -> str:
        return "passage-answer"

    def reply(self, messages: List[BaseMessage]) -> str:
        sentences = _answer_sentences(_last_human_text(messages), _passages(_prompt_text(messages)))
        if not sentences:
            return NO_ANSWER
        return " ".join(f"{sentence}<sup>{number}</sup>" for number, sentence in sentences)


class PropertyReaderModel(_ScriptedChatModel):
    """``known_values``: property name -> the values it can take (matched as whole
    words, any case); only properties the prompt names are answered."""

    known_values: Dict[str, List[str]]

    @property
    def _llm_type(self) -> str:
        return "property-reader"

    def reply(self, messages: List[BaseMessage]) -> str:
        prompt = _prompt_text(messages)
        question = _last_human_text(messages).rpartition(QUESTION_LABEL)[2]
        found = {}
        for name, values in self.known_values.items():
            if json.dumps(name, ensure_ascii=False) not in prompt:
                continue
            for value in values:
                if re.search(rf"(?<!\w){re.escape(value)}(?!\w)", question, re.IGNORECASE):
                    found[name] = value
                    break
        return "```json\n" + json.dumps(found, ensure_ascii=False) + "\n```"
