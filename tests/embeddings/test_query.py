"""Query embedding (`embed_query`, the entries' runnables, bm25) and similarity."""
import asyncio
import gc
import inspect
import weakref

import pytest
from services import embed_text
from stepping import Pause


class FakeClient:
    """Records every embedding call; a vector is the text's length."""

    def __init__(self):
        self.calls = []

    async def aembed_query(self, text):
        self.calls.append(("aembed_query", text))
        return [len(text)]

    async def aembed_documents(self, texts):
        self.calls.append(("aembed_documents", texts))
        return [[len(t)] for t in texts]


@pytest.mark.parametrize("query, call, expected", [
    ("abc", ("aembed_query", "abc"), [3]),
    (["a", "bb"], ("aembed_documents", ["a", "bb"]), [[1], [2]]),
    ([], ("aembed_documents", []), []),
    (("a", "bb"), ("aembed_query", ("a", "bb")), [2]),  # a tuple is one query
])
def test_embed_query_picks_the_client_call_by_input_type(embeddings, query, call, expected):
    client = FakeClient()
    assert asyncio.run(embeddings.embed_query.ainvoke({"query": query, "model": client, "other": 1})) == expected
    assert client.calls == [call]
    assert client.calls[0][1] is query


def test_embed_query_is_an_async_step(embeddings):
    assert embeddings.embed_query.name == "embed_query"
    assert inspect.iscoroutinefunction(embeddings.embed_query.afunc)
    with pytest.raises(TypeError, match="ainvoke"):
        embeddings.embed_query.invoke({"query": "a", "model": FakeClient()})


@pytest.mark.parametrize("inputs, missing", [({"model": FakeClient()}, "query"), ({"query": "a"}, "model")])
def test_embed_query_needs_query_and_model(embeddings, inputs, missing):
    with pytest.raises(KeyError, match=missing):
        asyncio.run(embeddings.embed_query.ainvoke(inputs))


def test_internal_entry_runnable_embeds_through_its_client(embeddings, embedding_server):
    [entry] = embeddings.internal_embeddings
    runnable = entry["runnable"]
    one = asyncio.run(runnable.ainvoke({"query": "red apple"}))
    two = asyncio.run(runnable.ainvoke({"query": ["red apple", "green pear"]}))
    assert one == two[0] == embed_text("red apple", 256)
    assert two[1] == embed_text("green pear", 256)
    # one request per invocation: the list goes in one batch
    assert [r.json()["input"] for r in embedding_server.requests] == [["red apple"], ["red apple", "green pear"]]
    with pytest.raises(TypeError):
        runnable.invoke({"query": "red apple"})


def test_bm25_runnable_gives_sparse_vectors(embeddings):
    from community.embeddings import SparseEmbedding

    runnable = embeddings.bm25_embedding["runnable"]
    assert list(embeddings.bm25_embedding) == ["runnable"]
    sparse = SparseEmbedding("bm25")
    assert asyncio.run(runnable.ainvoke({"query": "red apple"})) == sparse.embed_query("red apple")
    assert asyncio.run(runnable.ainvoke({"query": ["red", "apple"]})) == sparse.embed_documents(["red", "apple"])


class WaitingClient:
    """A client whose embedding calls wait, so its caller stays suspended."""

    async def aembed_query(self, text):
        await Pause()
        return [len(text)]

    async def aembed_documents(self, texts):
        await Pause()
        return [[len(t)] for t in texts]


async def python_embed_query(inputs):
    """What embed_query holds while it waits, written in Python."""
    query = inputs["query"]
    if type(query) is list:
        return await inputs["model"].aembed_documents(query)
    return await inputs["model"].aembed_query(query)


def held_by_its_query(coroutine_function):
    query = ["a", "bb"]
    coro = coroutine_function({"query": query, "model": WaitingClient()})
    assert coro.send(None) is None  # waiting on the client
    query.append(coro)
    return weakref.ref(coro)


def held_by_its_client(coroutine_function, query="abc"):
    client = WaitingClient()
    coro = coroutine_function({"query": query, "model": client})
    assert coro.send(None) is None
    client.caller = coro
    return weakref.ref(coro)


def batch_held_by_its_client(coroutine_function):
    return held_by_its_client(coroutine_function, ["a", "bb"])


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
@pytest.mark.parametrize("suspended", [held_by_its_query, held_by_its_client, batch_held_by_its_client])
def test_a_waiting_query_in_a_reference_cycle_is_collected(embeddings, native, suspended):
    ref = suspended(embeddings.embed_query.afunc if native else python_embed_query)
    gc.collect()
    assert ref() is None


class FakeSimilarity:
    def __init__(self):
        self.calls = []

    def compute_similarity(self, **kwargs):
        self.calls.append(kwargs)
        return {"similarity_score_matrix": [[0.1, 0.9, 0.5]], "max_sim_index": [1]}


@pytest.mark.parametrize("function, expected", [("compute_similarity", [0.1, 0.9, 0.5]),
                                                 ("find_max_similarity_item", 1)])
def test_similarity_asks_the_first_internal_client(embeddings, monkeypatch, function, expected):
    first, second = FakeSimilarity(), FakeSimilarity()
    monkeypatch.setattr(embeddings, "internal_embeddings", [{"embeddings": first}, {"embeddings": second}])
    sentences = ["a", "b", "c"]
    assert getattr(embeddings, function)(query="q", sentences=sentences) == expected
    assert first.calls == [{"queries": ["q"], "sentences": [["a", "b", "c"]]}] and second.calls == []
    assert first.calls[0]["sentences"][0] is sentences


class NoResultKeys:
    def compute_similarity(self, **kwargs):
        return {}


@pytest.mark.parametrize("internal, error", [([], IndexError), ([{"embeddings": NoResultKeys()}], KeyError)])
def test_similarity_failures(embeddings, monkeypatch, internal, error):
    monkeypatch.setattr(embeddings, "internal_embeddings", internal)
    for function in (embeddings.compute_similarity, embeddings.find_max_similarity_item):
        with pytest.raises(error):
            function("q", ["a"])


def test_similarity_through_the_loopback_service(embeddings, embedding_server):
    sentences = ["the weather is cold", "a red apple on the table", "stock prices"]
    scores = embeddings.compute_similarity("red apple", sentences)
    assert len(scores) == 3 and max(scores) == scores[1]
    assert embeddings.find_max_similarity_item("red apple", sentences) == 1
