// velorin.synonyms: the synonym sets of a request, compiled into one keyword
// automaton, and the chains that rewrite a question or a history with the sets'
// standard words.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace velorin::synonyms {
namespace py = pybind11;

// Texts used on every request: made once, so a request builds no name strings.
struct names {
    // request and step mappings
    py::str question{"question"};
    py::str history{"history"};
    py::str app_key{"app_key"};
    py::str app_id{"app_id"};
    py::str synonym_ids{"synonym_ids"};
    py::str actree{"synonym_word_actree"};
    py::str synonym_mapping{"synonym_word_new"};
    py::str content{"content"};
    // Redis records and synonym entries
    py::str synonyms_hash{"synonyms"};
    py::str word{"word"};
    py::str synonyms{"synonyms"};
    py::str app_level_prefix{"kb"};
    py::str separator{"\n-\n"};
    py::str separator_head{"\n-"};  // a synonym ending so runs into the next separator
    // tracing
    py::str span_redis{"redis_synonym"};
    py::str span_build{"build_actree"};
    py::str name{"name"};
    // attributes and methods
    py::str values{"values"};
    py::str startswith{"startswith"};
    py::str endswith{"endswith"};
    py::str split{"split"};
    py::str join{"join"};
    py::str sort{"sort"};
    py::str pop{"pop"};
    py::str dict{"dict"};
    py::str loads{"loads"};
    py::str format{"format"};
    py::str iter{"iter"};
    py::str add_word{"add_word"};
    py::str make_automaton{"make_automaton"};
    py::str span{"span"};
    py::str end{"end"};
    py::str info{"info"};
    py::str warning{"warning"};
    // module attributes read at call time
    py::str logger{"logger"};
    py::str json{"json"};
    py::str automaton_class{"Automaton"};
    py::str build_actree{"build_actree"};
    py::str get_redis_data{"get_redis_data"};
    py::str getall_redis_data{"getall_redis_data"};
    py::str get_langfuse_trace{"get_langfuse_trace"};
    // constant values
    py::str empty{""};
    // log texts
    py::str replaced_log{"synonym_word: from\n{}\nto\n{}"};
    py::str unchanged_log{"no need synonym replace: {}"};
    py::str no_actree_log{"no synonym_word_actree "};
    py::int_ all_sets{-1};
};
const names& keys();

// An attribute of this module, read now (as a Python module reads its globals).
inline py::object global(const py::str& name) { return py::getattr(vrt::this_module(), name); }

using vrt::contains;
using vrt::get;

// logger.<level>(message) through this module's `logger`.
void log(const py::str& level, py::handle message);

// actree.cpp: build_actree, memoised process-wide.
void add_actree_builder(py::module_ m);

// gathering.cpp: synonym_word_redis_data_handle and init_synonym_word_actree.
// The (synonym list, synonym mapping) of a list of synonym entries.
std::pair<py::list, py::dict> flatten_entries(py::handle entries);
void add_gathering(py::module_ m);

// rewriting.cpp: synonym_word_detect and synonym_history_detect.
void add_detection(py::module_ m);

// chains.cpp: synonym_word_detect_chain, synonym_history_detect_chain and chain.
void add_chains(py::module_ m);

}  // namespace velorin::synonyms
