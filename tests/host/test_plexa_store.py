import asyncio

import pytest
from langchain_core.documents import Document

from community.embeddings import SparseEmbedding
from community.vectorstores.plexa import Plexa, point_id
from utils.connections import get_async_plexa_client, get_plexa_client

TEXTS = ["the cat sat on the mat", "dogs bark at night", "猫在垫子上睡觉", "rain falls in spring", "the cat chased the dog"]


def chunks():
    return [Document(page_content=t, metadata={"doc_id": "d1", "chunk": i, "org": [1]}) for i, t in enumerate(TEXTS)]


def store(collection, embeddings, vector_name="Tessaro_Text_Embedding_Model", sparse="bm25"):
    return Plexa(client=get_plexa_client(), async_client=get_async_plexa_client(), embeddings=embeddings,
                 vector_name=vector_name, sparse_vector_name=sparse, collection_name=collection, trace=None)


def all_points(collection):
    points, _ = get_plexa_client().scroll(collection, limit=100, with_vectors=True)
    return points


def test_constructor_takes_keywords_only(local_embeddings):
    with pytest.raises(TypeError):
        Plexa(get_plexa_client(), get_async_plexa_client(), local_embeddings, "v", None, "c", None)
    made = store("c", local_embeddings, vector_name="model-a", sparse=None)
    assert made.vector_name == "model-a" and made.embeddings is local_embeddings


@pytest.mark.parametrize("batch_size, sizes", [(2, [2, 2, 1]), (16, [5]), (1, [1] * 5)])
def test_add_documents_embeds_batch_size_at_a_time(plexa_store, embedding_server, batch_size, sizes):
    plexa_store.add_documents(chunks(), batch_size=batch_size)
    assert [len(r.json()["input"]) for r in embedding_server.requests] == sizes
    assert len(all_points(plexa_store.collection_name)) == 5


@pytest.mark.parametrize("batch_size", [0, -1, 1.5, "8", True])
def test_add_documents_rejects_a_bad_batch_size(plexa_store, batch_size):
    with pytest.raises(ValueError, match="batch_size"):
        plexa_store.add_documents(chunks(), batch_size=batch_size)


def test_payload_holds_text_and_nested_metadata(plexa_store):
    plexa_store.add_documents(chunks()[:1], batch_size=4)
    (point,) = all_points(plexa_store.collection_name)
    assert point.payload == {"page_content": TEXTS[0], "metadata": {"doc_id": "d1", "chunk": 0, "org": [1]}}
    assert point.id == point_id(TEXTS[0], {"doc_id": "d1", "chunk": 0, "org": [1]})
    assert set(point.vector) == {"Tessaro_Text_Embedding_Model", "bm25"}


def test_sparse_vector_only_when_asked(make_kb, local_embeddings):
    collection = make_kb(sparse=True)
    store(collection, local_embeddings, sparse=None).add_documents(chunks()[:2], batch_size=4)
    assert all(set(p.vector) == {"Tessaro_Text_Embedding_Model"} for p in all_points(collection))


def test_retried_batch_does_not_duplicate_chunks(plexa_store):
    first_ids = plexa_store.add_documents(chunks(), batch_size=2)
    assert plexa_store.add_documents(chunks(), batch_size=1) == first_ids
    assert len(all_points(plexa_store.collection_name)) == 5


def test_stores_of_two_models_share_one_point_per_chunk(make_kb, local_embeddings):
    collection = make_kb(vectors={"model-a": 256, "model-b": 256})
    first, second = store(collection, local_embeddings, "model-a"), store(collection, local_embeddings, "model-b")
    first.add_documents(chunks()[:3], batch_size=2)
    assert second.similarity_search("cat", k=3) == []  # nothing written under model-b yet
    second.add_documents(chunks()[:3], batch_size=2)
    first.add_documents(chunks(), batch_size=2)
    points = all_points(collection)
    assert len(points) == 5
    assert sum(set(p.vector) == {"model-a", "model-b", "bm25"} for p in points) == 3
    assert second.similarity_search("dogs bark", k=1)[0].page_content == TEXTS[1]


def test_dense_search_with_metadata_filter(plexa_store):
    docs = chunks()
    docs[4].metadata["doc_id"] = "d2"
    plexa_store.add_documents(docs, batch_size=8)
    hits = plexa_store.similarity_search_with_score("a cat on the mat", k=2)
    assert hits[0][0].page_content == TEXTS[0] and hits[0][1] >= hits[1][1]
    only_d2 = {"must": [{"key": "metadata.doc_id", "match": {"value": "d2"}}]}
    assert [d.page_content for d in plexa_store.similarity_search("cat", k=5, filter=only_d2)] == [TEXTS[4]]


def test_sparse_search_finds_the_chunk_sharing_words(plexa_store):
    plexa_store.add_documents(chunks(), batch_size=8)
    (hit, score), *_ = plexa_store.sparse_search_with_score(SparseEmbedding("bm25").embed_query("垫子"), k=1)
    assert hit.page_content == TEXTS[2] and score > 0


def test_sparse_search_needs_the_sparse_vector(make_kb, local_embeddings):
    with pytest.raises(ValueError, match="bm25"):
        store(make_kb(), local_embeddings, sparse=None).sparse_search_with_score({"indices": [1], "values": [1.0]})


def test_async_add_and_search_use_the_same_store(plexa_store):
    async def scenario():
        await plexa_store.aadd_documents(chunks(), batch_size=3)
        return await plexa_store.asimilarity_search("dogs bark", k=1)

    assert asyncio.run(scenario())[0].page_content == TEXTS[1]
    assert plexa_store.similarity_search("rain in spring", k=1)[0].page_content == TEXTS[3]


def test_failed_embedding_writes_nothing_of_that_batch(plexa_store, embedding_server):
    from services import Reply

    embedding_server.script(Reply(200, {"data": []}), Reply(500, {"error": "down"}))
    with pytest.raises(ValueError, match="0 vectors for 2 texts"):
        plexa_store.add_documents(chunks(), batch_size=2)
    with pytest.raises(Exception, match="500"):
        plexa_store.add_documents(chunks(), batch_size=2)
    assert all_points(plexa_store.collection_name) == []


def test_works_as_a_langchain_retriever(plexa_store):
    docs = chunks()
    docs[0].metadata["doc_id"] = "d0"
    plexa_store.add_documents(docs, batch_size=8)
    retriever = plexa_store.as_retriever(search_kwargs={"k": 2, "filter": {"must_not": [
        {"key": "metadata.doc_id", "match": {"value": "d0"}}]}})
    hits = retriever.invoke("the cat")
    assert len(hits) == 2 and TEXTS[0] not in [h.page_content for h in hits] and hits[0].page_content == TEXTS[4]
    assert asyncio.run(retriever.ainvoke("the cat")) == hits
