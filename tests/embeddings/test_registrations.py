"""Reading the embedding registrations and building clients from them."""
import logging

import pytest

HASH = "models_register_params"


def fetch(embeddings, seed_redis, records):
    seed_redis({HASH: records})
    return embeddings.fetch_embedding_params()


def test_internal_registration_is_always_dropped(embeddings, seed_redis, registration):
    assert fetch(embeddings, seed_redis, {"embedding:internal_embedding": registration("internal", "m")}) == []


def test_xinference_registration_becomes_an_openai_compatible_one(embeddings, seed_redis, registration):
    record = registration("xinf", "x-model", "Xinference", xinference_host="//http://xin:9997/", model_uid="uid-1",
                          extra="kept")
    [params] = fetch(embeddings, seed_redis, {"embedding:xinf": record})
    assert params == {
        "extra": "kept",
        "openai_api_base": "http://xin:9997/v1",
        "openai_api_key": "vintemok",  # the setting's default
        "class": "LocalOpenAIEmbeddings",
        "model_id": "xinf",
        "default": False,
        "dimension": -1,
        "batch_size": 16,
        "content_length": 512,
        "model_name": "x-model",
    }
    assert list(params)[:3] == ["extra", "openai_api_base", "openai_api_key"]


@pytest.mark.parametrize("kwargs, expected", [
    ({}, (-1, 16)),
    ({"dimension": 768}, (768, 16)),
    ({"dimension": 768, "model_params": {}}, (768, 16)),  # empty model_params: ignored
    ({"dimension": "768", "model_params": {}}, (768, 16)),
    ({"dimension": 0, "model_params": {}}, (-1, 16)),
    ({"dimension": 768, "model_params": {"content_length": 1, "model_name": "n"}}, (-1, 16)),
    ({"dimension": 768, "model_params": {"content_length": 1, "model_name": "n",
                                         "model_properties": {"max_chunks": 32}}}, (-1, 32)),
    ({"model_params": {"content_length": 1, "model_name": "n", "model_properties": {}}}, (-1, 16)),
    # null is what the platform writes for a setting it leaves out
    ({"model_params": {"content_length": 1, "model_name": "n", "model_properties": None}}, (-1, 16)),
    ({"model_params": {"content_length": 1, "model_name": "n", "model_properties": {"max_chunks": None}}}, (-1, 16)),
    # taken as it is; the registry converts it
    ({"model_params": {"content_length": 1, "model_name": "n", "model_properties": {"max_chunks": "8"}}}, (-1, "8")),
])
def test_dimension_and_batch_size(embeddings, seed_redis, registration, kwargs, expected):
    [params] = fetch(embeddings, seed_redis, {"embedding:m": registration("m", **kwargs)})
    assert (params["dimension"], params["batch_size"]) == expected


def test_disabled_and_classless_records_are_dropped_silently(embeddings, seed_redis, registration, caplog):
    caplog.set_level(logging.DEBUG)
    records = {
        "embedding:off": {"public_params": {"state": False}, "special_params": {}},
        "embedding:none": {"public_params": {"state": None}, "special_params": {"class": "Xinference-not"}},
        "embedding:empty": registration("empty", "e", ""),
        "embedding:on": registration("on", "o"),
    }
    assert [p["model_id"] for p in fetch(embeddings, seed_redis, records)] == ["on"]
    assert caplog.records == []


@pytest.mark.parametrize("record, error", [
    # a disabled Xinference record is still rewritten, so it needs its model handle
    ({"public_params": {"state": False},
      "special_params": {"class": "Xinference", "register_params": {"xinference_host": "http://h"}}}, "KeyError"),
    ({"public_params": {"state": True}, "special_params": {"class": "Xinference", "register_params": {
        "xinference_host": 5, "model_uid": "u"}}}, "AttributeError"),
    ({"special_params": {"class": "LocalOpenAIEmbeddings", "register_params": {}}}, "KeyError"),
    ({"public_params": {"state": True}, "special_params": None}, "TypeError"),
    ({"public_params": {"state": True, "default": False, "register_params": {}},
      "special_params": {"class": "LocalOpenAIEmbeddings", "register_params": {}}}, "KeyError"),  # no id
    ({"public_params": {"state": True, "id": "m", "default": False, "register_params": {"dimension": "wide"}},
      "special_params": {"class": "LocalOpenAIEmbeddings", "register_params": {}}}, "ValueError"),
    ({"public_params": {"state": True, "id": "m", "default": False, "register_params": {}},
      "special_params": {"class": "LocalOpenAIEmbeddings", "register_params": {}},
      "model_params": {"model_name": "n"}}, "KeyError"),  # no content_length
    (["not", "a", "mapping"], "AttributeError"),
])
def test_a_malformed_record_is_left_out_with_one_error_line(embeddings, seed_redis, registration, record, error,
                                                            logs):
    records = {"embedding:before": registration("before", "b"), "embedding:bad": record,
               "embedding:after": registration("after", "a")}
    assert sorted(p["model_id"] for p in fetch(embeddings, seed_redis, records)) == ["after", "before"]
    [line] = logs("error")
    assert line.startswith(f"error when read embedding registration:embedding:bad, error: {error}: ")
    assert logs("warning") == logs("info") == []


