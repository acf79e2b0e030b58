// The configurable wrapper the factories return: LangChain's RunnableConfigurableFields,
// except that a field set by value advertises its default as it was declared, and a run
// with settings gets a runnable of its own made from the declared fields.
//
// LangChain reads both from the live default runnable, and a RunnableValue writes its
// cast results back into its fields on every run: after the first run the wrapper would
// advertise 64 where it declared "64". Its config schema would change with use, and two
// declarations of one id that agreed at import would disagree, so LangChain would refuse
// every later run of a chain holding both. A run's own runnable would be built from the
// casts, which its field types refuse when they are not texts (a decoded JSON value).
#include "runtime.hpp"
#include "values.hpp"

namespace velorin::values {
namespace {

constexpr const char* class_doc =
    "RunnableConfigurableFields whose settings show each default as declared, whatever its runs stored since.";

const vrt::name fields_attr{"fields"}, default_attr{"default"}, id_attr{"id"}, config_specs_attr{"config_specs"},
    prepare_method{"_prepare"}, copy_method{"copy"}, configurable_key{"configurable"};
const vrt::global wrapper_class{"RunnableConfigurableFields"}, configurable_field{"ConfigurableField"},
    ensure_config{"ensure_config"};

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

// The fields LangChain replaces for this run, building it a runnable of its own when there
// is any: a field chosen from options always is, a field set by value when the run sets
// its id. Without any, the shared default serves the run.
py::set replaced_fields(py::handle self, py::handle config) {
    const py::object configurable = vrt::get_item(config, configurable_key);
    const py::object value_setting = configurable_field.get();
    py::set replaced;
    for (const auto [field, setting] : py::dict(self.attr(fields_attr))) {
        if (!py::isinstance(setting, value_setting) ||
            (!configurable.is_none() && vrt::contains(configurable, setting.attr(id_attr))))
            replaced.add(field);
    }
    return replaced;
}

// Whether the run's own runnable would take from the default a field that another run
// may be casting into meanwhile.
bool takes_a_castable_field(py::handle runnable, const py::set& replaced) {
    for (const py::handle field : fields_a_run_may_cast(runnable))
        if (!replaced.contains(field)) return true;
    return false;
}

// LangChain's resolution of the run's settings. A run whose own runnable would take a field
// another run may be casting into has it built from a private copy of the default's fields
// as declared, taken at one instant: LangChain would read the live default field by field.
py::object prepare(py::handle self, py::handle given_config) {
    const py::object config = ensure_config(given_config);
    const py::object base = vrt::super(wrapper_class.get(), self);
    const py::object runnable = self.attr(default_attr);
    const py::set replaced = replaced_fields(self, config);
    if (replaced.empty() || !takes_a_castable_field(runnable, replaced)) return base.attr(prepare_method)(config);
    const py::object declared_runnable = declared_copy(runnable);
    py::dict update;
    update[default_attr] = declared_runnable;
    const py::object view = self.attr(copy_method)(py::arg("update") = update);
    const py::tuple prepared = vrt::super(wrapper_class.get(), view).attr(prepare_method)(config);
    if (prepared[0].ptr() != declared_runnable.ptr()) return prepared;
    return py::make_tuple(runnable, prepared[1]);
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
    vrt::method(cls, {"_prepare", {vrt::arg("self"), vrt::arg("config", py::none())}},
                [](const vrt::call_args& a) { return prepare(a["self"], a["config"]); });
    vrt::finish_class(cls);
    m.attr("RunnableConfigurableFields") = cls;
}

}  // namespace velorin::values
