"""``python -m demo`` (``make demo``): both roads end to end, on embedded defaults."""
from __future__ import annotations

import argparse
import asyncio
import os
import sys
import time
import warnings

ENVIRONMENT_HELP = """\
By default everything runs inside this process or on loopback: an in-process Redis
(fakeredis), an in-memory vector store, and loopback embedding, upload, OpenSearch,
document-parser, metric and data services (the data service runs SQL on a SQLite
database built from examples/demo/samples/shop.sql); the chat models are scripted.
Every run starts clean. To use services of your own, set before running:

  REDIS_URL       a Redis server, e.g. redis://localhost:6379/0
  QDRANT_URL      a Qdrant server, e.g. http://localhost:6333 (QDRANT_API_KEY if it needs one);
                  or QDRANT_PATH, a directory for an on-disk local store
  OPENSEARCH_URL  an OpenSearch cluster, e.g. https://user:password@localhost:9200
                  (OPENSEARCH_INDEX names the index, default velorin_documents)
  LOG_LEVEL       the host's log level (default WARNING here; INFO shows velorin's log lines)

A run removes what an earlier run left there: the collections of the knowledge base
kb_orbel and the demo's own Redis records. Other data is not touched, but for its
OpenSearch documents (replaced) and the embedding registrations' version in Redis
("model_version", bumped as the platform does when a registration changes)."""


def _quiet_known_warnings() -> None:
    # a pydantic schema name LangChain builds for the full-text step; harmless here
    warnings.filterwarnings("ignore", message="fields may not start with an underscore")


INTERRUPTED = 130  # the status a shell gives a command that SIGINT ended
QDRANT_IN_USE = "already accessed by another instance"  # qdrant-client's local store, held by another process


def _unreachable(error: BaseException) -> str | None:
    """What to tell the reader when ``error`` means a service of their own did not answer,
    or the host found a setting of theirs it cannot use."""
    from opensearchpy.exceptions import ConnectionError as OpenSearchUnreachable
    from qdrant_client.http.exceptions import ResponseHandlingException as QdrantUnreachable
    from redis.exceptions import ConnectionError as RedisUnreachable
    from service_addresses import ServiceAddressError

    if isinstance(error, ServiceAddressError):  # its message is one line, naming the setting
        return str(error)
    services = ((RedisUnreachable, "Redis", "REDIS_URL"), (OpenSearchUnreachable, "OpenSearch", "OPENSEARCH_URL"),
                (QdrantUnreachable, "the vector store", "QDRANT_URL"))
    for kind, service, variable in services:
        if isinstance(error, kind):
            return f"{service} did not answer at the address in {variable}: {error}"
    if isinstance(error, RuntimeError) and QDRANT_IN_USE in str(error):  # taken between the check and the run
        return "QDRANT_PATH: the vector store there is in use by another process (another run of the demo?)"
    return None


async def run_roads(platform, report) -> None:
    from demo import ask, data_roads, ingest, platform_services, settings

    report.section("1 · the road of one document")
    stored = []
    with report.document_progress() as progress:
        for document in settings.DOCUMENTS:
            stored.append(ingest.ingest_document(document, platform, progress.steps(document)))
    report.stored(stored, ingest.store_totals())

    report.section("2 · the road of one question")
    platform_services.register_scripted_models()
    for number, question in enumerate(settings.QUESTIONS, start=1):
        report.question(number, question)
        answer = await ask.ask(question, on_piece=report.piece, on_stage=report.stage)
        report.answered(answer)

    report.section("3 · the other roads")
    report.sql(await data_roads.sql_road(platform))
    report.metric(data_roads.metric_road(platform))


def main(argv: list[str] | None = None) -> int:
    argparse.ArgumentParser(
        prog="python -m demo", description="Runs velorin's roads end to end, as the host service would.",
        epilog=ENVIRONMENT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args(argv)
    try:
        return run()
    except KeyboardInterrupt:  # the run's services stopped and its files went on the way out
        print("python -m demo: interrupted", file=sys.stderr)
        return INTERRUPTED


def run() -> int:
    started = time.perf_counter()
    from demo import addresses, settings_check

    unusable = addresses.problems(os.environ) + settings_check.problems(os.environ)  # before anything is written
    for line in unusable:
        print(f"python -m demo: {line}", file=sys.stderr)
    if unusable:
        return 1
    _quiet_known_warnings()
    from demo import platform_services

    platform = platform_services.start_services()  # before anything reads the host's configuration
    try:
        from demo.console import Report

        report = Report()
        platform_services.remove_previous_run()
        seeded = platform_services.seed_records(platform)
        platform_services.prepare_stores()
        report.header(platform.addresses(), seeded)
        asyncio.run(run_roads(platform, report))
        report.finished(time.perf_counter() - started)
    except Exception as error:
        reason = _unreachable(error)
        if reason is None:
            raise
        print(f"python -m demo: {reason}", file=sys.stderr)
        return 1
    finally:
        platform.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
