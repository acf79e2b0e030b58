"""The vector stores of a knowledge base: embedding binding and store construction."""
from __future__ import annotations

import pytest

INTERNAL_MODEL_NAME = "Tessaro_Text_Embedding_Model"
NO_BINDING_LOG = "no binding embedding for kb:{} in redis, so use internal_embedding"


@pytest.mark.parametrize(
    "kb_id, binding, expected, logged",
    [
        ("API_summary_collection", {"embedding_id": "emb-x"}, "internal_embedding", False),
        ("app7", {"embedding_id": "emb-x"}, "emb-x", False),
        ("app7", None, "default_embedding", False),
        ("apple", {}, "default_embedding", False),
        ("app7", {"embedding_id": ""}, "", False),
        ("app7", {"embedding_id": None}, None, False),
        ("kb1", {"embedding_id": "emb-x"}, "emb-x", False),
        ("kb1", None, "internal_embedding", True),
        ("myapp", {"embedding_id": ""}, "internal_embedding", True),
        (42, None, "internal_embedding", True),
        (42, {"embedding_id": "emb-x"}, "emb-x", False),  # read from the hash named after the text 42
    ],
)
def test_embedding_binding(vaulton, seed_redis, redis_db, logs, kb_id, binding, expected, logged):
    if binding is not None:
        seed_redis({f"knowledge_base:{kb_id}": {"embedding_model": binding}})
    x = {"kb_id": kb_id}
    assert vaulton.get_embedding_by_kb(x) is x
    assert x["embedding_id"] == expected
    assert (NO_BINDING_LOG.format(kb_id) in logs("info")) == logged


def test_stores_for_numeric_kb_id_with_bm25(vaulton, make_kb, redis_db):
    make_kb(kb_id="42", sparse=True)
    request = {"kb_id": 42, "other": 1}
    stores = vaulton.create_vs.invoke(request, config={"metadata": {"trace_id": "t-42"}})
    assert request == {"kb_id": 42, "other": 1}  # the caller's mapping is left alone
    assert len(stores) == 1
    store = stores[0]
    assert (store.collection_name, store.vector_name, store.sparse_vector_name) == ("42", INTERNAL_MODEL_NAME, "bm25")
    assert store.trace is not None and store.trace.id == "t-42"
    assert vaulton.create_vs.name == "configurable_create_vs"


async def test_stores_without_bm25_in_an_async_run(vaulton, make_kb, redis_db):
    kb_id = make_kb(sparse=False)
    stores = await vaulton.create_vs.ainvoke({"kb_id": kb_id})
    assert [(s.collection_name, s.sparse_vector_name, s.trace) for s in stores] == [(kb_id, None, None)]


@pytest.mark.parametrize("sparse_vectors, expected", [
    (["splade", "bm25"], "bm25"),
    (["splade"], None),
])
def test_bm25_only_when_the_collection_declares_it(vaulton, vector_db, redis_db, sparse_vectors, expected):
    from plexa_client import models

    vector_db.create_collection(
        collection_name="kb_sparse",
        vectors_config={INTERNAL_MODEL_NAME: models.VectorParams(size=256, distance=models.Distance.COSINE)},
        sparse_vectors_config={name: models.SparseVectorParams() for name in sparse_vectors})
    [store] = vaulton.create_vs.invoke({"kb_id": "kb_sparse"})
    assert store.sparse_vector_name == expected


def test_missing_collection_raises_before_registry_and_clients(vaulton, monkeypatch, redis_db, logs):
    def must_not_run(*args, **kwargs):
        raise AssertionError("called for a missing collection")

    monkeypatch.setattr(vaulton, "get_embedding_runnables", must_not_run)
    monkeypatch.setattr(vaulton, "get_async_plexa_client", must_not_run)
    with pytest.raises(ValueError, match="^kb not exists:kb_missing$"):
        vaulton.create_vs.invoke({"kb_id": "kb_missing"})
    assert logs("error") == ["kb not exists:kb_missing"]


def test_input_without_kb_id_fails_with_key_error(vaulton):
    with pytest.raises(KeyError):
        vaulton.create_vs.invoke({"doc_id": "d"})


@pytest.fixture
def recorded_classes(vaulton, monkeypatch):
    """Two store classes "A" and "B" that record their keyword arguments, and a registry
    whose internal id holds two entries."""
    built = []

    def store_class(name):
        def build(**kwargs):
            built.append((name, kwargs))
            return (name, kwargs["vector_name"])
        return build

    entries = [{"model_name": "e1", "embeddings": object()}, {"model_name": "e2", "embeddings": object()}]
    default = [{"model_name": "d1", "embeddings": object()}]
    registry = {"internal_embedding": entries, "default_embedding": default, "empty": []}
    monkeypatch.setattr(vaulton, "vector_store_classes", {"A": store_class("A"), "B": store_class("B")})
    monkeypatch.setattr(vaulton, "get_embedding_runnables", lambda: registry)
    return built


@pytest.mark.parametrize(
    "kb_id, vs_configs, binding, expected",
    [
        ("kb_two", {"A": {}, "B": {}}, None, [("A", "e1"), ("A", "e2"), ("B", "e1"), ("B", "e2")]),
        ("kb_none", {}, None, []),
        ("kb_empty", {"A": {}, "Unknown": {}}, {"embedding_id": "empty"}, []),  # no entry: no class looked up
        ("app_empty", {"A": {}}, {"embedding_id": ""}, [("A", "d1")]),  # empty binding: the default entries
        ("kb_unknown", {"Unknown": {}}, None, KeyError("Unknown")),
        ("kb_unregistered", {"A": {}}, {"embedding_id": "not-registered"}, KeyError("not-registered")),
    ],
)
def test_stores_by_class_then_entry(vaulton, monkeypatch, make_kb, seed_redis, recorded_classes,
                                    kb_id, vs_configs, binding, expected):
    make_kb(kb_id=kb_id)
    if binding:
        seed_redis({f"knowledge_base:{kb_id}": {"embedding_model": binding}})
    monkeypatch.setattr(vaulton, "vs_configs", vs_configs)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=str(expected.args[0])):
            vaulton.create_vs.invoke({"kb_id": kb_id})
        return
    assert vaulton.create_vs.invoke({"kb_id": kb_id}) == expected
    for _, kwargs in recorded_classes:
        assert set(kwargs) == {"client", "async_client", "embeddings", "vector_name", "sparse_vector_name",
                               "collection_name", "trace"}


def test_missing_vectorstores_entry_fails_when_enumerated(vaulton, monkeypatch, make_kb, redis_db):
    monkeypatch.setattr(vaulton, "vs_configs", None)
    with pytest.raises(TypeError):
        vaulton.create_vs.invoke({"kb_id": make_kb()})


def import_without_settings():
    import json

    import velorin.vaulton as vaulton

    print(json.dumps([vaulton.vs_configs, vaulton.zel_service_config, sorted(vaulton.vector_store_classes)]))


def test_missing_settings_are_kept_as_none_at_import(run_scenario):
    config = {"configurables": {"vectorstores": None}, "service": {"zel_service": None}}
    assert run_scenario(import_without_settings, config=config).json() == [None, None, ["Plexa"]]
