// velorin.entiro: a document's full text as payload points of the knowledge base's
// full-text collection (a store of texts, not a similarity index).
#include <cstddef>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace py = pybind11;

namespace {

constexpr const char* collection_suffix = "_entiro";
constexpr int chunk_size = 2048;
constexpr int chunk_overlap = 0;
constexpr int vector_size = 1;
constexpr int shard_number = 3;
constexpr double point_vector_value = 0.1;

py::object split_entiro(const vrt::call_args& a) {
    const py::object splitter = vrt::module_attr("RecursiveCharacterTextSplitterByToken")(
        py::arg("chunk_size") = chunk_size, py::arg("chunk_overlap") = chunk_overlap);
    py::list texts;
    texts.append(a["text"]);
    return splitter.attr("create_documents")(texts);
}

// A failed creation is only logged: the upsert then reports a still-missing collection.
void ensure_collection(const std::string& name) {
    if (vrt::truthy(vrt::module_attr("collection_exists")(name))) return;
    try {
        vrt::module_attr("plexa_client")
            .attr("create_collection")(
                py::arg("collection_name") = name,
                py::arg("vectors_config") = vrt::module_attr("VectorParams")(
                    py::arg("size") = vector_size, py::arg("distance") = vrt::module_attr("Distance").attr("DOT")),
                py::arg("shard_number") = shard_number);
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        vrt::module_attr("logger").attr("error")(e.value());
    }
}

py::dict fulltext_point(py::handle chunk, std::size_t index, py::handle file_id, py::handle source) {
    const py::object uuid = py::module_::import("uuid");
    py::dict meta;
    meta["chunk_id"] = py::str(uuid.attr("UUID")(py::arg("int") = index));
    meta["doc_file_id"] = file_id;
    meta["source"] = source;
    py::dict payload;
    payload["page_content"] = chunk.attr("page_content");
    payload["metadata"] = meta;
    py::list vector;
    vector.append(point_vector_value);
    py::dict point;
    point["id"] = py::str(uuid.attr("uuid4")());
    point["payload"] = payload;
    point["vector"] = vector;
    return point;
}

py::object save_entiro_as_payload_to_vs(const vrt::call_args& a) {
    const std::string collection_name = vrt::str(a["kb_id"]) + collection_suffix;
    ensure_collection(collection_name);
    const py::object chunks = vrt::module_attr("split_entiro")(a["text"]);
    py::list points;
    std::size_t index = 0;
    for (const py::handle chunk : chunks) points.append(fulltext_point(chunk, index++, a["file_id"], a["source"]));
    try {
        py::object result = vrt::module_attr("plexa_client").attr("upsert")(collection_name, py::arg("points") = points);
        vrt::log("info", vrt::text("save entiro to vs result: ", result));
        return result;
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        vrt::module_attr("logger").attr("error")(e.value());
        return py::none();
    }
}

vrt::param text_param(std::string name) { return vrt::annotated(vrt::arg(std::move(name)), "str"); }

}  // namespace

VELORIN_MODULE(entiro, m) {
    vrt::import_names(m, "utils.connections", {"plexa_client"});
    vrt::import_names(m, "utils.dbs", {"collection_exists"});
    vrt::import_names(m, "plexa_client.models", {"VectorParams", "Distance"});
    vrt::import_names(m, "community.text_splitters", {"RecursiveCharacterTextSplitterByToken"});
    vrt::import_names(m, "utils", {"logger"});
    m.attr("split_entiro") = vrt::function(m, {"split_entiro", {text_param("text")}}, split_entiro);
    m.attr("save_entiro_as_payload_to_vs") = vrt::function(
        m,
        {"save_entiro_as_payload_to_vs",
         {text_param("kb_id"), text_param("file_id"), text_param("source"), text_param("text")}},
        save_entiro_as_payload_to_vs);
}
