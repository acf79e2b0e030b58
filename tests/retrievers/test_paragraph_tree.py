"""The rebuild of vector-store hits from their paragraph trees in the node collection."""
from __future__ import annotations

from types import SimpleNamespace

import uuid

import pytest
from langchain_core.documents import Document

KB = "kb_tree"
NODES = f"{KB}_document_nodes"


def node_id(number: int) -> str:
    return str(uuid.UUID(int=number))


def hit(text: str, **metadata) -> Document:
    return Document(page_content=text, metadata=metadata)


@pytest.fixture
def rebuild(recording_retriever, route):
    """``await rebuild(*hits)``: the hits as the vector-store route returns them after
    the retriever found them."""

    async def run(*hits):
        recording_retriever.hits = list(hits)
        return await route({"kb_id": KB})

    return run


def pointing_at(*ids, text="chunk text", **metadata):
    return hit(text, next_hop=[{"collection_name": NODES, "point_ids": list(ids)}], **metadata)


@pytest.fixture
def batches(retrievers, monkeypatch) -> list[list]:
    """The id lists of every batch read, in order."""
    reads = []
    real = retrievers._batch_get_document_nodes_from_vs

    def read(collection_name, node_ids):
        reads.append(list(node_ids))
        return real(collection_name, node_ids)

    monkeypatch.setattr(retrievers, "_batch_get_document_nodes_from_vs", read)
    return reads


@pytest.mark.parametrize("next_hop", [
    "absent", [], {"collection_name": NODES, "point_ids": ["a"]}, [{"collection_name": NODES, "point_ids": []}],
    [{"collection_name": NODES}],
])
async def test_hits_without_a_tree_are_left_alone(rebuild, batches, logs, next_hop):
    metadata = {"doc_id": "d", "image_url": ["u0"]}
    if next_hop != "absent":
        metadata["next_hop"] = next_hop
    [doc] = await rebuild(hit("own text", **metadata))
    assert (doc.page_content, doc.metadata) == ("own text", metadata)
    assert batches == []
    assert logs("info") == ["[Doc 1/1] 处理文档 ID: d"]


async def test_tree_texts_in_pre_order_each_node_once(rebuild, node_tree, batches):
    n = {i: node_id(i) for i in range(1, 10)}
    node_tree(KB, {
        n[1]: ("Title", [n[2], n[3], "", n[9]], []),   # n9 is missing from the collection
        n[2]: ("Part A", [n[5]], []),
        n[5]: ("Part A.1", [n[3]], []),               # n3 has two parents
        n[3]: ("Part B", [n[1]], []),                 # and links back: a cycle
        n[6]: ("", [n[7]], []),                       # an empty text adds no line, its children still count
        n[7]: ("After the empty node", [], []),
    })
    docs = await rebuild(pointing_at(n[1], n[2], n[3], doc_id="d1"), pointing_at(n[6]), pointing_at(n[9]))
    assert [d.page_content for d in docs] == ["Title\nPart A\nPart A.1\nPart B", "After the empty node", "chunk text"]
    # breadth first; known and empty ids are never queued again, a missing one is read once
    assert batches[:2] == [[n[1], n[2], n[3]], [n[9], n[5]]]
    # a hit none of whose nodes exist keeps its own text
    assert "image_url" not in docs[2].metadata


TAG = "<图片>{}</图片>"
TWO_OPENINGS = "<图片>a<图片>b</图片>"


@pytest.mark.parametrize("text, images, kept_text, collected", [
    (f"a{TAG.format(1)}b{TAG.format(2)}c{TAG.format(3)}", ["u1"], f"a{TAG.format(1)}bc", ["u1"]),
    (TAG.format("x"), ["u1", "u2", "u3"], TAG.format("x"), ["u1"]),
    (f"{TAG.format(1)}{TAG.format(2)}", ["u1", "u2"], f"{TAG.format(1)}{TAG.format(2)}", ["u1", "u2"]),
    (TAG.format("x"), [], TAG.format("x"), []),
    ("no tag here", ["u1"], "no tag here", []),
    (TAG.format("line 1\nline 2"), ["u1"], TAG.format("line 1\nline 2"), ["u1"]),
    (f"{TWO_OPENINGS} tail {TAG.format(2)}", ["u1"], f"{TWO_OPENINGS} tail ", ["u1"]),
    ("<图片>never closed", ["u1"], "<图片>never closed", []),
    # text read back from a store may hold a lone surrogate, which UTF-8 cannot carry
    ("lone \ud800 surrogate", ["u1"], "lone \ud800 surrogate", []),
    (f"\udc80{TAG.format(1)}\ud800{TAG.format(2)}", ["u1"], f"\udc80{TAG.format(1)}\ud800", ["u1"]),
])
async def test_image_tags_and_identifiers(rebuild, node_tree, text, images, kept_text, collected):
    node_tree(KB, {node_id(1): (text, [], images)})
    [doc] = await rebuild(pointing_at(node_id(1)))
    assert doc.page_content == kept_text
    assert doc.metadata.get("image_url") == (collected or None)


