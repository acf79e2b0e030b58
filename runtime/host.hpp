// Per-module state and access to host names.
//
// A module imports the host names it uses as its own attributes (as a Python
// module's `from x import y` would) and reads them at call time, so the host or a
// test can replace them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace vrt {
namespace py = pybind11;

// Remembers the module being initialised; call first in every module's init entry.
void bind_module(py::module_ m);

// The module this shared object initialised.
py::module_ this_module();

// An attribute of this module, read now.
py::object module_attr(const char* name);

// `from <module> import <name>`: the name, or the ImportError that statement raises.
py::object import_from(const char* module, const char* name);

// `from <module> import <names...>`: binds each name as an attribute of `m`.
void import_names(py::module_ m, const char* module, std::initializer_list<const char*> names);

// Logs through this module's `logger` attribute at the given level ("debug", "info", ...).
void log(const char* level, std::string_view text);

// True for an ordinary error (an Exception); false for exits, interrupts and
// cancellation, which a step that logs and carries on must let through.
bool is_exception(const py::error_already_set& e);

// int(value), as Python converts texts, floats and bools.
py::int_ to_int(py::handle value);

// True when `obj` is exactly of `type` (no subclass), as `type(obj) is type`.
bool is_exact(py::handle obj, py::handle type);

// Replaces the content of `target` with that of `content` in place, so that readers
// in other threads never see it empty or half filled: the new entries go in first,
// then the keys `content` lacks come out. Only plain keys (texts, numbers) must be
// used: their hashing runs no Python code, and the old values are kept alive until
// the end, so no finaliser runs in between either.
void replace_dict_contents(py::dict target, const py::dict& content);

// The truth value of a Python object, as `bool(obj)` (raises if `__bool__` fails).
bool truthy(py::handle obj);

// Raises `exc_type(message)` as a Python exception (throws py::error_already_set).
[[noreturn]] void raise(py::handle exc_type, std::string_view message);
[[noreturn]] void raise(py::handle exc_type, py::handle argument);
// Raises an exception instance built by the caller (e.g. one taking keyword arguments).
[[noreturn]] void raise_exception(py::handle exception);

}  // namespace vrt
