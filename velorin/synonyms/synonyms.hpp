// velorin.synonyms: the synonym sets of a request, compiled into one keyword
// automaton, and the chains that rewrite a question or a history with the sets'
// standard words.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace velorin::synonyms {
namespace py = pybind11;

// Keys of the request and of the gathering step's output, shared by the steps.
inline const vrt::name question{"question"}, history{"history"}, actree{"synonym_word_actree"},
    synonym_mapping{"synonym_word_new"}, empty_text{""};
// The separator of the synonyms joined into an automaton's key text.
inline const vrt::name separator{"\n-\n"};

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
