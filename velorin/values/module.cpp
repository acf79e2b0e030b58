// velorin.values: runnables that return configured values, and their per-run factories.
#include "runtime.hpp"
#include "values.hpp"

namespace py = pybind11;
namespace vv = velorin::values;

namespace velorin::values {

vrt::function_spec invoke_spec(const char* input_annotation, std::source_location where) {
    vrt::function_spec spec{"invoke",
                            {vrt::arg("self"), vrt::annotated(vrt::arg("input"), input_annotation),
                             vrt::annotated(vrt::arg("config", py::none()), "Optional[RunnableConfig]"),
                             vrt::var_kwargs()}};
    spec.where = where;
    return spec;
}

}  // namespace velorin::values

// What help(velorin.values) says of the module.
constexpr const char* module_doc =
    "Runnables that return configured values, set per run: RunnableValue (a value, a list, or "
    "mappings merged into one, cast by its converter), RunnablePrompt and RunnablePydanticModel, "
    "and the factories create_config_runnable, create_single_config_runnable, "
    "create_multi_config_runnable and create_json_config_runnable, each of which turns one "
    "configurable entry into a value the caller sets under the entry's id in the run "
    "configuration's \"configurable\" mapping.";

VELORIN_MODULE(values, m) {
    m.doc() = module_doc;
    // The define calls below read several of these names from the module: RunnableValue's private
    // note takes its default from m.attr("PrivateAttr"), and the runnables' methods look up
    // ensure_config, deepcopy, json and RunnableConfigurableFields by name, so every import comes
    // before any class is built.
    vrt::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Type", "Union"});
    vrt::import_names(m, "pydantic", {"BaseModel", "PrivateAttr"});
    vrt::import_names(m, "langchain_core.runnables",
                      {"RunnableConfig", "RunnableSerializable", "ConfigurableField",
                       "ConfigurableFieldSingleOption", "ConfigurableFieldMultiOption"});
    vrt::import_names(m, "langchain_core.runnables.configurable", {"RunnableConfigurableFields"});
    vrt::import_names(m, "langchain_core.runnables.config", {"ensure_config"});
    vrt::import_names(m, "utils.logger", {"logger"});
    vrt::import_names(m, "copy", {"deepcopy"});
    // The json module itself, not selected names: RunnablePydanticModel reads the global "json"
    // and calls its loads on the stored text.
    m.attr("json") = py::module_::import("json");

    // RunnableValue is bound on the module here, and its methods find the class again through the
    // module global of that name when they call super.
    vv::define_runnable_value(m);
    vv::define_runnable_prompt(m);
    vv::define_runnable_pydantic_model(m);
    vv::define_configurable_fields(m);
    vv::define_factories(m);
}
