// Value runnables and the factories that make their fields configurable per run.
#pragma once

#include "runtime.hpp"

namespace velorin::values {
namespace py = pybind11;

// Each builds its runnable class, attaches its methods and binds it on `m`.
void define_runnable_value(py::module_ m);
void define_runnable_prompt(py::module_ m);
void define_runnable_pydantic_model(py::module_ m);

// The four configurable-value factories, bound on `m`.
void define_factories(py::module_ m);

// `invoke(self, input: <input_annotation>, config: Optional[RunnableConfig] = None, **kwargs)`.
vrt::function_spec invoke_spec(const char* input_annotation);

}  // namespace velorin::values
