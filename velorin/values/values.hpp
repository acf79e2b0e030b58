// Value runnables and the factories that make their fields configurable per run.
#pragma once

#include <pybind11/pybind11.h>

namespace velorin::values {
namespace py = pybind11;

// Each builds its runnable class, attaches its methods and binds it on `m`.
void define_runnable_value(py::module_ m);
void define_runnable_prompt(py::module_ m);
void define_runnable_pydantic_model(py::module_ m);

// The four configurable-value factories, bound on `m`.
void define_factories(py::module_ m);

// RunnableSerializable[Any, Any], the base of every runnable of this module.
py::tuple runnable_bases(py::module_ m);

}  // namespace velorin::values