async def test_collected_images_follow_the_hits_own(rebuild, node_tree, logs):
    node_tree(KB, {node_id(1): (f"{TAG.format(1)}", [node_id(2)], ["u0"]),
                   node_id(2): (f"{TAG.format(2)}", [], ["u2"])})
    [doc] = await rebuild(pointing_at(node_id(1), doc_id="d1", image_url=["u0"]))
    assert doc.metadata["image_url"] == ["u0", "u0", "u2"]
    length = len(doc.page_content)
    assert logs("info") == ["[Doc 1/1] 处理文档 ID: d1",
                            f"[Doc 1/1] 文档处理完成，最终内容长度: {length} 字符，图片数量: 3"]
    assert [line for line in logs("debug") if not line.startswith("Retriever ")] == [
        f"page content: {TAG.format(1)}", "matched 1 images: ['u0']",
        f"page content: {TAG.format(2)}", "matched 1 images: ['u2']",
        "doc.collected_image_urls: ['u0', 'u0', 'u2']",
    ]


async def test_log_lines_of_a_hit_without_images(rebuild, node_tree, logs):
    node_tree(KB, {node_id(1): ("第一段", [], None)})
    docs = await rebuild(pointing_at(node_id(1)), hit("other", doc_id="d2"))
    assert docs[0].page_content == "第一段"
    assert logs("info") == ["[Doc 1/2] 处理文档 ID: unknown", "[Doc 1/2] 文档处理完成，最终内容长度: 3 字符",
                            "[Doc 2/2] 处理文档 ID: d2"]
    assert "no image tags or no image urls, skip image collection" in logs("debug")
    assert "doc.collected_image_urls: None" in logs("debug")


class FourLevelLogger:
    """A host logger offering only debug, info, warning and error."""

    def __init__(self) -> None:
        self.lines: list[tuple[str, str]] = []

    def _at(level):
        return lambda self, text: self.lines.append((level, text))

    debug, info, warning, error = _at("debug"), _at("info"), _at("warning"), _at("error")


async def test_a_host_logger_with_the_four_levels_only(retrievers, rebuild, node_tree, monkeypatch):
    host_logger = FourLevelLogger()
    monkeypatch.setattr(retrievers, "logger", host_logger)
    node_tree(KB, {node_id(1): (TAG.format(1), [], ["u1"])})
    [doc] = await rebuild(pointing_at(node_id(1), doc_id="d1"))
    assert (doc.page_content, doc.metadata["image_url"]) == (TAG.format(1), ["u1"])
    assert [line for line in host_logger.lines if not line[1].startswith("Retriever ")] == [
        ("info", "[Doc 1/1] 处理文档 ID: d1"), ("debug", f"page content: {TAG.format(1)}"),
        ("debug", "matched 1 images: ['u1']"), ("info", "[Doc 1/1] 文档处理完成，最终内容长度: 10 字符，图片数量: 1"),
        ("debug", "doc.collected_image_urls: ['u1']"),
    ]


async def test_prefetch_reads_fifty_at_a_time_breadth_first(rebuild, node_tree, batches):
    initial = [node_id(i) for i in range(120)]
    children = [node_id(1000 + i) for i in range(120)]
    node_tree(KB, {**{initial[i]: (f"n{i}", [children[i]], []) for i in range(120)},
                   **{children[i]: (f"c{i}", [], []) for i in range(120)}})
    [doc] = await rebuild(pointing_at(*initial))
    assert [len(b) for b in batches] == [50, 50, 50, 50, 40]
    assert batches[2] == initial[100:] + children[:30]
    lines = doc.page_content.split("\n")
    assert lines[:4] == ["n0", "c0", "n1", "c1"] and len(lines) == 240


