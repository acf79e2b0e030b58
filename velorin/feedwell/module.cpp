// velorin.feedwell: one file (or a list of web pages) becomes documents with chunk
// metadata, by the loader the run, the client or the file's extension chooses, or by
// the remote parser service.
#include "feedwell.hpp"

namespace py = pybind11;

namespace {

// These host modules supply configuration, storage, logging and the ApplicationError the loaders
// raise; tessaro_loaders is the host's loader package as a module object.
void import_host_names(py::module_ m) {
    vrt::import_names(m, "configs", {"get_configs", "Parameters"});
    vrt::import_names(m, "utils.dbs", {"redis_key_exists", "getall_redis_data"});
    vrt::import_names(m, "utils.logger", {"logger"});
    vrt::import_names(m, "utils.exceptions", {"ApplicationError"});
    m.attr("tessaro_loaders") = py::module_::import("community.feedwell");
}

void import_siblings(py::module_ m) {
    vrt::import_names(m, "velorin.protocol", {"Document", "LoaderInputModel", "LoaderOutputModel"});
    vrt::import_names(m, "velorin.values",
                      {"create_config_runnable", "create_single_config_runnable", "create_multi_config_runnable"});
}

// LangChain's loaders; the host's headless-browser loader takes the place of LangChain's.
void import_loader_classes(py::module_ m) {
    // The first import brings in LangChain's loaders. The second then rebinds AsyncChromiumLoader
    // to the host's loader, so it must come after.
    vrt::import_names(m, "langchain_community.document_loaders",
                      {"TextLoader", "UnstructuredExcelLoader", "BSHTMLLoader", "UnstructuredEmailLoader",
                       "CoNLLULoader", "JSONLoader", "AsyncHtmlLoader", "AsyncChromiumLoader"});
    vrt::import_names(m, "community.feedwell.tessaro_chromium_loader", {"AsyncChromiumLoader"});
    vrt::import_names(m, "langchain_community.document_transformers", {"BeautifulSoupTransformer"});
}

// The HTTP and multidict names serve the web loader and remote parser code; the runnable classes
// are what the loader chains are built from.
void import_libraries(py::module_ m) {
    m.attr("requests") = py::module_::import("requests");
    m.attr("json") = py::module_::import("json");
    vrt::import_names(m, "aiohttp",
                      {"ClientSession", "ClientError", "ClientConnectionError", "ClientResponseError",
                       "ServerTimeoutError", "RequestInfo", "InvalidUrlClientError"});
    vrt::import_names(m, "yarl", {"URL"});
    vrt::import_names(m, "multidict", {"CIMultiDict", "CIMultiDictProxy"});
    vrt::import_names(m, "langchain_core.runnables",
                      {"RouterRunnable", "RunnableBranch", "RunnableLambda", "RunnableParallel",
                       "RunnablePassthrough"});
}

}  // namespace

// What help(velorin.feedwell) says of the module.
constexpr const char* module_doc =
    "Document loading: document_loader takes a mapping with \"file_path\" and \"urls\" and returns "
    "the document's nodes as Documents with chunk metadata, loaded by the loader that the run, "
    "the client or the file's extension chooses, or by the remote parser service.";

// Every import comes before the add_ calls, because those read module globals. add_remote_parser
// defines call_api and insert_metadata, so it must precede add_loader_selection, which builds
// chains on them.
VELORIN_MODULE(feedwell, m) {
    m.doc() = module_doc;
    import_host_names(m);
    import_siblings(m);
    import_loader_classes(m);
    import_libraries(m);
    m.attr("ResponseTooLarge") = vrt::http::response_too_large();
    feedwell::add_web_loader(m);
    feedwell::add_text_files(m);
    feedwell::add_client_parsers(m);
    feedwell::add_loader_table(m);
    feedwell::add_remote_parser(m);
    feedwell::add_loader_selection(m);
}
