"""The demo's roads end to end: what reaches the stores, what the answer stream
yields, and what the other roads bring back."""
from __future__ import annotations

import asyncio
import re
import uuid

import pytest

CITATION = re.compile(r"<sup>(\d+)</sup>")


def settings():
    from demo import settings as module

    return module


# --- the road of one document ------------------------------------------------------------

def test_documents_reach_every_store(demo_run, vector_db):
    from chains.conversation_chain import saved_summaries
    from demo.settings import KB_ID, opensearch_id
    from utils.connections import config, opensearch_client

    def full_text_document(doc_id: str) -> dict:
        return opensearch_client.get(index=config["opensearch_index"], id=doc_id)["_source"]

    stored = {s.document.file_name: s for s in demo_run.stored}
    # the parser service made one node per paragraph, the PDF reader one node per page; the
    # splitter cut them at the run's chunk size of 40 tokens
    assert [(s.nodes, s.tree_nodes, s.chunks) for s in stored.values()] == [(9, 0, 11), (2, 2, 4), (1, 0, 7), (1, 1, 1)]
    assert demo_run.platform.parser.files[0].filename == "handbook.md"

    points = vector_db.scroll(KB_ID, limit=200)[0]
    assert len(points) == sum(s.chunks for s in stored.values())
    by_file = {}
    for point in points:
        meta = point.payload["metadata"]
        by_file.setdefault(meta["doc_file_id"], []).append(meta)
        assert meta["next_hop"][0]["collection_name"] == f"{KB_ID}_document_nodes"
        assert meta["ancestors"] == [KB_ID] and meta["enabled"] is True and meta["data_type"] == "doc-chunk"
    for s in demo_run.stored:  # chunks numbered within their document
        ids = sorted(m["chunk_id"] for m in by_file[s.document.doc_id])
        assert ids == [str(uuid.UUID(int=index)) for index in range(s.chunks)]
        assert all(m["groupby_id"] == m["chunk_id"] for m in by_file[s.document.doc_id])
    assert {m["properties"].get("product") for m in by_file["doc-volt2-faq"] + by_file["doc-volt2-indicator"]} == {
        "Volt 2"}
    assert not any(m.get("properties") for m in by_file["doc-handbook"] + by_file["doc-time-off"])

    # the PDF's pages are the node tree its chunks point at
    nodes = {str(p.id): p.payload["metadata"] for p in vector_db.scroll(f"{KB_ID}_document_nodes", limit=10)[0]}
    pages = {node_id for node_id, node in nodes.items() if node["doc_id"] == "doc-time-off"}
    assert sorted(nodes[page]["page_number"] for page in pages) == [1, 2]
    assert {m["next_hop"][0]["point_ids"][0] for m in by_file["doc-time-off"]} == pages

    # the picture went to the upload service; chunk and node keep the id it gave
    [picture] = by_file["doc-volt2-indicator"]
    assert picture["doc_content_type"] == "image" and "image" not in picture
    assert len(picture["image_url"]) == 1 and uuid.UUID(picture["image_url"][0])
    assert nodes[picture["next_hop"][0]["point_ids"][0]]["image_url"] == picture["image_url"]
    assert not any(m.get("image_url") for doc_id in ("doc-handbook", "doc-time-off", "doc-volt2-faq")
                   for m in by_file[doc_id])

    for s in demo_run.stored:
        source = full_text_document(opensearch_id(s.document))
        assert source["kb_id"] == KB_ID and source["document_plaintext"]
        assert any(summary["doc_id"] == s.document.doc_id for summary in saved_summaries)
    assert "28 days of annual leave" in full_text_document("document_doc-time-off")["document_plaintext"]


# --- the road of one question ------------------------------------------------------------

# (question index, rewritten question, properties, cited file, words of the answer, feedback)
QUESTIONS = [
    (0, "How many annual leave days does a new employee get?", {}, "handbook-time-off.pdf",
     "28 days of annual leave", ["high_quality_answer"]),
    # the cited passage is the third hit, its relevance of 0.45 too low for any feedback
    (1, "How long does it take to charge the Volt 2 battery?", {"product": ("single", "Volt 2")}, "faq.html",
     "about 4 hours", []),
]


@pytest.mark.parametrize("index, rewritten, properties, cited, words, feedback", QUESTIONS, ids=["handbook", "faq"])
def test_question_road(demo_run, index, rewritten, properties, cited, words, feedback):
    answer = demo_run.answers[index]
    assert answer.rewritten == rewritten
    assert answer.properties == properties
    if properties:  # the property narrows retrieval to the documents that carry it
        assert answer.hits and all(h.metadata["properties"] == {"product": "Volt 2"} for h in answer.hits)

    # text pieces first, the final record last, nothing else
    *pieces, record = answer.items
    assert all(isinstance(piece, str) for piece in pieces) and record is answer.record
    assert "".join(pieces) == record["answer"] and words in record["answer"]

    # citations renumbered from 1 in the stream, each naming a kept source
    numbers = [int(n) for n in CITATION.findall(record["answer"])]
    sources = record["sources_documents"]
    assert numbers and sorted(set(numbers)) == list(range(1, len(sources) + 1))
    assert {s["title"] for s in sources} == {cited} and all(s["knowledge_type"] == "doc" for s in sources)
    # each kept source is the retrieved passage its mark cited, with that passage's score
    hits = {(h.metadata["doc_file_id"], h.metadata["chunk_id"]): h for h in answer.hits}
    for source in sources:
        hit = hits[source["doc_file_id"], source["doc_chunk_id"]]
        assert (source["content"], source["relevance"]) == (hit.page_content, hit.metadata["score"])
    assert words in sources[0]["content"]
    assert [f["type"] for f in record["feedback"]] == feedback

    assert record["LLM"] == ["passage_answer_llm"] and record["response_type"] == ["DOC"]
    assert record["confidence"] == max(h.metadata["score"] for h in answer.hits)  # the host's state, through charge
    costs = {cost["model_name"]: cost for cost in record["usage"]["token_cost"]}
    assert set(costs) == {"passage_answer_llm", "demo_property_reader"}
    assert all(c["total_tokens"] == c["prompt_tokens"] + c["completion_tokens"] > 0 for c in costs.values())
    assert set(record["usage"]["time_stamp"]) == {"chain_start_time", "first_char_time", "chain_end_time"}


