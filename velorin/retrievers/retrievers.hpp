// Retrieval routing: each concern adds its names to the module in its own file.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace retrievers {
namespace py = pybind11;

using vrt::truthy;

// ------------------------------------------------------------------ names shared by the concerns

// Filter mappings.
inline const vrt::name must{"must"}, should{"should"}, must_not{"must_not"}, key{"key"}, match{"match"},
    any{"any"}, value{"value"};
// The request and its recall settings.
inline const vrt::name input{"input"}, kb_id{"kb_id"}, allow{"allow"}, retriever_settings{"retriever_settings"},
    recall_topk{"recall_topk"}, recall_threshold_score{"recall_threshold_score"}, k{"k"},
    score_threshold{"score_threshold"}, search_kwargs{"search_kwargs"}, name_kw{"name"};
// Log levels of the host logger.
inline const vrt::name debug{"debug"}, info{"info"};

// Host and library names the module imported, read when used (replaceable, as globals).
inline const vrt::global logger{"logger"}, mappings{"mappings"}, RunnableLambda{"RunnableLambda"};

// ------------------------------------------------------------------ helpers

// `mapping.get(key, fallback)`, for any mapping the host hands in.
inline py::object lookup(py::handle mapping, py::handle item, py::handle fallback = py::none()) {
    return vrt::get(mapping, item, fallback);
}

inline void log(const vrt::name& level, py::handle text) { logger.get().attr(level)(text); }

// `[item]`: a new one-element list.
inline py::list list_of(py::handle item) {
    py::list out(1);
    out[0] = item;
    return out;
}

// A nested filter with one clause list: {"must": [...]}, {"should": [...]}, ...
inline py::dict nested(const vrt::name& clause, py::list conditions) {
    py::dict out;
    out[clause] = std::move(conditions);
    return out;
}

// {"key": K, "match": {form: operand}}
inline py::dict match_condition(py::handle field, const vrt::name& form, py::handle operand) {
    py::dict matched;
    matched[form] = operand;
    py::dict condition;
    condition[key] = field;
    condition[match] = matched;
    return condition;
}

// The id of an allowed or denied path: the last "/"-separated piece, blanks around the
// whole path stripped; a member that is not text fails here, as its id is taken.
py::object path_id(py::handle path);

// ------------------------------------------------------------------ the module's parts

// The module-level steps the routing step binds into its per-request runnables: made
// while the module is imported, kept as its private attributes and read as its globals,
// so a module imported again runs its own.
inline const vrt::global check_paragraphed_step{"_check_paragraphed"},  // after every vector-store retriever
    make_external_retriever_step{"_make_external_retriever"};              // (route_input, x) -> its retriever

// Each concern binds its functions and runnables into the module.
void add_user_filter(py::module_ m);     // make_user_filter
void add_paragraph_tree(py::module_ m);  // _get_document_nodes_from_vs, _batch_get_document_nodes_from_vs
void add_routing(py::module_ m);         // retriever_route
void add_chains(py::module_ m);          // make_output, retrievers, chain, key
void add_search_tools(py::module_ m);    // search_tool_retriever, search_tool_chain

// The module-level steps behind the routing step's per-request runnables.
void add_rebuild_step(py::module_ m);    // _check_paragraphed
void add_external_route(py::module_ m);  // _make_external_retriever, _empty_result

}  // namespace retrievers
