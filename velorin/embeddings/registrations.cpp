// Embedding registrations: the records the platform keeps in Redis, normalised into
// client settings, and the clients built from them.
#include <string>

#include "embeddings.hpp"
#include "runtime.hpp"

namespace velorin::embeddings {
namespace {

// Only fields of this hash that match the pattern are read.
constexpr const char* registrations_hash = "models_register_params";
constexpr const char* registration_pattern = "embedding*";
// Removed from every scan: the internal clients come from the configuration, not from a
// registration.
constexpr const char* internal_registration = "embedding:internal_embedding";
constexpr const char* xinference_class = "Xinference";
constexpr const char* xinference_client_class = "LocalOpenAIEmbeddings";
// Used until set_xinference_api_key gives another key.
constexpr const char* default_xinference_api_key = "vintemok";
// The batch size of a registration whose model_params give no `max_chunks`.
constexpr int default_batch_size = 16;
constexpr int unknown_dimension = -1;
constexpr const char* unsupported_class_message = "not support embedding model type: ";
constexpr const char* unreadable_registration_log = "error when read embedding registration:";

// Built once. Every keyword is required by construct(); a `true` flag turns a false setting into
// None, so an OpenAIEmbeddings `openai_organization` of "" is passed as None.
const std::vector<client_class>& embedding_classes() {
    static const std::vector<client_class> table = {
        {"LocalOpenAIEmbeddings", {{"model_name"}, {"openai_api_base"}, {"openai_api_key"}}},
        {"AzureOpenAIEmbeddings",
         {{"azure_endpoint"}, {"deployment"}, {"openai_api_key"}, {"openai_api_version"}, {"model"}}},
        {"OpenAIEmbeddings",
         {{"model"}, {"openai_api_base", true}, {"openai_api_key"}, {"openai_organization", true}}},
        {"BaichuanTextEmbeddings", {{"baichuan_api_key"}, {"model_name"}}},
        {"MiniMaxEmbeddings", {{"minimax_group_id"}, {"minimax_api_key"}}},
    };
    return table;
}

// The key is a secret: kept in C++ only, never a module attribute or a log text.
std::string& xinference_api_key() {
    static std::string key = default_xinference_api_key;
    return key;
}

// Xinference serves an OpenAI-compatible API under "/v1": address it as such.
void rewrite_xinference(py::handle special) {
    // The class name is replaced, so build_client later constructs the OpenAI-compatible client.
    special[py::str("class")] = py::str(xinference_client_class);
    py::object params = special[py::str("register_params")];
    // Both pops take no default: a record without `xinference_host` or `model_uid` raises, which
    // rewrite_xinference_records logs. strip("/") trims both ends, so "host:9997/" becomes
    // "host:9997/v1".
    py::object host = params.attr("pop")("xinference_host");
    params.attr("pop")("model_uid");
    params[py::str("openai_api_base")] = host.attr("strip")("/") + py::str("/v1");
    params[py::str("openai_api_key")] = py::str(xinference_api_key());
}

// `mapping.get(key)`, with `fallback` also when the key holds null: the platform writes
// null for a setting it leaves out.
py::object value_or(py::handle mapping, const char* key, py::handle fallback) {
    // Only an absent or null value falls back; 0 and "" are kept.
    py::object value = mapping.attr("get")(key);
    return value.is_none() ? py::reinterpret_borrow<py::object>(fallback) : value;
}

py::int_ dimension_of(py::handle public_register_params) {
    py::object dimension = public_register_params.attr("get")("dimension");
    // An absent, null, 0 or "" dimension becomes -1; any other value is converted with to_int.
    return vrt::truthy(dimension) ? vrt::to_int(dimension) : py::int_(unknown_dimension);
}

void apply_model_params(py::handle params, py::handle model_params) {
    // `content_length` and `model_name` are required once model_params exist; the dimension is
    // reset to -1 even if the public settings gave one.
    params[py::str("content_length")] = py::object(model_params[py::str("content_length")]);
    params[py::str("model_name")] = py::object(model_params[py::str("model_name")]);
    params[py::str("dimension")] = py::int_(unknown_dimension);
    py::object properties = value_or(model_params, "model_properties", py::dict());
    // A null `model_properties` or `max_chunks` also yields the default batch size.
    params[py::str("batch_size")] = value_or(properties, "max_chunks", py::int_(default_batch_size));
}

// The normalised settings of one enabled registration, or None when it is dropped.
py::object normalised_params(py::handle record) {
    // `public_params` and `special_params` are required, so a record without either raises;
    // `model_params` may be absent.
    py::object public_params = record[py::str("public_params")];
    py::object special = record[py::str("special_params")];
    py::object model_params = record.attr("get")("model_params");
    // A disabled registration is dropped, not reported.
    if (!vrt::truthy(public_params[py::str("state")])) return py::none();
    // The record's own `register_params` mapping is filled in place and returned, not copied.
    py::object params = special[py::str("register_params")];
    params[py::str("class")] = py::object(special[py::str("class")]);
    // A registration with an empty class is dropped.
    if (!vrt::truthy(params[py::str("class")])) return py::none();
    params[py::str("model_id")] = py::object(public_params[py::str("id")]);
    params[py::str("default")] = py::object(public_params[py::str("default")]);
    params[py::str("dimension")] = dimension_of(public_params[py::str("register_params")]);
    params[py::str("batch_size")] = py::int_(default_batch_size);
    if (vrt::truthy(model_params)) apply_model_params(params, model_params);
    return params;
}

// A registration that cannot be read costs only itself: logged by its field, then left out.
void log_unreadable(py::handle field, const py::error_already_set& e) {
    vrt::log("error", vrt::text(unreadable_registration_log, field, ", error: ", error_text(e)));
}

// Every Xinference record is rewritten before any is read, disabled ones included; the
// fields of those that could not be are returned.
py::set rewrite_xinference_records(py::handle records) {
    py::set unreadable;
    for (py::handle item : records.attr("items")()) {
        try {
            // Item 1 is the record, and value_or hands back its own `special_params`, so the
            // rewrite changes what the second pass reads.
            py::object special = value_or(item[py::int_(1)], "special_params", py::dict());
            if (value_or(special, "class", py::str("")).equal(py::str(xinference_class))) rewrite_xinference(special);
        } catch (py::error_already_set& e) {
            // Errors that vrt::is_exception does not accept are not swallowed and leave the whole
            // read.
            if (!vrt::is_exception(e)) throw;
            log_unreadable(item[py::int_(0)], e);
            // The field is skipped in the second pass, so a half-rewritten record is never
            // normalised.
            unreadable.add(item[py::int_(0)]);
        }
    }
    return unreadable;
}

py::list fetch_embedding_params() {
    py::object records = vrt::module_attr("hscan_redis_data")(registrations_hash, registration_pattern);
    const py::str internal_field(internal_registration);
    if (records.contains(internal_field)) records.attr("__delitem__")(internal_field);
    // The rewrite pass must come first: normalised_params reads the class name and settings that
    // it changes.
    const py::set unreadable = rewrite_xinference_records(records);
    py::list result;
    for (py::handle item : records.attr("items")()) {
        if (unreadable.contains(item[py::int_(0)])) continue;
        try {
            py::object params = normalised_params(item[py::int_(1)]);
            // A None from normalised_params is a dropped registration, not an error.
            if (!params.is_none()) result.append(params);
        } catch (py::error_already_set& e) {
            if (!vrt::is_exception(e)) throw;
            // A record that fails here is only logged; the other records still make the result.
            log_unreadable(item[py::int_(0)], e);
        }
    }
    return result;
}

}  // namespace

void set_xinference_api_key(py::handle configured) {
    // None restores the default; any other value is stored as its text, so a number becomes its
    // digits.
    xinference_api_key() = configured.is_none() ? std::string(default_xinference_api_key) : vrt::str(configured);
}

py::object build_client(py::handle class_name, py::handle params) {
    // Names are compared with Python equality; any other name is logged at error level, then
    // raised as ValueError.
    if (const client_class* cls = find_class(embedding_classes(), class_name)) return construct(*cls, params);
    const std::string message = vrt::text(unsupported_class_message, class_name);
    vrt::log("error", message);
    vrt::raise(PyExc_ValueError, message);
}

void add_client_factory(py::module_ m) {
    // The registry calls this module attribute by name, so replacing it changes how every
    // registration's client is built.
    m.attr("get_embedding_instance_by_class") =
        vrt::function(m, {"get_embedding_instance_by_class", {vrt::arg("class_name"), vrt::arg("params")},
                          "Builds one embedding client of a supported class from its settings."},
                      [](const vrt::call_args& a) { return build_client(a["class_name"], a["params"]); });
}

void add_fetch_embedding_params(py::module_ m) {
    // Each call scans Redis afresh; nothing is cached between calls.
    m.attr("fetch_embedding_params") =
        vrt::function(m, {"fetch_embedding_params", {}, "The client settings of every enabled embedding registration."},
                      [](const vrt::call_args&) -> py::object { return fetch_embedding_params(); });
}

}  // namespace velorin::embeddings
