// Module init of velorin.embeddings: reads the configuration and the registrations
// once, in the order a reader of the module would expect.
#include "embeddings.hpp"
#include "runtime.hpp"

namespace py = pybind11;
namespace ve = velorin::embeddings;

namespace {

// Each name becomes a module attribute, where construct() and the registry look classes and
// helpers up by name at call time, so this must run before any client is built.
void import_host_names(py::module_ m) {
    vrt::import_names(m, "community.embeddings",
                      {"LocalOpenAIEmbeddings", "LocalRerankEmbeddings", "XinferenceReranker", "SparseEmbedding"});
    vrt::import_names(m, "langchain_community.embeddings",
                      {"AzureOpenAIEmbeddings", "OpenAIEmbeddings", "BaichuanTextEmbeddings", "MiniMaxEmbeddings"});
    vrt::import_names(m, "langchain_core.runnables", {"chain", "RunnablePassthrough"});
    vrt::import_names(m, "configs", {"get_configs"});
    vrt::import_names(m, "utils.dbs", {"hscan_redis_data", "get_redis_data"});
    vrt::import_names(m, "utils.logger", {"logger"});
}

}  // namespace

// What help(velorin.embeddings) says of the module.
constexpr const char* module_doc =
    "The embedding models: get_embedding_runnables returns the registry of embedding clients by "
    "model id (each entry's runnable embeds a query), built from the configuration and the model "
    "registrations in Redis and rebuilt when the registrations' version changes; "
    "compute_similarity and find_max_similarity_item compare vectors; the rerankers and the bm25 "
    "sparse embedding are built at import.";

VELORIN_MODULE(embeddings, m) {
    m.doc() = module_doc;
    import_host_names(m);
    ve::add_embed_query(m);
    // The factory must exist before the refresh below, since every registration's client is built
    // through this module attribute.
    ve::add_client_factory(m);

    m.attr("internal_embedding_params") = ve::embeddings_setting("LocalOpenAIEmbeddings");
    // Each LocalOpenAIEmbeddings setting becomes one client; the initial registry maps both
    // internal ids to this one list.
    m.attr("internal_embeddings") = ve::build_internal_embeddings(m.attr("internal_embedding_params"));
    m.attr("embedding_runnables") = ve::internal_registry(m.attr("internal_embeddings"));
    ve::add_similarity_functions(m);

    // Starts unset, so any version already stored counts as a change at the refresh below.
    m.attr("version") = py::str("");
    // Set before the refresh, because rewriting an Xinference registration writes this key into
    // its settings.
    ve::set_xinference_api_key(ve::embeddings_setting("xinference_api_key"));
    ve::add_fetch_embedding_params(m);
    ve::add_get_embedding_runnables(m);
    ve::free_registry_lock_in_forked_children(m);
    // Runs only after the fork handler is registered and the functions exist; at import a failed
    // read raises instead of keeping a registry.
    ve::refresh_registry_at_import();  // registrations already stored fill the registry now

    m.attr("rerank_embedding_models") = ve::embeddings_setting("reranker");
    m.attr("rerank_embeddings") = ve::build_rerankers(m.attr("rerank_embedding_models"));
    // Rerankers and the bm25 embedding are built last and never rebuilt.
    m.attr("bm25_embedding") = ve::build_bm25_embedding();
}
