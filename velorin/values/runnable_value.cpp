// RunnableValue: returns its configured value(s), cast by `cast_fn`, and keeps the casts.
//
// One instance serves many runs, often on several threads at once. Each cast result
// is written back together with a private note of the object this instance produced,
// so a later run does not cast its own product again (a JSON decoder or a wrapper
// class would fail on, or change, what it already converted). The note and the field
// are written with no Python code running in between, so every thread sees them agree.
#include "runtime.hpp"
#include "values.hpp"

namespace velorin::values {
namespace {

constexpr const char* cast_results_attr = "_cast_results";
constexpr const char* name_prefix = "set_value:";
constexpr size_t name_sample_length = 10;

py::dict field_values(py::handle self) { return self.attr("__dict__"); }

// What this instance produced by casting, by field name. The mapping is never changed
// in place: a shallow copy of the runnable shares it, and must not see this one's casts.
py::object cast_results(py::handle self) { return py::getattr(self, cast_results_attr, py::none()); }

bool is_own_cast(py::handle self, const char* field, py::handle current) {
    py::object results = cast_results(self);
    return !results.is_none() && results.contains(field) && py::object(results[field]).is(current);
}

// Writes a field as it is, without validation (as a pydantic v1 assignment does).
void write_field(py::handle self, const char* field, py::handle value) {
    py::dict fields = field_values(self);
    py::object previous = fields.attr("get")(field);  // released only after the write
    fields[field] = value;
    self.attr("__fields_set__").attr("add")(field);
}

// Records the product and stores it, with no Python code running in between: the private
// note is set past pydantic's own __setattr__, which is Python code.
void write_cast(py::handle self, const char* field, py::handle product) {
    py::object previous_results = cast_results(self);  // released only after both writes
    py::dict results = previous_results.is_none() ? py::dict() : py::dict(previous_results.attr("copy")());
    results[field] = product;
    py::dict fields = field_values(self);
    py::object previous_value = fields.attr("get")(field);
    py::object fields_set = self.attr("__fields_set__");
    py::object set_private = py::module_::import("builtins").attr("object").attr("__setattr__");
    set_private(self, cast_results_attr, results);
    fields[field] = product;
    fields_set.attr("add")(field);
}

py::object current_cast_fn(py::handle self) {
    py::object cast_fn = field_values(self)["cast_fn"];
    if (vrt::truthy(cast_fn)) return cast_fn;
    py::object text = py::module_::import("builtins").attr("str");
    write_field(self, "cast_fn", text);
    return text;
}

py::object cast_value(py::handle self, py::object cast_fn) {
    py::object value = field_values(self)["value"];
    if (value.is_none() || is_own_cast(self, "value", value)) return value;
    py::object product = cast_fn(value);
    write_cast(self, "value", product);
    return product;
}

py::object cast_values(py::handle self, py::object cast_fn) {
    py::object values = field_values(self)["values"];
    if (!vrt::truthy(values) || is_own_cast(self, "values", values)) return values;
    py::list product;
    for (py::handle item : values) product.append(cast_fn(item));
    write_cast(self, "values", product);
    return product;
}

// Each option value becomes a mapping; a later one wins on a shared key.
py::object merge_dict_values(py::handle self) {
    py::object dict_values = field_values(self)["dict_values"];
    if (!vrt::truthy(dict_values) || is_own_cast(self, "dict_values", dict_values)) return dict_values;
    py::dict merged;
    for (py::handle item : dict_values) merged.attr("update")(field_values(self)["cast_fn"](item));
    write_cast(self, "dict_values", merged);
    return merged;
}

void name_after(py::handle self, py::handle output) {
    py::str sample = py::str(output)[py::slice(0, name_sample_length, 1)];
    write_field(self, "name", py::str(name_prefix) + sample);
}

py::object set_value(py::handle self) {
    py::object cast_fn = current_cast_fn(self);
    py::object value = cast_value(self, cast_fn);
    py::object values = cast_values(self, cast_fn);
    py::object dict_values = merge_dict_values(self);
    py::object output = !value.is_none() ? value : vrt::truthy(values) ? values : dict_values;
    name_after(self, output);
    return output;
}

}  // namespace

void define_runnable_value(py::module_ m) {
    vrt::class_spec spec{"RunnableValue"};
    spec.bases = vrt::runnable_bases();
    spec.fields = {
        {"value", "Optional[str]", py::none()},
        {"values", "Optional[List[Optional[str]]]", py::list()},
        {"dict_values", "Optional[List[Optional[str]]]", py::list()},
        {"cast_fn", "Callable", py::none()},
    };
    spec.attributes[cast_results_attr] = m.attr("PrivateAttr")(py::arg("default") = py::none());
    py::object cls = vrt::model_class(m, spec);
    // Through the attribute, so a subclass's own set_value is the one that runs.
    vrt::method(cls, invoke_spec("Dict"), [](const vrt::call_args& a) { return a["self"].attr("set_value")(); });
    vrt::method(cls, {"set_value", {vrt::arg("self")}}, [](const vrt::call_args& a) { return set_value(a["self"]); });
    vrt::finish_class(cls);
    m.attr("RunnableValue") = cls;
}

}  // namespace velorin::values
