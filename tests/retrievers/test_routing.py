"""Request routing: search filter, recall settings, the per-store chains and the router."""
from __future__ import annotations

import pytest
from langchain_core.documents import Document

INTERNAL_MODEL_NAME = "Tessaro_Text_Embedding_Model"
CONFIGURED_POST_PROCESSING = {"deduplicate": True}  # host/config.yaml
DISABLED = {"key": "metadata.enabled", "match": {"value": False}}
KB = "kb_route"


def settings(**kb_settings):
    return {"kb_id": KB, "retriever_settings": {KB: kb_settings}}


# ---------------------------------------------------------------------- what the retriever gets

@pytest.mark.parametrize("request_settings, k, threshold, post_processing", [
    ({}, 5, 0.3, {"weight": 1.0}),
    ({"recall_topk": 0, "recall_threshold_score": 0}, 5, 0, {"weight": 1.0}),
    ({"recall_topk": 3, "recall_threshold_score": None}, 3, 0.3, {"weight": 1.0}),
    ({"embedding_model": {"embedding_id": "internal_embedding", "embedding_name": INTERNAL_MODEL_NAME}}, 5, 0.3,
     {**CONFIGURED_POST_PROCESSING, "weight": 1.0}),
    ({"embedding_model": {"embedding_name": INTERNAL_MODEL_NAME}}, 5, 0.3, {**CONFIGURED_POST_PROCESSING, "weight": 1.0}),
    ({"embedding_model": {"embedding_id": "emb-x", "embedding_name": INTERNAL_MODEL_NAME}}, 5, 0.3, {"weight": 1.0}),
    ({"embedding_model": {"embedding_id": "internal_embedding"}}, 5, 0.3, {"weight": 1.0}),
    ({"weight": "0.5"}, 5, 0.3, {"weight": 0.5}),
    ({"weight": 2}, 5, 0.3, {"weight": 2.0}),
    # a setting stored as null is one nobody set: its fallback applies
    ({"embedding_model": None, "weight": None}, 5, 0.3, {"weight": 1.0}),
    ({"recall_topk": None, "recall_threshold_score": None}, 5, 0.3, {"weight": 1.0}),
])
async def test_recall_settings_and_post_processing(retrievers, recording_retriever, route, request_settings, k,
                                                   threshold, post_processing):
    await route(settings(**request_settings))
    [built] = recording_retriever.settings
    assert list(built) == ["name", "vectorstore", "search_type", "search_kwargs", "post_process_kwargs"]
    assert (built["name"], built["search_type"]) == ("ZELRetriever", "similarity_score_threshold")
    assert list(built["search_kwargs"]) == ["k", "score_threshold", "filter"]
    assert (built["search_kwargs"]["k"], built["search_kwargs"]["score_threshold"]) == (k, threshold)
    assert built["post_process_kwargs"] == post_processing
    assert retrievers.mappings["retriever"]["post_process_kwargs"] == CONFIGURED_POST_PROCESSING


@pytest.mark.parametrize("request_", [
    {"kb_id": 7, "retriever_settings": {"7": {"recall_topk": 2, "weight": 0.1}}},  # the id is not converted
    {"kb_id": KB, "retriever_settings": {KB: None}},
    {"kb_id": KB},
])
async def test_requests_without_settings_of_their_knowledge_base(recording_retriever, route, request_):
    await route(request_)
    [built] = recording_retriever.settings
    assert (built["search_kwargs"]["k"], built["post_process_kwargs"]) == (5, {"weight": 1.0})


@pytest.mark.parametrize("request_, error", [
    ({"retriever_settings": {}}, KeyError),
    (settings(weight="heavy"), ValueError),
    ({"kb_id": KB, "filter": ["not", "a", "mapping"]}, TypeError),
])
async def test_request_errors(recording_retriever, route, request_, error):
    with pytest.raises(error):
        await route(request_)
    assert recording_retriever.inputs == []


async def test_a_missing_default_filter_fails(retrievers, recording_retriever, route, monkeypatch):
    monkeypatch.setattr(retrievers, "variables", [])
    with pytest.raises(AttributeError):
        await route({"kb_id": KB})


