// The vector stores of a knowledge base: one per configured store class and
// embedding entry of the knowledge base's embedding model.
#include "vaulton.hpp"

namespace vaulton {
namespace {

constexpr const char* kb_record_prefix = "knowledge_base:";
constexpr const char* binding_field = "embedding_model";
constexpr const char* summary_kb_id = "API_summary_collection";
constexpr const char* internal_embedding = "internal_embedding";
constexpr const char* default_embedding = "default_embedding";
constexpr const char* app_prefix = "app";
constexpr const char* sparse_vector_name = "bm25";

py::object kb_id_text(const vrt::call_args& a) { return py::str(a["x"]["kb_id"]); }

py::object get_embedding_by_kb(const vrt::call_args& a) {
    const py::object& x = a["x"];
    const py::object kb_id = get(x, "kb_id");
    const std::string kb = vrt::str(kb_id);
    // The binding is read first, whatever the rules below decide.
    const py::object binding =
        vrt::module_attr("get_redis_data")(kb_record_prefix + kb, binding_field, py::dict());
    if (kb_id.equal(py::str(summary_kb_id))) {
        x["embedding_id"] = internal_embedding;
    } else if (!truthy(get(binding, "embedding_id")) && !starts_with(kb, app_prefix)) {
        vrt::log("info", vrt::text("no binding embedding for kb:", kb, " in redis, so use internal_embedding"));
        x["embedding_id"] = internal_embedding;
    } else {
        x["embedding_id"] = get(binding, "embedding_id", py::str(default_embedding));
    }
    return x;
}

// "bm25" when the collection declares that sparse vector, else None.
py::object sparse_vector_of(py::handle collection) {
    const py::object sparse_vectors = get(collection["config"]["params"], "sparse_vectors");
    if (truthy(sparse_vectors) && sparse_vectors.contains(sparse_vector_name)) return py::str(sparse_vector_name);
    return py::none();
}

py::object build_store(py::handle cls, py::handle entry, py::handle sparse, py::handle kb_id, py::handle trace) {
    return cls(py::arg("client") = vrt::module_attr("get_plexa_client")(),
               py::arg("async_client") = vrt::module_attr("get_async_plexa_client")(),
               py::arg("embeddings") = entry["embeddings"], py::arg("vector_name") = entry["model_name"],
               py::arg("sparse_vector_name") = sparse, py::arg("collection_name") = py::str(kb_id),
               py::arg("trace") = trace);
}

py::object create_vs_by_yaml(const vrt::call_args& a) {
    const py::object& inputs = a["inputs"];
    const py::object trace = vrt::module_attr("get_langfuse_trace")(a["config"]);
    py::list stores;
    const py::object kb_id = inputs["kb_id"];
    const py::object collection = vrt::module_attr("get_collection")(kb_id);
    if (!truthy(collection)) {
        const std::string message = vrt::text("kb not exists:", kb_id);
        vrt::log("error", message);
        vrt::raise(PyExc_ValueError, message);
    }
    const py::object sparse = sparse_vector_of(collection);
    const py::object registry = vrt::module_attr("get_embedding_runnables")();
    const py::object classes = vrt::module_attr("vector_store_classes");
    for (const py::handle class_name : vrt::module_attr("vs_configs")) {
        if (!truthy(inputs["embedding_id"])) inputs["embedding_id"] = default_embedding;
        const py::object embedding_id = inputs["embedding_id"];
        for (const py::handle entry : registry[embedding_id]) {
            stores.append(build_store(classes[class_name], entry, sparse, kb_id, trace));
        }
    }
    return stores;
}

}  // namespace

void add_store_factory(py::module_ m) {
    m.attr("get_embedding_by_kb") = vrt::function(m, {"get_embedding_by_kb", {vrt::arg("x")}}, get_embedding_by_kb);
    m.attr("create_vs_by_yaml") = vrt::function(
        m, {"create_vs_by_yaml", {vrt::arg("inputs"), vrt::arg("config")}}, create_vs_by_yaml);

    const py::module_ runnables = py::module_::import("langchain_core.runnables");
    py::dict members;
    members["kb_id"] = vrt::function(m, {"kb_id_text", {vrt::arg("x")}}, kb_id_text);
    py::object create_vs = runnables.attr("RunnableParallel")(members) |
                           runnables.attr("RunnablePassthrough")(m.attr("get_embedding_by_kb")) |
                           runnables.attr("RunnableLambda")(m.attr("create_vs_by_yaml"));
    create_vs.attr("name") = "configurable_create_vs";
    m.attr("create_vs") = create_vs;
}

}  // namespace vaulton
