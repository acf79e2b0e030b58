// Docstrings of the runnables a module builds from LangChain's own classes.
//
// A runnable made by a pipe, a branch, RunnableLambda or `chain` is an instance of
// LangChain's class, whose `__doc__` describes that class. help() and pydoc read an
// object's own `__doc__` before its class's, so the module's text is written on the
// instance itself. (On a pydantic runnable, such as a sequence, it then shows in
// `.dict()` too, beside the fields; LangChain passes only fields on when it rebuilds one.)
#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

namespace vrt {
namespace py = pybind11;

// `runnable` with `doc` as its own docstring; returns it, for `m.attr(name) = documented(...)`.
py::object documented(py::object runnable, std::string_view doc);
// `runnable` with the docstring of `fn`, the function it runs (unchanged when `fn` has none).
py::object documented_like(py::object runnable, py::handle fn);

}  // namespace vrt
