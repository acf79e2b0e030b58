// Per-client parser choice: a client's parsers (one Redis hash per client) pick the
// loader for a file extension, the client's preferred parser for it first.
#include "feedwell.hpp"

namespace feedwell {
namespace {

constexpr const char* record_prefix = "document_parser:";

// The hash's values decoded, in field order; a field that is not JSON is skipped with a warning.
py::list decoded_parsers(py::handle all_loaders_data) {
    const py::object loads = vrt::module_attr("json").attr("loads");
    const py::object decode_error = vrt::module_attr("json").attr("JSONDecodeError");
    py::list loaders;
    for (const py::handle item : all_loaders_data.attr("items")()) {
        const py::object field = item[py::int_(0)], value = item[py::int_(1)];
        if (!py::isinstance<py::str>(value)) {
            loaders.append(value);
            continue;
        }
        try {
            loaders.append(loads(value));
        } catch (py::error_already_set& e) {
            if (!e.matches(decode_error)) throw;
            vrt::log("warning", vrt::text("Failed to parse loader data for field ", field));
        }
    }
    return loaders;
}

bool accepts_extension(py::handle suffixes, py::handle extension) {
    for (const py::handle suffix : suffixes)
        if (suffix.attr("lower")().equal(extension)) return true;
    return false;
}

bool lists_extension(py::handle suffixes, py::handle extension) {
    for (const py::handle suffix : suffixes)
        if (suffix.equal(extension)) return true;
    return false;
}

py::object get_client_loader_config(const vrt::call_args& a) {
    const py::object& client_id = a["client_id"];
    const std::string redis_key = record_prefix + vrt::str(client_id);
    if (!truthy(vrt::module_attr("redis_key_exists")(redis_key))) {
        vrt::log("debug", vrt::text("No loader configuration found for client_id: ", client_id));
        return py::none();
    }
    const py::object all_loaders_data = vrt::module_attr("getall_redis_data")(redis_key);
    if (!truthy(all_loaders_data)) {
        vrt::log("debug", vrt::text("Empty loader configuration for client_id: ", client_id));
        return py::none();
    }
    const py::object extension = a["file_ext"].attr("lower")();
    py::list default_loaders, non_default_loaders;
    for (const py::handle parser : decoded_parsers(all_loaders_data)) {
        if (!truthy(get(parser, "status", py::int_(0)))) continue;
        const py::object client_loader_config = parser["config"];
        if (!accepts_extension(get(client_loader_config, "suffix", py::list()), extension)) continue;
        const py::object default_suffixes = get(client_loader_config, "defaultSuffix", py::list());
        if (!truthy(default_suffixes)) continue;
        (lists_extension(default_suffixes, extension) ? default_loaders : non_default_loaders).append(parser);
    }
    if (!default_loaders.empty()) return default_loaders[0];
    if (!non_default_loaders.empty()) return non_default_loaders[0];
    vrt::log("debug", vrt::text("No matching loader found for extension '", a["file_ext"], "' for client_id: ", client_id));
    return py::none();
}

}  // namespace

void add_client_parsers(py::module_ m) {
    m.attr("get_client_loader_config") = vrt::function(
        m, {"get_client_loader_config", {vrt::arg("client_id"), vrt::annotated(vrt::arg("file_ext"), "str")}},
        get_client_loader_config);
}

}  // namespace feedwell
