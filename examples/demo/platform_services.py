"""The platform around velorin: the loopback services, the records the platform keeps
in Redis, the knowledge base's collection and the documents registered in OpenSearch.

Nothing here imports a host module at import time: the host's configuration reads the
environment once, so the services must be up and the environment set first.
"""
from __future__ import annotations

import os
import secrets
import sqlite3
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from demo import settings
from services import EmbeddingServer, MetricServer, OpenSearchServer, UploadServer
from services.data_server import DataServer
from services.metric_server import Metric
from services.parser_server import ParserServer

@dataclass
class Platform:
    """The services the demo started. The modules reach upload and OpenSearch through
    the host's configuration; ``upload`` and ``opensearch`` are kept here to be shown
    and stopped (None: not started by the demo)."""

    embedding: EmbeddingServer
    upload: Optional[UploadServer]
    parser: ParserServer
    metric: MetricServer
    data: DataServer
    opensearch: Optional[OpenSearchServer]  # None when OPENSEARCH_URL names a cluster
    workdir: tempfile.TemporaryDirectory  # the run's own files (the SQLite database)
    embedding_api_key: str = field(repr=False)
    zel_api_key: str = field(repr=False)
    metric_api_key: str = field(repr=False)
    data_api_key: str = field(repr=False)

    def stop(self) -> None:
        for server in (self.embedding, self.upload, self.parser, self.metric, self.data, self.opensearch):
            if server is not None:
                server.stop()
        self.workdir.cleanup()

    def addresses(self) -> dict[str, str]:
        """Where each service is, for the reader."""
        from configs import get_configs
        from utils.connections import config

        local_store = (f"local, on disk at {config['qdrant_path']}" if config.get("qdrant_path")
                       else "in-process, in memory")
        return {
            "Redis": _redacted(config.get("redis_url")) or "in-process (fakeredis)",
            "vector store": _redacted(config.get("qdrant_url")) or local_store,
            "OpenSearch": _redacted(config.get("opensearch_url")),
            "embedding": self.embedding.base_url,
            "upload": get_configs("service")["zel_service"]["zel_host"],
            "document parser": self.parser.parse_url,
            "metric service": self.metric.url,
            "data service": self.data.url,
        }


def _redacted(url: Optional[str]) -> Optional[str]:
    """The address as it may be shown: no password, token, query value or session."""
    from service_addresses import shown

    return shown(url) if url else url


# --- services ----------------------------------------------------------------------------

def demo_metrics() -> list[Metric]:
    days = [f"2024-01-0{day}" for day in range(1, 8)]
    return [
        Metric("m-revenue", "Revenue", "Sales", dict(zip(days, [8800.5, 9100.0, 7650.25, 9900.0, 12040.0, 15310.5, 11020.0]))),
        Metric("m-orders", "Orders", "Sales", dict(zip(days, [120, 135, 101, 140, 171, 214, 160]))),
        Metric("m-visits", "Visits", "Traffic", dict(zip(days, [3400, 3610, 3020, 3900, 4410, 5230, 4100]))),
    ]


def build_shop_database(directory: str) -> Path:
    """The shop's SQLite database, built afresh from samples/shop.sql."""
    path = Path(directory) / "shop.sqlite"
    with sqlite3.connect(path) as connection:
        connection.executescript(settings.SHOP_SQL.read_text(encoding="utf-8"))
    connection.close()
    return path


def start_data_services(platform: Platform) -> None:
    """What the metric and data services serve: the demo's metrics and the shop's database."""
    platform.metric.seed(demo_metrics(), dimensions=["Region", "Channel", "Date"])
    platform.data.add_database(settings.SHOP_DATA_SOURCE, build_shop_database(platform.workdir.name))


