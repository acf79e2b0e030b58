// The chunk writer: nodes first, then the knowledge base's stores, then every chunk,
// with its links into the node collection and its access fields, into every store.
#include "vaulton.hpp"

namespace vaulton {
namespace {

constexpr int fallback_batch_size = 16;
constexpr int retry_batch_size = 1;
// Entry keys safe to log: the client and runnable objects can carry API keys.
constexpr const char* loggable_entry_keys[] = {"model_name", "model_id", "dimension", "batch_size"};

const vrt::name collection_name_key{"collection_name"}, point_ids_key{"point_ids"}, next_hop_key{"next_hop"},
    properties_key{"properties"}, extend_method{"extend"}, vs_key{"vs"};
const vrt::global set_next_hop_fn{"set_next_hop"}, get_embedding_by_kb_fn{"get_embedding_by_kb"},
    get_embedding_runnables_fn{"get_embedding_runnables"}, object_type{"object"};
const vrt::name get_method{"get"}, add_documents_method{"add_documents"}, batch_size_key{"batch_size"};

py::object set_next_hop(const vrt::call_args& a) {
    const py::object meta = metadata(a["doc"]);
    const py::object node_id = get(meta, keys::node_id);
    py::list point_ids;
    if (!node_id.is_none()) point_ids.append(node_id);
    const py::object child_nodes = get(meta, keys::child_nodes);
    if (py::isinstance<py::list>(child_nodes) && py::len(child_nodes) > 0)
        vrt::call_method(point_ids, extend_method, child_nodes);
    py::dict hop;
    hop[collection_name_key] = a["collection_name"];
    hop[point_ids_key] = point_ids;
    py::list next_hop;
    next_hop.append(hop);
    meta[next_hop_key] = next_hop;
    return py::none();
}

// What the record gives its chunks, read once per record: an access field the record
// lacks gives each chunk a new empty list of its own.
struct record_access {
    py::object org, tags, custom_tags, keyinfo;  // empty handle: the record has no such key

    explicit record_access(py::handle x) {
        const py::object absent = object_type();
        const auto read = [&](const vrt::name& key) {
            py::object value = get(x, key, absent);
            return value.is(absent) ? py::object() : value;
        };
        org = read(keys::org);
        tags = read(keys::tags);
        custom_tags = read(keys::custom_tags);
        keyinfo = get(x, keys::keyinfo);
    }
};

// A chunk keeps its own access list; an absent or empty one takes the record's.
void fill_access_field(py::handle meta, const vrt::name& key, const py::object& record_value) {
    if (!truthy(get(meta, key))) meta[key] = record_value ? record_value : py::list();
}

void prepare_chunk(const record_access& record, py::handle chunk, const py::str& collection_name) {
    set_next_hop_fn(collection_name, chunk);
    const py::object meta = metadata(chunk);
    fill_access_field(meta, keys::org, record.org);
    fill_access_field(meta, keys::tags, record.tags);
    fill_access_field(meta, keys::custom_tags, record.custom_tags);
    if (truthy(record.keyinfo)) meta[properties_key] = record.keyinfo;
}

// The entries as text, without their client and runnable objects.
std::string describe_entries(py::handle entries) {
    if (entries.is_none()) return "None";
    py::list described;
    for (const py::handle entry : entries) {
        if (!py::isinstance<py::dict>(entry)) {
            described.append(py::type::of(entry).attr("__name__"));
            continue;
        }
        py::dict safe;
        for (const char* key : loggable_entry_keys) {
            if (entry.contains(key)) safe[key] = entry[key];
        }
        described.append(safe);
    }
    return vrt::str(described);
}

// The record's entries for the warning, read afresh; a warning never fails the save.
std::string current_entries_text(py::handle x) {
    try {
        const py::object registry = get_embedding_runnables_fn();
        return describe_entries(vrt::call_method(registry, get_method, x[keys::embedding_id]));
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        return "<unreadable entries>";
    }
}

// The batch size registered for the record's embedding model; 16 when it has none.
py::object batch_size_for(py::handle x) {
    try {
        const py::object registry = get_embedding_runnables_fn();
        return registry[py::object(x[keys::embedding_id])][py::int_(0)][batch_size_key];
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
    }
    vrt::log("warning", "get batchsize from embedding failed." + current_entries_text(x));
    return py::int_(fallback_batch_size);
}

void add_to_store(py::handle store, py::handle docs, py::handle batch_size) {
    try {
        store.attr(add_documents_method)(docs, py::arg("batch_size") = batch_size);
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        vrt::log("error", "add documents to vs failed: " + error_text(e));
        store.attr(add_documents_method)(docs, py::arg("batch_size") = retry_batch_size);
    }
}

py::object save_to_vs_step(const vrt::call_args& a) {
    const py::object& x = a["x"];
    const py::str collection_name(node_collection_name(get(x, keys::kb_id)));
    const record_access record(x);
    for (const py::handle store : x[vs_key]) {
        const py::object docs = x[keys::docs];
        for (const py::handle chunk : docs) prepare_chunk(record, chunk, collection_name);
        get_embedding_by_kb_fn(x);
        add_to_store(store, docs, batch_size_for(x));
    }
    return x;
}

}  // namespace

void add_chunk_writer(py::module_ m) {
    m.attr("set_next_hop") =
        vrt::function(m, {"set_next_hop", {vrt::arg("collection_name"), vrt::arg("doc")},
                          "Writes the chunk's next_hop: the node collection and the points (its node, then its "
                          "child nodes) retrieval follows to rebuild its text."}, set_next_hop);
    m.attr("_save_to_vs") = vrt::function(m, {"_save_to_vs", {vrt::arg("x")}}, save_to_vs_step);

    const py::module_ runnables = py::module_::import("langchain_core.runnables");
    m.attr("save_to_vs") = py::object(m.attr("check_and_store_nodes")) |
                           runnables.attr("RunnablePassthrough").attr("assign")(py::arg("vs") = m.attr("create_vs")) |
                           runnables.attr("RunnableLambda")(m.attr("_save_to_vs"));
    vrt::documented(m.attr("save_to_vs"),
                    "Stores a document's paragraph nodes and chunks. Takes the host's ingestion record (kb_id, "
                    "doc_id, origin_file_name, docs: the chunks as Documents, loader_result: the loaded nodes). "
                    "The nodes that carry a node_id go to the collection <kb_id>_document_nodes; then every chunk, "
                    "with its link to its nodes and its access fields, is written into each vector store of the "
                    "knowledge base (one per configured store class and embedding entry). Returns the record with "
                    "\"vs\", the list of those stores. Raises ValueError \"kb not exists:<kb_id>\" when the "
                    "knowledge base has no collection; the stores' and the embedding service's errors pass through.");
}

}  // namespace vaulton
