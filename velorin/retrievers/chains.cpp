// The routed retrieval chains: request -> route input -> router -> one list of documents.
#include "retrievers.hpp"

namespace retrievers {
namespace {

// Method names used by make_output: values() on the router's result and extend() on the list being
// built.
const vrt::name values{"values"}, extend{"extend"};

// The route's lists, one after the other in the mapping's order.
py::object make_output(const vrt::call_args& a) {
    // The router's result (a[0]) maps each store's name to its list of Documents, so {"a": [d1,
    // d2], "b": [d3]} becomes [d1, d2, d3]; nothing is deduplicated, and an empty mapping gives
    // [].
    py::list out;
    for (const py::handle part : vrt::call_method(a[0], values)) vrt::call_method(out, extend, part);
    return out;
}

// {key, input[, vs], <configurable id>...}: what the routing step reads of one request.
py::object route_input_step(py::module_ m, const char* route_name, bool with_stores) {
    // One member per field the routing step reads; RunnableParallel runs each of them on the same
    // request.
    py::dict members;
    members["key"] = m.attr("RunnableValue")(py::arg("value") = route_name);
    members["input"] = m.attr("RunnablePassthrough")();
    // create_vs goes in as a callable, so it runs on each request and yields the stores that
    // retriever_route reads under vs; the external route leaves it out.
    if (with_stores) members["vs"] = m.attr("create_vs");
    // The configurable entries are copied in last, so an entry named key, input or vs would
    // replace the member set above.
    for (const auto entry : m.attr("config_map").attr("items")()) members[entry[py::int_(0)]] = entry[py::int_(1)];
    return m.attr("RunnableParallel")(members);
}

// The route input feeds retriever_route, whose result make_output flattens; run_name is the run's
// name, which both store routes share.
py::object routed_chain(py::module_ m, const char* route_name, bool with_stores, const char* run_name) {
    return m.attr("RunnableSequence")(route_input_step(m, route_name, with_stores), m.attr("retriever_route"),
                                      m.attr("make_output"), py::arg("name") = run_name);
}

// List[Document]: the output type declared on the store chains.
py::object list_of_documents(py::module_ m) { return m.attr("List")[m.attr("Document")]; }

constexpr const char* request_doc =
    "Takes the request (RetrieverInputModel): kb_id, query, the query's vector under each store's vector name "
    "and its sparse \"bm25\", the caller's access (allow and deny paths, org, tags), retriever_doc_kvs (document "
    "properties) and retriever_settings. ";
constexpr const char* store_route_doc =
    "Returns the hits as Documents, best first, each text rebuilt from its paragraph tree, with its score in "
    "metadata[\"score\"]; a request with no org, allow or deny sees nothing. Raises ValueError for more than 16 "
    "tag groups; the vector store's errors pass through.";

// The name must match exactly; any other name gets the external-knowledge text.
std::string route_doc(std::string_view route_name) {
    if (route_name == "vs_retriever")
        return vrt::text("Searches the knowledge base's vector stores, every store of its embedding model, within "
                         "the caller's access. ", request_doc, store_route_doc);
    if (route_name == "vs_recommender")
        return vrt::text("Recommends documents from the knowledge base's vector stores, through each store's "
                         "recommender, within the caller's access. ", request_doc, store_route_doc);
    return vrt::text("The external knowledge of the knowledge base kb_id, through the host's external-knowledge "
                     "retriever. ", request_doc, "Returns a list of Documents.");
}

}  // namespace

// Reads retriever_route, create_vs, RunnableValue and config_map from the module, so it must run
// after add_routing and load_configuration.
void add_chains(py::module_ m) {
    m.attr("make_output") = vrt::chain(vrt::function(
        m, {"make_output", {vrt::arg("inputs")}, "The routes' lists of documents, one after the other, as one list."},
        make_output));
    py::dict chains;
    // The dict is bound first and filled afterwards; the module attribute is this same object, so
    // it sees every entry.
    m.attr("retrievers") = chains;
    for (const char* route_name : {"vs_retriever", "vs_recommender"}) {
        const py::object chain = routed_chain(m, route_name, true, "configurable_retriever")
                                     .attr("with_types")(py::arg("input_type") = m.attr("RetrieverInputModel"),
                                                         py::arg("output_type") = list_of_documents(m));
        chains[route_name] = vrt::documented(chain, route_doc(route_name));
        // key and chain are overwritten on each pass, so after the loop they hold vs_recommender
        // and its undocumented chain.
        m.attr("key") = route_name;
        m.attr("chain") = chain;
    }
    // The external chain gets no vs member and no declared input or output types.
    chains["external_retriever"] = vrt::documented(routed_chain(m, "external_retriever", false, "external_retriever"),
                                                   route_doc("external_retriever"));
}

}  // namespace retrievers
