// The document stores: each concern adds its names to the module in its own file.
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace vaulton {
namespace py = pybind11;

using vrt::truthy;

// Keys and attribute names the module's steps read per record, chunk or node (made once).
namespace keys {
inline const vrt::name metadata{"metadata"}, page_content{"page_content"}, node_id{"node_id"},
    child_nodes{"child_nodes"}, kb_id{"kb_id"}, doc_id{"doc_id"}, docs{"docs"}, loader_result{"loader_result"},
    embedding_id{"embedding_id"}, doc_content_type{"doc_content_type"}, image_url{"image_url"},
    doc_file_id{"doc_file_id"}, source{"source"}, table_description{"table_description"},
    html_content{"html_content"}, org{"org"}, tags{"tags"}, custom_tags{"custom_tags"}, keyinfo{"keyinfo"};
}

// `mapping.get(key, fallback)`: works on any mapping the host hands in.
inline py::object get(py::handle mapping, const vrt::name& key, py::handle fallback = py::none()) {
    return vrt::get_item(mapping, key, fallback);
}

// A metadata mapping of a `Document`.
inline py::object metadata(py::handle doc) { return doc.attr(keys::metadata); }

// The text of an exception, as `str(e)`.
inline std::string error_text(const py::error_already_set& e) { return vrt::str(e.value()); }

// The documents' texts joined with nothing between them: the document's full text.
inline py::object joined_page_contents(py::handle docs) {
    py::list texts;
    for (const py::handle doc : docs) texts.append(doc.attr(keys::page_content));
    return py::str("").attr("join")(texts);
}

// The knowledge base's node collection, where chunks' `next_hop` points.
inline std::string node_collection_name(py::handle kb_id) { return vrt::str(kb_id) + "_document_nodes"; }

inline bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Each concern binds its functions and runnables into the module (in import order).
void add_store_factory(py::module_ m);     // get_embedding_by_kb, create_vs_by_yaml, create_vs
void add_node_collection(py::module_ m);   // check_and_store_nodes, store_document_nodes
void add_chunk_writer(py::module_ m);      // set_next_hop, _save_to_vs, save_to_vs
void add_image_upload(py::module_ m);      // _upload_image_via_api, _save_to_minio, save_to_minio
void add_summary(py::module_ m);           // save_summary
void add_fulltext_update(py::module_ m);   // update_opensearch_index_document, save_to_os

}  // namespace vaulton
