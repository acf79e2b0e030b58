// Per-module state and access to host names.
//
// A module imports the host names it uses as its own attributes (as a Python
// module's `from x import y` would) and reads them at call time, so the host or a
// test can replace them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "names.hpp"
#include "text.hpp"

namespace vrt {
namespace py = pybind11;

// Remembers the module being initialised (VELORIN_MODULE does this before the body runs).
void bind_module(py::module_ m);

// The module the running native function or frame was created for, as a Python
// function's `__globals__`; outside of one, the module this shared object initialised
// last. A module imported again (after a failed import, or once removed from
// sys.modules) is a new module object, and its functions read that one.
py::module_ this_module();

// An attribute of this module, read now (on hot paths prefer the vrt::name form, or
// a vrt::global: no string is made per call).
py::object module_attr(const char* name);
py::object module_attr(const name& attribute);

// `from <module> import <name>`: the name, or the ImportError that statement raises
// when looking it up raises AttributeError; any other error escapes as itself.
py::object import_from(const char* module, const char* name);

// `from <module> import <names...>`: binds each name as an attribute of `m`.
void import_names(py::module_ m, const char* module, std::initializer_list<const char*> names);

// Logs through this module's `logger` attribute at the given level ("debug", "info", ...
// as a text, or a vrt::name holding one). The text is a C++ text (vrt::text: lone
// surrogates come back as they were), a Python text, or a message with values filled
// in Python, as `logger.info("... {}".format(value))` (see text.hpp).
void log(const char* level, std::string_view text);
void log(const char* level, py::handle text);
namespace detail {
void log_text(const name& level, py::handle text);
}
// With no values the message is logged as it is.
template <class... Values>
void log(const name& level, const name& message, Values&&... values) {
    if constexpr (sizeof...(Values) == 0) detail::log_text(level, message.get());
    else detail::log_text(level, format(message, std::forward<Values>(values)...));
}
template <class... Values>
void log(const char* level, const name& message, Values&&... values) {
    if constexpr (sizeof...(Values) == 0) log(level, message.get());
    else log(level, format(message, std::forward<Values>(values)...));
}

// Raises `exc_type(message)` as a Python exception (throws py::error_already_set); a
// C++ message is read as vrt::text makes it.
[[noreturn]] void raise(py::handle exc_type, std::string_view message);
[[noreturn]] void raise(py::handle exc_type, py::handle argument);
// Raises an exception instance built by the caller (e.g. one taking keyword arguments).
[[noreturn]] void raise_exception(py::handle exception);

}  // namespace vrt
