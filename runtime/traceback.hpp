// Traceback entries for native code: an error leaving a native function, coroutine or
// generator names it, its C++ source file and line, as the frames of compiled
// extension modules commonly do:
//
//   File "velorin/relayne/parser.cpp", line 212, in velorin.relayne.astreaming_parser
//
// The line is where the function is defined (the `function_spec` that declares it).
// The code object and frame behind the entry are made on the error path only.
#pragma once

#include <source_location>

#include <pybind11/pybind11.h>

namespace vrt::detail {

// Adds the entry of the native code defined at `where` to the pending error's
// traceback, named `<module name>.<qualname>`. Nothing without a pending error or a
// known place; a failure to make the entry leaves the pending error as it was.
[[gnu::cold]] void add_traceback_entry(PyObject* module, PyObject* qualname, const std::source_location& where);

}  // namespace vrt::detail
