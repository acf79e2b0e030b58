"""Request and document records: defaults, validation, the history hook."""
import json
import typing

import pydantic
import pytest
from langchain.schema.document import Document
from langchain.schema.messages import BaseMessage

import velorin.protocol as protocol

SAMPLE_SETTINGS = {
    "625": {
        "embedding_model": {"embedding_id": "internal_embedding", "embedding_name": "Tessaro_Text_Embedding_Model"},
        "recall_topk": 5,
        "recall_threshold_score": 0.4,
        "sparse_vector": ["bm25"],
        "dense_vector": ["1022"],
        "weight": 0.5,
    }
}

RECORDS_IN_ORDER = [
    "LoaderInputModel", "FinalModel", "LoaderOutputModel", "SplitterInputModel", "SplitterOutputModel",
    "SourceDocumentModel", "FeedbackModel", "QueryResultModel", "DbQueryResultModel", "ParameterModel", "APIModel",
    "ExternalServiceModel", "DataSourceQueryModel", "TimeStampModel", "TokenCostModel", "UsageModel",
    "StreamingOutputModel", "SearchParametersModel", "SearchToolModel", "SearchToolInputModel",
    "RetrieverInputModel", "ConversationHistory", "SievraInputModel",
]


@pytest.mark.parametrize("name", RECORDS_IN_ORDER)
def test_every_record_is_a_plain_model_of_this_module(name):
    cls = getattr(protocol, name)
    assert cls.__bases__ == (pydantic.BaseModel,)
    assert cls.__module__ == "velorin.protocol"
    assert cls.__qualname__ == name


def test_namespace_and_aliases():
    assert protocol.Document is Document
    assert protocol.BaseMessage is BaseMessage
    assert protocol.ModelOutputModel is BaseMessage
    assert protocol.SievraOutputModel is typing.Dict
    for name in ["Dict", "List", "Optional", "Union", "Literal"]:
        assert getattr(protocol, name) is getattr(typing, name)


def test_retriever_request_defaults_and_json_form():
    request = protocol.RetrieverInputModel(answer_priority="qa_filter", session_id="s1")
    assert request.dict() == {
        "answer_priority": "qa_filter",
        "user_dict": "",
        "tags": [],
        "org": [1],
        "custom_tags": [[-1]],
        "retriever_doc_kvs": {},
        "retriever_settings": SAMPLE_SETTINGS,
        "kb_id": "625",
        "query": "怎么请假",
        "session_id": "s1",
    }
    serialised = request.json(ensure_ascii=False)
    assert serialised.index('"embedding_id"') < serialised.index('"embedding_name"') < serialised.index('"weight"')
    assert json.loads(serialised)["retriever_settings"] == SAMPLE_SETTINGS


def test_retriever_request_defaults_are_not_shared():
    first = protocol.RetrieverInputModel(answer_priority="qa_filter", session_id="a")
    second = protocol.RetrieverInputModel(answer_priority="qa_filter", session_id="b")
    first.tags.append([1])
    first.retriever_settings["625"]["recall_topk"] = 99
    assert second.tags == []
    assert second.retriever_settings == SAMPLE_SETTINGS
    assert protocol.RetrieverInputModel.__fields__["retriever_settings"].default == SAMPLE_SETTINGS


@pytest.mark.parametrize(
    "extra, field, expected",
    [
        ({"custom_tags": None}, "custom_tags", None),
        ({"tags": [[1, 2], None]}, "tags", [[1, 2], None]),
        ({"kb_id": 7}, "kb_id", "7"),
        ({"org": ("3", 4)}, "org", [3, 4]),
    ],
)
def test_retriever_request_accepts(extra, field, expected):
    request = protocol.RetrieverInputModel(answer_priority="doc_filter", session_id="s", **extra)
    assert getattr(request, field) == expected


def test_retriever_request_drops_unknown_keys():
    request = protocol.RetrieverInputModel(answer_priority="qa_filter", session_id="s", filter={"x": 1})
    assert "filter" not in request.dict()


