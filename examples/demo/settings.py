"""What the demo works on: its knowledge base, application, sample documents and
questions. Every record the demo writes is named here, so a second run can remove
exactly what the first one left in a real Redis, vector database or OpenSearch."""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

SAMPLES = Path(__file__).resolve().parent / "samples"

KB_ID = "kb_orbel"
KB_COLLECTIONS = (KB_ID, f"{KB_ID}_document_nodes", f"{KB_ID}_entiro")
LIBRARY_PATH = f"library/{KB_ID}"  # the caller's access path; chunks carry KB_ID among their ancestors
EMBEDDING_ID = "orbel-embedding"  # registered model id, also its model and vector name
EMBEDDING_DIMENSION = 256

APP_ID = "orbel-assistant"
APP_KEY = f"app_settings:{APP_ID}"  # the application's own hash (chosen synonym sets)
SYNONYM_SET_ID = "kb_orbel_terms"  # "kb..." ids are the application's own sets
SYNONYMS = {"annual leave": ["vacation", "holiday"], "Volt 2": ["VT2", "Volt II"]}
EXTRACTOR_ID = "orbel-product"
PRODUCT_PROPERTY = "product"
PRODUCTS = ["Volt 2", "Trail 5", "City 3"]

PROPERTY_LLM = "demo_property_reader"  # the scripted model that reads document properties
ANSWER_TEMPLATE = "passage_answer_template"
SQL_LLM = "demo_sql_writer"  # the scripted model that writes the SQL
SQL_TEMPLATE = "demo_sql_template"

# The shop's sales database, registered on the platform as one data source.
SHOP_SQL = SAMPLES / "shop.sql"
SHOP_DATA_SOURCE = "ds-orbel-shop"
SHOP_DB_ID = "db-orbel-shop"
SHOP_TABLE_IDS = ("t-products", "t-sales")
SQL_AGENT_ID = "north"  # the caller's sales team: it sees its own sales only
SQL_SESSION_ID = "demo-session-sql"
RETRIEVER_SETTINGS = {"recall_topk": 4, "recall_threshold_score": 0.1}


@dataclass(frozen=True)
class SampleDocument:
    doc_id: str
    file_name: str
    loader: str  # shown in the output
    configurable: dict = field(default_factory=dict)  # the loader choice of the run
    properties: dict = field(default_factory=dict)  # document properties ("keyinfo")

    @property
    def path(self) -> Path:
        return SAMPLES / self.file_name


# The remote parser's address is filled in when the services are up.
REMOTE_PARSER = "remote parser"
DOCUMENTS = [
    SampleDocument("doc-handbook", "handbook.md", REMOTE_PARSER, {"loader_type": "external"}),
    SampleDocument("doc-time-off", "handbook-time-off.pdf", "通用pdf解析器"),
    SampleDocument("doc-volt2-faq", "faq.html", "通用html解析器", properties={PRODUCT_PROPERTY: "Volt 2"}),
    SampleDocument("doc-volt2-indicator", "volt2-charge-indicator.png", "通用图片解析器",
                   properties={PRODUCT_PROPERTY: "Volt 2"}),
]


def opensearch_id(document: SampleDocument) -> str:
    """The id under which the platform registers a document in the full-text index."""
    return opensearch_document_id(document.doc_id)


def opensearch_document_id(doc_id: str) -> str:
    return f"document_{doc_id}"


SPLITTER_CONFIGURABLE = {"chunk_size": 40, "chunk_overlap": 0}


@dataclass(frozen=True)
class Question:
    session_id: str
    text: str


QUESTIONS = [
    Question("demo-session-1", "How many vacation days does a new employee get?"),
    Question("demo-session-2", "How long does it take to charge the VT2 battery?"),
]
