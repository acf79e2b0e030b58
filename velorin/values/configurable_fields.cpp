// The configurable wrapper the factories return: LangChain's RunnableConfigurableFields,
// except that a field set by value advertises its default as it was declared.
//
// LangChain reads that default from the live default runnable, and a RunnableValue
// writes its cast results back into its fields on every run: after the first run the
// wrapper would advertise 64 where it declared "64". Its config schema would change with
// use, and two declarations of one id that agreed at import would disagree, so
// LangChain would refuse every later run of a chain holding both.
#include "runtime.hpp"
#include "values.hpp"

namespace velorin::values {
namespace {

constexpr const char* class_doc =
    "RunnableConfigurableFields whose settings show each default as declared, whatever its runs stored since.";

const vrt::name fields_attr{"fields"}, default_attr{"default"}, id_attr{"id"}, config_specs_attr{"config_specs"};
const vrt::global wrapper_class{"RunnableConfigurableFields"}, configurable_field{"ConfigurableField"};

// Field name by setting id, for the fields a run sets by value (not by choosing options).
py::dict value_fields_by_id(py::handle self) {
    const py::object value_setting = configurable_field.get();
    py::dict by_id;
    for (const auto [field, setting] : py::dict(self.attr(fields_attr)))
        if (py::isinstance(setting, value_setting)) by_id[setting.attr(id_attr)] = field;
    return by_id;
}

py::object config_specs(py::handle self) {
    py::object specs = vrt::super(wrapper_class.get(), self).attr(config_specs_attr);
    const py::dict by_id = value_fields_by_id(self);
    if (by_id.empty()) return specs;
    const py::object runnable = self.attr(default_attr);
    py::list advertised;
    for (const py::handle spec : specs) {
        const py::object field = vrt::get_item(by_id, spec.attr(id_attr));
        if (field.is_none()) {
            advertised.append(spec);
            continue;
        }
        const py::object declared = declared_field_value(runnable, field);
        advertised.append(vrt::replace_field(spec, default_attr, declared));
    }
    return advertised;
}

}  // namespace

void define_configurable_fields(py::module_ m) {
    vrt::class_spec spec{"RunnableConfigurableFields"};
    spec.bases = py::make_tuple(m.attr("RunnableConfigurableFields"));
    spec.doc = class_doc;
    py::object cls = vrt::model_class(m, spec);
    vrt::method(cls, {"config_specs", {vrt::arg("self")}},
                [](const vrt::call_args& a) { return config_specs(a["self"]); });
    vrt::make_property(cls, "config_specs");
    vrt::finish_class(cls);
    m.attr("RunnableConfigurableFields") = cls;
}

}  // namespace velorin::values