async def test_without_children_three_reads(rebuild, node_tree, batches):
    initial = [node_id(i) for i in range(120)]
    node_tree(KB, {i: ("x", [], []) for i in initial})
    await rebuild(pointing_at(*initial))
    assert [len(b) for b in batches] == [50, 50, 20]


async def test_a_very_deep_tree_is_walked_without_recursion(retrievers, rebuild, monkeypatch):
    depth = 100_000
    ids = [f"n{i}" for i in range(depth)]

    def record(i):
        payload = {"page_content": f"level {i}", "metadata": {"child_nodes": ids[i + 1:i + 2]}}
        return {"id": ids[i], "enabled": None, "page_content": payload["page_content"], "image_url": [],
                "doc_content_type": None, "raw": SimpleNamespace(id=ids[i], payload=payload)}

    index = {node: i for i, node in enumerate(ids)}
    monkeypatch.setattr(retrievers, "_batch_get_document_nodes_from_vs",
                        lambda collection, node_ids: {n: record(index[n]) for n in node_ids})
    [doc] = await rebuild(pointing_at(ids[0]))
    lines = doc.page_content.split("\n")
    assert len(lines) == depth and lines[0] == "level 0" and lines[-1] == f"level {depth - 1}"


def pre_order(graph: dict, point_ids: list) -> list[str]:
    """The texts a recursive pre-order walk collects: every node once, at its first position."""
    processed, texts = set(), []

    def visit(node):
        if node in processed:
            return
        processed.add(node)
        if node not in graph:
            return
        text, children = graph[node]
        if text:
            texts.append(text)
        for child in children:
            if child:
                visit(child)

    for point_id in point_ids:
        visit(point_id)
    return texts


@pytest.mark.parametrize("seed", range(40))
async def test_walk_order_matches_a_recursive_walk(retrievers, rebuild, monkeypatch, seed):
    """Random link structures: shared children, cycles, self links, missing nodes, empty ids and texts."""
    import random

    rng = random.Random(seed)
    names = [f"n{i}" for i in range(rng.randint(1, 30))]
    graph = {name: (rng.choice(["", name.upper()]) if rng.random() < 0.2 else name.upper(),
                    [rng.choice(names + ["", "gone"]) for _ in range(rng.randint(0, 4))])
             for name in names if rng.random() < 0.9}  # about one node in ten is missing

    def read(collection, node_ids):
        found = {}
        for n in node_ids:
            if n in graph:
                payload = {"page_content": graph[n][0], "metadata": {"child_nodes": graph[n][1]}}
                found[n] = {"id": n, "enabled": None, "page_content": graph[n][0], "image_url": [],
                            "doc_content_type": None, "raw": SimpleNamespace(id=n, payload=payload)}
        return found

    monkeypatch.setattr(retrievers, "_batch_get_document_nodes_from_vs", read)
    point_ids = [rng.choice(names) for _ in range(rng.randint(1, 4))]
    [doc] = await rebuild(pointing_at(*point_ids))
    expected = pre_order(graph, point_ids)
    assert doc.page_content == ("\n".join(expected) if expected else "chunk text")


# ---------------------------------------------------------------------- the readers

class RecordingClient:
    def __init__(self, client):
        self.client, self.calls = client, []

    def scroll(self, **kwargs):
        self.calls.append(kwargs)
        return self.client.scroll(**kwargs)


@pytest.fixture
def scrolls(retrievers, monkeypatch, vector_db) -> list[dict]:
    client = RecordingClient(vector_db)
    monkeypatch.setattr(retrievers, "client", client)
    return client.calls