@pytest.mark.parametrize("missing, kb_settings, retrieved", [
    ("retriever", {"recall_topk": 3, "recall_threshold_score": 0.5}, False),
    ("post_process_kwargs", {"recall_topk": 3, "recall_threshold_score": 0.5}, False),
    ("search_kwargs", {}, False),
    # the fallbacks are read only when needed; the search type only by a store's retriever
    ("search_kwargs", {"recall_topk": 3, "recall_threshold_score": 0.5}, True),
    ("search_type", {}, False),
])
async def test_missing_retriever_settings(retrievers, recording_retriever, route, monkeypatch, missing, kb_settings,
                                          retrieved):
    table = {key: value for key, value in retrievers.mappings["retriever"].items() if key != missing}
    mappings = {key: value for key, value in retrievers.mappings.items() if key != missing}
    if missing != "retriever":
        mappings["retriever"] = table
    monkeypatch.setattr(retrievers, "mappings", mappings)
    if retrieved:
        await route(settings(**kb_settings))
        assert recording_retriever.settings[0]["search_kwargs"]["k"] == 3
    else:
        with pytest.raises(KeyError, match=missing):
            await route(settings(**kb_settings))


ABSENT = object()


@pytest.mark.parametrize("sparse, dense, embedding_picked, bm25_picked", [
    (["bm25"], [], False, True),
    (["bm25"], [""], False, True),
    ([], ["1022"], True, False),
    ([], [], True, True),
    (["bm25"], ["1022"], True, True),
    (ABSENT, ABSENT, True, True),
    (None, ["1022"], True, False),  # null is no vector names
    (["bm25"], None, False, True),
    (None, None, True, True),
])
async def test_one_sided_vectors(recording_retriever, route, logs, sparse, dense, embedding_picked, bm25_picked):
    kb = {key: value for key, value in (("sparse_vector", sparse), ("dense_vector", dense)) if value is not ABSENT}
    store = type("Store", (), {"vector_name": "dense-a"})()
    await route({**settings(**kb), "query": "q", "dense-a": [0.1], "bm25": {"indices": [1], "values": [1.0]},
                 "user_dict": "dict"}, stores=[store])
    [x] = recording_retriever.inputs
    assert list(x) == ["query", "embedding", "bm25", "vs", "user_dict"]
    assert x["embedding"] == ([0.1] if embedding_picked else None)
    assert x["bm25"] == ({"indices": [1], "values": [1.0]} if bm25_picked else None)
    assert (x["query"], x["vs"], x["user_dict"]) == ("q", store, "dict")
    assert logs("debug")[:2] == [f"Retriever sparse_vector: {kb.get('sparse_vector')} ",
                                 f"Retriever dense_vector: {kb.get('dense_vector')} "]


async def test_user_dict_defaults_to_empty_text(recording_retriever, route):
    await route({"kb_id": KB})
    assert recording_retriever.inputs[0]["user_dict"] == ""


# ---------------------------------------------------------------------- the search filter

FALLBACK_ARGUMENTS = ([[-1]], [-1], [[-1]], {}, [], [], None)


@pytest.mark.parametrize("access_keys, arguments", [
    ({}, FALLBACK_ARGUMENTS),
    ({"tags": [[1]], "org": [2], "custom_tags": [[3]], "retriever_doc_kvs": {"p": ("single", "v")},
      "allow": ["a/1"], "deny": ["a/2"], "doc_file_ids": ["f"]},
     ([[1]], [2], [[3]], {"p": ("single", "v")}, ["a/1"], ["a/2"], ["f"])),
    # present values pass unchanged, nulls included; false allow and deny become empty lists
    ({"tags": [], "org": None, "custom_tags": None, "retriever_doc_kvs": None, "allow": None, "deny": "",
      "doc_file_ids": None},
     ([], None, None, None, [], [], None)),
])
async def test_access_arguments_from_the_request(retrievers, recording_retriever, route, monkeypatch, access_keys,
                                                 arguments):
    calls = []
    real = retrievers.make_user_filter

    def spy(*passed):
        calls.append(passed)
        return real(*passed)

    monkeypatch.setattr(retrievers, "make_user_filter", spy)
    for _ in range(2):
        await route({"kb_id": KB, **access_keys})
    assert calls == [arguments, arguments]
    if not access_keys:  # every fallback is a new object per request
        first, second = calls
        assert not any(a is b for a, b in zip(first, second) if a is not None)


def conditions(models_list):
    return [c.dict(exclude_none=True, by_alias=True) for c in models_list]


