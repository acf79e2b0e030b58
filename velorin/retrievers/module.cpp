// velorin.retrievers: retrieval routing — the access filter, the router over a
// knowledge base's vector stores, external knowledge and web-search tools, and the
// rebuild of every hit from its paragraph tree.
//
// The module namespace doubles as the registry in which the configuration's class
// names are resolved, so it binds every name the configuration may use.
#include <vector>

#include "retrievers.hpp"

namespace py = pybind11;

namespace {

// Binds every library and host name into the module; the configuration's class names and the later
// add_* steps read them from here as globals.
void import_namespace(py::module_ m) {
    vrt::import_names(m, "langchain_core.runnables",
                      {"RunnablePassthrough", "RunnablePick", "RunnableLambda", "RunnableParallel", "RouterRunnable",
                       "RunnableGenerator", "RunnableSequence"});
    // Renamed because the name chain is later taken by the runnable that add_chains stores.
    m.attr("chain_decorator") = vrt::import_from("langchain_core.runnables", "chain");
    vrt::import_names(m, "plexa_client.models", {"Filter", "FieldCondition"});
    // Both the copy module and deepcopy are bound, so the configuration can name either one.
    m.attr("copy") = py::module_::import("copy");
    vrt::import_names(m, "copy", {"deepcopy"});
    vrt::import_names(m, "itertools", {"combinations", "product"});
    vrt::import_names(m, "typing", {"List"});
    vrt::import_names(m, "collections", {"defaultdict"});
    vrt::import_names(m, "velorin.protocol", {"Document", "RetrieverInputModel", "SearchToolInputModel"});
    vrt::import_names(m, "utils.connections", {"get_plexa_client"});
    // The vector-store retriever and recommender are bound under the names that routing reads as
    // globals.
    m.attr("ZELRetriever") = vrt::import_from("community.retrievers.zel", "VectorStoreRetriever");
    m.attr("ZELRecommender") = vrt::import_from("community.retrievers.zel", "VectorStoreRecommender");
    vrt::import_names(m, "community.retrievers.zel", {"ExternalRetriever"});
    vrt::import_names(m, "community.retrievers.search_tool_retriever",
                      {"SearchToolRetriever", "BingSearchAPIWrapper", "TavilySearchAPIWrapper", "AliSearchAPIWrapper"});
    vrt::import_names(m, "velorin.vaulton", {"create_vs"});
    vrt::import_names(m, "velorin.mintor", {"load_config", "Mintor"});
    vrt::import_names(m, "velorin.values", {"RunnableValue"});
    vrt::import_names(m, "utils.logger", {"logger"});
    vrt::import_names(m, "utils.dbs", {"get_redis_data", "get_document_nodes_from_vs", "getall_redis_data"});
}

// `variables, configurables, mappings, config_map = load_config("retrievers")`
void load_configuration(py::module_ m) {
    // The result is unpacked like a four-name tuple; any iterable of exactly four items is
    // accepted.
    const py::object loaded = m.attr("load_config")("retrievers");
    std::vector<py::object> pieces;
    for (const py::handle piece : loaded) {
        // Raises as soon as a fifth item arrives, so the rest of a long iterator is never
        // consumed.
        if (pieces.size() == 4) vrt::raise(PyExc_ValueError, "too many values to unpack (expected 4)");
        pieces.push_back(py::reinterpret_borrow<py::object>(piece));
    }
    // A short result names its count: three items give "not enough values to unpack (expected 4,
    // got 3)".
    if (pieces.size() < 4)
        vrt::raise(PyExc_ValueError, vrt::text("not enough values to unpack (expected 4, got ", pieces.size(), ")"));
    m.attr("variables") = pieces[0];
    m.attr("configurables") = pieces[1];
    m.attr("mappings") = pieces[2];
    m.attr("config_map") = pieces[3];
}

}  // namespace

// What help(velorin.retrievers) says of the module.
constexpr const char* module_doc =
    "Retrieval: the mapping retrievers holds the host's retrieval chains by name; each builds the "
    "caller's access and metadata filter (make_user_filter), searches the knowledge bases' vector "
    "stores side by side, or routes to external knowledge, and returns the hits as Documents "
    "whose text is rebuilt from their paragraph trees. search_tool_retriever runs the web-search "
    "tools a request names.";

// Order matters: imports come first, then the configuration and client that later steps read;
// add_routing also binds the rebuild and external steps, and add_chains needs retriever_route and
// config_map.
VELORIN_MODULE(retrievers, m) {
    m.doc() = module_doc;
    import_namespace(m);
    retrievers::add_user_filter(m);
    load_configuration(m);
    // A single client is made at import, and every paragraph-tree node read goes through it as the
    // global client.
    m.attr("client") = m.attr("get_plexa_client")();
    retrievers::add_paragraph_tree(m);
    retrievers::add_routing(m);
    retrievers::add_chains(m);
    retrievers::add_search_tools(m);
}
