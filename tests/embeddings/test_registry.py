"""The registry as the import builds it and as version changes rebuild it; each
scenario imports the module in a fresh interpreter."""
import asyncio
import os

import pytest

INTERNAL_IDS = ["default_embedding", "internal_embedding"]
EMBEDDING_URL = os.environ["VELORIN_EMBEDDING_URL"]  # set by the shared conftest
EMBEDDING_API_KEY = os.environ["VELORIN_EMBEDDING_API_KEY"]


def registry_summary():
    import velorin.embeddings as emb

    registry = emb.get_embedding_runnables()
    described = {
        key: {
            "internal": entries is emb.internal_embeddings,
            "entries": [{k: (type(v).__name__ if k in ("runnable", "embeddings") else v) for k, v in e.items()}
                        for e in entries],
        }
        for key, entries in registry.items()
    }
    return {"registry": described, "version": emb.version, "scans": len(scans),
            "internal_count": len(emb.internal_embeddings), "messages": messages.records,
            "same": registry is emb.embedding_runnables}


def describe_registry():
    print(json.dumps(registry_summary()))


INTERNAL_ENTRY = {"model_name": "Tessaro_Text_Embedding_Model", "runnable": "RunnableSequence",
                  "embeddings": "LocalOpenAIEmbeddings", "dimension": 256, "model_id": "internal_embedding"}


def test_no_version_stored_keeps_only_the_internal_ids(embeddings_scenario, registration):
    result = embeddings_scenario(describe_registry, helpers=(registry_summary,), records={
        "models_register_params": {"embedding:m": registration("m", "n")}})
    assert result["registry"] == {key: {"internal": True, "entries": [INTERNAL_ENTRY]} for key in INTERNAL_IDS}
    assert list(result["registry"]) == ["internal_embedding", "default_embedding"]
    assert (result["version"], result["scans"], result["same"]) == ("", 0, True)


def version_sequence():
    import velorin.embeddings as emb

    registry = emb.embedding_runnables
    steps = [["import", len(scans), emb.version, sorted(registry)]]
    lists = dict(registry)

    def step(label):
        try:
            assert emb.get_embedding_runnables() is registry
            outcome = "ok"
        except Exception as error:
            outcome = type(error).__name__
        steps.append([label, len(scans), emb.version, sorted(registry), outcome])

    step("unchanged")
    unchanged = all(registry[key] is lists[key] for key in lists)
    dbs.set_redis_data("model_version", "embedding", 1)
    step("number after text")
    step("number again")
    dbs.delete_redis_data("model_version", "embedding")
    step("removed")
    step("removed again")
    dbs.set_redis_data("models_register_params", "embedding:broken", {"public_params": {"state": True}})
    dbs.set_redis_data("model_version", "embedding", "2")
    step("one unreadable registration")
    step("unchanged again")

    def step_with_redis_down(label, read, version):
        kept = getattr(emb, read)

        def down(*args):
            raise ConnectionError("redis is down")

        setattr(emb, read, down)
        dbs.set_redis_data("model_version", "embedding", version)
        step(label)
        setattr(emb, read, kept)

    step_with_redis_down("registrations unreadable", "hscan_redis_data", "3")
    step("not read again at once")
    dbs.set_redis_data("model_version", "embedding", "4")
    step("a new version read at once")
    step_with_redis_down("version unreadable", "get_redis_data", "5")
    print(json.dumps({"steps": steps, "unchanged_lists": unchanged}))


def test_version_changes_rebuild_once_each(embeddings_scenario, registration):
    local = {"openai_api_base": EMBEDDING_URL, "openai_api_key": EMBEDDING_API_KEY}
    result = embeddings_scenario(version_sequence, records={
        "models_register_params": {"embedding:m": registration("emb-m", "n", **local)},
        "model_version": {"embedding": "1"},
    })
    ids = sorted(INTERNAL_IDS + ["emb-m"])
    assert result["steps"] == [
        ["import", 1, "1", ids],
        ["unchanged", 1, "1", ids, "ok"],
        ["number after text", 2, 1, ids, "ok"],
        ["number again", 2, 1, ids, "ok"],
        ["removed", 3, None, ids, "ok"],
        ["removed again", 3, None, ids, "ok"],
        # a registration that cannot be read is left out; the others are registered
        ["one unreadable registration", 4, "2", ids, "ok"],
        ["unchanged again", 4, "2", ids, "ok"],
        # a read that fails records no version, and the registry keeps serving its content
        ["registrations unreadable", 4, "2", ids, "ok"],
        ["not read again at once", 4, "2", ids, "ok"],
        ["a new version read at once", 5, "4", ids, "ok"],
        ["version unreadable", 5, "4", ids, "ConnectionError"],
    ]
    assert result["unchanged_lists"]


