// The knowledge base's node collection: one point per paragraph node, read back by
// node id to rebuild a hit's text and images.
#include <algorithm>
#include <cstddef>

#include "vaulton.hpp"

namespace vaulton {
namespace {

constexpr std::size_t node_batch_size = 64;
constexpr int node_vector_size = 1;
constexpr int node_shard_number = 3;
constexpr const char* table_type = "table";
constexpr const char* table_open = "<表格>";
constexpr const char* table_close = "</表格>";

bool has_node_id(py::handle doc) { return truthy(get(metadata(doc), "node_id")); }

// A table node stores its description and HTML; every other node its own text.
py::object node_text(py::handle doc, py::handle meta) {
    if (!get(meta, "doc_content_type", py::str("text")).equal(py::str(table_type))) return doc.attr("page_content");
    py::object description = get(meta, "table_description");
    if (description.is_none()) description = py::str("");
    const py::object html = get(meta, "html_content");
    if (!truthy(html)) return description;
    return description + py::str(table_open) + html + py::str(table_close);
}

py::dict node_metadata(py::handle meta, py::handle doc_id, py::handle doc_name) {
    py::dict out;
    out["doc_id"] = doc_id;
    out["doc_name"] = doc_name;
    out["data_type"] = get(meta, "data_type", py::str("doc-chunk"));
    out["node_id"] = get(meta, "node_id");
    out["next_node"] = get(meta, "next_node");
    out["parent_node"] = get(meta, "parent_node");
    out["sibling_node"] = get(meta, "sibling_node");
    out["child_nodes"] = get(meta, "child_nodes", py::list());
    out["is_title"] = get(meta, "is_title", py::bool_(false));
    out["path"] = get(meta, "path", py::list());
    out["doc_content_type"] = get(meta, "doc_content_type", py::str("text"));
    out["page_number"] = get(meta, "page_number");
    out["reference"] = get(meta, "reference", py::list());
    out["table_description"] = get(meta, "table_description");
    out["html_content"] = get(meta, "html_content");
    out["image_url"] = get(meta, "image_url", py::list());
    return out;
}

py::dict node_point(py::handle doc, py::handle doc_id, py::handle doc_name) {
    const py::object meta = metadata(doc);
    py::dict payload;
    payload["page_content"] = node_text(doc, meta);
    payload["metadata"] = node_metadata(meta, doc_id, doc_name);
    py::dict point;
    point["id"] = get(meta, "node_id");
    point["payload"] = payload;
    py::list vector;
    vector.append(1.0);
    point["vector"] = vector;
    return point;
}

// Creates the node collection; false (after logging) when it could not be created.
// Another save may create it between our check and our call: that counts as success.
bool ensure_node_collection(const std::string& name, py::handle client) {
    if (truthy(vrt::module_attr("collection_exists")(name))) return true;
    const py::object vector_params = vrt::module_attr("VectorParams");
    try {
        client.attr("create_collection")(
            py::arg("collection_name") = name,
            py::arg("vectors_config") = vector_params(py::arg("size") = node_vector_size,
                                                      py::arg("distance") = vrt::module_attr("Distance").attr("DOT"),
                                                      py::arg("on_disk") = false),
            py::arg("shard_number") = node_shard_number);
        return true;
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        if (truthy(vrt::module_attr("collection_exists")(name))) return true;
        vrt::log("error", "create document_node collection failed: " + error_text(e));
        return false;
    }
}

void upsert_in_batches(const std::string& collection_name, const py::list& points) {
    const std::size_t count = py::len(points);
    for (std::size_t start = 0; start < count; start += node_batch_size) {
        const py::list batch = points[py::slice(start, std::min(start + node_batch_size, count), 1)];
        try {
            vrt::module_attr("upsert_sparse_vecotr")(collection_name, batch);
        } catch (py::error_already_set& e) {
            if (!vrt::is_exception(e)) throw;
            vrt::log("error", vrt::text("Failed to store document node batch ", start / node_batch_size + 1,
                                        ", error: ", error_text(e)));
        }
    }
}

py::object store_document_nodes(const vrt::call_args& a) {
    const std::string collection_name = node_collection_name(a["kb_id"]);
    if (!ensure_node_collection(collection_name, a["client"])) return py::none();
    const py::object& docs = a["docs"];
    py::list points;
    vrt::log("info", vrt::text("=====  Docs in 106 at vaulton: ", py::len(docs)));
    for (const py::handle doc : docs) {
        if (has_node_id(doc)) points.append(node_point(doc, a["doc_id"], a["origin_file_name"]));
    }
    vrt::log("info", vrt::text("=====  Points in 143 at vaulton: ", py::len(points)));
    if (py::len(points) > 0) upsert_in_batches(collection_name, points);
    return py::none();
}

py::object check_and_store_nodes(const vrt::call_args& a) {
    const py::object& x = a["x"];
    const py::object loader_result = get(x, "loader_result", py::dict());
    if (!truthy(loader_result)) return x;
    const py::object kb_id = get(x, "kb_id");
    py::list node_docs;
    for (const py::handle doc : get(loader_result, "docs", py::list())) {
        if (has_node_id(doc)) node_docs.append(doc);
    }
    const py::object doc_id = get(x, "doc_id");
    const py::object origin_file_name = get(x, "origin_file_name");
    if (py::len(node_docs) > 0 && truthy(doc_id)) {
        const py::object client = vrt::module_attr("get_plexa_client")();
        vrt::module_attr("store_document_nodes")(kb_id, doc_id, origin_file_name, node_docs, client);
    }
    return x;
}

}  // namespace

void add_node_collection(py::module_ m) {
    m.attr("store_document_nodes") = vrt::function(
        m,
        {"store_document_nodes",
         {vrt::arg("kb_id"), vrt::arg("doc_id"), vrt::arg("origin_file_name"), vrt::arg("docs"), vrt::arg("client")}},
        store_document_nodes);
    m.attr("check_and_store_nodes") = vrt::chain(
        vrt::function(m, {"check_and_store_nodes", {vrt::arg("x"), vrt::arg("config")}}, check_and_store_nodes));
}

}  // namespace vaulton
