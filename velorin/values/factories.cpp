// Factories that wrap a value runnable so a run configuration can set one of its fields,
// under an id, through LangChain's configurable fields.
#include "runtime.hpp"
#include "values.hpp"

namespace velorin::values {
namespace {

// Appended to the entry's id; id "schema" gives the settings "schema_json_str" and
// "schema_basemodel".
constexpr const char* json_str_suffix = "_json_str";
constexpr const char* basemodel_suffix = "_basemodel";

// Field names of the wrapped runnables that the settings replace during a run.
const vrt::name value_field{"value"}, dict_values_field{"dict_values"}, basemodel_field{"basemodel"},
    json_str_field{"json_str"};
const vrt::global configurable_fields_class{"RunnableConfigurableFields"}, runnable_value{"RunnableValue"},
    configurable_field{"ConfigurableField"}, single_option{"ConfigurableFieldSingleOption"},
    multi_option{"ConfigurableFieldMultiOption"}, runnable_pydantic_model{"RunnablePydanticModel"};

// The factories pass the same `name` to the runnable they wrap and, where no suffix is added, to
// its setting.
py::object configurable_fields(py::handle name, py::handle default_runnable, py::dict fields) {
    return configurable_fields_class(py::arg("name") = name, py::arg("default") = default_runnable,
                                                          py::arg("fields") = fields);
}

py::object create_config_runnable(const vrt::call_args& a) {
    // `default` becomes the runnable's stored value; a run that sets `id` replaces the "value"
    // field, and cast_fn is applied to whichever value is in use.
    py::object runnable = runnable_value(py::arg("value") = a["default"], py::arg("cast_fn") = a["cast_fn"]);
    py::dict fields;
    fields[value_field] = configurable_field(py::arg("id") = a["id"], py::arg("name") = a["name"],
                                                           py::arg("description") = a["description"]);
    return configurable_fields(a["name"], runnable, fields);
}

py::object option_field(const vrt::global& spec_class, const vrt::call_args& a) {
    return spec_class(py::arg("id") = a["id"], py::arg("options") = a["options"],
                                        py::arg("default") = a["default"], py::arg("name") = a["name"],
                                        py::arg("description") = a["description"]);
}

py::object create_single_config_runnable(const vrt::call_args& a) {
    // No value is given here: the option setting supplies it, taking the option under the
    // `default` key unless a run chooses another.
    py::object runnable = runnable_value(py::arg("cast_fn") = a["cast_fn"]);
    py::dict fields;
    fields[value_field] = option_field(single_option, a);
    return configurable_fields(a["name"], runnable, fields);
}

py::object create_multi_config_runnable(const vrt::call_args& a) {
    py::object runnable = runnable_value(py::arg("cast_fn") = a["cast_fn"]);
    py::dict fields;
    // Multi-option settings replace "dict_values", the mapping merged from the chosen options,
    // rather than "value".
    fields[dict_values_field] = option_field(multi_option, a);
    return configurable_fields(a["name"], runnable, fields);
}

// A setting whose id and display name are both the entry's id plus a suffix.
py::object suffixed_field(const vrt::call_args& a, const char* suffix) {
    // The id goes through str(), so a non-text id takes its str form before the suffix is added.
    py::str id = py::str(a["id"]) + py::str(suffix);
    // The display name is the suffixed id, not the caller's `name`.
    return configurable_field(py::arg("id") = id, py::arg("name") = id,
                                                 py::arg("description") = a["description"]);
}

py::object create_json_config_runnable(const vrt::call_args& a) {
    // The JSON text and the record class are two separate settings, so a run can replace either
    // one alone.
    py::object runnable = runnable_pydantic_model(py::arg("json_str") = a["default"],
                                                                    py::arg("basemodel") = a["basemodel"]);
    py::dict fields;
    fields[basemodel_field] = suffixed_field(a, basemodel_suffix);
    fields[json_str_field] = suffixed_field(a, json_str_suffix);
    return configurable_fields(a["name"], runnable, fields);
}

// Parameters carry the declared types as annotation texts; nothing checks them on entry.
vrt::param typed(const char* name, const char* annotation) { return vrt::annotated(vrt::arg(name), annotation); }

}  // namespace

void define_factories(py::module_ m) {
    // The annotations are only texts shown on the functions; the same parameter objects serve all
    // four factories.
    const vrt::param name = typed("name", "str"), id = typed("id", "str");
    const vrt::param options = typed("options", "Dict[str, str]"), cast_fn = typed("cast_fn", "callable");
    m.attr("create_config_runnable") = vrt::function(
        m,
        {"create_config_runnable",
         {name, id, typed("default", "str"), typed("description", "Union[str, None]"), cast_fn},
         "A runnable (its input ignored) that yields cast_fn of the value the caller sets under `id` in the run "
         "configuration's \"configurable\" mapping, else of `default`."},
        create_config_runnable);
    m.attr("create_single_config_runnable") = vrt::function(
        m,
        {"create_single_config_runnable",
         {name, id, typed("default", "str"), options, typed("description", "str"), cast_fn},
         "A runnable (its input ignored) that yields cast_fn of the option whose key the caller sets under `id` in "
         "the run configuration's \"configurable\" mapping, else of the `default` key."},
        create_single_config_runnable);
    m.attr("create_multi_config_runnable") = vrt::function(
        m,
        {"create_multi_config_runnable",
         {name, id, typed("default", "List"), options, typed("description", "str"), cast_fn},
         "A runnable (its input ignored) that yields one mapping merged, in order, from cast_fn of the options "
         "whose keys the caller sets under `id` in the run configuration's \"configurable\" mapping, else of the "
         "`default` keys."},
        create_multi_config_runnable);
    m.attr("create_json_config_runnable") = vrt::function(
        m,
        {"create_json_config_runnable",
         {name, id, typed("default", "str"), typed("description", "Union[str, None]"),
          typed("basemodel", "BaseModel")},
         "A runnable (its input ignored) that yields the `basemodel` record built from JSON text; the caller may "
         "set the text under `id`_json_str and the record class under `id`_basemodel in the run configuration's "
         "\"configurable\" mapping."},
        create_json_config_runnable);
}

}  // namespace velorin::values
