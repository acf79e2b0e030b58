// The vector stores of a knowledge base: one per configured store class and
// embedding entry of the knowledge base's embedding model.
#include "vaulton.hpp"

namespace vaulton {
namespace {

// Redis key of a knowledge base's record: kb "k1" is read at "knowledge_base:k1", field
// embedding_model.
constexpr const char* kb_record_prefix = "knowledge_base:";
constexpr const char* binding_field = "embedding_model";
// This knowledge base always gets internal_embedding, whatever its binding holds.
constexpr const char* summary_kb_id = "API_summary_collection";
constexpr const char* internal_embedding = "internal_embedding";
constexpr const char* default_embedding = "default_embedding";
// Knowledge bases whose id starts with this never fall back to internal_embedding. Without a
// binding they get default_embedding.
constexpr const char* app_prefix = "app";
constexpr const char* sparse_vector_name = "bm25";

const vrt::name internal_embedding_text{internal_embedding}, default_embedding_text{default_embedding},
    sparse_vector_text{sparse_vector_name}, summary_kb_id_text{summary_kb_id}, config_key{"config"},
    params_key{"params"}, sparse_vectors_key{"sparse_vectors"}, embeddings_key{"embeddings"},
    model_name_key{"model_name"};
const vrt::global get_redis_data{"get_redis_data"}, get_plexa_client{"get_plexa_client"},
    get_async_plexa_client{"get_async_plexa_client"}, get_langfuse_trace{"get_langfuse_trace"},
    get_collection{"get_collection"}, get_embedding_runnables{"get_embedding_runnables"},
    vector_store_classes{"vector_store_classes"}, vs_configs{"vs_configs"};

// Converts the id to str before the lookups that follow: an integer 7 becomes "7".
py::object kb_id_text(const vrt::call_args& a) { return py::str(a["x"][keys::kb_id]); }

py::object get_embedding_by_kb(const vrt::call_args& a) {
    const py::object& x = a["x"];
    const py::object kb_id = get(x, keys::kb_id);
    const std::string kb = vrt::str(kb_id);
    // The binding is read first, whatever the rules below decide.
    const py::object binding =
        get_redis_data(kb_record_prefix + kb, binding_field, py::dict());
    // Cases in order: the summary kb gets internal_embedding. "k1" with no bound embedding_id also
    // gets internal_embedding. "app42" with no binding gets default_embedding. Any kb bound to
    // {"embedding_id": "e5"} gets "e5".
    if (kb_id.equal(summary_kb_id_text)) {
        x[keys::embedding_id] = internal_embedding_text;
    } else if (!truthy(get(binding, keys::embedding_id)) && !starts_with(kb, app_prefix)) {
        vrt::log("info", vrt::text("no binding embedding for kb:", kb, " in redis, so use internal_embedding"));
        x[keys::embedding_id] = internal_embedding_text;
    } else {
        x[keys::embedding_id] = get(binding, keys::embedding_id, default_embedding_text);
    }
    // x is changed in place and also returned. The create_vs pipeline relies on the in-place
    // change.
    return x;
}

// "bm25" when the collection declares that sparse vector, else None.
py::object sparse_vector_of(py::handle collection) {
    // config and params are indexed directly, so a collection description lacking either raises.
    const py::object sparse_vectors = get(collection[config_key][params_key], sparse_vectors_key);
    if (truthy(sparse_vectors) && sparse_vectors.contains(sparse_vector_text))
        return py::reinterpret_borrow<py::object>(sparse_vector_text.get());
    return py::none();
}

py::object build_store(py::handle cls, py::handle entry, py::handle sparse, py::handle kb_id, py::handle trace) {
    // Each store gets its own client and async client call. Its collection name is the kb id as
    // text, and its vector name is the entry's model_name.
    return cls(py::arg("client") = get_plexa_client(), py::arg("async_client") = get_async_plexa_client(),
               py::arg("embeddings") = entry[embeddings_key], py::arg("vector_name") = entry[model_name_key],
               py::arg("sparse_vector_name") = sparse, py::arg("collection_name") = py::str(kb_id),
               py::arg("trace") = trace);
}

py::object create_vs_by_yaml(const vrt::call_args& a) {
    const py::object& inputs = a["inputs"];
    const py::object trace = get_langfuse_trace(a["config"]);
    py::list stores;
    const py::object kb_id = inputs[keys::kb_id];
    const py::object collection = get_collection(kb_id);
    // A falsy collection description means the knowledge base does not exist: it is logged, then
    // raised as ValueError.
    if (!truthy(collection)) {
        const std::string message = vrt::text("kb not exists:", kb_id);
        vrt::log("error", message);
        vrt::raise(PyExc_ValueError, message);
    }
    const py::object sparse = sparse_vector_of(collection);
    const py::object registry = get_embedding_runnables();
    const py::object classes = vector_store_classes.get();
    for (const py::handle class_name : vs_configs.get()) {
        // Only the first pass can change the id. The default is written into inputs, so the
        // caller's dict holds it afterwards.
        if (!truthy(inputs[keys::embedding_id])) inputs[keys::embedding_id] = default_embedding_text;
        const py::object embedding_id = inputs[keys::embedding_id];
        // An id the registry lacks raises KeyError. Otherwise each entry yields one store, so 2
        // classes with 3 entries give 6 stores.
        for (const py::handle entry : registry[embedding_id]) {
            stores.append(build_store(classes[class_name], entry, sparse, kb_id, trace));
        }
    }
    // An empty vs_configs yields an empty list, not an error.
    return stores;
}

}  // namespace

void add_store_factory(py::module_ m) {
    m.attr("get_embedding_by_kb") = vrt::function(m, {"get_embedding_by_kb", {vrt::arg("x")},
                                                      "Sets x[\"embedding_id\"] to the embedding model the knowledge "
                                                      "base x[\"kb_id\"] is bound to, and returns x."},
                                                  get_embedding_by_kb);
    m.attr("create_vs_by_yaml") = vrt::function(
        m, {"create_vs_by_yaml", {vrt::arg("inputs"), vrt::arg("config")},
            "The vector stores of the knowledge base inputs[\"kb_id\"] for the embedding inputs[\"embedding_id\"] "
            "(\"default_embedding\" when empty), one per configured vector-store class and embedding entry; "
            "ValueError when the knowledge base has no collection."}, create_vs_by_yaml);

    const py::module_ runnables = py::module_::import("langchain_core.runnables");
    py::dict members;
    members["kb_id"] = vrt::function(m, {"kb_id_text", {vrt::arg("x")}}, kb_id_text);
    // RunnableParallel turns the input into {"kb_id": text} and drops every other key.
    // RunnablePassthrough calls get_embedding_by_kb but passes its own input on. Because that
    // function sets embedding_id in place, the id still reaches create_vs_by_yaml.
    py::object create_vs = runnables.attr("RunnableParallel")(members) |
                           runnables.attr("RunnablePassthrough")(m.attr("get_embedding_by_kb")) |
                           runnables.attr("RunnableLambda")(m.attr("create_vs_by_yaml"));
    // The name under which this pipeline appears in runnable traces.
    create_vs.attr("name") = "configurable_create_vs";
    m.attr("create_vs") = vrt::documented(
        create_vs, "The vector stores of a knowledge base: takes {\"kb_id\"} (or a record holding it) and returns "
                   "one store per configured vector-store class and entry of the embedding model the knowledge base "
                   "is bound to. Raises ValueError \"kb not exists:<kb_id>\" when the knowledge base has no "
                   "collection.");
}

}  // namespace vaulton
