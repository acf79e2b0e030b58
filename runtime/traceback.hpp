// Traceback entries for native code: an error leaving a native function, coroutine or
// generator names it, its C++ source file and line, as the frames of compiled
// extension modules commonly do:
//
//   File "velorin/relayne/parser.cpp", line 212, in velorin.relayne.astreaming_parser
//
// The line is where the function is defined (the `function_spec` that declares it).
// The code object and frame behind the entry are made on the error path only; the
// frame holds no caller (`f_back`), so a kept error keeps alive neither the frames that
// drove the native code nor their locals, as the traceback of a Python coroutine's
// error keeps none.
#pragma once

#include <source_location>

#include <pybind11/pybind11.h>

namespace vrt::detail {

// Adds the entry of the native code defined at `where` to the pending error's
// traceback, named `<module name>.<qualname>`. Nothing without a pending error or a
// known place; a failure to make the entry leaves the pending error as it was.
[[gnu::cold]] void add_traceback_entry(PyObject* module, PyObject* qualname, const std::source_location& where);

// Notes that native code raised `replacement` while it handled `context` (now its
// `__context__`): when `replacement` leaves that native code, `context` gains the
// same entry, as a Python error shows the frame whose `except` replaced it. Kept per
// thread, by identity only.
void note_replaced_error(PyObject* replacement, PyObject* context);

// The frame a native coroutine or generator that has not ended shows as `cr_frame`
// (`gi_frame`, `ag_frame`): of `code` (the function's code object; when null, one
// made for the native code at `where`), with the module's globals and no caller. Its
// `f_lasti` is -1 until the body has started, as inspect's state functions read it.
// A new reference, or nullptr with the error set.
PyObject* native_code_frame(PyObject* module, PyObject* code, PyObject* qualname, const std::source_location& where,
                            bool started);

}  // namespace vrt::detail
