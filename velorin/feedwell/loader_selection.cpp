// Loader selection: built once at import from the "loaders" configuration entry.
// A run goes to the remote parser or to the loader chain that the run configuration,
// the client or the file's extension names; every document then gets its chunk metadata.
#include "feedwell.hpp"

namespace feedwell {
namespace {

// The default of the run's loader_name choice; route() compares the name against auto_loader,
// which holds the same text, to decide whether it must choose the loader itself.
constexpr const char* auto_choice = "auto";
const vrt::name auto_loader{"auto"}, external_type{"external"}, loader_type_key{"loader_type"},
    client_id_key{"client_id"}, name_key{"name"}, route_key{"key"}, input_key{"input"}, split{"split"}, dot{"."},
    get_method{"get"};
// Raised as the host's ApplicationError by require_parsed_documents when the external branch runs
// with no loader_api_server set.
const vrt::name missing_parser_address{
    "loader_type is \"external\" but the run configuration sets no loader_api_server"};
// Each {!r} shows the file path, extension or loader key in its repr form. require_loader_chain
// picks one of these three depending on why no chain matched.
const vrt::name no_loader_for{"no loader reads {!r}: its extension {!r} has no configured loader"},
    no_extension{"no loader reads {!r}: it has no extension (no \".\") that a configured loader is chosen by"},
    unconfigured_loader_for{"no loader reads {!r}: the loader {!r} chosen for its extension {!r} is not configured"};
// These are looked up when called, not at import. loader comes from loader_table.cpp,
// get_client_loader_config from the client parsers, and default_loader_name_config is set by
// read_configuration.
const vrt::global loader{"loader"}, get_client_loader_config{"get_client_loader_config"},
    default_loader_name_config{"default_loader_name_config"};

py::object runnable(const char* name) { return vrt::module_attr(name); }

// The step that loads with the chain's own loader: `loader(inputs, key)`.
py::object loading_step(py::module_ m, py::object key) {
    // key is captured by value, so each chain's step passes its own display name as loader's
    // loader_name. loader then pops loader_name and file_path out of inputs.
    return runnable("RunnableLambda")(
        vrt::function(m, {"loader", {vrt::arg("inputs")}},
                      [key](const vrt::call_args& a) { return loader(a["inputs"], key); }));
}

// One chain per configured loader. The entry's "configs" become a parameter chain whose output
// feeds the loading step.
py::object build_loader_chain(py::module_ m, py::handle key) {
    const py::object name = py::reinterpret_borrow<py::object>(key);
    const py::object entry = m.attr("loader_config").attr("get")(name);
    const py::object parameters = vrt::parameter_chain(entry["configs"]);
    const py::object load = loading_step(m, name);
    // With a parameter chain, the loading step runs after it. Without one, the bare step is typed
    // so its schema shows LoaderInputModel in and Document out.
    if (parameters) return parameters | load;
    return load.attr("with_types")(py::arg("input_type") = m.attr("LoaderInputModel"),
                                   py::arg("output_type") = m.attr("Document"));
}

// The dict is keyed by every loader_config key, and the router dispatches on these keys. A name
// route() returns is usable only if it appears here.
py::dict build_loader_chains(py::module_ m) {
    py::dict chains;
    for (const py::handle key : m.attr("loader_config").attr("keys")) chains[key] = build_loader_chain(m, key);
    return chains;
}

// The text after the path's last "." (the whole path when it has none), lower-cased.
py::object extension_of(py::handle file_path) {
    // Example: "dir/Report.PDF" splits into ["dir/Report", "PDF"], giving "pdf"; "README" gives
    // "readme"; "a.tar.gz" gives "gz". A dot in a directory name with none in the file name gives
    // "v2/file" for "dir.v2/file".
    const py::object pieces = vrt::call_method(file_path, split, dot);
    return vrt::call_method(pieces[py::int_(-1)], lower);
}

// A name other than "auto" is returned unchecked, even one no loader is configured under;
// require_loader_chain reports that case.
py::object route(const vrt::call_args& a) {
    const py::object& inputs = a["inputs"];
    const py::object loader_name = inputs[loader_name_key];
    if (!loader_name.equal(auto_loader.get())) return loader_name;
    const py::object file_ext = extension_of(inputs[file_path_key]);
    const py::object client_id = vrt::get_item(inputs, client_id_key);
    // Only a truthy client_id consults the client's parsers. A None reply means the client has no
    // parser for this extension, so the extension's default is used.
    if (truthy(client_id)) {
        const py::object client_loader = get_client_loader_config(client_id, file_ext);
        if (!client_loader.is_none()) return client_loader[name_key];
    }
    // This is None for an extension with no default loader, and the router would then fail on a
    // None key.
    return vrt::call_method(default_loader_name_config.get(), get_method, file_ext);
}

// The route input as it is when its key names one of the router's `chains`. Else the file
// no configured loader reads fails here, naming the file and its extension: the router's
// own refusal names only the key, None for an extension without a default.
py::object require_loader_chain(const py::object& chains, const py::object& route_input) {
    // route_input is {"key": route()'s answer, "input": the run's inputs}, built by the
    // RunnableParallel in build_router_chain.
    const py::object key = route_input[route_key];
    if (vrt::contains(chains, key)) return route_input;
    const py::object file_path = route_input[input_key][file_path_key];
    const py::object file_ext = extension_of(file_path);
    // A path without "." made extension_of return the whole path, so the "no loader for extension"
    // message would name the path as its own extension. This case gets its own message instead.
    if (key.is_none() && !vrt::contains(file_path, dot))
        vrt::raise(PyExc_ValueError, vrt::format(no_extension, file_path));
    if (key.is_none()) vrt::raise(PyExc_ValueError, vrt::format(no_loader_for, file_path, file_ext));
    // A non-None key that is not a chain comes from a run-named, client or default loader name
    // missing from loader_config.
    vrt::raise(PyExc_ValueError, vrt::format(unconfigured_loader_for, file_path, key, file_ext));
}

py::object check_loader_type(const vrt::call_args& a) {
    const py::object loader_type = vrt::get_item(configurable_of(a["config"]), loader_type_key);
    // The comparison is exact: "External" or an absent key selects the loader router.
    return py::bool_(truthy(loader_type) && loader_type.equal(external_type.get()));
}

// Without a parser address the remote parser returns nothing: that is a run fault.
py::object require_parsed_documents(const vrt::call_args& a) {
    if (a["docs"].is_none()) vrt::raise(ApplicationError.get(), missing_parser_address);
    return a["docs"];
}

// {"file_path": <its value>, "urls": <its value>}, picked side by side.
py::object input_picks() {
    const py::object itemgetter = py::module_::import("operator").attr("itemgetter");
    py::dict picks;
    // Only these two keys go on, and every other key of the load request is dropped at this step.
    picks["file_path"] = runnable("RunnableLambda")(itemgetter("file_path"));
    picks["urls"] = runnable("RunnableLambda")(itemgetter("urls"));
    return runnable("RunnableParallel")(picks);
}

py::object build_router_chain(py::module_ m) {
    py::dict route_input;
    route_input["key"] = runnable("RunnableLambda")(m.attr("route"));
    route_input["input"] = runnable("RunnablePassthrough")();
    // The check reads the router's own runnables, so it accepts exactly the keys the router
    // dispatches on.
    const py::object router = runnable("RouterRunnable")(py::arg("runnables") = m.attr("loader_chains"));
    const py::object chains = router.attr("runnables");
    const py::object known = runnable("RunnableLambda")(vrt::function(
        m, {"require_loader_chain", {vrt::arg("route_input")}},
        [chains](const vrt::call_args& a) { return require_loader_chain(chains, a["route_input"]); }));
    // The order is required. loader_name is added first, because route() reads it; the key check
    // then runs before the router, so an unknown key fails with the file's own message.
    return py::object(m.attr("loader_name_configurables")) | runnable("RunnableParallel")(route_input) | known |
           router;
}

void read_configuration(py::module_ m) {
    // The "loaders" entry supplies two tables: "configurables" (per-loader entries with "configs")
    // and "defaults" (extension to loader name).
    const py::object loaders = m.attr("get_configs")("configurables").attr("get")("loaders");
    m.attr("loader_config") = m.attr("Parameters")(loaders.attr("get")("configurables"));
    m.attr("default_loader_name_config") = m.attr("Parameters")(loaders.attr("get")("defaults"));
}

}  // namespace

// The assignment order is required: name_choice and build_loader_chains read loader_config, and
// build_router_chain reads loader_chains, route and loader_name_configurables. insert_metadata and
// call_api must already exist, which module.cpp ensures by calling add_remote_parser first.
void add_loader_selection(py::module_ m) {
    read_configuration(m);
    m.attr("route") = vrt::function(m, {"route", {vrt::arg("inputs")},
                                        "The loader chain for this run: the one the run names, the client's parser "
                                        "for the file's extension, or the extension's default."}, route);
    m.attr("check_loader_type") =
        vrt::function(m, {"check_loader_type", {vrt::arg("x"), vrt::arg("config")},
                          "Whether the run configuration selects the remote parser (its loader_type is "
                          "\"external\")."}, check_loader_type);
    m.attr("loader_name_configurables") = vrt::documented(
        vrt::name_choice(m, "loader_name", "document loader name", auto_choice, m.attr("loader_config").attr("keys")),
        "The loader name of the run: its configurable \"loader_name\" (one of the configured loaders' display "
        "names, \"auto\" by default); returns {\"loader_name\": it}.");
    m.attr("loader_chains") = build_loader_chains(m);

    m.attr("post_processes") = vrt::documented_like(runnable("RunnableLambda")(m.attr("insert_metadata")),
                                                    m.attr("insert_metadata"));
    m.attr("external_loader_processes") =
        vrt::documented_like(runnable("RunnableLambda")(m.attr("call_api")), m.attr("call_api"));
    m.attr("inputs") = vrt::documented(input_picks(), "The load request's file_path and urls, as a dict.");
    m.attr("loader_router_chain") =
        vrt::documented(build_router_chain(m), "Loads with the loader chain route() picks for the run: the one "
                                                "the run names, the client's parser for the file's extension, or "
                                                "the extension's default; returns the loaded Documents.");
    const py::object require_documents =
        vrt::function(m, {"require_parsed_documents", {vrt::arg("docs")}}, require_parsed_documents);
    // inputs keeps file_path and urls, call_api posts the file, and a None reply becomes an
    // ApplicationError.
    m.attr("external_loader_chain") =
        py::object(m.attr("inputs")) | m.attr("external_loader_processes") | runnable("RunnableLambda")(require_documents);
    vrt::documented(m.attr("external_loader_chain"),
                    "Loads the file through the remote document parser the run configuration names "
                    "(loader_api_server); raises the host's ApplicationError when it names none.");
    // The RunnableBranch takes the external chain when check_loader_type is true, else the router
    // chain as its default.
    m.attr("loader_type_check") = vrt::documented(
        runnable("RunnableBranch")(py::make_tuple(m.attr("check_loader_type"), m.attr("external_loader_chain")),
                                   m.attr("loader_router_chain")),
        "The remote parser's chain when the run's loader_type is \"external\", else the loader chain of the run's "
        "loader name or the file's extension.");
    // Every branch's documents pass through insert_metadata, which wraps them as {"docs": ...},
    // matching the declared LoaderOutputModel.
    m.attr("document_loader") = (py::object(m.attr("inputs")) | m.attr("loader_type_check") | m.attr("post_processes"))
                                    .attr("with_types")(py::arg("input_type") = m.attr("LoaderInputModel"),
                                                        py::arg("output_type") = m.attr("LoaderOutputModel"));
    vrt::documented(m.attr("document_loader"),
                    "Loads one file or web page into the document's nodes. Takes {\"file_path\": a path, \"urls\": "
                    "[web addresses, for the web loaders]}; the run configuration's configurable may name loader_name (a loader's "
                    "display name; by default the loader is chosen by the file's extension, or the client's parser for "
                    "it), or loader_type \"external\" with loader_api_server, the remote parser. Returns "
                    "{\"docs\": the loaded Documents, each with its chunk metadata}. A file no configured loader "
                    "reads raises ValueError naming the file and its extension; the loaders' own errors (a missing "
                    "file: FileNotFoundError or the loader's error) pass through.");
    vrt::check_run_parameters(m.attr("document_loader"));
}

}  // namespace feedwell
