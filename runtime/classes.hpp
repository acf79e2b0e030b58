// Classes built from C++: pydantic v1 models, LangChain runnables, enumerations.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace vrt {
namespace py = pybind11;

// One declared field: `name: annotation = default`.
struct field {
    std::string name;
    std::string annotation;    // annotation text, resolved against the module namespace
    py::object default_value;  // empty handle: required
};

struct class_spec {
    std::string name;
    std::vector<field> fields;
    std::string doc;           // empty: no docstring
    py::tuple bases = py::tuple();     // empty: (pydantic.BaseModel,)
    py::dict attributes = py::dict();  // further class attributes (e.g. a `Config` class)
};

// Builds a class of module `m` through its bases' metaclass (`types.new_class`, so
// parametrised generic bases such as RunnableSerializable[Input, Output] work),
// with `__module__`, `__qualname__`, `__doc__`, `__annotations__` in field order and
// the defaults under the field names. Attach methods afterwards (vrt::method), then
// call finish_class.
py::object model_class(py::module_ m, const class_spec& spec);

// (RunnableSerializable[Any, Any],): the bases of a runnable class built with model_class.
py::tuple runnable_bases();

// Recomputes the abstract methods after methods were attached to a built class.
void finish_class(py::handle cls);

// Makes the method `name` of `cls` (attached with vrt::method) a read-only property, as
// `@property` would: a base class's property of that name is overridden.
void make_property(py::handle cls, const char* name);

// `class Name(mixin, Enum)` with the members in order.
py::object enum_class(py::module_ m, std::string_view name,
                      const std::vector<std::pair<std::string, py::object>>& members,
                      py::object mixin = py::object(), std::string_view doc = {});

// Resolves an annotation text ("Optional[List[Document]]", "Literal['a', 'b']",
// "int | None") against a namespace, then the builtins. Names, dotted names,
// subscripts, string and number literals, None, `...` and `|` are understood;
// nothing is evaluated.
py::object resolve_annotation(std::string_view text, py::handle ns);

// A class with the given attributes, e.g. a pydantic `Config`: inner_class("Config", {...}),
// made by `type` (so `bases` must not need another metaclass).
py::object plain_class(std::string_view name, py::dict attributes, py::tuple bases = py::tuple());

}  // namespace vrt
