// charge: the host's chain state becomes the response variables of the answer stream.
#include "relayne.hpp"

namespace relayne {
namespace {

// The model choices carried inside the input itself (never the run configuration's).
py::object input_choices(py::handle x) { return lookup(x, key::configurable, py::dict()); }

// The first choice that is set, in this order; the last one whatever it holds.
py::object answering_model(py::handle x) {
    py::object model = lookup(input_choices(x), key::output_llm);
    if (vrt::truthy(model)) return model;
    model = lookup(x, key::output_llm);
    if (vrt::truthy(model)) return model;
    model = lookup(input_choices(x), key::chat_assistant_llm);
    if (vrt::truthy(model)) return model;
    return lookup(x, key::chat_assistant_llm);
}

// Here the input's own key comes before its "configurable" mapping.
py::object analysis_model(py::handle x) {
    py::object model = lookup(x, key::sql_or_api_analysis_llm);
    if (vrt::truthy(model)) return model;
    return lookup(input_choices(x), key::sql_or_api_analysis_llm);
}

// The answering model, then the analysis model, each only when set; repeats are kept.
py::list models_used(py::handle x) {
    py::list models;
    for (const py::object& model : {answering_model(x), analysis_model(x)})
        if (vrt::truthy(model)) models.append(model);
    return models;
}

// `relevance, sources = found`, as Python unpacks a pair.
py::tuple as_pair(py::handle found) {
    const py::tuple items(py::reinterpret_borrow<py::object>(found));
    if (items.size() > 2) vrt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2)
        vrt::raise(PyExc_ValueError, vrt::text("not enough values to unpack (expected 2, got ", items.size(), ")"));
    return items;
}

py::object charge(py::handle x) {
    const py::tuple found = as_pair(globals::make_sources_documents(lookup(x, key::recall_nodes, py::list())));
    py::dict variables;
    variables[key::response_type] = lookup(x, key::response_type, py::list());
    variables[key::confidence] = lookup(x, key::confidence, py::int_(0));
    variables[key::relevance] = found[0];
    variables[key::sources_documents] = found[1];
    variables[key::llm] = models_used(x);
    variables[key::external_service] = lookup(x, key::external_service_response_info, py::dict());
    variables[key::data_source_query] = lookup(x, key::data_source_query_info, py::dict());
    variables[key::session_id] = lookup(x, key::session_id);
    return variables;
}

}  // namespace

void add_charge(py::module_ m) {
    const py::object fn = vrt::function(
        m,
        {"charge", {vrt::arg("x"), vrt::arg("config")},
         "The response variables of the answer stage, from the chain's state x: response_type, confidence, "
         "relevance and sources_documents (from x[\"recall_nodes\"], the retrieved Documents, each source "
         "numbered as the citations are), llm (the models used), external_service, data_source_query and "
         "session_id. Returns them as a dict, for astreaming_parser beside the model's output."},
        [](const vrt::call_args& a) { return charge(a["x"]); });
    m.attr("charge") = vrt::documented_like(m.attr("chain_decorator")(fn), fn);
}

}  // namespace relayne
