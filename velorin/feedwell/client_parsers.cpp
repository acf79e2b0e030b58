// Per-client parser choice: a client's parsers (one Redis hash per client) pick the
// loader for a file extension, the client's preferred parser for it first.
#include "feedwell.hpp"

namespace feedwell {
namespace {

// Names for the per-client hash key prefix and for the fields read from each decoded parser
// record: status, config, and the config's suffix and defaultSuffix lists.
const vrt::name record_prefix{"document_parser:"}, status_key{"status"}, config_key{"config"}, suffix_key{"suffix"},
    default_suffix_key{"defaultSuffix"}, items{"items"}, loads{"loads"};
const vrt::name no_configuration{"No loader configuration found for client_id: {}"},
    empty_configuration{"Empty loader configuration for client_id: {}"},
    unparsable_field{"Failed to parse loader data for field {}"},
    no_match{"No matching loader found for extension '{}' for client_id: {}"};
const vrt::global redis_key_exists{"redis_key_exists"}, getall_redis_data{"getall_redis_data"};

// The hash's values decoded, in field order; a field that is not JSON is skipped with a warning.
py::list decoded_parsers(py::handle all_loaders_data) {
    const py::object json_module = json.get();
    const py::object decode_error = json_module.attr("JSONDecodeError");
    py::list loaders;
    for (const py::handle item : vrt::call_method(all_loaders_data, items)) {
        const py::object field = item[py::int_(0)], value = item[py::int_(1)];
        // Only str values go through json.loads; any other value is kept as it came from the hash.
        if (!py::isinstance<py::str>(value)) {
            loaders.append(value);
            continue;
        }
        try {
            loaders.append(vrt::call_method(json_module, loads, value));
        } catch (py::error_already_set& e) {
            // Only a JSONDecodeError is logged and skipped; any other Python error from loads
            // propagates to the caller.
            if (!e.matches(decode_error)) throw;
            vrt::log(warning, unparsable_field, field);
        }
    }
    return loaders;
}

// True when some suffix, lowercased, equals the extension, which the caller has already
// lowercased.
bool accepts_extension(py::handle suffixes, py::handle extension) {
    for (const py::handle suffix : suffixes)
        if (vrt::call_method(suffix, lower).equal(extension)) return true;
    return false;
}

// Exact comparison with no lowercasing, so a defaultSuffix entry counts only when stored in the
// same form as the lowered extension.
bool lists_extension(py::handle suffixes, py::handle extension) {
    for (const py::handle suffix : suffixes)
        if (suffix.equal(extension)) return true;
    return false;
}

py::object get_client_loader_config(const vrt::call_args& a) {
    const py::object& client_id = a["client_id"];
    const py::object redis_key = record_prefix.get() + py::str(client_id);
    // The key is the prefix followed by str(client_id). A missing key and an empty hash both
    // return None, each with its own debug message.
    if (!truthy(redis_key_exists(redis_key))) {
        vrt::log(debug, no_configuration, client_id);
        return py::none();
    }
    const py::object all_loaders_data = getall_redis_data(redis_key);
    if (!truthy(all_loaders_data)) {
        vrt::log(debug, empty_configuration, client_id);
        return py::none();
    }
    const py::object extension = vrt::call_method(a["file_ext"], lower);
    const py::int_ disabled(0);
    const py::list none_listed;
    py::list default_loaders, non_default_loaders;
    for (const py::handle parser : decoded_parsers(all_loaders_data)) {
        // A parser with no status field counts as disabled (0) and is skipped.
        if (!truthy(vrt::get_item(parser, status_key, disabled))) continue;
        const py::object client_loader_config = parser[config_key];
        if (!accepts_extension(vrt::get_item(client_loader_config, suffix_key, none_listed), extension)) continue;
        const py::object default_suffixes = vrt::get_item(client_loader_config, default_suffix_key, none_listed);
        // A parser whose config has no defaultSuffix list, or an empty one, is skipped even when
        // its suffix list accepts the extension.
        if (!truthy(default_suffixes)) continue;
        (lists_extension(default_suffixes, extension) ? default_loaders : non_default_loaders).append(parser);
    }
    // The first parser in hash order whose defaultSuffix lists the extension wins; otherwise the
    // first that only accepts it. Example: file_ext "PDF" becomes "pdf", and a parser with suffix
    // ["PDF"] accepts it. With defaultSuffix ["pdf"] it wins over one with defaultSuffix ["docx"].
    if (!default_loaders.empty()) return default_loaders[0];
    if (!non_default_loaders.empty()) return non_default_loaders[0];
    vrt::log(debug, no_match, a["file_ext"], client_id);
    return py::none();
}

}  // namespace

// Registers the lookup on module m as get_client_loader_config, taking client_id and file_ext.
void add_client_parsers(py::module_ m) {
    m.attr("get_client_loader_config") = vrt::function(
        m, {"get_client_loader_config", {vrt::arg("client_id"), vrt::annotated(vrt::arg("file_ext"), "str")},
            "The document parser the client configured for files of this extension (the decoded record), or None."},
        get_client_loader_config);
}

}  // namespace feedwell