def start_services() -> Platform:
    """Starts the loopback services and points the host's configuration at them.
    Call it before anything reads the configuration."""
    keys = {name: secrets.token_hex(16) for name in ("embedding", "zel", "metric", "data")}
    opensearch = None if os.environ.get("OPENSEARCH_URL") else OpenSearchServer().start()
    platform = Platform(
        embedding=EmbeddingServer(dimension=settings.EMBEDDING_DIMENSION, api_key=keys["embedding"]).start(),
        upload=UploadServer(api_key=keys["zel"]).start(),
        parser=ParserServer().start(),
        metric=MetricServer(api_key=keys["metric"]).start(),
        data=DataServer(api_key=keys["data"]).start(),
        opensearch=opensearch,
        workdir=tempfile.TemporaryDirectory(prefix="velorin-demo-"),
        embedding_api_key=keys["embedding"],
        zel_api_key=keys["zel"],
        metric_api_key=keys["metric"],
        data_api_key=keys["data"],
    )
    start_data_services(platform)
    os.environ.update({
        "VELORIN_EMBEDDING_URL": platform.embedding.base_url,
        "VELORIN_EMBEDDING_API_KEY": keys["embedding"],
        "ZEL_HOST": platform.upload.url,
        "ZEL_API_KEY": keys["zel"],
    })
    if opensearch is not None:
        os.environ["OPENSEARCH_URL"] = opensearch.url
    # the host's log lines would drown the demo's output; LOG_LEVEL=INFO shows them
    os.environ.setdefault("LOG_LEVEL", "WARNING")
    os.environ.setdefault("USER_AGENT", "velorin-demo")
    return platform


# --- a clean start -----------------------------------------------------------------------

def remove_previous_run() -> None:
    """Removes what an earlier run left in the stores: the knowledge base's collections
    and the demo's Redis records; records of others in the same Redis hashes are left
    alone. (The demo's OpenSearch documents are replaced when they are registered.)"""
    from utils import dbs

    remove_collections()
    for name, fields in _demo_redis_fields().items():
        for field_name in fields or [None]:
            dbs.delete_redis_data(name, field_name)


def remove_collections() -> None:
    """The knowledge base's collections, removed with all they hold."""
    from utils.connections import get_plexa_client

    client = get_plexa_client()
    for name in settings.KB_COLLECTIONS:
        if client.collection_exists(name):
            client.delete_collection(name)


def _demo_redis_fields() -> dict[str, list]:
    """Hash name -> the demo's fields in it (an empty list: the whole hash is the demo's)."""
    sessions = [q.session_id for q in settings.QUESTIONS] + [settings.SQL_SESSION_ID]
    return {
        "models_register_params": [f"embedding:{settings.EMBEDDING_ID}"],
        f"knowledge_base:{settings.KB_ID}": [],
        "synonyms": [settings.SYNONYM_SET_ID],
        settings.APP_KEY: [],
        f"app:{settings.APP_ID}": [],
        f"kb:{settings.KB_ID}": [],
        "extractors": [settings.EXTRACTOR_ID],
        "data_srcs": [settings.SHOP_DATA_SOURCE],
        "dbs": [settings.SHOP_DB_ID],
        "tables": list(settings.SHOP_TABLE_IDS),
        **{f"usage:{session}": [] for session in sessions},
        **{f"thought:{session}": [] for session in sessions},
    }


# --- the platform's records --------------------------------------------------------------

def embedding_registration(platform: Platform) -> dict:
    """The model registration the platform keeps for the knowledge base's embedding model."""
    return {
        "public_params": {"id": settings.EMBEDDING_ID, "state": True, "default": False,
                          "register_params": {"dimension": settings.EMBEDDING_DIMENSION}},
        "special_params": {"class": "LocalOpenAIEmbeddings",
                           "register_params": {"model_name": settings.EMBEDDING_ID,
                                               "openai_api_base": platform.embedding.base_url,
                                               "openai_api_key": platform.embedding_api_key}},
        "model_params": {"content_length": 8192, "model_name": settings.EMBEDDING_ID,
                         "model_properties": {"max_chunks": 16}},
    }


def seed_records(platform: Platform) -> dict[str, list[str]]:
    """Writes the records the modules read, as the platform's admin side does, and
    returns the names written, by kind."""
    from app import analysis_records as records
    from utils.dbs import set_redis_data

    set_redis_data("models_register_params", f"embedding:{settings.EMBEDDING_ID}", embedding_registration(platform))
    set_redis_data("model_version", "embedding", secrets.token_hex(8))  # registrations changed: rebuild
    set_redis_data(f"knowledge_base:{settings.KB_ID}", "embedding_model", {"embedding_id": settings.EMBEDDING_ID})

    records.save_synonym_set(settings.SYNONYM_SET_ID, [
        records.synonym_entry(word, *synonyms) for word, synonyms in settings.SYNONYMS.items()])
    records.choose_synonym_sets(settings.APP_KEY, [settings.SYNONYM_SET_ID])

    records.save_app_knowledge_bases(settings.APP_ID, [settings.KB_ID])
    records.save_extractor(settings.EXTRACTOR_ID, [records.property_definition(
        settings.PRODUCT_PROPERTY, f"The Orbel product the question is about, one of {', '.join(settings.PRODUCTS)}",
        type="single")])
    for document in settings.DOCUMENTS:
        if document.properties:
            records.link_extractors(settings.KB_ID, document.doc_id, [settings.EXTRACTOR_ID])

    set_redis_data("data_srcs", settings.SHOP_DATA_SOURCE, {
        "db_ids": [settings.SHOP_DB_ID], "data_src_name": "Orbel shop", "data_src_type": "sqlite"})
    set_redis_data("dbs", settings.SHOP_DB_ID, {"db_name": "shop", "table_ids": list(settings.SHOP_TABLE_IDS)})
    for table_id, table in zip(settings.SHOP_TABLE_IDS, shop_tables()):
        set_redis_data("tables", table_id, table)
    return {"embedding model": [settings.EMBEDDING_ID], "knowledge base": [settings.KB_ID],
            "synonym set": [settings.SYNONYM_SET_ID], "property extractor": [settings.EXTRACTOR_ID],
            "data source": [settings.SHOP_DATA_SOURCE]}


