// velorin.vaulton: the document stores of a knowledge base and the storing steps of
// one document (nodes, chunks, images, full text, summary).
#include "vaulton.hpp"

namespace py = pybind11;

namespace {

// Binds the host application's names as attributes of this module. The step files look up names
// such as opensearch_client, minio_client, config, get_configs and Plexa by these same spellings,
// so each must be bound here before a step runs.
void import_host_names(py::module_ m) {
    vrt::import_names(m, "configs", {"get_configs"});
    vrt::import_names(m, "utils.dbs", {"get_redis_data", "get_collection", "collection_exists", "upsert_sparse_vecotr"});
    vrt::import_names(m, "utils.connections",
                      {"get_plexa_client", "get_async_plexa_client", "minio_client", "opensearch_client", "config"});
    vrt::import_names(m, "utils.logger", {"logger"});
    vrt::import_names(m, "utils.langfuse_tools", {"get_langfuse_trace"});
    vrt::import_names(m, "utils.exceptions", {"OpenSearchUpdateException"});
    vrt::import_names(m, "community.vectorstores.plexa", {"Plexa"});
    vrt::import_names(m, "plexa_client.http.models", {"VectorParams", "Distance"});
    vrt::import_names(m, "opensearchpy.exceptions", {"NotFoundError", "OpenSearchException"});
    // requests and time are bound as whole modules: the image upload reads requests.HTTPError and
    // time.time from them.
    m.attr("requests") = py::module_::import("requests");
    m.attr("time") = py::module_::import("time");
    vrt::import_names(m, "base64", {"b64decode"});
    m.attr("chain_decorator") = py::module_::import("langchain_core.runnables").attr("chain");
}

void import_siblings(py::module_ m) {
    vrt::import_names(m, "velorin.embeddings", {"get_embedding_runnables"});
    vrt::import_names(m, "velorin.entiro", {"save_entiro_as_payload_to_vs"});
}

// Read once at import; a missing entry is kept as None and fails at first use.
void read_settings(py::module_ m) {
    // Must run after import_host_names, because it calls get_configs and reads Plexa from the
    // module's attributes.
    const py::object get_configs = m.attr("get_configs");
    // create_vs_by_yaml iterates this mapping. Each key it yields is looked up in
    // vector_store_classes as a store class name.
    m.attr("vs_configs") = get_configs("configurables").attr("get")("vectorstores");
    m.attr("zel_service_config") = get_configs("service").attr("get")("zel_service");
    // Only "Plexa" is registered. A vectorstores entry under any other name raises KeyError when
    // create_vs_by_yaml indexes this dict with it.
    py::dict classes;
    classes["Plexa"] = m.attr("Plexa");
    m.attr("vector_store_classes") = classes;
}

}  // namespace

// What help(velorin.vaulton) says of the module.
constexpr const char* module_doc =
    "A knowledge base's document stores and the storing steps of one document: create_vs builds "
    "the knowledge base's vector stores; save_to_minio uploads the images of image chunks, "
    "save_to_vs stores the paragraph nodes and the chunks, save_to_os writes the full text into "
    "OpenSearch (or the full-text collection), and save_summary hands the full text to the host's "
    "summary chain. Each step takes the host's ingestion record.";

// Host names, sibling functions and settings are bound first. Then each add_ function sets its own
// steps and helpers on the module.
VELORIN_MODULE(vaulton, m) {
    m.doc() = module_doc;
    import_host_names(m);
    import_siblings(m);
    read_settings(m);
    vaulton::add_store_factory(m);
    vaulton::add_node_collection(m);
    vaulton::add_chunk_writer(m);
    // Also sets image_upload_timeout and image_upload_max_reply_bytes as module attributes. The
    // upload reads them at each attempt, so assigning new values after import takes effect.
    vaulton::add_image_upload(m);
    vaulton::add_summary(m);
    vaulton::add_fulltext_update(m);
}