def describe_registrations():
    import velorin.embeddings as emb

    xinf = emb.get_embedding_runnables()["emb-xinf"][0]
    vectors = asyncio.run(xinf["runnable"].ainvoke({"query": ["red apple", "pear"]}))
    order = [p["model_name"] for p in emb.fetch_embedding_params() if p["model_id"] == "emb-twin"]
    print(json.dumps({"xinf_base": xinf["embeddings"].openai_api_base, "vector_sizes": [len(v) for v in vectors],
                      "twin_order": order, **registry_summary()}))


def test_registrations_fill_the_registry(embeddings_scenario, registration):
    server_root = EMBEDDING_URL[: -len("/v1")]
    local = {"openai_api_base": EMBEDDING_URL, "openai_api_key": EMBEDDING_API_KEY}
    records = {
        "models_register_params": {
            "embedding:internal_embedding": registration("dropped", "d", "Unknown"),
            "embedding:xinf": registration("emb-xinf", "xinf-model", "Xinference", dimension=64,
                                           xinference_host=server_root + "/", model_uid="uid"),
            "embedding:off": registration("emb-off", "off-model", state=False, **local),
            "embedding:unknown": registration("emb-unknown", "u", "localopenaiembeddings", **local),
            "embedding:reserved": registration("emb-reserved", "Tessaro_Text_Embedding_Model", **local),
            "embedding:twin-a": registration("emb-twin", "twin-a", model_params={
                "content_length": 1, "model_name": "twin-a", "model_properties": {"max_chunks": "32"}}, **local),
            "embedding:twin-b": registration("emb-twin", "twin-b", **local),
            "embedding:plain": registration("emb-plain", None, dimension="128", model_name="plain", length=7, **local),
            # ordinary registrations under an id bound to the internal list are refused
            "embedding:clash": registration("internal_embedding", "clash", **local),
            "embedding:no-name": registration("emb-no-name", None, **local),
            # null stands for a setting left out; a record that cannot be read costs only itself
            "embedding:null-properties": registration("emb-null", "null-properties", model_params={
                "content_length": 1, "model_name": "null-properties", "model_properties": None}, **local),
            "embedding:malformed": {"public_params": {"state": True, "id": "emb-malformed"}, "special_params": None},
        },
        "model_version": {"embedding": 7},
    }
    result = embeddings_scenario(describe_registrations, records=records, helpers=(registry_summary,),
                                 config={"configurables": {"embeddings": {"xinference_api_key": EMBEDDING_API_KEY}}})
    registry = result["registry"]

    def entry(model_id, model_name, dimension, batch_size):
        return {"model_name": model_name, "runnable": "RunnableSequence", "embeddings": "LocalOpenAIEmbeddings",
                "dimension": dimension, "model_id": model_id, "batch_size": batch_size}

    assert sorted(registry) == sorted(INTERNAL_IDS + ["emb-xinf", "emb-reserved", "emb-twin", "emb-plain",
                                                      "emb-null"])
    assert registry["emb-null"]["entries"] == [entry("emb-null", "null-properties", -1, 16)]
    assert all(registry[key] == {"internal": True, "entries": [INTERNAL_ENTRY]}
               for key in INTERNAL_IDS + ["emb-reserved"])
    assert result["internal_count"] == 1
    assert registry["emb-xinf"]["entries"] == [entry("emb-xinf", "xinf-model", -1, 16)]
    assert result["xinf_base"] == EMBEDDING_URL and result["vector_sizes"] == [256, 256]
    twins = {"twin-a": entry("emb-twin", "twin-a", -1, 32), "twin-b": entry("emb-twin", "twin-b", -1, 16)}
    assert result["twin_order"] in (["twin-a", "twin-b"], ["twin-b", "twin-a"])
    assert registry["emb-twin"] == {"internal": False, "entries": [twins[name] for name in result["twin_order"]]}
    assert registry["emb-plain"]["entries"] == [entry("emb-plain", "plain", 128, 16)]

    failed = sorted(text for level, text in result["messages"] if level == "INFO")
    assert failed == sorted("error when update embedding model:" + model_id for model_id in
                            ["emb-unknown", "internal_embedding", "emb-no-name"])
    # the scenario reads the registrations once more itself: the malformed one is named at each read
    assert [m for m in result["messages"] if m[0] == "ERROR"] == [
        ["ERROR", "error when read embedding registration:embedding:malformed, error: TypeError: "
                  "'NoneType' object is not subscriptable"],
        ["ERROR", "not support embedding model type: localopenaiembeddings"],
        ["ERROR", "error when read embedding registration:embedding:malformed, error: TypeError: "
                  "'NoneType' object is not subscriptable"]]


