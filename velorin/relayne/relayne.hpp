// velorin.relayne: the answer stage. Response variables, cited sources and feedback,
// citation filtering, the emission log and repetition guard, notice events, the
// streaming parser and its final output record; each concern in its own file.
#pragma once

#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace relayne {
namespace py = pybind11;

// Python texts and objects made once at import: per-call and per-piece code reads
// these instead of building names or importing.
struct names {
    // Keys of the run configuration and its metadata.
    py::str configurable{"configurable"}, metadata{"metadata"}, input{"input"}, session_id{"session_id"},
        response_subscript_enabled{"response_subscript_enabled"}, duplicated_window_size{"duplicated_window_size"},
        duplicated_threashold{"duplicated_threashold"}, time_stamp{"time_stamp"}, chain_start_time{"chain_start_time"},
        first_char_time{"first_char_time"}, chain_end_time{"chain_end_time"}, errors{"errors"};
    // Keys of stream chunks, response variables and the response mapping.
    py::str response_variables{"response_variables"}, model_output{"model_output"}, response_type{"response_type"},
        confidence{"confidence"}, relevance{"relevance"}, sources_documents{"sources_documents"}, llm{"LLM"},
        external_service{"external_service"}, data_source_query{"data_source_query"}, usage{"usage"},
        token_cost{"token_cost"}, answer{"answer"}, thoughts{"thoughts"}, feedback{"feedback"},
        answer_image_urls{"answer_image_urls"}, model_name{"model_name"}, id{"id"};
    // Keys of the host's chain state that `charge` reads.
    py::str recall_nodes{"recall_nodes"}, output_llm{"output_llm"}, chat_assistant_llm{"chat_assistant_llm"},
        sql_or_api_analysis_llm{"sql_or_api_analysis_llm"}, external_service_response_info{"external_service_response_info"},
        data_source_query_info{"data_source_query_info"};
    // Keys of a hit's metadata, fields of a source record, feedback records.
    py::str metric_id{"metric_id"}, type{"type"}, source{"source"}, question{"question"}, title{"title"},
        definition{"definition"}, show_content{"show_content"}, doc_content{"doc_content"}, score{"score"},
        used{"used"}, data_type{"data_type"}, qa_id{"qa_id"}, doc_file_id{"doc_file_id"}, chunk_id{"chunk_id"},
        page_number{"page_number"}, segmentation_query{"segmentation_query"}, url{"url"},
        metric_type_field{"metric_type"}, content_field{"content"}, knowledge_type{"knowledge_type"},
        doc_chunk_id{"doc_chunk_id"}, recall_missing{"recall_missing"}, high_quality_answer{"high_quality_answer"},
        similar_answer{"similar_answer"}, unknown_type{"UNKNOWN"};
    // Events.
    py::str event{"event"}, data{"data"}, status_code{"status_code"}, message{"message"}, error{"error"},
        error_code{"error_code"};
    // Attribute and method names.
    py::str get{"get"}, pop{"pop"}, items{"items"}, update{"update"}, append{"append"}, extend{"extend"},
        join{"join"}, strip{"strip"}, lstrip{"lstrip"}, rsplit{"rsplit"}, dict{"dict"}, content{"content"},
        reasoning_content{"reasoning_content"}, response_metadata{"response_metadata"}, finish_reason{"finish_reason"},
        messages{"messages"}, span{"span"}, name{"name"}, end{"end"}, mapping{"mapping"},
        get_mapped_number{"get_mapped_number"}, image_url{"image_url"}, page_content{"page_content"},
        add{"__add__"}, contains{"__contains__"}, fromtimestamp{"fromtimestamp"}, strftime{"strftime"}, format_exception{"format_exception"};
    // Names this module reads from its own namespace at call time (host and package names).
    py::str set_thought{"set_thought"}, get_now_time{"get_now_time"}, get_langfuse_trace{"get_langfuse_trace"},
        extract_sup_numbers{"extract_sup_numbers"}, map_sup_numbers{"map_sup_numbers"},
        remove_sup_tags{"remove_sup_tags"}, filter_documents_by_indices{"filter_documents_by_indices"},
        filter_documents_by_mapping{"filter_documents_by_mapping"}, citation_manager{"CitationManager"},
        llm_call_error{"LLMCallError"}, check_substring_repeat_times{"check_substring_repeat_times"},
        hscan_redis_data{"hscan_redis_data"}, getall_redis_data{"getall_redis_data"},
        model_option_mapping{"model_option_mapping"}, answer_type_feedback_base{"answer_type_feedback_base"},
        streaming_output_model{"StreamingOutputModel"}, token_cost_model{"TokenCostModel"},
        source_document_model{"SourceDocumentModel"}, validation_error{"ValidationError"}, logger{"logger"},
        metric_type{"metric_type"}, traceback{"traceback"}, counter_class{"Counter"};
    // Fixed values.
    py::str think_open{"<think>"}, think_close{"</think>"};
    py::str empty{""}, true_text{"true"}, length{"length"}, end_marker{"end"}, line_breaks{"\r\n"}, all{"*"},
        default_session_id{"default_session_id"}, span_name{"zelStrOutputParser"}, slash{"/"},
        unknown_session{"unknown_session"}, timestamp_format{"%Y-%m-%d %H:%M:%S.%f"}, counter{"counter"},
        timestamp{"timestamp"}, qa{"qa"}, usage_prefix{"usage:"},
        thought_prefix{"thought:"}, no_answer_phrase{"根据已知信息，无法回答该问题"};  // the answer the knowledge could not give
    py::int_ zero{0}, one{1}, default_window_size{40};
    py::float_ epoch{0.0};

