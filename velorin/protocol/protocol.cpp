// velorin.protocol: the records the host and the modules exchange.
//
// Every record is a pydantic (v1) model on BaseModel alone; annotation texts are
// resolved against this module's namespace, and each record names only classes
// created before it.
#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace py = pybind11;

namespace {

// The key validate_thoughts reads and fills in on a conversation turn.
constexpr const char* kThoughts = "thoughts";
// The doc texts the records carry, kept exactly as written, leading and trailing spaces included.
constexpr const char* kSourceDocumentDoc = "meta info for Source Document to vectorstore";
constexpr const char* kFeedbackDoc = "feedback for conversation ";
constexpr const char* kQueryResultDoc = "Query Result for RAG in conversation";
constexpr const char* kDbQueryResultDoc = "Query Result for Tabrix in conversation";
constexpr const char* kParameterDoc = "Parameter prototype definition";
constexpr const char* kApiDoc = "The third party API definition";
constexpr const char* kExternalServiceDoc = " External Service info definition ";
constexpr const char* kConversationOutputDoc = "Output for the conversation endpoint.";
constexpr const char* kUsageDoc = "usage";
// The annotation of StreamingOutputModel.response_type: a list in which each item must be one of
// these 16 strings.
constexpr const char* kResponseTypes =
    "List[Literal['DOC', 'ChatDoc', 'DbQuery', 'QaDbQuery', 'QaApi', 'QA', 'LLM', 'GRAPH', 'UNKNOWN', 'Api', "
    "'Website', 'Metric', 'WebSearch', 'MultiSrc', 'MetricTemplate', 'ExternalKnowledge']]";

// A null object: given as a field's default, it marks the field as one with no default.
const py::object required;  // no default

// Builds one pydantic model from the spec and binds it on the module under its name at once, so
// the next record's annotation texts can name it; the class is returned so a caller can add
// methods, as add_history_hook does.
py::object record(py::module_ m, const char* name, std::vector<vrt::field> fields, const char* doc = "") {
    vrt::class_spec spec{name};
    spec.fields = std::move(fields);
    spec.doc = doc;
    py::object cls = vrt::model_class(m, spec);
    m.attr(name) = cls;
    return cls;
}

// ------------------------------------------------------------------ loading and splitting

void build_loader_records(py::module_ m) {
    // All three fields are required; FinalModel below names this record, so it must be built
    // first.
    record(m, "LoaderInputModel",
           {{"file_path", "str", required}, {"urls", "List[str]", required}, {"web_path", "List[str]", required}});
    record(m, "FinalModel", {{"file", "LoaderInputModel", required}});
    record(m, "LoaderOutputModel", {{"docs", "Document", required}});
    // ModelOutputModel is LangChain's BaseMessage itself, not a new record.
    m.attr("ModelOutputModel") = m.attr("BaseMessage");
    // Like LoaderOutputModel, both splitter records hold `docs` annotated as a single Document.
    record(m, "SplitterInputModel", {{"docs", "Document", required}});
    record(m, "SplitterOutputModel", {{"docs", "Document", required}});
}

// ------------------------------------------------------------------ answer output

void build_answer_records(py::module_ m) {
    // Fourteen fields, none with a default.
    record(m, "SourceDocumentModel",
           {{"metric_id", "str", required},
            {"metric_type", "str", required},
            {"title", "str", required},
            {"content", "str", required},
            {"relevance", "float", required},
            {"used", "bool", required},
            {"knowledge_type", "Optional[str]", required},
            {"qa_id", "Optional[str]", required},
            {"doc_file_id", "Optional[str]", required},
            {"doc_chunk_id", "Optional[str]", required},
            {"image_url", "Optional[List]", required},
            {"page_number", "int", required},
            {"url", "Optional[str]", required},
            {"segmentation_query", "Optional[str]", required}},
           kSourceDocumentDoc);
    // FeedbackModel: a code, a type, a message and the detect flag, none with a default.
    record(m, "FeedbackModel",
           {{"code", "int", required},
            {"type", "str", required},
            {"msg", "str", required},
            {"detect_flag", "bool", required}},
           kFeedbackDoc);
    // Built before DbQueryResultModel, which names it for both queryResult and
    // originalQueryResult.
    record(m, "QueryResultModel",
           {{"type", "str", required},
            {"headers", "List[str]", required},
            {"data", "List", required},
            {"partitionColumns", "Optional[List]", required},
            {"offset", "int", required},
            {"limit", "int", required}},
           kQueryResultDoc);
    // Built before DataSourceQueryModel, which nests it as dbQueryResult.
    record(m, "DbQueryResultModel",
           {{"showType", "List[str]", required},
            {"queryResult", "QueryResultModel", required},
            {"originalQueryResult", "Optional[QueryResultModel]", required},
            {"relevance", "float", required},
            {"used", "bool", required}},
           kDbQueryResultDoc);
    // Built before APIModel, whose three parameter lists hold these records.
    record(m, "ParameterModel",
           {{"param_name", "str", required},
            {"param_type", "str", required},
            {"value", "str", required},
            {"description", "str", required}},
           kParameterDoc);
    record(m, "APIModel",
           {{"headers", "List[ParameterModel]", required},
            {"query_parameters", "List[ParameterModel]", required},
            {"body_parameters", "List[ParameterModel]", required},
            {"relevance", "float", required}},
           kApiDoc);
    // Every field of ExternalServiceModel is annotated Optional, relevance and used as text.
    record(m, "ExternalServiceModel",
           {{"question_id", "Optional[str]", required},
            {"question_content", "Optional[str]", required},
            {"externalServiceId", "Optional[str]", required},
            {"show_type", "Optional[str]", required},
            {"show_table", "Optional[dict]", required},
            {"api_request", "Optional[dict]", required},
            {"api_call_response", "Optional[dict]", required},
            {"relevance", "Optional[str]", required},
            {"used", "Optional[str]", required},
            {"curl", "Optional[str]", required}},
           kExternalServiceDoc);
    // Shares its doc text with StreamingOutputModel, which nests it as data_source_query.
    record(m, "DataSourceQueryModel",
           {{"question_id", "str", required},
            {"question_content", "str", required},
            {"sql", "str", required},
            {"dataSourceId", "str", required},
            {"dataSourceName", "str", required},
            {"dataSourceType", "str", required},
            {"dbQueryResult", "DbQueryResultModel", required}},
           kConversationOutputDoc);
    // The three times are annotated as text.
    record(m, "TimeStampModel",
           {{"chain_start_time", "str", required},
            {"first_char_time", "str", required},
            {"chain_end_time", "str", required}},
           kUsageDoc);
    record(m, "TokenCostModel",
           {{"model_name", "str", required},
            {"id", "str", required},
            {"total_tokens", "int", required},
            {"prompt_tokens", "int", required},
            {"completion_tokens", "int", required}},
           kUsageDoc);
    // Built after TimeStampModel and TokenCostModel, which it names; token_cost's list items may
    // be None.
    record(m, "UsageModel",
           {{"time_stamp", "TimeStampModel", required}, {"token_cost", "List[Optional[TokenCostModel]]", required}},
           kUsageDoc);
    // ChartType is bound by hand since it is not a record; builtins.str is passed to enum_class,
    // and member names and values differ in spelling, e.g. RING has the value "cirque".
    m.attr("ChartType") = vrt::enum_class(m, "ChartType",
                                          {{"PIE", py::str("pie")},
                                           {"LINE", py::str("line")},
                                           {"BAR", py::str("bar")},
                                           {"AREA", py::str("area")},
                                           {"RING", py::str("cirque")}},
                                          py::module_::import("builtins").attr("str"));
    // Built last among the answer records because it names SourceDocumentModel, FeedbackModel,
    // DataSourceQueryModel, ExternalServiceModel and UsageModel; data_source_query and
    // external_service also accept a plain dict.
    record(m, "StreamingOutputModel",
           {{"response_type", kResponseTypes, required},
            {"answer", "str", required},
            {"sources_documents", "List[Optional[SourceDocumentModel]]", required},
            {"feedback", "List[Optional[FeedbackModel]]", required},
            {"confidence", "float", required},
            {"relevance", "float", required},
            {"data_source_query", "Optional[Union[DataSourceQueryModel, None, Dict]]", required},
            {"external_service", "Optional[Union[ExternalServiceModel, None, Dict]]", required},
            {"LLM", "Optional[List[str]]", required},
            {"answer_image_urls", "Optional[List[str]]", required},
            {"usage", "Optional[UsageModel]", required},
            {"chart", "Optional[Dict]", required}},
           kConversationOutputDoc);
}

// ------------------------------------------------------------------ retrieval and analysis

py::list list_of(py::object item) {
    // A new one-item list on each call: list_of(py::int_(1)) gives [1], and
    // list_of(list_of(py::int_(-1))) gives the [[-1]] default of custom_tags.
    py::list out;
    out.append(item);
    return out;
}

// The sample recall settings of knowledge base "625", in their serialised key order.
py::dict sample_retriever_settings() {
    // Keys are inserted in the order they are to be serialised, since a dict keeps insertion
    // order.
    py::dict embedding_model;
    embedding_model["embedding_id"] = "internal_embedding";
    embedding_model["embedding_name"] = "Tessaro_Text_Embedding_Model";
    py::dict settings;
    settings["embedding_model"] = embedding_model;
    settings["recall_topk"] = 5;
    settings["recall_threshold_score"] = 0.4;
    settings["sparse_vector"] = list_of(py::str("bm25"));
    settings["dense_vector"] = list_of(py::str("1022"));
    settings["weight"] = 0.5;
    // Keyed by the knowledge base id "625", the same text as kb_id's default.
    py::dict by_kb;
    by_kb["625"] = settings;
    return by_kb;
}

// Only the "thoughts" entry is settled: a missing or false one becomes an empty list,
// in the caller's own mapping.
const vrt::name thoughts_key{kThoughts};
const vrt::name validate_thoughts_name{"validate_thoughts"};

// With v = {"content": "a", "role": "user"} the lookup gives nothing, so v gains "thoughts": []
// and the same mapping is returned; a None or empty list is replaced the same way, while a
// non-empty list stays.
py::object validate_thoughts(const vrt::call_args& a) {
    const py::object& v = a["v"];
    // `v.get("thoughts")`: an item without a `get` fails with that lookup's error.
    if (!vrt::truthy(vrt::get_item(v, thoughts_key))) v[thoughts_key] = py::list();
    return v;
}

// pydantic v1 takes the validators for a field of this type from __get_validators__; this yields
// only validate_thoughts, so each ConversationHistory item of a field such as
// SievraInputModel.history is passed through it.
vrt::generator conversation_validators(vrt::call_args a) {
    co_yield a["cls"].attr(validate_thoughts_name);
}

// Each function is first added as a method and then made a classmethod, so its first argument is
// the class.
void add_history_hook(py::object cls) {
    vrt::method(cls, {"validate_thoughts", {vrt::arg("cls"), vrt::arg("v")}}, validate_thoughts);
    vrt::make_classmethod(cls, "validate_thoughts");
    vrt::generator_method(cls, {"__get_validators__", {vrt::arg("cls")}}, conversation_validators);
    vrt::make_classmethod(cls, "__get_validators__");
}

void build_request_records(py::module_ m) {
    // Built in this order because each of the three names the one before it.
    record(m, "SearchParametersModel", {{"count", "Optional[int]", required}, {"freshness", "Optional[str]", required}});
    record(m, "SearchToolModel", {{"id", "str", required}, {"parameters", "Optional[SearchParametersModel]", required}});
    record(m, "SearchToolInputModel", {{"query", "str", required}, {"search_tools", "List[SearchToolModel]", required}});
    // Only answer_priority and session_id have no default; the rest default to sample values, e.g.
    // org [1], kb_id "625" and a sample query text.
    record(m, "RetrieverInputModel",
           {{"answer_priority", "Literal['auto_filter', 'qa_filter', 'doc_filter', 'data_filter', 'graph_filter']",
             required},
            {"user_dict", "Optional[str]", py::str("")},
            {"tags", "List[List[int] | None]", py::list()},
            {"org", "List[int]", list_of(py::int_(1))},
            {"custom_tags", "Optional[List[List[int]]]", list_of(list_of(py::int_(-1)))},
            {"retriever_doc_kvs", "Optional[dict]", py::dict()},
            {"retriever_settings", "dict", sample_retriever_settings()},
            {"kb_id", "str", py::str("625")},
            {"query", "str", py::str("怎么请假")},
            {"session_id", "str", required}});
    // The hook is attached to the class record returns, before SievraInputModel names it.
    add_history_hook(record(m, "ConversationHistory",
                            {{"content", "str", required},
                             {"role", "str", required},
                             {"thoughts", "Optional[List[str]]", required}}));
    // multi_round_num is annotated as text, not a number.
    record(m, "SievraInputModel",
           {{"app_id", "str", required},
            {"question", "str", required},
            {"history", "List[ConversationHistory]", required},
            {"multi_round_num", "str", required},
            {"model_name", "Optional[str]", required}});
    // SievraOutputModel is typing.Dict itself, not a record.
    m.attr("SievraOutputModel") = m.attr("Dict");
}

}  // namespace

