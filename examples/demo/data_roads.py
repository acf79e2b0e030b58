"""The other roads: a question over the shop's database through the text-to-SQL steps
of ``tabrix`` and the data service, its answer through ``charge`` and the answer
parser; and a metric question through the metric service client of ``dialor``."""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Optional

from demo import settings
from demo.platform_services import Platform, demo_metrics

SQL_QUESTION = "Which three products sold the most units in 2024, and of which category is each?"
# what the scripted SQL writer answers: the model does not see the agent condition;
# products is a table of no sales team, joined in as it stands
SCRIPTED_SQL = """SELECT s.product, p.category, SUM(s.units) AS units
FROM sales s
JOIN products p ON p.name = s.product
WHERE s.sale_date BETWEEN '2024-01-01' AND '2024-12-31'
GROUP BY s.product, p.category
ORDER BY units DESC
LIMIT 3"""
SQL_TIMEOUT = 10  # seconds


@dataclass
class SqlAnswer:
    question: str
    agent_id: str
    tables: dict = field(default_factory=dict)  # table_meta_info
    model_sql: str = ""  # the statement the model wrote
    sql: str = ""  # narrowed to the caller's agent, as executed
    show_type: str = ""
    table: dict = field(default_factory=dict)  # the shaped result table
    markdown: str = ""
    items: list = field(default_factory=list)  # what the answer parser yielded
    record: Optional[dict] = None  # its final output record


def _answer_text(chunk: dict) -> str:
    from velorin import tabrix

    return tabrix.sql_json_2_md(chunk["sql_data"])


async def sql_road(platform: Platform, question: str = SQL_QUESTION,
                   agent_id: str = settings.SQL_AGENT_ID) -> SqlAnswer:
    """The host's text-to-SQL chain: metadata, schema prompt, the model's SQL, the agent
    condition, execution and result shaping, then the answer stage."""
    from langchain_core.runnables import RunnableGenerator, RunnableLambda, RunnableParallel

    from community.models.stroutput_parser import zelStrOutputParser
    from utils.tools import get_now_time
    from velorin import prompts, relayne, tabrix
    from velorin.models import models

    answer = SqlAnswer(question, agent_id)
    source_ids = [settings.SHOP_DATA_SOURCE]
    data_src_id = tabrix.get_data_source_id(source_ids)
    databases = tabrix.get_dbs_meta_info(source_ids)
    answer.tables = tabrix.get_tables_meta_info(databases)

    write_sql = prompts.chain | models[settings.SQL_LLM] | zelStrOutputParser()
    reply = await write_sql.ainvoke({"template_name": settings.SQL_TEMPLATE, "question": question,
                                     "tables_info": tabrix.get_table_schema_and_rules(answer.tables)})
    answer.model_sql = tabrix.sql_extract(reply)
    engine = tabrix.get_data_source_type(data_src_id)
    answer.sql = tabrix.post_handle_add_agent_id(
        agent_id, tabrix.get_table_agent_id_filed_name(answer.tables), answer.model_sql, data_source_type=engine,
        tables_meta_info=answer.tables)

    client = tabrix.SelfSQLDatabase(platform.data_api_key, platform.data.sql_config_url, SQL_TIMEOUT,
                                    platform.data.table_kb_execute_url)
    result = client.run(answer.sql, data_src_id)
    answer.show_type = tabrix.get_show_type({"sql_data_raw": result, "data_display_style": ""})
    answer.table = tabrix.sql_json_extract(result, answer.tables)
    answer.markdown = tabrix.sql_json_2_md(answer.table)

    chunk = {"sql_data": answer.table, "sql": answer.sql, "data_src_id": data_src_id,
             "data_src_type": engine,
             "dbs_in_sql": [database["db_name"] for database in databases], "show_type": answer.show_type,
             "recall_nodes": [], "session_id": settings.SQL_SESSION_ID, "output_llm": settings.SQL_LLM}
    answer_stage = (RunnableGenerator(tabrix.make_sql_chain_metadata_response)
                    | RunnableParallel(response_variables=relayne.charge, model_output=RunnableLambda(_answer_text))
                    | relayne.astreaming_parser)
    config = {"metadata": {"time_stamp": {"chain_start_time": get_now_time()}}, "input": {"session_id": settings.SQL_SESSION_ID}}
    async for item in answer_stage.astream(chunk, config):
        answer.items.append(item)
        if isinstance(item, dict) and "answer" in item:
            answer.record = item
    return answer

METRIC_QUESTION = "What was the daily revenue in the first week of January 2024?"
METRIC_TIMEOUT = 10  # seconds


@dataclass
class MetricAnswer:
    question: str
    catalogue: dict  # metric name -> {"name", "directory"}
    metric: str = ""
    dates: list = field(default_factory=list)
    rows: list = field(default_factory=list)  # mappings of the reply's headers to values


def named_metric(question: str, catalogue: dict) -> str:
    """The catalogue's metric that the question names (the first, in catalogue order)."""
    for name in catalogue:
        if re.search(rf"(?<!\w){re.escape(name)}(?!\w)", question, re.IGNORECASE):
            return name
    raise LookupError(f"the question names no metric of the catalogue: {question!r}")


def metric_road(platform: Platform, question: str = METRIC_QUESTION) -> MetricAnswer:
    """Reads the catalogue, picks the metric the question names, asks for its dates
    and then its data over that range."""
    from velorin.dialor import SelfMetricService

    service = SelfMetricService(platform.metric_api_key, platform.metric.url, METRIC_TIMEOUT)
    answer = MetricAnswer(question, service.fetch_metrics())
    answer.metric = named_metric(question, answer.catalogue)
    metric_id = {metric.name: metric.id for metric in demo_metrics()}[answer.metric]  # the host's catalogue ids
    answer.dates = service.metric_time_query(metric_id)
    reply = service.metric_query({"metricIdList": [metric_id], "metricNameList": [answer.metric],
                                  "dateRange": [answer.dates[0], answer.dates[-1]]})
    answer.rows = reply["table"]
    return answer
