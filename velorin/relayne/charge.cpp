// charge: the host's chain state becomes the response variables of the answer stream.
#include "relayne.hpp"

namespace relayne {
namespace {

// The model choices carried inside the input itself (never the run configuration's).
py::object input_choices(const names& n, py::handle x) { return get(n, x, n.configurable, py::dict()); }

// The first choice that is set, in the order given; the last one whatever it holds.
py::object answering_model(const names& n, py::handle x) {
    py::object model = get(n, input_choices(n, x), n.output_llm);
    if (vrt::truthy(model)) return model;
    model = get(n, x, n.output_llm);
    if (vrt::truthy(model)) return model;
    model = get(n, input_choices(n, x), n.chat_assistant_llm);
    if (vrt::truthy(model)) return model;
    return get(n, x, n.chat_assistant_llm);
}

// Here the input's own key comes before its "configurable" mapping.
py::object analysis_model(const names& n, py::handle x) {
    py::object model = get(n, x, n.sql_or_api_analysis_llm);
    if (vrt::truthy(model)) return model;
    return get(n, input_choices(n, x), n.sql_or_api_analysis_llm);
}

// The answering model, then the analysis model, each only when set; repeats are kept.
py::list models_used(const names& n, py::handle x) {
    py::list models;
    for (const py::object& model : {answering_model(n, x), analysis_model(n, x)})
        if (vrt::truthy(model)) models.append(model);
    return models;
}

py::object charge(const names& n, py::handle x) {
    const py::tuple found = make_sources_documents(n, get(n, x, n.recall_nodes, py::list()));
    py::dict variables;
    variables[n.response_type] = get(n, x, n.response_type, py::list());
    variables[n.confidence] = get(n, x, n.confidence, n.zero);
    variables[n.relevance] = found[0];
    variables[n.sources_documents] = found[1];
    variables[n.llm] = models_used(n, x);
    variables[n.external_service] = get(n, x, n.external_service_response_info, py::dict());
    variables[n.data_source_query] = get(n, x, n.data_source_query_info, py::dict());
    variables[n.session_id] = get(n, x, n.session_id);
    return variables;
}

}  // namespace

void add_charge(py::module_ m, names_ptr n) {
    const py::object fn = vrt::function(m, {"charge", {vrt::arg("x"), vrt::arg("config")}},
                                        [n](const vrt::call_args& a) { return charge(*n, a["x"]); });
    m.attr("charge") = m.attr("chain_decorator")(fn);
}

}  // namespace relayne