def test_paragraph_tree_gives_hits_their_whole_page(demo_run):
    answer = demo_run.answers[0]
    pdf_hits = [h for h in answer.hits if h.metadata["doc_file_id"] == "doc-time-off"]
    assert pdf_hits
    for hit in pdf_hits:  # a chunk is part of a page; the hit carries the page's whole text
        assert hit.page_content.startswith(("Annual leave\n", "Sick leave and parental leave\n"))
        assert hit.page_content.count("\n") >= 3


def test_thought_marker_written_at_the_first_model_output(demo_run):
    from utils.dbs import get_redis_data

    for answer in demo_run.answers:
        assert get_redis_data(f"thought:{answer.question.session_id}", "end") == 1


def test_a_question_the_documents_do_not_cover(demo_run):
    record = demo_run.unanswered.record
    assert record["answer"] == "根据已知信息，无法回答该问题"
    assert record["sources_documents"] == []
    assert [f["type"] for f in record["feedback"]] == ["recall_missing"]


def test_a_picture_answers_with_its_uploaded_image(demo_run, vector_db):
    from demo.settings import KB_ID

    [image] = [p.payload["metadata"]["image_url"] for p in vector_db.scroll(KB_ID, limit=200)[0]
               if p.payload["metadata"]["doc_file_id"] == "doc-volt2-indicator"]
    answer = demo_run.pictured
    pictures = [h for h in answer.hits if h.metadata["doc_file_id"] == "doc-volt2-indicator"]
    assert [h.metadata["image_url"] for h in pictures] == [image]
    record = answer.record
    assert "a blinking light means charging" in record["answer"]
    [source] = record["sources_documents"]
    assert (source["title"], source["image_url"]) == ("volt2-charge-indicator.png", image)
    assert record["answer_image_urls"] == image


# (allowed paths, denied paths): callers who may not read the knowledge base's library
LIBRARY = "library/kb_orbel"
NO_ACCESS = [((), ()), (("library/kb_other",), ()), ((), (LIBRARY,))]


@pytest.mark.parametrize("allow, deny", NO_ACCESS, ids=["no paths", "other library", "denied"])
def test_stored_chunks_reach_only_callers_with_access(demo_run, allow, deny):
    from demo.ask import retrieve

    question = demo_run.answers[0].rewritten
    assert asyncio.run(retrieve(question, {}))  # the demo's caller
    assert asyncio.run(retrieve(question, {}, allow=allow, deny=deny)) == []


# --- the data road -----------------------------------------------------------------------

def rows_of_team(team: str) -> list[list]:
    """What the SQL answers for one team, straight from the sample database."""
    import sqlite3

    from demo.data_roads import SCRIPTED_SQL
    from demo.settings import SHOP_SQL

    connection = sqlite3.connect(":memory:")
    connection.executescript(SHOP_SQL.read_text(encoding="utf-8"))
    narrowed = SCRIPTED_SQL.replace("WHERE ", "WHERE s.agent_id = ? AND ")
    return [list(row) for row in connection.execute(narrowed, (team,))]


def test_data_question_sees_its_own_team_only(demo_run):
    mine, theirs = demo_run.sql, demo_run.sql_other_team
    assert "agent_id" not in mine.model_sql
    # the sales are narrowed, the products (a table of no team) joined in as they stand
    assert "s.agent_id = 'north'" in mine.sql and "s.agent_id = 'south'" in theirs.sql and "p.agent_id" not in mine.sql
    assert mine.table["data"] == rows_of_team("north") != theirs.table["data"] == rows_of_team("south")
    # columns shown by their business meaning, the statement's own names kept beside them
    assert (mine.table["headers"], mine.table["headersId"]) == (
        ["Product", "Category", "Units sold"], ["product", "category", "units"])
    assert mine.markdown == ("| Product | Category | Units sold |\n| :-----: | :------: | :--------: |\n"
                             + "".join(f"| {name} | {category} | {units} |\n"
                                       for name, category, units in rows_of_team("north")))


def test_data_answer_reaches_the_final_record(demo_run):
    answer = demo_run.sql
    text, record = answer.items
    assert text == record["answer"] == answer.markdown
    assert record["response_type"] == ["DbQuery"]
    assert [f["type"] for f in record["feedback"]] == ["high_quality_answer"]
    query = record["data_source_query"]
    assert (query["sql"], query["dataSourceId"], query["dataSourceName"], query["dataSourceType"]) == (
        answer.sql, "ds-orbel-shop", "shop", "sqlite")
    assert query["dbQueryResult"]["queryResult"] == answer.table
    assert query["dbQueryResult"]["showType"] == [answer.show_type] == ["text_with_data"]


# --- the metric road ---------------------------------------------------------------------

def test_metric_question(demo_run):
    from demo.platform_services import demo_metrics

    revenue = next(m for m in demo_metrics() if m.name == "Revenue")
    answer = demo_run.metric
    assert answer.metric == "Revenue" and answer.dates == sorted(revenue.values)
    assert answer.rows == [{"metric": "Revenue", "date": day, "value": value} for day, value in revenue.values.items()]
