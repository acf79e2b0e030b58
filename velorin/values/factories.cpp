// Factories that wrap a value runnable so a run configuration can set one of its fields,
// under an id, through LangChain's configurable fields.
#include "runtime.hpp"
#include "values.hpp"

namespace velorin::values {
namespace {

constexpr const char* json_str_suffix = "_json_str";
constexpr const char* basemodel_suffix = "_basemodel";

py::object configurable_fields(py::handle name, py::handle default_runnable, py::dict fields) {
    return vrt::module_attr("RunnableConfigurableFields")(py::arg("name") = name, py::arg("default") = default_runnable,
                                                          py::arg("fields") = fields);
}

py::object create_config_runnable(const vrt::call_args& a) {
    py::object runnable = vrt::module_attr("RunnableValue")(py::arg("value") = a["default"], py::arg("cast_fn") = a["cast_fn"]);
    py::dict fields;
    fields["value"] = vrt::module_attr("ConfigurableField")(py::arg("id") = a["id"], py::arg("name") = a["name"],
                                                           py::arg("description") = a["description"]);
    return configurable_fields(a["name"], runnable, fields);
}

py::object option_field(const char* spec_class, const vrt::call_args& a) {
    return vrt::module_attr(spec_class)(py::arg("id") = a["id"], py::arg("options") = a["options"],
                                        py::arg("default") = a["default"], py::arg("name") = a["name"],
                                        py::arg("description") = a["description"]);
}

py::object create_single_config_runnable(const vrt::call_args& a) {
    py::object runnable = vrt::module_attr("RunnableValue")(py::arg("cast_fn") = a["cast_fn"]);
    py::dict fields;
    fields["value"] = option_field("ConfigurableFieldSingleOption", a);
    return configurable_fields(a["name"], runnable, fields);
}

py::object create_multi_config_runnable(const vrt::call_args& a) {
    py::object runnable = vrt::module_attr("RunnableValue")(py::arg("cast_fn") = a["cast_fn"]);
    py::dict fields;
    fields["dict_values"] = option_field("ConfigurableFieldMultiOption", a);
    return configurable_fields(a["name"], runnable, fields);
}

// A setting whose id and display name are both the entry's id plus a suffix.
py::object suffixed_field(const vrt::call_args& a, const char* suffix) {
    py::str id = py::str(a["id"]) + py::str(suffix);
    return vrt::module_attr("ConfigurableField")(py::arg("id") = id, py::arg("name") = id,
                                                 py::arg("description") = a["description"]);
}

py::object create_json_config_runnable(const vrt::call_args& a) {
    py::object runnable = vrt::module_attr("RunnablePydanticModel")(py::arg("json_str") = a["default"],
                                                                    py::arg("basemodel") = a["basemodel"]);
    py::dict fields;
    fields["basemodel"] = suffixed_field(a, basemodel_suffix);
    fields["json_str"] = suffixed_field(a, json_str_suffix);
    return configurable_fields(a["name"], runnable, fields);
}

// Parameters carry the declared types as annotation texts; nothing checks them on entry.
vrt::param typed(const char* name, const char* annotation) { return vrt::annotated(vrt::arg(name), annotation); }

}  // namespace

void define_factories(py::module_ m) {
    const vrt::param name = typed("name", "str"), id = typed("id", "str");
    const vrt::param options = typed("options", "Dict[str, str]"), cast_fn = typed("cast_fn", "callable");
    m.attr("create_config_runnable") = vrt::function(
        m,
        {"create_config_runnable",
         {name, id, typed("default", "str"), typed("description", "Union[str, None]"), cast_fn}},
        create_config_runnable);
    m.attr("create_single_config_runnable") = vrt::function(
        m,
        {"create_single_config_runnable",
         {name, id, typed("default", "str"), options, typed("description", "str"), cast_fn}},
        create_single_config_runnable);
    m.attr("create_multi_config_runnable") = vrt::function(
        m,
        {"create_multi_config_runnable",
         {name, id, typed("default", "List"), options, typed("description", "str"), cast_fn}},
        create_multi_config_runnable);
    m.attr("create_json_config_runnable") = vrt::function(
        m,
        {"create_json_config_runnable",
         {name, id, typed("default", "str"), typed("description", "Union[str, None]"),
          typed("basemodel", "BaseModel")}},
        create_json_config_runnable);
}

}  // namespace velorin::values