def test_registration_length_stands_in_for_an_unknown_dimension(embeddings_scenario, registration):
    local = {"openai_api_base": EMBEDDING_URL, "openai_api_key": EMBEDDING_API_KEY}
    # only a text "0" survives normalisation as a false dimension
    records = {"models_register_params": {
                   "embedding:m": registration("emb-m", dimension="0", model_name="m", length=300, **local),
                   "embedding:n": registration("emb-n", dimension="0", model_name="n", **local)},
               "model_version": {"embedding": "v"}}
    registry = embeddings_scenario(describe_registry, records=records, helpers=(registry_summary,))["registry"]
    assert registry["emb-m"]["entries"][0]["dimension"] == 300
    assert registry["emb-n"]["entries"][0]["dimension"] is None


def ordered_rebuild():
    import velorin.embeddings as emb

    base = {"class": "LocalOpenAIEmbeddings", "openai_api_base": os.environ["VELORIN_EMBEDDING_URL"],
            "openai_api_key": "k", "dimension": -1, "batch_size": 16}
    emb.fetch_embedding_params = lambda: [
        {**base, "model_id": "emb-x", "model_name": "ordinary-before"},
        {**base, "model_id": "emb-x", "model_name": "Tessaro_Text_Embedding_Model"},
        {**base, "model_id": "emb-x", "model_name": "ordinary-after"},
        {**base, "model_id": "emb-y", "model_name": "first"},
        {**base, "model_id": "emb-y", "model_name": "second", "batch_size": "many"},
        {**base, "model_id": "emb-y", "model_name": "third", "batch_size": 4.0},
        # the client is built before the name is checked: no client, no binding
        {**base, "model_id": "emb-z", "model_name": "Tessaro_Text_Embedding_Model", "class": "Unknown"},
    ]
    dbs.set_redis_data("model_version", "embedding", "next")
    registry = emb.get_embedding_runnables()
    print(json.dumps({"x_is_internal": registry["emb-x"] is emb.internal_embeddings,
                      "internal": [e["model_name"] for e in emb.internal_embeddings],
                      "y": [[e["model_name"], e["batch_size"]] for e in registry["emb-y"]],
                      "z_bound": "emb-z" in registry,
                      "messages": messages.records}))


def test_reserved_name_binds_the_internal_list_which_never_grows(embeddings_scenario):
    result = embeddings_scenario(ordered_rebuild)
    assert result["x_is_internal"] and result["internal"] == ["Tessaro_Text_Embedding_Model"]
    assert result["y"] == [["first", 16], ["third", 4]]  # registration order; the failing one left out
    assert not result["z_bound"]
    assert result["messages"] == [["INFO", "error when update embedding model:emb-x"],
                                  ["INFO", "error when update embedding model:emb-y"],
                                  ["ERROR", "not support embedding model type: Unknown"],
                                  ["INFO", "error when update embedding model:emb-z"]]


def describe_module():
    import velorin.embeddings as emb

    try:
        emb.compute_similarity("q", ["a"])
        similarity = "ok"
    except IndexError:
        similarity = "IndexError"
    sparse = asyncio.run(emb.bm25_embedding["runnable"].ainvoke({"query": "red apple"}))
    print(json.dumps({
        "rerankers": {name: [type(c).__name__, c.api_base] for name, c in emb.rerank_embeddings.items()},
        "reranker_settings": emb.rerank_embedding_models,
        "internal": [emb.embedding_runnables[key] is emb.internal_embeddings for key in
                     ("internal_embedding", "default_embedding")],
        "internal_count": len(emb.internal_embeddings), "internal_params": emb.internal_embedding_params,
        "similarity": similarity, "sparse_terms": len(sparse["indices"]),
    }))


def test_rerankers_and_no_internal_clients(embeddings_scenario):
    rerankers = [
        {"type": "LocalRerankEmbeddings", "model_name": "r1", "openai_api_base": "http://first",
         "openai_api_key": "k", "rerank_input_point_num": 20},
        {"type": "XinferenceReranker", "model_name": "r2", "xinference_api_base": "http://x",
         "xinference_api_key": "k", "rerank_input_point_num": 10},
        {"type": "CohereRerank", "model_name": "r3"},
        {"type": "LocalRerankEmbeddings", "model_name": "r1", "openai_api_base": "http://second",
         "openai_api_key": "k", "rerank_input_point_num": 20},
    ]
    config = {"configurables": {"embeddings": {"LocalOpenAIEmbeddings": [], "reranker": rerankers}}}
    result = embeddings_scenario(describe_module, config=config)
    assert result["rerankers"] == {"r1": ["LocalRerankEmbeddings", "http://second"],
                                   "r2": ["XinferenceReranker", "http://x"]}
    assert result["reranker_settings"] == rerankers
    assert result["internal"] == [True, True] and result["internal_count"] == 0
    assert result["internal_params"] == []
    assert result["similarity"] == "IndexError" and result["sparse_terms"] == 2


