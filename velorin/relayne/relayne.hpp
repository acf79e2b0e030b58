// velorin.relayne: the answer stage. Response variables, cited sources and feedback,
// citation filtering, the emission log and repetition guard, notice events, the
// streaming parser and its final output record; each concern in its own file.
#pragma once

#include <cstddef>
#include <optional>

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace relayne {
namespace py = pybind11;

// Keys of the run configuration, stream chunks, response variables, hits and records.
namespace key {
inline const vrt::name configurable{"configurable"}, metadata{"metadata"}, input{"input"}, session_id{"session_id"},
    response_subscript_enabled{"response_subscript_enabled"}, duplicated_window_size{"duplicated_window_size"},
    duplicated_threashold{"duplicated_threashold"}, time_stamp{"time_stamp"}, chain_start_time{"chain_start_time"},
    first_char_time{"first_char_time"}, chain_end_time{"chain_end_time"};
inline const vrt::name response_variables{"response_variables"}, model_output{"model_output"},
    response_type{"response_type"}, confidence{"confidence"}, relevance{"relevance"},
    sources_documents{"sources_documents"}, llm{"LLM"}, external_service{"external_service"},
    data_source_query{"data_source_query"}, usage{"usage"}, token_cost{"token_cost"}, answer{"answer"},
    thoughts{"thoughts"}, feedback{"feedback"}, answer_image_urls{"answer_image_urls"}, model_name{"model_name"},
    id{"id"}, finish_reason{"finish_reason"};
inline const vrt::name recall_nodes{"recall_nodes"}, output_llm{"output_llm"}, chat_assistant_llm{"chat_assistant_llm"},
    sql_or_api_analysis_llm{"sql_or_api_analysis_llm"}, external_service_response_info{"external_service_response_info"},
    data_source_query_info{"data_source_query_info"};
inline const vrt::name event{"event"}, data{"data"}, status_code{"status_code"}, message{"message"};
inline const vrt::name text{"text"}, counter{"counter"}, timestamp{"timestamp"};  // keywords of `emit`
inline const vrt::name recall_missing{"recall_missing"}, high_quality_answer{"high_quality_answer"},
    similar_answer{"similar_answer"};
}  // namespace key

// Attribute and method names.
namespace attr {
inline const vrt::name metadata{"metadata"}, page_content{"page_content"}, content{"content"},
    reasoning_content{"reasoning_content"}, response_metadata{"response_metadata"}, messages{"messages"},
    relevance{"relevance"}, image_url{"image_url"}, mapping{"mapping"}, get_mapped_number{"get_mapped_number"},
    status_code{"status_code"}, message{"message"}, add{"__add__"}, sleep{"sleep"}, datetime{"datetime"};
inline const vrt::name get{"get"}, pop{"pop"}, items{"items"}, update{"update"}, extend{"extend"}, join{"join"},
    strip{"strip"}, lstrip{"lstrip"}, rsplit{"rsplit"}, dict{"dict"}, span{"span"}, end{"end"},
    fromtimestamp{"fromtimestamp"}, strftime{"strftime"}, format_exception{"format_exception"};
inline const vrt::name debug{"debug"}, info{"info"}, warning{"warning"}, error{"error"};  // logger levels
}  // namespace attr

// Fixed texts.
namespace text {
inline const vrt::name empty{""}, true_text{"true"}, length{"length"}, end_marker{"end"}, line_breaks{"\r\n"},
    all_fields{"*"}, default_session_id{"default_session_id"}, span_name{"zelStrOutputParser"}, slash{"/"},
    unknown_session{"unknown_session"}, timestamp_format{"%Y-%m-%d %H:%M:%S.%f"}, qa{"qa"},
    usage_prefix{"usage:"}, thought_prefix{"thought:"}, think_open{"<think>"}, think_close{"</think>"},
    unknown_type{"UNKNOWN"}, no_answer{"根据已知信息，无法回答该问题"};  // the known information cannot answer
}  // namespace text

// Names of the module's namespace, read at call time as a Python function reads its
// globals: the host's and the package's names it imported, its sibling's records, the
// library classes it uses, and its own functions (so the host or a test can replace any).
namespace globals {
inline const vrt::global set_thought{"set_thought"}, get_now_time{"get_now_time"},
    get_langfuse_trace{"get_langfuse_trace"}, hscan_redis_data{"hscan_redis_data"},
    getall_redis_data{"getall_redis_data"}, model_option_mapping{"model_option_mapping"},
    answer_type_feedback_base{"answer_type_feedback_base"}, llm_call_error{"LLMCallError"},
    extract_sup_numbers{"extract_sup_numbers"}, map_sup_numbers{"map_sup_numbers"},
    remove_sup_tags{"remove_sup_tags"}, filter_documents_by_indices{"filter_documents_by_indices"},
    filter_documents_by_mapping{"filter_documents_by_mapping"}, citation_manager{"CitationManager"};
inline const vrt::global streaming_output_model{"StreamingOutputModel"}, token_cost_model{"TokenCostModel"},
    source_document_model{"SourceDocumentModel"}, validation_error{"ValidationError"}, base_message{"BaseMessage"},
    chat_prompt_template{"ChatPromptTemplate"}, mapping_type{"Mapping"}, counter_type{"Counter"},
    asyncio{"asyncio"}, datetime{"datetime"}, traceback{"traceback"}, logger{"logger"};
inline const vrt::global metric_type{"metric_type"}, check_substring_repeat_times{"check_substring_repeat_times"},
    emit{"emit"}, merge_dicts{"merge_dicts"}, make_sources_documents{"make_sources_documents"}, feedback{"feedback"},
    filter_by_sup{"filter_source_and_format_answer_by_sup"},
    filter_by_mapping{"filter_source_and_format_answer_by_mapping"};
inline const vrt::global str_type{"str"}, value_error{"ValueError"}, type_error{"TypeError"},
    overflow_error{"OverflowError"};
}  // namespace globals

// `mapping.get(key)`, or `mapping.get(key, fallback)`.
inline py::object lookup(py::handle mapping, py::handle key, py::handle fallback = py::none()) {
    return vrt::get(mapping, key, fallback);
}

// The module's own functions below are called through the module (globals above), as a
// Python module calls its functions, so the host or a test can replace them.

// merge.cpp: merge_dicts
void add_merge_dicts(py::module_ m);

// sources.cpp: make_sources_documents, feedback
void add_sources(py::module_ m);

// charge.cpp
void add_charge(py::module_ m);

// citations.cpp: filter_source_and_format_answer_by_sup, ..._by_mapping
void add_citation_filters(py::module_ m);
// Registers the numbers that the citation marks of `text` cite with the stream's
// citation manager, in order; returns them (the helper may answer none for no marks).
py::object register_citations(py::handle citation_manager, py::handle text);

// emission.cpp
// The emission log of one piece, as the module's own `emit` logs it; returns the piece.
py::object emit_piece(py::object text, py::handle session_id, long counter, double timestamp);
// Seconds since the epoch, as time.time().
double now();
void add_emission(py::module_ m);
void add_repetition_guard(py::module_ m);

// events.cpp
// The event of the first waiting debug, info or warning notice; the lists it looks
// at leave the run metadata. With `keep_empty`, lists that hold no notice at all stay
// where they are: steps that see a copy of the run metadata record into those lists.
std::optional<py::object> take_notice_event(py::handle config, bool keep_empty);
// The recorded errors to stream: the "errors" list, taken out of the run metadata.
// With `keep_empty`, an empty list stays where it is and counts as no errors.
std::optional<py::object> take_errors(py::handle config, bool keep_empty);
// The "error" event of one recorded or collected error.
py::object error_event(py::handle error);

// marks.cpp
// A citation mark still open after this many characters is let go as plain text.
constexpr std::size_t longest_held_mark = 32;
// Where a citation mark begins that the end of the window (`length` characters) cuts
// off, within its last longest_held_mark - 1 characters; `length` when none does.
std::size_t open_mark_start(py::handle window, std::size_t length);

// output.cpp
// What the final-record assembly needs of one stream.
struct stream_result {
    py::object response;  // the merged response variables
    py::object answer;    // every delta of the stream, joined
    py::object session_id;
    bool cite_enabled;
    py::object citation_manager;
    py::object trace, span;
    py::object metadata;  // the run metadata
};
py::object final_record(const stream_result& s);

// parser.cpp
void add_parser(py::module_ m);

}  // namespace relayne
