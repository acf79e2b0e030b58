"""The road of one question, as the host composes it: ``synonyms`` rewrites the
question, ``sievra`` reads the document properties it names, the host embeds it and
asks ``retrievers["vs_retriever"]``, then streams ``charge`` beside the prompt and the
scripted chat model into ``astreaming_parser``."""
from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from langchain_core.callbacks import BaseCallbackHandler

from demo import settings


class UsageRecorder(BaseCallbackHandler):
    """Writes each model call's token usage into the session's usage record, where the
    answer stage collects the token costs, as the host's model clients do."""

    def __init__(self, session_id: str, model_id: str) -> None:
        self.session_id = session_id
        self.model_id = model_id

    def on_llm_end(self, response: Any, **kwargs: Any) -> None:
        from utils.dbs import set_redis_data

        message = getattr(response.generations[0][0], "message", None)
        usage = getattr(message, "usage_metadata", None)
        if not usage:
            return
        set_redis_data(f"usage:{self.session_id}", self.model_id, {
            "total_tokens": usage["total_tokens"], "prompt_tokens": usage["input_tokens"],
            "completion_tokens": usage["output_tokens"]})


@dataclass
class Answer:
    question: settings.Question
    rewritten: str = ""
    properties: dict = field(default_factory=dict)  # retriever_doc_kvs
    hits: list = field(default_factory=list)  # the retrieved documents, texts rebuilt
    items: list = field(default_factory=list)  # everything the parser yielded, in order
    record: Optional[dict] = None  # the final output record
    timings: dict = field(default_factory=dict)  # step -> seconds

    @property
    def pieces(self) -> list[str]:
        return [item for item in self.items if isinstance(item, str)]


def question_request(question: settings.Question, text: Optional[str] = None) -> dict:
    return {"app_id": settings.APP_ID, "app_key": settings.APP_KEY, "kb_ids": [settings.KB_ID],
            "question": question.text if text is None else text, "history": [], "multi_round_num": 0,
            "model_name": settings.PROPERTY_LLM}


async def query_vectors(text: str) -> dict:
    """The question's dense vector under each store's vector name, and its sparse "bm25"."""
    from velorin import embeddings

    vectors = {}
    for entry in embeddings.get_embedding_runnables()[settings.EMBEDDING_ID]:
        vectors[entry["model_name"]] = await entry["runnable"].ainvoke({"query": text})
    vectors["bm25"] = await embeddings.bm25_embedding["runnable"].ainvoke({"query": text})
    return vectors


async def retrieve(text: str, properties: dict, allow: tuple = (settings.LIBRARY_PATH,), deny: tuple = ()) -> list:
    """The knowledge base's passages for ``text`` that a caller with these access paths may see."""
    from velorin import retrievers

    request = {"kb_id": settings.KB_ID, "query": text, **await query_vectors(text),
               "allow": list(allow), "deny": list(deny), "retriever_doc_kvs": properties,
               "retriever_settings": {settings.KB_ID: dict(settings.RETRIEVER_SETTINGS)}}
    return await retrievers.retrievers["vs_retriever"].ainvoke(request)


def answer_chain(model_id: str):
    """``charge`` and the model side by side, streamed into the answer parser."""
    from langchain_core.runnables import RunnableParallel

    from velorin import prompts, relayne
    from velorin.models import models

    return RunnableParallel(response_variables=relayne.charge,
                            model_output=prompts.chain | models[model_id]) | relayne.astreaming_parser


def run_config(question: settings.Question, model_id: str) -> dict:
    from utils.tools import get_now_time

    return {"metadata": {"time_stamp": {"chain_start_time": get_now_time()}},
            "input": {"session_id": question.session_id},
            "response_subscript_enabled": "true",
            "callbacks": [UsageRecorder(question.session_id, model_id)]}


class _Clock:
    def __init__(self, timings: dict) -> None:
        self.timings = timings

    def __call__(self, name: str) -> "_Clock":
        self.name = name
        return self

    def __enter__(self) -> None:
        self.started = time.perf_counter()

    def __exit__(self, *exc_info: Any) -> None:
        self.timings[self.name] = time.perf_counter() - self.started


async def ask(question: settings.Question, on_piece: Callable[[str], None] = lambda piece: None,
              on_stage: Callable[[str, Answer], None] = lambda stage, answer: None) -> Answer:
    """Takes one question down the road; ``on_stage`` hears "rewritten", "properties"
    and "retrieved" as they are known, ``on_piece`` every text piece as it streams."""
    from community.models.scripted_chat import format_passages
    from velorin import sievra, synonyms
    from velorin.models import PASSAGE_ANSWER_LLM

    answer = Answer(question)
    clock = _Clock(answer.timings)
    with clock("synonyms"):
        answer.rewritten = await synonyms.chain.ainvoke(question_request(question))
    on_stage("rewritten", answer)
    with clock("properties"):
        answer.properties = await sievra.chain.ainvoke(
            question_request(question, answer.rewritten),
            {"callbacks": [UsageRecorder(question.session_id, settings.PROPERTY_LLM)]})
    on_stage("properties", answer)
    with clock("retrieval"):
        answer.hits = await retrieve(answer.rewritten, answer.properties)
    on_stage("retrieved", answer)

    state = {"recall_nodes": answer.hits, "response_type": ["DOC"],
             "confidence": max((hit.metadata.get("score", 0) for hit in answer.hits), default=0),
             "output_llm": PASSAGE_ANSWER_LLM, "session_id": question.session_id,
             "template_name": settings.ANSWER_TEMPLATE, "question": answer.rewritten,
             "passages": format_passages(answer.hits)}
    with clock("answer"):
        started = time.perf_counter()
        async for item in answer_chain(PASSAGE_ANSWER_LLM).astream(state, run_config(question, PASSAGE_ANSWER_LLM)):
            answer.items.append(item)
            if isinstance(item, str):
                answer.timings.setdefault("first piece", time.perf_counter() - started)
                on_piece(item)
            elif isinstance(item, dict) and "answer" in item:
                answer.record = item
    return answer