def import_module():
    import velorin.embeddings  # noqa: F401


@pytest.mark.parametrize("config, records, error", [
    ({"configurables": {"embeddings": None}}, {}, "AttributeError"),
    ({"configurables": {"embeddings": {"LocalOpenAIEmbeddings": None}}}, {}, "TypeError"),  # no internal client list
    ({"configurables": {"embeddings": {"reranker": [{"model_name": "r"}]}}}, {}, "KeyError: 'type'"),
    ({"configurables": {"embeddings": {"LocalOpenAIEmbeddings": [{"model_name": "m", "openai_api_base": "b",
                                                                   "openai_api_key": "k"}]}}},
     {}, "KeyError: 'length'"),
])
def test_import_failures(embeddings_scenario, config, records, error):
    result = embeddings_scenario(import_module, records=records, config=config, check=False)
    # the import stops with the underlying error itself
    assert result.returncode != 0
    assert error in result.stderr.strip().splitlines()[-1]
    assert "initialization failed" not in result.stderr


def test_a_malformed_registration_does_not_stop_the_import(embeddings_scenario):
    records = {"model_version": {"embedding": "1"}, "models_register_params": {"embedding:bad": {"x": 1}}}
    result = embeddings_scenario(import_module, records=records, check=False)
    assert result.returncode == 0
    assert "error when read embedding registration:embedding:bad, error: KeyError: 'public_params'" in result.stderr


def import_again():
    import sys

    read_version = dbs.get_redis_data

    def redis_down(name, field):
        raise ConnectionError("redis down")

    dbs.get_redis_data = redis_down  # bound by the first import, which then fails
    try:
        import velorin.embeddings  # noqa: F401
        first = "imported"
    except ConnectionError:
        first = "ConnectionError"
    dbs.get_redis_data = read_version
    import velorin.embeddings as emb

    def state(module):
        return {"same": module.get_embedding_runnables() is module.embedding_runnables,
                "version": module.version, "ids": sorted(module.embedding_runnables)}

    retried = state(emb)
    dbs.set_redis_data("models_register_params", "embedding:late", dbs.get_redis_data("pending", "late"))
    dbs.set_redis_data("model_version", "embedding", "2")
    registered = state(emb)
    emb.get_redis_data = lambda name, field: "patched"  # a patch on the new module is what it reads
    patched = state(emb)
    del sys.modules["velorin.embeddings"]
    import velorin.embeddings as again

    print(json.dumps({"first": first, "retried": retried, "registered": registered, "patched": patched,
                      "again": state(again), "previous": state(emb), "distinct": again is not emb}))


def test_a_module_imported_again_reads_and_writes_its_own_namespace(embeddings_scenario, registration):
    local = {"openai_api_base": EMBEDDING_URL, "openai_api_key": EMBEDDING_API_KEY}
    result = embeddings_scenario(import_again, records={
        "models_register_params": {"embedding:first": registration("emb-first", "first", **local)},
        "model_version": {"embedding": "1"},
        "pending": {"late": registration("emb-late", "late", **local)},
    })
    ids = sorted(INTERNAL_IDS + ["emb-first"])
    assert result["first"] == "ConnectionError"
    assert result["retried"] == {"same": True, "version": "1", "ids": ids}
    assert result["registered"] == {"same": True, "version": "2", "ids": sorted(ids + ["emb-late"])}
    assert result["patched"] == {"same": True, "version": "patched", "ids": sorted(ids + ["emb-late"])}
    assert result["again"] == {"same": True, "version": "2", "ids": sorted(ids + ["emb-late"])}
    assert result["previous"] == result["patched"] and result["distinct"]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
def test_an_interrupt_while_registering_stops_the_rebuild(embeddings, monkeypatch, interrupt):
    def interrupted(cls, params):
        raise interrupt()

    monkeypatch.setattr(embeddings, "version", embeddings.version)
    monkeypatch.setattr(embeddings, "get_redis_data", lambda name, field: "changed")
    monkeypatch.setattr(embeddings, "fetch_embedding_params", lambda: [{"class": "LocalOpenAIEmbeddings",
                                                                        "model_id": "m", "model_name": "m"}])
    monkeypatch.setattr(embeddings, "get_embedding_instance_by_class", interrupted)
    before = dict(embeddings.embedding_runnables)
    with pytest.raises(interrupt):
        embeddings.get_embedding_runnables()
    assert embeddings.embedding_runnables == before
