// RunnablePydanticModel: builds its record class from JSON text, or hands out the class.
#include "runtime.hpp"
#include "values.hpp"

namespace velorin::values {
namespace {

const vrt::name loads_function{"loads"}, json_str_attr{"json_str"}, basemodel_attr{"basemodel"},
    call_with_config{"_call_with_config"}, set_value_method{"set_value"};
const vrt::global json_module{"json"}, ensure_config{"ensure_config"};

// Decodes the JSON text into the record's keyword arguments, as `**json.loads(text)` would take them.
py::dict record_fields(py::handle json_str) {
    py::object decoded = vrt::call_method(json_module.get(), loads_function, json_str);
    if (!py::isinstance<py::dict>(decoded))
        vrt::raise(PyExc_TypeError,
                   vrt::text("argument after ** must be a mapping, not ", py::type::of(decoded).attr("__name__")));
    return decoded;
}

py::object set_value(py::handle self) {
    py::object json_str = self.attr(json_str_attr);
    py::object basemodel = self.attr(basemodel_attr);
    if (!vrt::truthy(json_str)) return basemodel;
    py::dict fields = record_fields(json_str);
    return basemodel(**fields);
}

// Runs set_value as a traced child run named after the runnable.
py::object invoke(const vrt::call_args& a) {
    py::object config = ensure_config(a["config"]);
    const py::object& self = a["self"];
    return vrt::call_method(self, call_with_config, self.attr(set_value_method), a["input"], config);
}

}  // namespace

void define_runnable_pydantic_model(py::module_ m) {
    vrt::class_spec spec{"RunnablePydanticModel"};
    spec.bases = vrt::runnable_bases();
    spec.fields = {
        {"json_str", "Optional[str]", py::none()},
        {"basemodel", "Optional[Type[BaseModel]]", py::none()},
    };
    py::object cls = vrt::model_class(m, spec);
    vrt::method(cls, invoke_spec("Dict"), invoke);
    vrt::method(cls, {"set_value", {vrt::arg("self"), vrt::arg("input"), vrt::arg("config")}},
                [](const vrt::call_args& a) { return set_value(a["self"]); });
    vrt::finish_class(cls);
    m.attr("RunnablePydanticModel") = cls;
}

}  // namespace velorin::values