def test_records_change_only_in_memory(embeddings, seed_redis, registration):
    from utils.dbs import get_redis_data

    record = registration("xinf", "x", "Xinference", xinference_host="http://h", model_uid="u")
    fetch(embeddings, seed_redis, {"embedding:xinf": record})
    assert get_redis_data(HASH, "embedding:xinf") == record


class Recorder:
    """Stands in for a client class: keeps the keywords it was built with."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.mark.parametrize("class_name, params, expected", [
    ("AzureOpenAIEmbeddings",
     {"azure_endpoint": "https://a", "deployment": "d", "openai_api_key": "k", "openai_api_version": "v",
      "model": "m", "unused": 1},
     {"azure_endpoint": "https://a", "deployment": "d", "openai_api_key": "k", "openai_api_version": "v",
      "model": "m"}),
    ("OpenAIEmbeddings",
     {"model": "m", "openai_api_base": "", "openai_api_key": "k", "openai_organization": ""},
     {"model": "m", "openai_api_base": None, "openai_api_key": "k", "openai_organization": None}),
    ("OpenAIEmbeddings",
     {"model": "m", "openai_api_base": "https://b", "openai_api_key": "k", "openai_organization": "org"},
     {"model": "m", "openai_api_base": "https://b", "openai_api_key": "k", "openai_organization": "org"}),
    ("BaichuanTextEmbeddings", {"baichuan_api_key": "k", "model_name": "b"},
     {"baichuan_api_key": "k", "model_name": "b"}),
    ("MiniMaxEmbeddings", {"minimax_group_id": "g", "minimax_api_key": "k"},
     {"minimax_group_id": "g", "minimax_api_key": "k"}),
])
def test_langchain_clients_get_their_keywords_in_order(embeddings, monkeypatch, class_name, params, expected):
    monkeypatch.setattr(embeddings, class_name, Recorder)
    client = embeddings.get_embedding_instance_by_class(class_name=class_name, params=params)
    assert list(client.kwargs.items()) == list(expected.items())


def test_local_client_is_the_hosts(embeddings, embedding_server):
    from community.embeddings import LocalOpenAIEmbeddings

    client = embeddings.get_embedding_instance_by_class(
        "LocalOpenAIEmbeddings",
        {"model_name": "m", "openai_api_base": embedding_server.base_url, "openai_api_key": "test-embedding-key"})
    assert isinstance(client, LocalOpenAIEmbeddings)
    assert len(client.embed_query("hello")) == 256


@pytest.mark.parametrize("class_name", ["localopenaiembeddings", "Xinference", "", None])
def test_unknown_class_is_logged_and_refused(embeddings, caplog, class_name):
    text = f"not support embedding model type: {class_name}"
    with pytest.raises(ValueError) as failure:
        embeddings.get_embedding_instance_by_class(class_name, {})
    assert str(failure.value) == text
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("ERROR", text)]


def test_missing_setting_is_a_key_error(embeddings):
    with pytest.raises(KeyError, match="openai_api_key"):
        embeddings.get_embedding_instance_by_class("LocalOpenAIEmbeddings", {"model_name": "m", "openai_api_base": "b"})


def xinference_key():
    import velorin.embeddings as emb

    print(json.dumps(emb.fetch_embedding_params()[0]["openai_api_key"]))


@pytest.mark.parametrize("environment, config, key", [
    ({}, None, "vintemok"),
    ({"XINFERENCE_API_KEY": "from-environment"}, None, "from-environment"),
    ({}, {"configurables": {"embeddings": {"xinference_api_key": "from-config"}}}, "from-config"),
    ({}, {"configurables": {"embeddings": {"xinference_api_key": None}}}, "vintemok"),  # entry left out
])
def test_xinference_api_key_is_a_setting(embeddings_scenario, registration, monkeypatch, environment, config, key):
    monkeypatch.delenv("XINFERENCE_API_KEY", raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    record = registration("xinf", "x", "Xinference", xinference_host="http://h", model_uid="u")
    records = {HASH: {"embedding:xinf": record}}
    assert embeddings_scenario(xinference_key, records=records, config=config) == key
