// The external-knowledge route: the host's external retriever serves a knowledge base
// only when the request's allow list names it.
#include "retrievers.hpp"

namespace retrievers {
namespace {

// Used only when the knowledge base's settings lack recall_topk or recall_threshold_score.
constexpr int default_top_k = 5;
constexpr double default_score_threshold = 0.03;

const vrt::name external_retriever_name{"ExternalRetriever"};
const vrt::global ExternalRetriever{"ExternalRetriever"}, empty_result{"_empty_result"};

// Compares ids, not whole paths: an allowed path such as " /org/kb1 " yields "kb1", which matches
// kb_id "kb1". The knowledge base is turned into str first, so a numeric kb_id still matches its
// text id.
bool allow_list_names(py::handle allowed_paths, py::handle knowledge_base) {
    py::list ids;
    for (const py::handle path : allowed_paths) ids.append(path_id(path));
    return vrt::contains(ids, py::str(knowledge_base));
}

py::object external_retriever(py::handle request, py::handle knowledge_base) {
    // A missing retriever_settings, or no entry for this knowledge base, leaves the settings as
    // {}, so both defaults apply.
    const py::object settings = lookup(lookup(request, retriever_settings, py::dict()), knowledge_base, py::dict());
    py::dict recall;
    recall[kb_id] = knowledge_base;
    recall[k] = lookup(settings, recall_topk, py::int_(default_top_k));
    recall[score_threshold] = lookup(settings, recall_threshold_score, py::float_(default_score_threshold));
    py::dict arguments;
    arguments[name_kw] = external_retriever_name;
    arguments[search_kwargs] = recall;
    return ExternalRetriever(**arguments);
}

// (route_input, x): the step reads the request of the route input, not its own input.
vrt::task make_external_retriever(vrt::call_args a) {
    // a[0] is the route input bound in by partial; its input member holds the original request.
    const py::object request = a[0][input];
    const py::object knowledge_base = request[kb_id];
    const py::object allowed_paths = lookup(request, allow, py::list());
    // Returns the retriever itself as the next runnable, and the routing step pipes its output
    // into a {"external_retriever": ...} mapping.
    if (allow_list_names(allowed_paths, knowledge_base)) co_return external_retriever(request, knowledge_base);
    log(info, vrt::py_text(vrt::text("ExternalRetriever: kb_id ", knowledge_base, " not in allow list ", allowed_paths,
                                ", returning empty results")));
    // A knowledge base missing from the allow list gets a runnable that ignores its input and
    // returns [].
    co_return RunnableLambda(empty_result.get());
}

}  // namespace

void add_external_route(py::module_ m) {
    using vrt::arg;
    m.attr(empty_result.key()) =
        vrt::function(m, {"empty_result", {arg("x")}}, [](const vrt::call_args&) { return py::list(); });
    m.attr(make_external_retriever_step.key()) = vrt::coroutine_function(
        m, {"make_external_retriever", {arg("route_input"), arg("x")}}, make_external_retriever);
}

}  // namespace retrievers
