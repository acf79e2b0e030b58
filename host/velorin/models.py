"""Stand-in for the package module velorin.models: the chat models of the service.

``models`` maps a model name to a chat-model runnable and ``model_option_mapping`` a
model id to its name. The models here are LangChain's scripted fake chat models, so
every pipeline runs offline; ``register_model`` adds or replaces one (a test or the
demo can register its own scripted model under a name the pipelines ask for).
"""
from __future__ import annotations

from typing import Any, Hashable

from langchain_core.language_models.fake_chat_models import FakeListChatModel

OUTPUT_LLM = "output_llm"
NO_PROPERTIES_REPLY = "{}"

models: dict[str, Any] = {}
model_option_mapping: dict[Hashable, str] = {}


def scripted_model(*replies: str) -> FakeListChatModel:
    """A chat model that answers with ``replies`` in turn, starting over after the last."""
    if not replies:
        raise ValueError("a scripted model needs at least one reply")
    return FakeListChatModel(responses=list(replies))


def register_model(name: str, model: Any, model_id: Hashable | None = None) -> Any:
    """Makes ``model`` the runnable of ``name`` (and of ``model_id`` when given)."""
    models[name] = model
    if model_id is not None:
        model_option_mapping[model_id] = name
    return model


# The default model finds no document property in any question.
register_model(OUTPUT_LLM, scripted_model(NO_PROPERTIES_REPLY), model_id=OUTPUT_LLM)


# Answers from the numbered passages of its prompt (the template "passage_answer_template"),
# citing each with "<sup>n</sup>".
from community.models.scripted_chat import PassageAnswerModel  # noqa: E402

PASSAGE_ANSWER_LLM = "passage_answer_llm"
register_model(PASSAGE_ANSWER_LLM, PassageAnswerModel(), model_id=PASSAGE_ANSWER_LLM)
