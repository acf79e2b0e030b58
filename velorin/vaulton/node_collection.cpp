// The knowledge base's node collection: one point per paragraph node, read back by
// node id to rebuild a hit's text and images.
#include <algorithm>
#include <cstddef>

#include "vaulton.hpp"

namespace vaulton {
namespace {

// Points are upserted in slices of this size: 150 points go as 64, 64 and 22.
constexpr std::size_t node_batch_size = 64;
// Every point's vector is the constant [1.0] (see node_point), so the vector carries no content.
// Points are told apart by their id and payload.
constexpr int node_vector_size = 1;
// Used only when this code creates the collection. An existing collection is kept with whatever
// vector size and shards it already has.
constexpr int node_shard_number = 3;
constexpr const char* table_type = "table";
// Wrapped around a table node's HTML in its stored text, after the description.
constexpr const char* table_open = "<表格>";
constexpr const char* table_close = "</表格>";

// Node keys and the constant texts written per node, made once.
const vrt::name doc_name_key{"doc_name"}, data_type_key{"data_type"}, next_node_key{"next_node"},
    parent_node_key{"parent_node"}, sibling_node_key{"sibling_node"}, is_title_key{"is_title"}, path_key{"path"},
    page_number_key{"page_number"}, reference_key{"reference"}, payload_key{"payload"}, id_key{"id"},
    vector_key{"vector"}, origin_file_name_key{"origin_file_name"}, default_data_type{"doc-chunk"}, text_type{"text"}, table_type_text{table_type},
    empty_text{""}, table_open_text{table_open}, table_close_text{table_close};
const vrt::global collection_exists_fn{"collection_exists"}, upsert_sparse_vecotr_fn{"upsert_sparse_vecotr"},
    get_plexa_client_fn{"get_plexa_client"}, store_document_nodes_fn{"store_document_nodes"};

// A node whose node_id is missing, None or empty is not stored by either path below.
bool has_node_id(py::handle doc) { return truthy(get(metadata(doc), keys::node_id)); }

// A table node stores its description and HTML; every other node its own text.
py::object node_text(py::handle doc, py::handle meta) {
    // A missing content type counts as "text", so only nodes typed exactly "table" take the table
    // path.
    if (!get(meta, keys::doc_content_type, text_type).equal(table_type_text)) return doc.attr(keys::page_content);
    py::object description = get(meta, keys::table_description);
    // None becomes the empty text so the concatenation below never adds None to a str.
    if (description.is_none()) description = py::reinterpret_borrow<py::object>(empty_text.get());
    const py::object html = get(meta, keys::html_content);
    // A table without HTML stores only its description, which may be empty. Otherwise the text is
    // the description, table_open, the HTML, then table_close.
    if (!truthy(html)) return description;
    return description + table_open_text.get() + html + table_close_text.get();
}

// Writes every key even when the node lacks it, with None or the default shown. This gives all
// stored payloads the same shape. doc_id and doc_name come from the caller, not from the node.
py::dict node_metadata(py::handle meta, py::handle doc_id, py::handle doc_name) {
    py::dict out;
    out[keys::doc_id] = doc_id;
    out[doc_name_key] = doc_name;
    out[data_type_key] = get(meta, data_type_key, default_data_type);
    out[keys::node_id] = get(meta, keys::node_id);
    out[next_node_key] = get(meta, next_node_key);
    out[parent_node_key] = get(meta, parent_node_key);
    out[sibling_node_key] = get(meta, sibling_node_key);
    out[keys::child_nodes] = get(meta, keys::child_nodes, py::list());
    out[is_title_key] = get(meta, is_title_key, py::bool_(false));
    out[path_key] = get(meta, path_key, py::list());
    out[keys::doc_content_type] = get(meta, keys::doc_content_type, text_type);
    out[page_number_key] = get(meta, page_number_key);
    out[reference_key] = get(meta, reference_key, py::list());
    out[keys::table_description] = get(meta, keys::table_description);
    out[keys::html_content] = get(meta, keys::html_content);
    out[keys::image_url] = get(meta, keys::image_url, py::list());
    return out;
}

py::dict node_point(py::handle doc, py::handle doc_id, py::handle doc_name) {
    const py::object meta = metadata(doc);
    py::dict payload;
    payload[keys::page_content] = node_text(doc, meta);
    payload[keys::metadata] = node_metadata(meta, doc_id, doc_name);
    py::dict point;
    // The point id is the node's own node_id, which has_node_id has already checked to be truthy.
    point[id_key] = get(meta, keys::node_id);
    point[payload_key] = payload;
    py::list vector;
    vector.append(1.0);
    point[vector_key] = vector;
    return point;
}

// After a failed creation: whether another save created the collection meanwhile. A
// look that fails itself leaves the creation failed, as if nobody had looked.
bool created_meanwhile(const std::string& name) {
    // Asks collection_exists a second time. Any failure of this check counts as "not created".
    try {
        return truthy(collection_exists_fn(name));
    } catch (py::error_already_set& e) {
        // Anything vrt::is_exception does not accept is rethrown unchanged rather than turned into
        // false.
        if (!vrt::is_exception(e)) throw;
        return false;
    }
}

// Creates the node collection; false (after logging) when it could not be created.
// Another save may create it between our check and our call: that counts as success.
bool ensure_node_collection(const std::string& name, py::handle client) {
    // An existing collection is used as it is. No check is made that its vector size, distance or
    // shard count match.
    if (truthy(collection_exists_fn(name))) return true;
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
        // Two saves may both see no collection, one creates it, and the other's creation fails.
        // The second save then finds it here and goes on storing.
        if (created_meanwhile(name)) return true;
        vrt::log("error", "create document_node collection failed: " + error_text(e));
        // False makes store_document_nodes return at once without storing any point.
        return false;
    }
}

void upsert_in_batches(const std::string& collection_name, const py::list& points) {
    const std::size_t count = py::len(points);
    // The end of each slice is clamped to count. The logged batch number is 1-based: the slice
    // starting at 128 is batch 3.
    for (std::size_t start = 0; start < count; start += node_batch_size) {
        const py::list batch = points[py::slice(start, std::min(start + node_batch_size, count), 1)];
        try {
            upsert_sparse_vecotr_fn(collection_name, batch);
        } catch (py::error_already_set& e) {
            // A failed batch is logged and skipped. Later batches are still sent, and the caller
            // is not told.
            if (!vrt::is_exception(e)) throw;
            vrt::log("error", vrt::text("Failed to store document node batch ", start / node_batch_size + 1,
                                        ", error: ", error_text(e)));
        }
    }
}

py::object store_document_nodes(const vrt::call_args& a) {
    const std::string collection_name = node_collection_name(a["kb_id"]);
    // None is returned both when storing went ahead and when the collection could not be made.
    if (!ensure_node_collection(collection_name, a["client"])) return py::none();
    const py::object& docs = a["docs"];
    py::list points;
    vrt::log("info", vrt::text("=====  Docs in 106 at vaulton: ", py::len(docs)));
    for (const py::handle doc : docs) {
        // Every stored node of this call gets the same doc_id, and origin_file_name as its
        // doc_name.
        if (has_node_id(doc)) points.append(node_point(doc, a["doc_id"], a["origin_file_name"]));
    }
    vrt::log("info", vrt::text("=====  Points in 143 at vaulton: ", py::len(points)));
    // Nothing is sent when no node carries a node_id.
    if (py::len(points) > 0) upsert_in_batches(collection_name, points);
    return py::none();
}

py::object check_and_store_nodes(const vrt::call_args& a) {
    const py::object& x = a["x"];
    const py::object loader_result = get(x, keys::loader_result, py::dict());
    // A record without loader_result, or with an empty one, passes through untouched.
    if (!truthy(loader_result)) return x;
    const py::object kb_id = get(x, keys::kb_id);
    py::list node_docs;
    for (const py::handle doc : get(loader_result, keys::docs, py::list())) {
        if (has_node_id(doc)) node_docs.append(doc);
    }
    const py::object doc_id = get(x, keys::doc_id);
    const py::object origin_file_name = get(x, origin_file_name_key);
    // Without a doc_id no node is stored and no client is requested.
    if (py::len(node_docs) > 0 && truthy(doc_id)) {
        const py::object client = get_plexa_client_fn();
        // Called through the module attribute store_document_nodes, by the same filtered list and
        // a fresh client.
        store_document_nodes_fn(kb_id, doc_id, origin_file_name, node_docs, client);
    }
    // The record is returned unchanged whether storing succeeded or not, so the next step always
    // receives it.
    return x;
}

}  // namespace

void add_node_collection(py::module_ m) {
    m.attr("store_document_nodes") = vrt::function(
        m,
        {"store_document_nodes",
         {vrt::arg("kb_id"), vrt::arg("doc_id"), vrt::arg("origin_file_name"), vrt::arg("docs"), vrt::arg("client")},
         "Stores a document's paragraph nodes (Documents) as points of the knowledge base's node collection, "
         "creating it when missing; a failure is logged, nothing is returned."},
        store_document_nodes);
    m.attr("check_and_store_nodes") = vrt::chain(
        vrt::function(m, {"check_and_store_nodes", {vrt::arg("x"), vrt::arg("config")},
                          "Stores the loaded nodes that carry a node_id (record[\"loader_result\"][\"docs\"]) in the "
                          "knowledge base's node collection, when the record has a doc_id. Takes and returns the "
                          "host's ingestion record; a failure to store is logged, not raised."},
                      check_and_store_nodes));
}

}  // namespace vaulton