A = {"key": "metadata.a", "match": {"value": "a"}}
S = {"key": "metadata.s", "match": {"value": "s"}}
N = {"key": "metadata.n", "match": {"value": "n"}}


@pytest.mark.parametrize("request_filter, must_before_access, must_after_access", [
    ({"must": [A], "must_not": [N]}, [A], []),
    ({"must": [], "must_not": [N]}, [], []),
    ({"must": A}, [A], []),  # a lone condition counts as a one-element list
    # the caller's "should" becomes one alternative inside "must": the access rules still hold
    ({"must": [A], "should": [S]}, [A], [{"should": [S]}]),
    ({"should": [S]}, [], [{"should": [S]}]),
])
async def test_request_filter_is_narrowed_by_the_access_filter(retrievers, recording_retriever, route,
                                                              request_filter, must_before_access, must_after_access):
    request = {"kb_id": KB, "filter": request_filter, "allow": ["lib/1"]}
    await route(request)
    built = recording_retriever.settings[0]["search_kwargs"]["filter"]
    access = retrievers.make_user_filter([[-1]], [-1], [[-1]], {}, ["lib/1"], [])
    assert conditions(built.must) == must_before_access + conditions(access.must) + must_after_access
    assert conditions(built.should) == conditions(access.should)
    assert conditions(built.must_not) == [DISABLED]
    assert "filter" in request and request["filter"] == request_filter


async def test_default_filter_is_copied_for_every_request(retrievers, recording_retriever, route, monkeypatch):
    from plexa_client.models import Filter

    shared = Filter(must=[A], should=[S])

    class Factory:
        def __init__(self, *args):
            pass

        def build(self):
            pass

        def get(self, name):
            return shared if name == "filter" else None

    monkeypatch.setattr(retrievers, "Mintor", Factory)
    for _ in range(2):
        await route({"kb_id": KB})
    for built in recording_retriever.settings:
        must = conditions(built["search_kwargs"]["filter"].must)
        assert must.count(A) == 1 and must[-1] == {"should": [S]}
    assert conditions(shared.must) == [A] and conditions(shared.should) == [S] and shared.must_not is None


async def test_default_filter_comes_from_the_configuration(recording_retriever, route):
    await route({"kb_id": KB})
    built = recording_retriever.settings[0]["search_kwargs"]["filter"]
    assert conditions(built.must) == [{"should": []}]


# ---------------------------------------------------------------------- routes and stores

def unit(*positions, dimension=256):
    vector = [0.0] * dimension
    for position in positions:
        vector[position] = 1.0
    return vector


@pytest.fixture
def shelf(knowledge_base):
    """A knowledge base with dense vectors "A" and "B": chunk "near" sits on the query's
    axis, "far" on another, "between" half-way (cosine 0.707)."""
    kb = knowledge_base(["A", "B"])
    kb.add("near", unit(0), {"indices": [1], "values": [1.0]}, tags=[-1], data_type="doc-chunk", ancestors=["lib"])
    kb.add("between", unit(0, 1), {"indices": [1, 2], "values": [1.0, 1.0]}, tags=[-1], data_type="doc-chunk",
           ancestors=["lib"])
    kb.add("far", unit(2), {"indices": [3], "values": [1.0]}, tags=[-1], data_type="doc-chunk", ancestors=["lib"])
    kb.add("hidden", unit(0), {"indices": [1], "values": [1.0]}, tags=[9], data_type="doc-chunk", ancestors=["lib"])
    return kb


def shelf_request(kb, **extra):
    return {"kb_id": kb.kb_id, "allow": ["lib"], "query": "q", "A": unit(0), "B": unit(0),
            "bm25": {"indices": [1], "values": [1.0]},
            "retriever_settings": {kb.kb_id: {"recall_threshold_score": 0.5, "dense_vector": ["A"]}}, **extra}


async def test_two_stores_in_store_order(shelf, route):
    docs = await route(shelf_request(shelf), stores=shelf.stores())
    texts = [d.page_content for d in docs]
    assert texts == ["near", "between", "near", "between"]  # store A's hits, then store B's
    assert docs[0].metadata["score"] == pytest.approx(1.0)


