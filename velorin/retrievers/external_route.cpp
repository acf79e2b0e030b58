// The external-knowledge route: the host's external retriever serves a knowledge base
// only when the request's allow list names it.
#include "retrievers.hpp"

namespace retrievers {
namespace {

constexpr int default_top_k = 5;
constexpr double default_score_threshold = 0.03;

bool allow_list_names(py::handle allow, py::handle kb_id) {
    py::list ids;
    for (const py::handle path : allow) ids.append(path_id(path));
    return ids.contains(py::str(kb_id));
}

py::object external_retriever(py::handle request, py::handle kb_id) {
    const constants& n = names();
    const py::object settings = get(get(request, n.retriever_settings, py::dict()), kb_id, py::dict());
    py::dict search_kwargs;
    search_kwargs[n.kb_id] = kb_id;
    search_kwargs[n.k] = get(settings, n.recall_topk, py::int_(default_top_k));
    search_kwargs[n.score_threshold] = get(settings, n.recall_threshold_score, py::float_(default_score_threshold));
    py::dict arguments;
    arguments[n.name] = n.external_retriever_name;
    arguments[n.search_kwargs] = search_kwargs;
    return attr(n.ExternalRetriever)(**arguments);
}

// (route_input, x): the step reads the request of the route input, not its own input.
vrt::task make_external_retriever(vrt::call_args a) {
    const constants& n = names();
    const py::object request = a[0][n.input];
    const py::object kb_id = request[n.kb_id];
    const py::object allow = get(request, n.allow, py::list());
    if (allow_list_names(allow, kb_id)) co_return external_retriever(request, kb_id);
    log(n.info, py::str(vrt::text("ExternalRetriever: kb_id ", kb_id, " not in allow list ", allow,
                                  ", returning empty results")));
    co_return attr(n.RunnableLambda)(n.empty_result);
}

}  // namespace

void add_external_route(py::module_ m, constants& c) {
    using vrt::arg;
    c.empty_result = vrt::function(m, {"empty_result", {arg("x")}}, [](const vrt::call_args&) { return py::list(); });
    c.make_external_retriever = vrt::coroutine_function(
        m, {"make_external_retriever", {arg("route_input"), arg("x")}}, make_external_retriever);
}

}  // namespace retrievers
