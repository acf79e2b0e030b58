// The chunk writer: nodes first, then the knowledge base's stores, then every chunk,
// with its links into the node collection and its access fields, into every store.
#include "vaulton.hpp"

namespace vaulton {
namespace {

constexpr int fallback_batch_size = 16;
constexpr int retry_batch_size = 1;
// Entry keys safe to log: the client and runnable objects can carry API keys.
constexpr const char* loggable_entry_keys[] = {"model_name", "model_id", "dimension", "batch_size"};

py::object set_next_hop(const vrt::call_args& a) {
    const py::object meta = metadata(a["doc"]);
    const py::object node_id = get(meta, "node_id");
    py::list point_ids;
    if (!node_id.is_none()) point_ids.append(node_id);
    const py::object child_nodes = get(meta, "child_nodes");
    if (py::isinstance<py::list>(child_nodes) && py::len(child_nodes) > 0) point_ids.attr("extend")(child_nodes);
    py::dict hop;
    hop["collection_name"] = a["collection_name"];
    hop["point_ids"] = point_ids;
    py::list next_hop;
    next_hop.append(hop);
    meta["next_hop"] = next_hop;
    return py::none();
}

// A chunk keeps its own access list; an absent or empty one takes the record's.
void fill_access_field(py::handle meta, py::handle x, const char* key) {
    if (!truthy(get(meta, key))) meta[key] = get(x, key, py::list());
}

void prepare_chunk(py::handle x, py::handle chunk, const py::str& collection_name) {
    vrt::module_attr("set_next_hop")(collection_name, chunk);
    const py::object meta = metadata(chunk);
    fill_access_field(meta, x, "org");
    fill_access_field(meta, x, "tags");
    fill_access_field(meta, x, "custom_tags");
    const py::object keyinfo = get(x, "keyinfo");
    if (truthy(keyinfo)) meta["properties"] = keyinfo;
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
        const py::object registry = vrt::module_attr("get_embedding_runnables")();
        return describe_entries(registry.attr("get")(x["embedding_id"]));
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        return "<unreadable entries>";
    }
}

// The batch size registered for the record's embedding model; 16 when it has none.
py::object batch_size_for(py::handle x) {
    try {
        const py::object registry = vrt::module_attr("get_embedding_runnables")();
        return registry[py::object(x["embedding_id"])][py::int_(0)]["batch_size"];
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
    }
    vrt::log("warning", "get batchsize from embedding failed." + current_entries_text(x));
    return py::int_(fallback_batch_size);
}

void add_to_store(py::handle store, py::handle docs, py::handle batch_size) {
    try {
        store.attr("add_documents")(docs, py::arg("batch_size") = batch_size);
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        vrt::log("error", "add documents to vs failed: " + error_text(e));
        store.attr("add_documents")(docs, py::arg("batch_size") = retry_batch_size);
    }
}

py::object save_to_vs_step(const vrt::call_args& a) {
    const py::object& x = a["x"];
    const py::str collection_name(node_collection_name(get(x, "kb_id")));
    for (const py::handle store : x["vs"]) {
        const py::object docs = x["docs"];
        for (const py::handle chunk : docs) prepare_chunk(x, chunk, collection_name);
        vrt::module_attr("get_embedding_by_kb")(x);
        add_to_store(store, docs, batch_size_for(x));
    }
    return x;
}

}  // namespace

void add_chunk_writer(py::module_ m) {
    m.attr("set_next_hop") =
        vrt::function(m, {"set_next_hop", {vrt::arg("collection_name"), vrt::arg("doc")}}, set_next_hop);
    m.attr("_save_to_vs") = vrt::function(m, {"_save_to_vs", {vrt::arg("x")}}, save_to_vs_step);

    const py::module_ runnables = py::module_::import("langchain_core.runnables");
    m.attr("save_to_vs") = py::object(m.attr("check_and_store_nodes")) |
                           runnables.attr("RunnablePassthrough").attr("assign")(py::arg("vs") = m.attr("create_vs")) |
                           runnables.attr("RunnableLambda")(m.attr("_save_to_vs"));
}

}  // namespace vaulton