async def test_stores_with_the_same_vector_name_run_once(shelf, route, constructions):
    built = constructions("ZELRetriever")
    first, second = shelf.stores()
    second.vector_name = "A"
    docs = await route(shelf_request(shelf), stores=[first, second])
    assert [settings["vectorstore"] for settings in built] == [second]
    assert [d.page_content for d in docs] == ["near", "between"]


@pytest.mark.parametrize("kb_settings, texts", [
    ({"dense_vector": ["A"]}, ["near", "between"]),
    # only the sparse side: "between" shares the query's one term
    ({"sparse_vector": ["bm25"], "recall_threshold_score": 0}, ["near", "between"]),
    # both sides, fused by rank
    ({"sparse_vector": ["bm25"], "dense_vector": ["A"], "recall_threshold_score": 0.5, "recall_topk": 1}, ["near"]),
])
async def test_dense_sparse_and_fused_search(shelf, route, kb_settings, texts):
    request = shelf_request(shelf, retriever_settings={shelf.kb_id: kb_settings})
    docs = await route(request, stores=shelf.stores()[:1])
    assert sorted(d.page_content for d in docs) == sorted(texts)


async def test_recommender_route(shelf, route):
    request = shelf_request(shelf, negative_query="not this", negative_embedding={"A": unit(1)})
    docs = await route(request, stores=shelf.stores()[:1], key="vs_recommender")
    assert [d.page_content for d in docs] == ["near"]  # "between" leans towards the negative query


async def test_recommenders_are_built_but_only_retrievers_run_on_the_retriever_chain(shelf, route, constructions):
    built = constructions("ZELRecommender")
    request = shelf_request(shelf, negative_query="not this", negative_embedding={"A": unit(1)})
    docs = await route(request, stores=shelf.stores())
    assert [d.page_content for d in docs] == ["near", "between", "near", "between"]
    assert [list(s) for s in built] == [["vectorstore", "search_kwargs"]] * 2
    assert built[0]["search_kwargs"]["k"] == 5


@pytest.mark.parametrize("extra, key, error, message", [
    ({}, "vs_recommender", ValueError, "No runnable associated with key 'vs_recommender'"),
    ({"negative_query": ""}, "vs_recommender", ValueError, "No runnable associated with key 'vs_recommender'"),
    ({"negative_query": "x"}, "vs_recommender", KeyError, "negative_embedding"),
    ({}, "nowhere", ValueError, "No runnable associated with key 'nowhere'"),
])
async def test_route_errors(shelf, route, extra, key, error, message):
    with pytest.raises(error, match=message):
        await route(shelf_request(shelf, **extra), stores=shelf.stores(), key=key)


async def test_missing_negative_vector_of_one_store_is_none(shelf, route):
    request = shelf_request(shelf, negative_query="x", negative_embedding={"B": unit(1)})
    docs = await route(request, stores=shelf.stores()[:1], key="vs_recommender")
    assert [d.page_content for d in docs] == ["near", "between"]


async def test_no_stores_means_no_store_route(route):
    with pytest.raises(ValueError, match="No runnable associated with key 'vs_retriever'"):
        await route({"kb_id": KB}, stores=[])


@pytest.mark.parametrize("negative_query, stores, routes", [
    ("not this", ["A", "B"], ["external_retriever", "vs_retriever", "vs_recommender"]),
    ("", ["A", "B"], ["external_retriever", "vs_retriever"]),
    ("not this", [], ["external_retriever"]),
    ("not this", None, ["external_retriever"]),  # a route input without stores
])
async def test_route_table(retrievers, negative_query, stores, routes):
    from community.retrievers.zel import VectorStoreRecommender

    vector_stores = None if stores is None else [type("Store", (), {"vector_name": name})() for name in stores]
    route_input = {"key": "vs_retriever", "input": {"kb_id": KB, "negative_query": negative_query}}
    if vector_stores is not None:
        route_input["vs"] = vector_stores
    router = await retrievers.retriever_route.afunc(route_input)
    assert list(router.runnables) == routes
    assert [step.name for step in router.runnables["external_retriever"].steps][:1] == ["make_external_retriever"]
    if "vs_retriever" in routes:
        per_store = router.runnables["vs_retriever"].steps__
        assert list(per_store) == stores
        for chain in per_store.values():
            assert chain.name == "Retriever" and chain.last.name == "make_retriever"
            assert list(chain.first.steps__) == ["query", "embedding", "bm25", "vs", "user_dict"]
    if "vs_recommender" in routes:
        per_store = router.runnables["vs_recommender"].steps__
        assert list(per_store) == stores
        for chain, store in zip(per_store.values(), vector_stores):
            assert chain.name == "Retriever"
            assert list(chain.first.steps__) == ["query", "negative_query", "embedding", "negative_embedding", "vs"]
            assert isinstance(chain.last, VectorStoreRecommender) and chain.last.vectorstore is store


