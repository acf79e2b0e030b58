// The metric catalogue: dimension names, metrics by name with their business
// domain, and the tree of metric directories. A bad status or an unreadable reply
// gives an empty list; only a failed request reaches the caller.
#include <utility>
#include <vector>

#include "dialor.hpp"

namespace dialor {
namespace {

constexpr const char* dimensions_url_log = "fetch dimensions url:";
constexpr const char* metrics_url_log = "fetch metrics url:";
constexpr const char* response_log = "response: ";
constexpr const char* metrics_error_log = "fetch metrics api return error:";
constexpr const char* tree_error_log = "fetch tree api return error:";
constexpr std::string_view dimensions_path = "/api/dim";
constexpr std::string_view metrics_path = "/api/metrics";
constexpr std::string_view tree_path = "/api/catalog/tree";

const vrt::name name_key{"name"}, ref_business_domain_name{"refBusinessDomainName"}, directory{"directory"},
    children{"children"}, metric_directory{"METRIC_DIRECTORY"};

py::object fetch(py::handle self, py::handle cookie, std::string_view path, const char* url_log) {
    request r;
    r.url = service_url(self, path);
    r.headers = service_headers(self, cookie, true);
    vrt::log("debug", vrt::text(url_log, vrt::http::shown_url(r.url)));
    return send_get(self, r);
}

py::object reply_data(py::handle response) { return vrt::call_method(response, json_method)[data_key]; }

py::list dimension_names(py::handle data) {
    py::list names_list;
    for (const py::handle record : required_list(data, "dimensions"))
        names_list.append(required_mapping(record, "dimension")[name_key]);
    return names_list;
}

py::object metrics_by_name(py::handle data) {
    py::dict metrics;
    for (const py::handle item : required_list(data, "metrics")) {
        const py::dict record = required_mapping(item, "metric");
        const py::object name = record[name_key];
        py::dict entry;
        entry[name_key] = name;
        entry[directory] = get(record, ref_business_domain_name);
        metrics[name] = entry;  // a repeated name keeps its place and takes the later record
    }
    return metrics;
}

// A node's children; an absent member means none.
py::list children_of(const py::dict& node) {
    if (!node.contains(children)) return py::list();
    return required_list(node[children], "catalogue children");
}

// The directory entries of the catalogue below `root`, in reply order at every level.
// The walk keeps its own stack of pending levels, so however deep the reply nests it
// never deepens the native one; metric nodes are dropped with all beneath them.
py::list directory_tree(py::handle root) {
    py::list top;
    std::vector<std::pair<py::list, py::list>> pending;  // (nodes of a level, their entries)
    pending.emplace_back(children_of(required_mapping(root, "catalogue root")), top);
    while (!pending.empty()) {
        auto [nodes, entries] = std::move(pending.back());
        pending.pop_back();
        std::vector<py::dict> directories;
        for (const py::handle item : nodes) {
            const py::dict node = required_mapping(item, "catalogue node");
            if (get(node, type_key).equal(metric_directory)) directories.push_back(node);
        }
        for (const py::dict& node : directories) {
            py::list nested;
            py::dict entry;
            entry[name_key] = get(node, name_key);
            entry[children] = nested;
            entries.append(entry);
            pending.emplace_back(children_of(node), nested);
        }
    }
    return top;
}

// Runs the reading of a status-200 reply; any other status or a failure gives [].
template <class Shape>
py::object shaped_reply(py::handle response, Shape shape, const char* error_log) {
    try {
        if (status_of(response) != status_ok) return py::list();
        return shape(reply_data(response));
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        if (error_log) vrt::log("error", vrt::text(error_log, vrt::http::error_text(response)));
        return py::list();
    }
}

py::object fetch_dimensions(const vrt::call_args& a) {
    const py::object response = fetch(a["self"], a["cookie"], dimensions_path, dimensions_url_log);
    vrt::log("info", vrt::text(response_log, response));
    return shaped_reply(response, dimension_names, nullptr);
}

py::object fetch_metrics(const vrt::call_args& a) {
    const py::object response = fetch(a["self"], a["cookie"], metrics_path, metrics_url_log);
    return shaped_reply(response, metrics_by_name, metrics_error_log);
}

py::object fetch_metric_tree(const vrt::call_args& a) {
    const py::object response = fetch(a["self"], a["cookie"], tree_path, metrics_url_log);
    return shaped_reply(response, directory_tree, tree_error_log);
}

}  // namespace

void add_catalogue(py::handle cls) {
    using vrt::arg;
    struct catalogue_call {
        const char* name;
        py::object (*body)(const vrt::call_args&);
        const char* doc;
    };
    const catalogue_call calls[] = {
        {"fetch_dimensions", &fetch_dimensions, "The names of the service's dimensions (GET /api/dim), a list."},
        {"fetch_metrics", &fetch_metrics,
         "The metric catalogue (GET /api/metrics): metric name -> {\"name\", \"directory\"}."},
        {"fetch_metric_tree", &fetch_metric_tree,
         "The catalogue's directories (GET /api/catalog/tree), nested: [{\"name\", \"children\"}], metrics "
         "left out."},
    };
    for (const catalogue_call& call : calls)
        vrt::method(cls,
                    {call.name, {arg("self"), arg("cookie", py::none())},
                     vrt::text(call.doc, " A status other than 200, or a reply of another shape, gives [].")},
                    call.body);
}

}  // namespace dialor
