// Full-text index update: the document's plain text goes into its OpenSearch
// document; a missing document of an "app" knowledge base goes to the full-text
// collection instead.
#include "vaulton.hpp"

namespace vaulton {
namespace {

constexpr const char* document_id_prefix = "document_";
constexpr const char* app_prefix = "app";
constexpr const char* fallback_failed_message = "opensearch not found, and save entiro to vs failed:";
// Seconds: opensearch-py takes a `timeout` given without `request_timeout` as the
// client's own time-out for the whole request, and does not send it to the server.
constexpr int update_timeout_seconds = 30;

const vrt::name document_plaintext_key{"document_plaintext"}, doc_key{"doc"}, id_key{"_id"},
    to_opensearch_key{"to_opensearch"}, opensearch_index_key{"opensearch_index"}, empty_text{""},
    error_type_attr{"error"}, index_not_found{"index_not_found_exception"};
const vrt::global save_entiro_as_payload_to_vs{"save_entiro_as_payload_to_vs"}, opensearch_client{"opensearch_client"},
    config{"config"}, not_found_error{"NotFoundError"}, opensearch_exception{"OpenSearchException"},
    opensearch_update_exception{"OpenSearchUpdateException"};

py::dict update_body(py::handle text) {
    py::dict fields;
    fields[document_plaintext_key] = text;
    py::dict body;
    body[doc_key] = fields;
    return body;
}

// The first node's source; the empty text when there is no node to take it from.
py::object first_source(py::handle nodes) {
    if (py::len(nodes) == 0) return py::reinterpret_borrow<py::object>(empty_text.get());
    return get(metadata(nodes[py::int_(0)]), keys::source, empty_text);
}

// The update found no document: store the text in the full-text collection when
// the record allows it. False when the record does not (nothing more to do).
bool save_missing_document(py::handle inputs, py::handle doc_id, py::handle nodes, py::handle text,
                           const std::string& document_id) {
    const py::object kb_id = inputs[keys::kb_id];
    const py::object source = first_source(nodes);
    if (doc_id.is_none() || kb_id.is_none() || !starts_with(vrt::str(kb_id), app_prefix)) {
        vrt::log("warning", vrt::text("invalid kb_id ", kb_id, " or file id ", doc_id));
        return false;
    }
    vrt::log("warning", "opensearch not found, save entiro to vs:" + document_id);
    // The save logs its own failure and gives None: the text is then in neither store,
    // and the caller must hear of it to run the step again.
    if (save_entiro_as_payload_to_vs(kb_id, doc_id, source, text).is_none()) {
        const std::string message = fallback_failed_message + document_id;
        py::object failure = opensearch_update_exception(py::arg("message") = message);
        vrt::raise_exception(failure);
    }
    return true;
}

// OpenSearch answers a missing index and a missing document with the same error class;
// its type tells them apart.
bool index_missing(const py::error_already_set& e) {
    return e.matches(not_found_error.get()) &&
           vrt::getattr(e.value(), error_type_attr.get(), py::none()).equal(index_not_found.get());
}

[[noreturn]] void raise_update_failure(const py::error_already_set& e, py::handle index) {
    const std::string text =
        index_missing(e) ? vrt::text("opensearch index ", index, " does not exist: ", e.value()) : error_text(e);
    py::object failure = opensearch_update_exception(py::arg("message") = text);
    vrt::raise_exception(failure);
}

py::object update_opensearch_index_document(const vrt::call_args& a) {
    const py::object& inputs = a["inputs"];
    const py::object doc_id = inputs[id_key];
    const py::object nodes = inputs[keys::loader_result][keys::docs];
    const py::object text = joined_page_contents(nodes);
    const std::string document_id = vrt::text(document_id_prefix, doc_id);
    const py::object client = opensearch_client.get();
    py::object index = py::none();
    try {
        index = vrt::get_item(config.get(), opensearch_index_key);
        try {
            client.attr("update")(py::arg("index") = index, py::arg("id") = document_id,
                                  py::arg("body") = update_body(text), py::arg("timeout") = update_timeout_seconds);
        } catch (py::error_already_set& e) {
            if (!e.matches(not_found_error.get())) throw;
            if (!save_missing_document(inputs, doc_id, nodes, text, document_id)) return py::none();
        }
        client.attr("indices").attr("refresh")(py::arg("index") = index);
    } catch (py::error_already_set& e) {
        if (!e.matches(opensearch_exception.get())) throw;
        raise_update_failure(e, index);
    }
    return py::none();
}

py::object wants_opensearch(const vrt::call_args& a) { return get(a["x"], to_opensearch_key); }
py::object record_doc_id(const vrt::call_args& a) { return get(a["x"], keys::doc_id); }
py::object record_kb_id(const vrt::call_args& a) { return get(a["x"], keys::kb_id); }
py::object record_loader_result(const vrt::call_args& a) { return get(a["x"], keys::loader_result); }

}  // namespace

void add_fulltext_update(py::module_ m) {
    m.attr("update_opensearch_index_document") = vrt::chain(vrt::function(
        m, {"update_opensearch_index_document", {vrt::arg("inputs")},
            "Writes the document's full text (the loaded nodes' texts joined) into its OpenSearch document "
            "document_<_id>, then refreshes the index. Takes {\"_id\", \"kb_id\", \"loader_result\"}; returns None. "
            "A missing document of an \"app\" knowledge base goes to the full-text collection instead; OpenSearch's "
            "failures are raised as the host's OpenSearch update error.",
            "", "None"},
        update_opensearch_index_document));

    const py::module_ runnables = py::module_::import("langchain_core.runnables");
    py::dict members;
    members["_id"] = vrt::function(m, {"record_doc_id", {vrt::arg("x")}}, record_doc_id);
    members["kb_id"] = vrt::function(m, {"record_kb_id", {vrt::arg("x")}}, record_kb_id);
    members["loader_result"] = vrt::function(m, {"record_loader_result", {vrt::arg("x")}}, record_loader_result);
    const py::object update = runnables.attr("RunnableParallel")(members) | m.attr("update_opensearch_index_document");
    const py::object condition = vrt::function(m, {"wants_opensearch", {vrt::arg("x")}}, wants_opensearch);
    m.attr("save_to_os") = runnables.attr("RunnableBranch")(py::make_tuple(condition, update),
                                                            runnables.attr("RunnablePassthrough")());
    vrt::documented(m.attr("save_to_os"),
                    "Stores a document's full text in OpenSearch when the ingestion record asks for it "
                    "(\"to_opensearch\" true): the loaded nodes' texts (record[\"loader_result\"][\"docs\"]) "
                    "joined, under the OpenSearch document document_<doc_id>, which the platform registered with the "
                    "file; returns None then. Without \"to_opensearch\" nothing is stored and the record is returned "
                    "unchanged. Failures of OpenSearch are raised as the host's OpenSearch update error.");
}

}  // namespace vaulton