# ---------------------------------------------------------------------- the chains end to end

@pytest.fixture
def stored_document(knowledge_base, node_tree):
    """A knowledge base on the internal embedding model, whose chunks point into a node tree."""
    kb = knowledge_base([INTERNAL_MODEL_NAME])
    nodes = f"{kb.kb_id}_document_nodes"
    node_tree(kb.kb_id, {"00000000-0000-0000-0000-000000000001": ("Chapter 1", ["00000000-0000-0000-0000-000000000002"], []),
                         "00000000-0000-0000-0000-000000000002": ("Section 1.1 <图片>fig</图片>", [], ["img-1"])})
    next_hop = [{"collection_name": nodes, "point_ids": ["00000000-0000-0000-0000-000000000001"]}]
    kb.add("chunk of chapter 1", unit(0), tags=[-1], data_type="doc-chunk", ancestors=["lib"], next_hop=next_hop,
           doc_id="doc-1")
    kb.add("someone else's", unit(0), tags=[4], data_type="doc-chunk", ancestors=["lib"], doc_id="doc-2")
    return kb


async def test_vs_retriever_chain_end_to_end(retrievers, stored_document, run_both):
    request = {"kb_id": stored_document.kb_id, "allow": ["lib"], "query": "chapter", INTERNAL_MODEL_NAME: unit(0),
               "retriever_settings": {stored_document.kb_id: {"dense_vector": [INTERNAL_MODEL_NAME]}}}
    docs = await run_both(retrievers.retrievers["vs_retriever"], request)
    assert [d.page_content for d in docs] == ["Chapter 1\nSection 1.1 <图片>fig</图片>"]
    assert docs[0].metadata["image_url"] == ["img-1"]
    assert docs[0].metadata["score"] == pytest.approx(1.0)


def test_routed_chains_need_an_asynchronous_run(retrievers, stored_document):
    with pytest.raises(TypeError, match="ainvoke"):
        retrievers.retrievers["vs_retriever"].invoke({"kb_id": stored_document.kb_id})


async def test_vs_chain_for_an_unknown_knowledge_base(retrievers):
    with pytest.raises(ValueError, match="^kb not exists:kb_nowhere$"):
        await retrievers.retrievers["vs_retriever"].ainvoke({"kb_id": "kb_nowhere"})


def test_make_output(retrievers):
    a, b = Document(page_content="a"), Document(page_content="b")
    assert retrievers.make_output.invoke({"x": [a], "y": [b, a]}) == [a, b, a]
    assert retrievers.make_output.invoke({}) == []
    with pytest.raises(TypeError):
        retrievers.make_output.invoke({"x": 3})


async def test_caller_should_conditions_do_not_open_the_access_rules(shelf, route):
    doc_chunks = {"key": "metadata.data_type", "match": {"any": ["doc-chunk"]}}
    request = shelf_request(shelf, filter={"should": [doc_chunks]})
    request["retriever_settings"][shelf.kb_id]["recall_topk"] = 10
    docs = await route(request, stores=shelf.stores()[:1])
    assert [d.page_content for d in docs] == ["near", "between"]  # never "hidden", tagged 9


async def test_vs_recommender_chain_end_to_end(retrievers, stored_document, run_both):
    kb_id = stored_document.kb_id
    stored_document.add("a chunk near the negative query", unit(0, 1), tags=[-1], data_type="doc-chunk",
                        ancestors=["lib"])
    request = {"kb_id": kb_id, "allow": ["lib"], "query": "chapter", INTERNAL_MODEL_NAME: unit(0),
               "negative_query": "not figures", "negative_embedding": {INTERNAL_MODEL_NAME: unit(1)},
               "retriever_settings": {kb_id: {"recall_threshold_score": 0.8}}}
    docs = await run_both(retrievers.retrievers["vs_recommender"], request)
    # the recommender's hits are not rebuilt from their node trees
    assert [d.page_content for d in docs] == ["chunk of chapter 1"]
