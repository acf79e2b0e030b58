import importlib
import logging
import re

import pytest
from langchain_core.documents import Document

HOST_MODULES = [
    "configs", "utils", "utils.dbs", "utils.connections", "utils.logger", "utils.exceptions", "utils.langfuse_tools",
    "utils.tools", "app.admin_operation", "chains.conversation_chain", "community.embeddings",
    "community.vectorstores.plexa", "community.text_splitters", "plexa_client", "plexa_client.models",
    "plexa_client.http.models", "velorin.models", "velorin.prompts", "velorin.utils",
]


@pytest.mark.parametrize("name", HOST_MODULES)
def test_host_module_imports(name):
    importlib.import_module(name)


def test_utils_hands_out_a_logger_while_utils_logger_stays_the_module(caplog):
    import utils
    import utils.logger as logger_module
    from utils import logger
    from utils.logger import log_level, logger as real_logger

    assert logger is logger_module and utils.logger is logger_module
    assert isinstance(real_logger, logging.Logger) and log_level == logging.INFO
    caplog.set_level(logging.DEBUG, logger="velorin")
    logger.error(ValueError("boom"))
    real_logger.warning("plain %s", "text")
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(40, "boom"), (30, "plain text")]
    assert logger.isEnabledFor(logging.ERROR) and logger.name == "velorin" and logger.level == real_logger.level
    with pytest.raises(AttributeError):
        logger.no_such_method


def test_log_level_follows_the_configuration(run_scenario):
    def scenario():
        import json
        from utils.logger import log_level, logger
        print(json.dumps([log_level, logger.level]))

    assert run_scenario(scenario, env={"LOG_LEVEL": "WARNING"}).json() == [30, 30]
    assert run_scenario(scenario, env={"LOG_LEVEL": "10"}).json() == [10, 10]
    assert run_scenario(scenario, env={"LOG_LEVEL": "loud"}, check=False).returncode != 0


def test_exception_classes():
    from utils import exceptions

    assert str(exceptions.ApplicationError("no such option")) == "no such option"
    error = exceptions.OpenSearchUpdateException(message="index down")
    assert str(error) == "index down" and error.message == "index down"
    for name in ["SqlExceuteError", "DBAPIError", "DBTimeoutError", "DBInfoError", "NoRetrivalError", "APICallError",
                 "APICallTimeOutError", "NoPermissionError", "LLMCallError"]:
        assert issubclass(getattr(exceptions, name), Exception)


def test_trace_records_spans_of_traced_runs():
    from utils.langfuse_tools import get_langfuse_trace, traces

    assert get_langfuse_trace({}) is None and get_langfuse_trace(None) is None
    assert get_langfuse_trace({"metadata": {"other": 1}}) is None
    trace = get_langfuse_trace({"metadata": {"trace_id": "t-1"}})
    assert trace is get_langfuse_trace({"metadata": {"trace_id": "t-1"}}) is traces["t-1"]
    span = trace.span(name="save_to_vs")
    span.end()
    assert [(s.name, s.ended is not None) for s in trace.spans] == [("save_to_vs", True)]


def test_small_helpers():
    from app.admin_operation import get_global_config_info
    from configs import set_configs
    from utils.tools import get_now_time

    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", get_now_time())
    assert get_global_config_info("table_max_length") is None
    previous = set_configs("global_config", {"table_max_length": 30})
    try:
        assert get_global_config_info("table_max_length") == 30
    finally:
        set_configs("global_config", previous)


def test_summary_chain_takes_the_summary_input():
    from chains.conversation_chain import saved_summaries, savesummary_chain

    result = savesummary_chain.invoke({"target_doc_id": 7, "target_col_name": "42", "target_doc_entiro": "ABC"})
    assert result == {"doc_id": 7, "collection_name": "42", "summary": "ABC"} == saved_summaries[-1]
    with pytest.raises(KeyError, match="target_doc_entiro"):
        savesummary_chain.invoke({"target_doc_id": 7, "target_col_name": "42"})


def test_token_splitter_measures_chunks_in_tokens():
    from community.text_splitters import RecursiveCharacterTextSplitterByToken
    from community.tokens import count_tokens

    text = "。".join(["这是一个关于猫的句子"] * 40) + "\n\n" + " ".join(["word"] * 300)
    chunks = RecursiveCharacterTextSplitterByToken(chunk_size=64, chunk_overlap=0).create_documents([text])
    assert all(isinstance(c, Document) and count_tokens(c.page_content) <= 64 for c in chunks)
    assert "".join(c.page_content for c in chunks).replace(" ", "").replace("\n", "") == \
        text.replace(" ", "").replace("\n", "")
    assert count_tokens("hello, 世界 42") == 5


def test_object_store_offers_the_bucket_calls():
    from utils.connections import minio_client
    from utils.object_store import BucketAlreadyExists

    name = "test-bucket-calls"
    assert not minio_client.bucket_exists(name)
    minio_client.make_bucket(name)
    assert minio_client.bucket_exists(name)
    with pytest.raises(BucketAlreadyExists):
        minio_client.make_bucket(name)
    minio_client.remove_bucket(name)


def test_connection_settings():
    from utils.connections import config

    assert config["opensearch_index"] and "redis_url" in config
