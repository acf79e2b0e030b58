"""The demo's roads run once for the whole module, on the session's loopback services
and Redis, with a parser, a metric service and an embedding service of their own.

Every test reads the one run: ``demo_run`` holds what each road returned, and the
stores still hold what the document road wrote (the collections are made before any
test starts, so the per-test clean-up of new collections leaves them alone)."""
from __future__ import annotations

import asyncio
import secrets
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))

UNANSWERABLE = "What is the parking policy for visitors?"
PICTURED = "What does a blinking light on the Volt II mean?"  # answered from the picture's description
OTHER_TEAM = "south"


@dataclass
class DemoRun:
    platform: object
    stored: list  # StoredDocument per sample document
    answers: list  # Answer per demo question
    unanswered: object  # the Answer to a question the documents do not cover
    pictured: object  # the Answer from the charge indicator's picture
    sql: object  # SqlAnswer for the demo's sales team
    sql_other_team: object  # SqlAnswer to the same question for the other team
    metric: object  # MetricAnswer


async def _ask_all(questions):
    from demo import ask

    return [await ask.ask(question) for question in questions]


async def _sql_for_both_teams(platform):
    from demo import data_roads

    return await data_roads.sql_road(platform), await data_roads.sql_road(platform, agent_id=OTHER_TEAM)


@pytest.fixture(scope="module")
def demo_run() -> DemoRun:
    import community.feedwell  # noqa: F401  (prepares the partitioner before a loader imports it)
    from demo import data_roads, ingest, platform_services, settings
    from services import EmbeddingServer, MetricServer
    from services.data_server import DataServer
    from services.parser_server import ParserServer

    keys = {name: secrets.token_hex(8) for name in ("embedding", "metric", "data")}
    platform = platform_services.Platform(
        embedding=EmbeddingServer(dimension=settings.EMBEDDING_DIMENSION, api_key=keys["embedding"]).start(),
        upload=None, parser=ParserServer().start(), metric=MetricServer(api_key=keys["metric"]).start(),
        data=DataServer(api_key=keys["data"]).start(), opensearch=None, workdir=tempfile.TemporaryDirectory(),
        embedding_api_key=keys["embedding"], zel_api_key="", metric_api_key=keys["metric"],
        data_api_key=keys["data"])
    platform_services.start_data_services(platform)
    try:
        platform_services.remove_previous_run()
        platform_services.seed_records(platform)
        platform_services.prepare_stores()
        platform_services.register_scripted_models()
        stored = [ingest.ingest_document(document, platform) for document in settings.DOCUMENTS]
        questions = [*settings.QUESTIONS, settings.Question("e2e-unanswerable", UNANSWERABLE),
                     settings.Question("e2e-pictured", PICTURED)]
        *answers, unanswered, pictured = asyncio.run(_ask_all(questions))
        sql, sql_other_team = asyncio.run(_sql_for_both_teams(platform))
        metric = data_roads.metric_road(platform)
        yield DemoRun(platform, stored, answers, unanswered, pictured, sql, sql_other_team, metric)
    finally:
        platform_services.remove_previous_run()
        platform.stop()
