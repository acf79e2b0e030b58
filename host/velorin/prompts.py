"""Stand-in for the package module velorin.prompts: the prompt runnable of the service.

``chain`` renders the template named by its input's ``template_name`` with the input's
values; ``register_template`` adds or replaces a template.
"""
from __future__ import annotations

from typing import Any

from langchain_core.prompts import ChatPromptTemplate
from langchain_core.runnables import RunnableConfig, RunnableLambda

TEMPLATE_NAME_KEY = "template_name"

templates: dict[str, ChatPromptTemplate] = {}


def register_template(name: str, template: ChatPromptTemplate) -> ChatPromptTemplate:
    templates[name] = template
    return template


def _render(inputs: dict[str, Any], config: RunnableConfig) -> Any:
    name = inputs[TEMPLATE_NAME_KEY]
    try:
        template = templates[name]
    except KeyError:
        raise KeyError(f"no prompt template named {name!r}") from None
    return template.invoke(inputs, config)


chain = RunnableLambda(_render, name="prompt")


# Document-property extraction: fill the defined properties from the question.
register_template("retriever_sievra_template", ChatPromptTemplate.from_messages([
    ("system",
     "你是知识库文档属性的抽取助手。知识库文档带有以下属性（属性名: 属性说明）：\n"
     "{app_doc_kvs_str}\n\n"
     "请根据对话历史和用户问题，找出问题中明确给出的属性值。"
     "只回答一个 JSON 对象，放在 ```json 代码块中：键是上面的属性名，值是属性值文本；"
     "问题没有给出的属性不要写入。"),
    ("human", "对话历史：\n{chat_history}\n\n用户问题：{question}"),
]))


# Answering from retrieved passages: {passages} holds them numbered "[1] text", as
# community.models.scripted_chat.format_passages writes them.
register_template("passage_answer_template", ChatPromptTemplate.from_messages([
    ("system",
     "Answer the user's question from the known information below. After every sentence you take "
     "from a passage, cite it with the passage number as <sup>n</sup>. If the known information does "
     "not answer the question, reply exactly: 根据已知信息，无法回答该问题\n\n"
     "Known information:\n{passages}"),
    ("human", "{question}"),
]))