def shop_tables() -> list[dict]:
    """The table records of the shop's database, with the business meaning of each field;
    a sale belongs to the sales team in its agent_id."""
    def fields(*described: tuple[str, str]) -> list[dict]:
        return [{"field_id": number, "name": name, "business_def": meaning, "enabled": "true"}
                for number, (name, meaning) in enumerate(described, start=1)]

    products = {"table_name": "products", "table_business_def": "Products the shop sells",
                "fields": fields(("product_id", "Product id"), ("name", "Product"), ("category", "Category"),
                                 ("price", "List price (EUR)"))}
    sales = {"table_name": "sales", "table_business_def": "Sales, one row per order line",
             "fields": fields(("sale_id", "Sale id"), ("sale_date", "Date of sale"), ("product", "Product"),
                              ("units", "Units sold"), ("revenue", "Revenue (EUR)"), ("agent_id", "Sales team")),
             "agent_id_binding_field": [6],
             "table_binding_prompts": ["sale_date is a text in the form YYYY-MM-DD."]}
    return [products, sales]


def prepare_stores() -> None:
    """The knowledge base's chunk collection, and the documents registered in the
    full-text index as the platform does when a file is uploaded."""
    from utils.dbs import create_kb_collection

    create_kb_collection(settings.KB_ID, {settings.EMBEDDING_ID: settings.EMBEDDING_DIMENSION}, sparse=True)
    for document in settings.DOCUMENTS:
        register_document(document.doc_id, document.file_name)


def register_document(doc_id: str, file_name: str) -> None:
    """What the platform does when a file is uploaded to the knowledge base: its document
    in the full-text index, which save_to_os then fills with the full text."""
    from utils.connections import config, opensearch_client

    opensearch_client.index(index=config.get("opensearch_index"), id=settings.opensearch_document_id(doc_id),
                            body={"kb_id": settings.KB_ID, "file_name": file_name})


def start_platform() -> Platform:
    """The whole platform a host snippet starts from: the loopback services, a clean
    start, the platform's records, the knowledge base's stores and the scripted chat
    models. Call ``stop()`` on what it returns at the end."""
    platform = start_services()
    try:
        remove_previous_run()
        seed_records(platform)
        prepare_stores()
        register_scripted_models()
    except BaseException:
        platform.stop()
        raise
    return platform


def register_scripted_models() -> None:
    """The demo's own scripted models: one reads the product a question names, one
    writes the SQL of the demo's data question; and the SQL prompt."""
    from langchain_core.prompts import ChatPromptTemplate

    from community.models.scripted_chat import PropertyReaderModel
    from demo.data_roads import SCRIPTED_SQL
    from velorin.models import register_model, scripted_model
    from velorin.prompts import register_template

    reader = PropertyReaderModel(known_values={settings.PRODUCT_PROPERTY: settings.PRODUCTS})
    register_model(settings.PROPERTY_LLM, reader, model_id=settings.PROPERTY_LLM)
    register_model(settings.SQL_LLM, scripted_model(f"```sql\n{SCRIPTED_SQL}\n```"), model_id=settings.SQL_LLM)
    register_template(settings.SQL_TEMPLATE, ChatPromptTemplate.from_messages([
        ("system", "Write one SQLite SELECT statement that answers the question over these tables. "
                   "Answer with the statement in a ```sql block.\n{tables_info}"),
        ("human", "{question}"),
    ]))
