// Module init of velorin.relayne: imports, the "thoughts" setting, then the module's
// functions in the order each builds on the ones before.
#include "relayne.hpp"

namespace py = pybind11;

namespace {

// Each import becomes an attribute of the module. make_names reads BaseMessage,
// ChatPromptTemplate, asyncio and datetime back from there, so they must be set here first.
void import_names(py::module_ m) {
    for (const char* module : {"datetime", "os", "asyncio", "time", "traceback"})
        m.attr(module) = py::module_::import(module);
    vrt::import_names(m, "collections", {"Counter"});
    vrt::import_names(m, "collections.abc", {"Mapping"});
    vrt::import_names(m, "typing", {"Any", "AsyncIterator"});
    vrt::import_names(m, "pydantic", {"ValidationError"});
    vrt::import_names(m, "langchain_core.runnables", {"RunnableGenerator"});
    // add_charge wraps its function with this decorator, so it has to be set before add_charge
    // runs.
    m.attr("chain_decorator") = vrt::import_from("langchain_core.runnables", "chain");
    vrt::import_names(m, "langchain_core.messages", {"BaseMessage"});
    vrt::import_names(m, "langchain_core.prompts", {"ChatPromptTemplate"});
    vrt::import_names(m, "velorin.protocol", {"StreamingOutputModel", "SourceDocumentModel", "TokenCostModel"});
    vrt::import_names(m, "configs", {"get_configs"});
    vrt::import_names(m, "configs.chain.feedback", {"answer_type_feedback_base"});
    vrt::import_names(m, "utils.logger", {"logger"});
    vrt::import_names(m, "utils.tools", {"get_now_time"});
    vrt::import_names(m, "utils.langfuse_tools", {"get_langfuse_trace"});
    vrt::import_names(m, "utils.exceptions", {"LLMCallError"});
    vrt::import_names(m, "utils.dbs", {"getall_redis_data", "set_thought", "hscan_redis_data"});
    vrt::import_names(m, "velorin.models", {"model_option_mapping"});
    vrt::import_names(m, "velorin.utils",
                      {"extract_sup_numbers", "map_sup_numbers", "filter_documents_by_indices", "remove_sup_tags",
                       "CitationManager", "filter_documents_by_mapping"});
}

// Kept for the host; no operation of this module reads them.
void read_thoughts_setting(py::module_ m) {
    // Read once at import time. If "thoughts" is missing, the .get calls that follow raise on None
    // and the import fails.
    const py::object thoughts = m.attr("get_configs")("configurables").attr("get")("thoughts");
    m.attr("thoughts_config") = thoughts;
    m.attr("wait_time") = thoughts.attr("get")("wait_time");
    m.attr("max_time") = thoughts.attr("get")("max_time");
}

// Metric kind of a metric hit -> its code.
py::dict metric_types() {
    // Codes run from 0 to 2 in the order atomic, derived, composite, and are kept on the module as
    // metric_type.
    py::dict codes;
    codes["原子指标"] = 0;  // atomic
    codes["派生指标"] = 1;  // derived
    codes["复合指标"] = 2;  // composite
    return codes;
}

}  // namespace

// What help(velorin.relayne) says of the module.
constexpr const char* module_doc =
    "The answer's way out: charge turns the answering chain's state into response variables "
    "(response type, relevance, sources, the models used), and astreaming_parser parses the "
    "model's streamed output into text pieces, notice and error events and, last, the final "
    "output record with its sources, citations, feedback, timings and token costs.";

VELORIN_MODULE(relayne, m) {
    m.doc() = module_doc;
    // The imports must come first, because the registrations below read names such as
    // chain_decorator and RunnableGenerator from the module.
    import_names(m);
    read_thoughts_setting(m);
    m.attr("metric_type") = metric_types();

    relayne::add_merge_dicts(m);
    relayne::add_sources(m);  // make_sources_documents, feedback
    relayne::add_charge(m);
    relayne::add_citation_filters(m);
    // add_parser captures m.attr("emit") at registration to recognise the module's own emit. That
    // makes emit a precondition, and a later reassignment of emit makes the parser call the
    // replacement instead.
    relayne::add_emission(m);
    relayne::add_parser(m);   // _astreaming_parse
    relayne::add_repetition_guard(m);
    // _astreaming_parse is read here, so this wrapping has to follow add_parser.
    m.attr("astreaming_parser") = vrt::documented(
        m.attr("RunnableGenerator")(m.attr("_astreaming_parse")),
        "The streaming answer parser. Takes a stream of {\"response_variables\": charge's dict} and "
        "{\"model_output\": the chat model's message chunks}, and yields the answer's text pieces as they come "
        "(citation marks <sup>n</sup> renumbered to the sources cited, unless the run turns citations off), "
        "notice and error events (dicts), and last the final record: answer, sources_documents, feedback, usage "
        "(time stamps and token costs read from the session's records). The run configuration's "
        "config[\"input\"][\"session_id\"] names the session. A notice or errors recorded for the run before "
        "it (in the run configuration) are yielded as events instead of the answer, those recorded meanwhile "
        "after the final record; a repetition or a wrong model output ends the stream with an error event "
        "instead of the record.");
}
