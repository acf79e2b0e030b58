// Value runnables and the factories that make their fields configurable per run.
#pragma once

#include <source_location>

#include "runtime.hpp"

namespace velorin::values {
namespace py = pybind11;

// Each builds its runnable class, attaches its methods and binds it on `m`.
void define_runnable_value(py::module_ m);
void define_runnable_prompt(py::module_ m);
void define_runnable_pydantic_model(py::module_ m);

// The configurable wrapper the factories return, bound on `m` as
// RunnableConfigurableFields in place of LangChain's class it derives from.
void define_configurable_fields(py::module_ m);

// The four configurable-value factories, bound on `m`.
void define_factories(py::module_ m);

// The field `field` of a value runnable as declared: for a RunnableValue, what the field
// held before the runnable first wrote a cast result into it; else the field itself.
py::object declared_field_value(py::handle runnable, py::handle field);

// The fields into which a run of `runnable` without settings may write a cast result:
// those of a RunnableValue that hold something to cast.
py::list fields_a_run_may_cast(py::handle runnable);

// A new runnable of the same class whose fields are those of `runnable` as declared (its
// own casts replaced by what they were cast from), taken at one instant, whatever other
// runs cast meanwhile.
py::object declared_copy(py::handle runnable);

// `invoke(self, input: <input_annotation>, config: Optional[RunnableConfig] = None, **kwargs)`,
// declared at `where` (the caller's line: the method's place in tracebacks).
vrt::function_spec invoke_spec(const char* input_annotation,
                               std::source_location where = std::source_location::current());

}  // namespace velorin::values
