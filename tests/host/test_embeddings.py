import asyncio
import logging
import math

import pytest
import requests

from community.embeddings import LocalOpenAIEmbeddings, LocalRerankEmbeddings, SparseEmbedding, XinferenceReranker
from services import EmbeddingServer, Reply, embed_text

SECRET = "sk-very-secret"


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b))


def test_vectors_are_deterministic_normalised_and_meaningful(local_embeddings):
    cat, cat_again, related, unrelated = local_embeddings.embed_documents(
        ["the cat sat on the mat", "the cat sat on the mat", "a cat on a mat", "stock prices fell sharply"])
    assert cat == cat_again and len(cat) == 256
    assert math.isclose(sum(x * x for x in cat), 1.0)
    assert cosine(cat, related) > cosine(cat, unrelated)
    assert local_embeddings.embed_query("the cat sat on the mat") == cat


def test_client_speaks_the_openai_embedding_protocol(local_embeddings, embedding_server):
    local_embeddings.embed_documents(["a", "b"])
    local_embeddings.embed_query("c")
    first, second = embedding_server.requests
    assert first.method == "POST" and first.path == "/v1/embeddings"
    assert first.json() == {"model": "Tessaro_Text_Embedding_Model", "input": ["a", "b"]}
    assert first.headers["authorization"] == "Bearer test-embedding-key"
    assert second.json()["input"] == ["c"]
    assert local_embeddings.embed_documents([]) == [] and len(embedding_server.requests) == 2


def test_async_operations(local_embeddings):
    async def scenario():
        return await local_embeddings.aembed_query("x y"), await local_embeddings.aembed_documents(["x y", "z"])

    query, documents = asyncio.run(scenario())
    assert query == documents[0] == embed_text("x y", 256)


def test_api_key_stays_out_of_reprs_and_logs(embedding_server, caplog):
    clients = [
        LocalOpenAIEmbeddings(model_name="m", openai_api_base=embedding_server.base_url, openai_api_key=SECRET),
        LocalRerankEmbeddings(model_name="r", openai_api_base="http://h", openai_api_key=SECRET, rerank_input_point_num=20),
        XinferenceReranker(model_name="x", xinference_api_base="http://h", xinference_api_key=SECRET, rerank_input_point_num=20),
    ]
    caplog.set_level(logging.DEBUG)
    with pytest.raises(requests.HTTPError) as failure:
        clients[0].embed_query("t")  # the server expects another key
    texts = [repr(c) for c in clients] + [str(c) for c in clients] + [str(failure.value), caplog.text]
    assert not any(SECRET in text for text in texts)
    assert "401" in str(failure.value)


@pytest.mark.parametrize("reply, error", [
    (Reply(500, {"error": "overloaded"}), requests.HTTPError),
    (Reply(200, {"data": [{"index": 0, "embedding": [1.0]}]}), ValueError),
    (Reply(200, {"object": "list"}), ValueError),
])
def test_service_failures_raise(local_embeddings, embedding_server, reply, error):
    embedding_server.script(reply)
    with pytest.raises(error):
        local_embeddings.embed_documents(["a", "b"])


def test_server_rejects_bad_input(embedding_server):
    response = requests.post(f"{embedding_server.base_url}/embeddings", json={"input": [1, 2]},
                             headers={"Authorization": "Bearer test-embedding-key"})
    assert response.status_code == 400


def test_compute_similarity_scores_each_query_against_its_group(local_embeddings):
    result = local_embeddings.compute_similarity(
        queries=["cat on the mat"], sentences=[["stock prices", "the cat sat on the mat", "rainy day"]])
    (scores,) = result["similarity_score_matrix"]
    assert len(scores) == 3 and result["max_sim_index"] == [1]
    with pytest.raises(ValueError, match="empty"):
        local_embeddings.compute_similarity(queries=["q"], sentences=[[]])
    with pytest.raises(ValueError, match="one sentence group per query"):
        local_embeddings.compute_similarity(queries=["q", "r"], sentences=[["s"]])


def test_embedding_server_dimension_and_own_key():
    with EmbeddingServer(dimension=8) as server:
        client = LocalOpenAIEmbeddings(model_name="m", openai_api_base=server.base_url + "/", openai_api_key="any")
        assert len(client.embed_query("hello")) == 8


def test_sparse_embedding_is_bm25_shaped():
    sparse = SparseEmbedding("bm25")
    document = sparse.embed_documents(["cat cat dog", ""])
    assert document[1] == {"indices": [], "values": []}
    indices, values = document[0]["indices"], document[0]["values"]
    assert indices == sorted(indices) and len(indices) == 2
    assert max(values) > min(values) > 0  # the repeated term weighs more, with saturation
    query = sparse.embed_query("dog cat cat")
    assert sorted(query["indices"]) == indices and query["values"] == [1.0, 1.0]
    assert asyncio.run(sparse.aembed_query("dog cat")) == query
    with pytest.raises(ValueError, match="unsupported"):
        SparseEmbedding("splade")
