// Splitter selection: built once at import from the "splitters" configuration entry.
// A run splits with the splitter it names (or the configured default), or gets the
// external-splitter placeholder.
#include "splitters.hpp"

namespace splitters {
namespace {

// The default of the run's splitter_name choice; route maps this value to the configured default
// splitter.
constexpr const char* auto_choice = "auto";
const vrt::name auto_splitter{"auto"}, external_type{"external"}, splitter_name_key{"splitter_name"},
    default_key{"default"}, configurable_key{"configurable"}, splitter_type_key{"splitter_type"},
    page_content_kw{"page_content"}, metadata_kw{"metadata"}, empty_text{""};
// These are read at call time: default_splitter_name is set by read_configuration at import, and
// splitter_class_def is bound by construction.cpp, whose add_ call module.cpp makes before this
// file's.
const vrt::global default_splitter_name{"default_splitter_name"}, splitter_class_def{"splitter_class_def"},
    Document{"Document"};

py::object runnable(const char* name) { return vrt::module_attr(name); }

// Gives RouterRunnable its key, which is inputs["splitter_name"] as it stands or, for "auto", the
// "default" entry of the configured defaults. For example, with "auto" and a configured default of
// "token", the key is "token", so the result has to match a key of splitter_chains.
py::object route(const vrt::call_args& a) {
    const py::object splitter_name = a["inputs"][splitter_name_key];
    if (splitter_name.equal(auto_splitter.get()))
        return vrt::call_method(default_splitter_name.get(), get_method, default_key);
    return splitter_name;
}

// The step that splits with the chain's own splitter: `splitter_class_def(inputs, name)`.
py::object splitting_step(py::module_ m, py::object name) {
    // The splitter name is captured, so each chain built here splits with its own splitter,
    // whatever splitter name the input carries.
    return runnable("RunnableLambda")(
        vrt::function(m, {"splitter_class_def", {vrt::arg("inputs")}},
                      [name](const vrt::call_args& a) { return splitter_class_def(a["inputs"], name); }));
}

py::object build_splitter_chain(py::module_ m, py::handle key) {
    const py::object name = py::reinterpret_borrow<py::object>(key);
    const py::object entry = m.attr("default_splitter_config").attr("get")(name);
    const py::object parameters = vrt::parameter_chain(entry["configs"]);
    py::object chain = splitting_step(m, name);
    // The configured parameters' step goes ahead of the splitting step only when parameter_chain
    // returns one; otherwise the chain is the splitting step alone.
    if (parameters) chain = parameters | chain;
    const py::object documents = m.attr("List")[m.attr("Document")];
    return chain.attr("with_types")(py::arg("input_type") = documents, py::arg("output_type") = documents);
}

// There are three steps in order. splitter_name_configurables yields {"splitter_name": name}. The
// first parallel step turns that into {"key": route's result, "input": the same mapping}, the
// shape RouterRunnable takes. The second runs the router and puts its result under "docs".
py::object build_router_chain(py::module_ m) {
    py::dict route_input;
    route_input["key"] = runnable("RunnableLambda")(m.attr("route"));
    route_input["input"] = runnable("RunnablePassthrough")();
    py::dict routed;
    routed["docs"] = runnable("RouterRunnable")(py::arg("runnables") = m.attr("splitter_chains"));
    return py::object(m.attr("splitter_name_configurables")) | runnable("RunnableParallel")(route_input) |
           runnable("RunnableParallel")(routed);
}

// Stands in for an external splitting service: one empty document.
py::object call_api(const vrt::call_args&) {
    // The run's inputs and config are not read, and each call builds a new one-element list.
    py::dict fields;
    fields[page_content_kw] = empty_text;
    fields[metadata_kw] = py::dict();
    py::list docs;
    docs.append(Document(**fields));
    return docs;
}

// A missing or empty configurable gives False without looking further; otherwise only a
// splitter_type equal to "external" gives True.
py::object check_splitter_type(const vrt::call_args& a) {
    const py::object configurable = vrt::get_item(a["config"], configurable_key);
    if (!truthy(configurable)) return py::bool_(false);
    return py::bool_(vrt::get_item(configurable, splitter_type_key).equal(external_type.get()));
}

// This reads the configuration at import. The splitter_name choice and the chain loop below read
// default_splitter_config, and route reads default_splitter_name, so this runs first.
void read_configuration(py::module_ m) {
    const py::object splitters = m.attr("get_configs")("configurables").attr("get")("splitters");
    m.attr("default_splitter_config") = m.attr("Parameters")(splitters.attr("get")("configurables"));
    m.attr("default_splitter_name") = m.attr("Parameters")(splitters.attr("get")("defaults"));
}

}  // namespace

void add_splitter_selection(py::module_ m) {
    read_configuration(m);
    m.attr("splitter_name_configurables") = vrt::documented(
        vrt::name_choice(m, "splitter_name", "document splitter name", auto_choice,
                         m.attr("default_splitter_config").attr("keys")),
        "The splitter name of the run: its configurable \"splitter_name\" (one of the configured splitters, "
        "\"auto\" by default); returns {\"splitter_name\": it}.");
    m.attr("route") = vrt::function(m, {"route", {vrt::arg("inputs")},
                                        "The splitter chain for this run: inputs[\"splitter_name\"], or the "
                                        "configured default for \"auto\"."}, route);
    // The dict is bound to the module before it is filled, and the router built after the loop
    // takes this same dict through m.attr("splitter_chains").
    py::dict chains;
    m.attr("splitter_chains") = chains;
    // One chain per configured splitter, keyed by its configured name, which gives the same keys
    // the splitter_name choice offers.
    for (const py::handle key : m.attr("default_splitter_config").attr("keys")) chains[key] = build_splitter_chain(m, key);
    m.attr("splitter_router_chain") = vrt::documented(
        build_router_chain(m), "Splits with the splitter chain route() picks for the run (its splitter_name, or the "
                               "configured default for \"auto\"); returns {\"docs\": the chunks}.");
    m.attr("call_api") = vrt::function(m, {"call_api", {vrt::arg("inputs"), vrt::arg("config")},
                                           "Stands in for an external splitting service: one empty Document."},
                                       call_api);
    m.attr("check_splitter_type") =
        vrt::function(m, {"check_splitter_type", {vrt::arg("x"), vrt::arg("config")},
                          "Whether the run configuration selects an external splitter (its splitter_type is "
                          "\"external\")."}, check_splitter_type);
    m.attr("external_splitter_processes") =
        vrt::documented_like(runnable("RunnableLambda")(m.attr("call_api")), m.attr("call_api"));
    // This is an alias: the external chain and the external processes are one runnable.
    m.attr("external_splitter_chain") = m.attr("external_splitter_processes");
    // check_splitter_type is tried first, and the run reaches the router chain only when it is
    // False.
    m.attr("splitter_type_check") = vrt::documented(
        runnable("RunnableBranch")(py::make_tuple(m.attr("check_splitter_type"), m.attr("external_splitter_chain")),
                                   m.attr("splitter_router_chain")),
        "The external splitter when the run's splitter_type is \"external\", else the splitter chain of the run's "
        "splitter name.");
    // This is kept out of splitter, whose output is the chunks before numbering.
    m.attr("post_processes") =
        vrt::documented_like(runnable("RunnableLambda")(m.attr("update_metadata")), m.attr("update_metadata"));
    m.attr("splitter") = m.attr("splitter_type_check").attr("with_types")(
        py::arg("input_type") = m.attr("SplitterInputModel"), py::arg("output_type") = m.attr("SplitterOutputModel"));
    vrt::documented(m.attr("splitter"),
                    "Splits a loaded document into chunks. Takes document_loader's result ({\"docs\": the loaded "
                    "Documents}); the run configuration's configurable may name splitter_name and the splitter's "
                    "settings (chunk size and overlap in tokens). Returns {\"docs\": the chunks, as Documents}; "
                    "update_metadata (or post_processes) then numbers them. With splitter_type \"external\" it "
                    "returns the external splitter's placeholder, one empty Document.");
    // This is checked on the finished, typed splitter after its documentation is attached.
    vrt::check_run_parameters(m.attr("splitter"));
}

}  // namespace splitters
