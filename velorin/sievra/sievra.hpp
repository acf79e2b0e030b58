// velorin.sievra: a chat model fills the document properties defined for an
// application's knowledge bases from the user's question, giving retrieval its
// `retriever_doc_kvs` (property name -> (type, value)).
#pragma once

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace velorin::sievra {
namespace py = pybind11;

inline const vrt::global json{"json"}, logger{"logger"};

// definitions.cpp: get_app_document_kvs_from_redis, get_app_document_kvs_str.
void add_definitions(py::module_ m);

// reply.cpp: parse_llm_kvs_result, generate_retriever_kvs.
void add_reply_parsing(py::module_ m);

// history.cpp: format_history.
void add_format_history(py::module_ m);

// extraction_chain.cpp: model_binding and the exported chain.
void add_model_binding(py::module_ m);
void add_extraction_chain(py::module_ m);

}  // namespace velorin::sievra