    // Objects taken from imported modules when the module is built.
    py::object base_message, chat_prompt_template, str_type, dict_type, mapping_abc, sleep, datetime;
    py::object value_error, type_error, overflow_error;
    py::dict data_type_mapping;              // chunk data type -> knowledge type of a source
    py::tuple notice_levels;                 // (list key, event name, code key) per notice level, in order
    py::tuple high_quality_response_types;   // answer types whose answers count as high quality
    py::dict tags;                           // hold-back tag -> its place in the scan order
    py::set tag_beginnings;                  // every proper beginning of a hold-back tag ("" included)
};
using names_ptr = std::shared_ptr<const names>;

names_ptr make_names();

// `mapping.get(key, fallback)`, without a method call for plain dicts.
py::object get(const names& n, py::handle mapping, py::handle key, py::handle fallback = py::none());
// `item in container`.
bool contains(const names& n, py::handle container, py::handle item);
// The attribute `name` of this module, read now (host names can be replaced at run time).
py::object own(py::handle name);
// Logs `text` at `level` through this module's logger.
void log(const names& n, const char* level, py::handle text);

// merge.cpp
// Merges `d2` into `d1` in place and returns `d1`.
py::object merge_dicts(const names& n, py::handle d1, py::handle d2);
void add_merge_dicts(py::module_ m, names_ptr n);

// sources.cpp
// (highest relevance, [SourceDocumentModel]) of the recalled documents.
py::tuple make_sources_documents(const names& n, py::handle recall_nodes);
// Sets x["feedback"] by the answer's types and first source; returns x.
py::object feedback(const names& n, py::handle x);
void add_sources(py::module_ m, names_ptr n);

// charge.cpp
void add_charge(py::module_ m, names_ptr n);

// citations.cpp
void filter_by_sup(const names& n, py::handle response);
void filter_by_mapping(const names& n, py::handle response, py::handle mappings);
void add_citation_filters(py::module_ m, names_ptr n);

// emission.cpp
// The emission log of one piece; returns the piece.
py::object emit_piece(const names& n, py::object text, py::handle session_id, long counter, double timestamp);
// Seconds since the epoch, as time.time().
double now();
void add_emission(py::module_ m, names_ptr n);
void add_repetition_guard(py::module_ m, names_ptr n);

// events.cpp
// The event of the first waiting debug, info or warning notice; the lists it looks
// at leave the run metadata.
std::optional<py::object> take_notice_event(const names& n, py::handle config);
// The "error" event of one recorded or collected error.
py::object error_event(const names& n, py::handle error);

// output.cpp
// What the final-record assembly needs of one stream.
struct stream_result {
    py::object response;          // the merged response variables
    py::object answer;            // every delta of the stream, joined
    py::object session_id;        // text
    bool cite_enabled;
    py::object citation_manager;
    py::object trace, span;
    py::object metadata;          // the run metadata
};
py::object final_record(const names& n, stream_result s);

// parser.cpp
void add_parser(py::module_ m, names_ptr n);

}  // namespace relayne