def test_batch_read_records(retrievers, node_tree, vector_db, scrolls):
    node_tree(KB, {node_id(1): ("one", [node_id(2)], ["u1"]), node_id(2): ("two", [], [])})
    # a second point carrying node 2's id, and a point without a node id
    vector_db.upsert(NODES, points=[
        {"id": node_id(20), "vector": [1.0], "payload": {"page_content": "two again", "metadata": {"node_id": node_id(2)}}},
        {"id": node_id(21), "vector": [1.0], "payload": {"page_content": "anonymous", "metadata": {"node_id": ""}}},
    ])
    records = retrievers._batch_get_document_nodes_from_vs(NODES, [node_id(1), node_id(2), node_id(2), node_id(3)])
    assert scrolls[0]["limit"] == 8
    assert scrolls[0]["scroll_filter"] == {
        "must": [{"key": "metadata.node_id", "match": {"any": [node_id(1), node_id(2), node_id(2), node_id(3)]}}]}
    assert set(records) == {node_id(1), node_id(2)}
    one = records[node_id(1)]
    assert list(one) == ["id", "enabled", "page_content", "image_url", "doc_content_type", "raw"]
    assert (one["id"], one["enabled"], one["page_content"], one["image_url"], one["doc_content_type"]) == (
        node_id(1), None, "one", ["u1"], "text")
    assert one["raw"].payload["metadata"]["child_nodes"] == [node_id(2)]
    assert records[node_id(2)]["page_content"] == "two again"  # the later point wins
    assert records[node_id(2)]["image_url"] == []


def test_batch_read_of_nothing_reads_nothing(retrievers, scrolls):
    assert retrievers._batch_get_document_nodes_from_vs(NODES, []) == {}
    assert scrolls == []


class ScriptedClient:
    """A client whose every scroll returns ``reply``."""

    def __init__(self, reply):
        self.reply = reply

    def scroll(self, **kwargs):
        return self.reply


def point(number, **payload):
    return SimpleNamespace(id=node_id(number), payload=payload)


@pytest.mark.parametrize("reply, outcome", [
    (None, {}),
    (([], None), {}),
    ((None, None), {}),  # no point list: no nodes
    # a point without a node id needs no text; one with a node id does
    (([point(1, metadata={"node_id": ""}), point(2, page_content="two", metadata={"node_id": node_id(2)})], None),
     {node_id(2): "two"}),
    (([point(1, page_content="one")], None), KeyError("metadata")),
    (([point(1, metadata={"node_id": node_id(1)})], None), KeyError("page_content")),
])
def test_batch_read_of_replies(retrievers, monkeypatch, reply, outcome):
    monkeypatch.setattr(retrievers, "client", ScriptedClient(reply))
    if isinstance(outcome, KeyError):
        with pytest.raises(KeyError, match=outcome.args[0]):
            retrievers._batch_get_document_nodes_from_vs(NODES, [node_id(1), node_id(2)])
    else:
        records = retrievers._batch_get_document_nodes_from_vs(NODES, [node_id(1), node_id(2)])
        assert {key: record["page_content"] for key, record in records.items()} == outcome


@pytest.mark.parametrize("reply, text", [
    (None, None),
    ((), None),
    (([], None), None),
    ((None, None), None),
    (([point(2, page_content="first", metadata={}), point(1, page_content="second", metadata={})], None), "first"),
])
def test_single_read_of_replies(retrievers, monkeypatch, reply, text):
    monkeypatch.setattr(retrievers, "client", ScriptedClient(reply))
    record = retrievers._get_document_nodes_from_vs(NODES, node_id(1))
    assert (record and record["page_content"]) == text


def test_single_read(retrievers, node_tree, scrolls):
    node_tree(KB, {node_id(1): ("one", [], [])})
    record = retrievers._get_document_nodes_from_vs(NODES, node_id(1))
    assert record["page_content"] == "one" and record["id"] == node_id(1)
    assert retrievers._get_document_nodes_from_vs(NODES, node_id(2)) is None
    assert scrolls[0]["limit"] == 4
    assert scrolls[0]["scroll_filter"] == {"must": [{"key": "metadata.node_id", "match": {"value": node_id(1)}}]}


async def test_a_failing_read_fails_the_route(retrievers, rebuild, monkeypatch):
    class Broken:
        def scroll(self, **kwargs):
            raise ConnectionError("vector database down")

    monkeypatch.setattr(retrievers, "client", Broken())
    with pytest.raises(ConnectionError):
        await rebuild(pointing_at(node_id(1)))


async def test_next_hop_without_collection_name_fails(rebuild):
    with pytest.raises(KeyError):
        await rebuild(hit("x", next_hop=[{"point_ids": [node_id(1)]}]))