@pytest.mark.parametrize(
    "kwargs, locations",
    [
        ({"answer_priority": "qa_filter"}, [("session_id",)]),
        ({"answer_priority": "fast", "session_id": "s"}, [("answer_priority",)]),
        ({"answer_priority": "qa_filter", "session_id": "s", "retriever_settings": None}, [("retriever_settings",)]),
        ({}, [("answer_priority",), ("session_id",)]),
        ({"answer_priority": "qa_filter", "session_id": "s", "tags": [["x"]]}, [("tags", 0)]),
    ],
)
def test_retriever_request_rejects(kwargs, locations):
    with pytest.raises(pydantic.ValidationError) as info:
        protocol.RetrieverInputModel(**kwargs)
    assert [tuple(e["loc"][: len(loc)]) for e, loc in zip(info.value.errors(), locations)] == locations
    assert len(info.value.errors()) >= len(locations)


@pytest.mark.parametrize(
    "item, expected_thoughts",
    [
        ({"content": "hi", "role": "human"}, []),
        ({"content": "hi", "role": "ai", "thoughts": ["kept"]}, ["kept"]),
        ({"content": "hi", "role": "ai", "thoughts": ""}, []),
        ({"content": "hi", "role": "ai", "thoughts": None}, []),
        ({"role": "human"}, []),
        ({"content": 5, "role": None, "thoughts": "any true value"}, "any true value"),
    ],
)
def test_history_hook_changes_the_callers_mapping_in_place(item, expected_thoughts):
    request = protocol.SievraInputModel(app_id="a", question="q", history=[item], multi_round_num=3)
    assert request.history[0] is item
    assert item["thoughts"] == expected_thoughts
    assert request.multi_round_num == "3"
    assert request.model_name is None


@pytest.mark.parametrize("item", ["text", 3, ["list"]])
def test_history_item_without_get_fails_with_the_lookup_error(item):
    with pytest.raises(AttributeError):
        protocol.SievraInputModel(app_id="a", question="q", history=[item], multi_round_num="1")


def test_history_record_item_fails_with_the_lookup_error():
    record = protocol.ConversationHistory(content="c", role="human")
    with pytest.raises(AttributeError):
        protocol.SievraInputModel(app_id="a", question="q", history=[record], multi_round_num="1")


def test_history_hook_interface():
    validators = protocol.ConversationHistory.__get_validators__()
    assert list(validators) == [protocol.ConversationHistory.validate_thoughts]
    mapping = {}
    assert protocol.ConversationHistory.validate_thoughts(mapping) is mapping
    assert mapping == {"thoughts": []}
    schema = protocol.SievraInputModel.schema()
    assert schema["definitions"]["ConversationHistory"]["required"] == ["content", "role"]


def test_conversation_history_built_directly_validates_its_fields():
    assert protocol.ConversationHistory(content="c", role="ai").thoughts is None
    with pytest.raises(pydantic.ValidationError):
        protocol.ConversationHistory(content="c")


@pytest.mark.parametrize(
    "docs, ok",
    [
        (Document(page_content="x"), True),
        ({"page_content": "x"}, True),
        ([Document(page_content="x")], False),
    ],
)
def test_loader_output_takes_one_document(docs, ok):
    if ok:
        assert protocol.LoaderOutputModel(docs=docs).docs.page_content == "x"
    else:
        with pytest.raises(pydantic.ValidationError):
            protocol.LoaderOutputModel(docs=docs)


def test_nested_records_are_built_from_mappings():
    tools = protocol.SearchToolInputModel(query="q", search_tools=[{"id": "bing"}])
    assert isinstance(tools.search_tools[0], protocol.SearchToolModel)
    assert tools.search_tools[0].parameters is None
    final = protocol.FinalModel(file={"file_path": "a", "urls": [], "web_path": []})
    assert isinstance(final.file, protocol.LoaderInputModel)


def test_schema_shows_defaults_descriptions_and_choices():
    schema = protocol.RetrieverInputModel.schema()
    properties = schema["properties"]
    assert schema["required"] == ["answer_priority", "session_id"]
    assert properties["answer_priority"]["enum"] == ["auto_filter", "qa_filter", "doc_filter", "data_filter", "graph_filter"]
    assert properties["retriever_settings"]["default"] == SAMPLE_SETTINGS
    assert properties["custom_tags"]["default"] == [[-1]]
    assert properties["query"]["default"] == "怎么请假"
    assert "description" not in schema
    output = protocol.StreamingOutputModel.schema()
    assert output["description"] == "Output for the conversation endpoint."
    assert output["definitions"]["FeedbackModel"]["description"] == "feedback for conversation "