// What help(velorin.protocol) says of the module.
constexpr const char* module_doc =
    "The records the host and velorin's pipelines exchange, as pydantic (version 1) models: the "
    "loading and splitting records (LoaderInputModel, LoaderOutputModel, SplitterInputModel, "
    "SplitterOutputModel), the retrieval and web-search requests (RetrieverInputModel, "
    "SearchToolInputModel), the property-extraction request and one conversation turn "
    "(SievraInputModel, ConversationHistory), and the answer's final record StreamingOutputModel "
    "with its sources, feedback, usage, token costs and SQL results. Document is LangChain's "
    "document record.";

VELORIN_MODULE(protocol, m) {
    m.doc() = module_doc;
    // The annotation texts of every record resolve against this module's namespace, so these names
    // must be bound before any builder runs.
    vrt::import_names(m, "typing", {"Dict", "List", "Optional", "Union", "Literal"});
    vrt::import_names(m, "pydantic", {"BaseModel"});
    vrt::import_names(m, "enum", {"Enum"});
    vrt::import_names(m, "langchain.schema.document", {"Document"});
    vrt::import_names(m, "langchain.schema.messages", {"BaseMessage"});

    // The builders run in this order because each record names only classes created before it.
    build_loader_records(m);
    build_answer_records(m);
    build_request_records(m);
}
