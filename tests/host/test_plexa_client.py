import asyncio
import uuid

import pytest

from plexa_client import AsyncPlexaClient, PlexaClient
from plexa_client.http.models import Distance, VectorParams
from plexa_client.models import FieldCondition, Filter, MatchValue
from utils import dbs
from utils.connections import get_async_plexa_client, get_plexa_client, plexa_client

NODE_ID = [str(uuid.UUID(int=i)) for i in range(4)]


def node_point(i, doc_id="d1"):
    return {"id": NODE_ID[i], "payload": {"page_content": f"node {i}", "metadata": {"doc_id": doc_id, "node_id": NODE_ID[i]}},
            "vector": [1.0]}


@pytest.fixture
def node_collection(vector_db):
    vector_db.create_collection(collection_name="k_document_nodes",
                                vectors_config=VectorParams(size=1, distance=Distance.DOT, on_disk=False), shard_number=3)
    return "k_document_nodes"


def test_every_local_client_shares_one_store(node_collection):
    dbs.upsert_sparse_vecotr(node_collection, [node_point(0)])
    assert isinstance(plexa_client, PlexaClient) and plexa_client.is_local
    assert get_plexa_client().count(node_collection).count == 1
    assert asyncio.run(get_async_plexa_client().count(node_collection)).count == 1

    async def write_async():
        await AsyncPlexaClient().upsert(node_collection, points=[node_point(1)])

    asyncio.run(write_async())
    assert PlexaClient().count(node_collection).count == 2


@pytest.mark.parametrize("scroll_filter, expected", [
    ({"must": [{"key": "metadata.doc_id", "match": {"value": "d1"}}]}, {0, 1}),
    (Filter(must=[FieldCondition(key="metadata.doc_id", match=MatchValue(value="d2"))]), {2}),
    ({"must": [{"has_id": [NODE_ID[1], NODE_ID[2]]}]}, {1, 2}),
    ({"should": [{"key": "metadata.node_id", "match": {"any": [NODE_ID[0], NODE_ID[2]]}}],
      "must_not": [{"key": "metadata.doc_id", "match": {"value": "d2"}}]}, {0}),
])
def test_plain_mapping_points_and_filters(node_collection, scroll_filter, expected):
    dbs.upsert_sparse_vecotr(node_collection, [node_point(0), node_point(1), node_point(2, "d2")])
    points, _next = plexa_client.scroll(collection_name=node_collection, limit=10, scroll_filter=scroll_filter)
    assert {NODE_ID.index(p.id) for p in points} == expected
    assert all(set(p.payload) == {"page_content", "metadata"} for p in points)


def test_upsert_replaces_by_id(node_collection):
    dbs.upsert_sparse_vecotr(node_collection, [node_point(0)])
    replaced = dict(node_point(0), payload={"page_content": "new", "metadata": {}})
    dbs.upsert_sparse_vecotr(node_collection, [replaced])
    points, _ = plexa_client.scroll(node_collection, limit=10)
    assert [p.payload["page_content"] for p in points] == ["new"]


def test_point_ids_must_be_uuids_or_unsigned_integers(node_collection):
    dbs.upsert_sparse_vecotr(node_collection, [dict(node_point(0), id=7)])
    with pytest.raises(ValueError, match="not a valid UUID"):
        dbs.upsert_sparse_vecotr(node_collection, [dict(node_point(1), id="node-1")])


def test_integer_vector_values_are_accepted(node_collection):
    dbs.upsert_sparse_vecotr(node_collection, [dict(node_point(0), vector=[1])])
    assert plexa_client.count(node_collection).count == 1


def test_collection_description(make_kb):
    assert dbs.get_collection("missing") is False and not dbs.collection_exists("missing")
    with_sparse, dense_only = make_kb(), make_kb(sparse=False)
    assert dbs.collection_exists(with_sparse)
    assert "bm25" in dbs.get_collection(with_sparse)["config"]["params"]["sparse_vectors"]
    assert not dbs.get_collection(dense_only)["config"]["params"].get("sparse_vectors")


def test_creating_an_existing_collection_fails(node_collection, vector_db):
    with pytest.raises(ValueError, match="already exists"):
        vector_db.create_collection(collection_name=node_collection, vectors_config={"size": 1, "distance": "Dot"})


def test_local_client_is_safe_across_threads(node_collection):
    from concurrent.futures import ThreadPoolExecutor

    ids = [str(uuid.uuid4()) for _ in range(200)]
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda i: get_plexa_client().upsert(node_collection, points=[{"id": i, "vector": [1.0], "payload": {}}]), ids))
    assert plexa_client.count(node_collection).count == 200


def test_on_disk_local_store_is_shared_and_kept(run_scenario, tmp_path):
    def write():
        import asyncio
        from plexa_client.models import Distance, VectorParams
        from utils.connections import get_async_plexa_client, get_plexa_client
        get_plexa_client().create_collection(collection_name="kept", vectors_config=VectorParams(size=1, distance=Distance.DOT))
        asyncio.run(get_async_plexa_client().upsert("kept", points=[{"id": 1, "vector": [1.0], "payload": {"a": 1}}]))
        print(get_plexa_client().count("kept").count)

    def read():
        import json
        from utils.connections import plexa_client
        print(json.dumps([p.payload for p in plexa_client.scroll("kept", limit=5)[0]]))

    env = {"QDRANT_PATH": str(tmp_path / "qdrant")}
    assert run_scenario(write, env=env).json() == 1
    assert run_scenario(read, env=env).json() == [{"a": 1}]


@pytest.mark.parametrize("client_type", ["QdrantClient", "AsyncQdrantClient"])
def test_server_clients_get_the_same_plain_mapping_conversion(client_type):
    import qdrant_client

    from plexa_client.client import _coerce, _signature
    from plexa_client.models import PointStruct

    cls = getattr(qdrant_client, client_type)

    def converted(name, *args, **kwargs):
        args, kwargs = _coerce(cls, name, args, kwargs)
        return _signature(cls, name).bind(*args, **kwargs).arguments

    assert isinstance(converted("upsert", "c", points=[node_point(0)])["points"][0], PointStruct)
    assert isinstance(converted("scroll", "c", scroll_filter={"must": []})["scroll_filter"], Filter)
    assert isinstance(converted("query_points", "c", [0.1], query_filter={"should": []})["query_filter"], Filter)


def test_copies_of_clients_reach_the_same_store(node_collection):
    import copy

    for client in (plexa_client, get_async_plexa_client()):
        assert copy.copy(client) is client and copy.deepcopy({"c": client})["c"] is client
    with pytest.raises(AttributeError):
        PlexaClient.__new__(PlexaClient).count  # a half-built client fails plainly, without recursion
