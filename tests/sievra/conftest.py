"""The property-extraction module under test, its Redis records, scripted models and
a record of what the prompt runnable and the model received."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

import pytest
from langchain_core.language_models.fake_chat_models import FakeListChatModel
from langchain_core.runnables import RunnableLambda


@pytest.fixture
def sievra(redis_db):
    import velorin.sievra as module

    return module


@pytest.fixture
def redis_reads(sievra, record_redis_reads) -> list[tuple]:
    """Every Redis read the module makes, as (function name, arguments...)."""
    return record_redis_reads(sievra)


@dataclass
class Calls:
    """What the runs handed to the prompt runnable and to the model."""
    prompt_inputs: list[dict] = field(default_factory=list)
    prompt_configurables: list[dict] = field(default_factory=list)
    model_messages: list[list] = field(default_factory=list)
    model_configurables: list[dict] = field(default_factory=list)

    def model_prompt(self, call: int = 0) -> str:
        """The texts of the messages of one model call, one after another."""
        return "\n".join(message.content for message in self.model_messages[call])


@pytest.fixture
def scripted(sievra, monkeypatch) -> Callable[..., Calls]:
    """``scripted(*replies, name="output_llm")``: makes ``name`` a scripted chat model
    answering ``replies`` in turn; returns the record of the prompt's and model's inputs."""
    import velorin.models

    calls = Calls()
    real_prompt = sievra.prompt

    def record_prompt(inputs, config):
        calls.prompt_inputs.append(inputs)
        calls.prompt_configurables.append(config.get("configurable"))
        return real_prompt.invoke(inputs)

    monkeypatch.setattr(sievra, "prompt", RunnableLambda(record_prompt))

    def register(*replies: str, name: str = "output_llm") -> Calls:
        def record_model(prompt_value, config):
            calls.model_messages.append(prompt_value.to_messages())
            calls.model_configurables.append(config.get("configurable"))
            return prompt_value

        model = RunnableLambda(record_model) | FakeListChatModel(responses=list(replies))
        monkeypatch.setitem(velorin.models.models, name, model)
        return calls

    return register


@pytest.fixture
def properties(redis_db) -> Callable[..., None]:
    """``properties(app_kbs={app_id: [kb ids]}, links={kb_id: {doc_id: [extractor ids]}},
    extractors={extractor id: [definitions]})``: the records an application's property
    definitions are read from."""
    from app.analysis_records import link_extractors, save_app_knowledge_bases, save_extractor

    def store(app_kbs: dict | None = None, links: dict | None = None, extractors: dict | None = None) -> None:
        for app_id, kb_ids in (app_kbs or {}).items():
            save_app_knowledge_bases(app_id, kb_ids)
        for kb_id, documents in (links or {}).items():
            for doc_id, extractor_ids in documents.items():
                link_extractors(kb_id, doc_id, extractor_ids)
        for extractor_id, definitions in (extractors or {}).items():
            save_extractor(extractor_id, definitions)

    return store


def prop(name: str, prompt: str | None, type: str | None = None, fields: list | None = None) -> dict:
    """One property definition (``fields`` for a "group")."""
    from app.analysis_records import property_definition

    return property_definition(name, prompt, type, fields)


# An application with three knowledge bases: the second links two documents, one of
# them to two extractors; the third has no linked document.
APP_RECORDS = dict(
    app_kbs={"a1": ["k1", "k2", "k3"]},
    links={"k1": {"d1": ["e1"]}, "k2": {"d2": ["e1", "e2"], "d3": [3]}},
    extractors={
        "e1": [prop("年份", "文档的年份", "single"),
               prop("", "", "group", [prop("作者", "作者姓名"), prop("部门", "所属部门", "group")])],
        "e2": [prop("年份", "发布年份", "single")],          # later: replaces the prompt, keeps the place
        "3": [prop("年份", "", "single"), prop("标题", 'the "title"\nline')],  # an empty prompt changes nothing
    },
)
APP_DEFINITIONS = {
    "年份": ("single", "发布年份"),
    "作者": (None, "作者姓名"),
    "部门": ("group", "所属部门"),
    "标题": (None, 'the "title"\nline'),
}
APP_PROMPT_TEXT = """{
  "年份": "发布年份",
  "作者": "作者姓名",
  "部门": "所属部门",
  "标题": "the \\"title\\"\\nline"
}"""
