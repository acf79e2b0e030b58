#include "host.hpp"

#include <exception>

#include <pybind11/gil_safe_call_once.h>

#include "internal.hpp"
#include "text.hpp"

namespace vrt {
namespace {

py::gil_safe_call_once_and_store<py::module_>& module_storage() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> storage;
    return storage;
}

}  // namespace

void bind_module(py::module_ m) {
    module_storage().call_once_and_store_result([&] { return m; });
}

py::module_ this_module() { return module_storage().get_stored(); }

py::object module_attr(const char* name) { return this_module().attr(name); }

py::object import_from(const char* module, const char* name) {
    const py::module_ source = py::module_::import(module);
    if (py::hasattr(source, name)) return source.attr(name);
    // As the import statement does: a submodule of that name, else ImportError.
    const std::string submodule = std::string(module) + "." + name;
    try {
        return py::module_::import(submodule.c_str());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    }
    const py::object file = py::getattr(source, "__file__", py::none());
    const std::string where = file.is_none() ? "unknown location" : str(file);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        py::str("cannot import name '" + std::string(name) + "' from '" + module + "' (" + where + ")"),
        py::arg("name") = module, py::arg("path") = file);
    raise_exception(error);
}

void import_names(py::module_ m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = import_from(module, name);
}

void log(const char* level, std::string_view text) {
    module_attr("logger").attr(level)(py::str(text.data(), text.size()));
}

void raise(py::handle exc_type, std::string_view message) {
    raise(exc_type, py::str(message.data(), message.size()));
}

void raise(py::handle exc_type, py::handle argument) { raise_exception(exc_type(argument)); }

namespace {

// The Python error a C++ `catch` block is handling, if any.
py::object handled_python_error() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return py::object();
    try {
        std::rethrow_exception(current);
    } catch (const py::error_already_set& e) {
        return e.value();
    } catch (...) {
        return py::object();  // a C++ error: nothing to chain
    }
}

}  // namespace

void raise_exception(py::handle exception) {
    // Raised while handling another Python error: chain it as `__context__`, as a
    // `raise` inside `except` does.
    const py::object handled = handled_python_error();
    if (handled && !handled.is(exception) && py::getattr(exception, "__context__", py::none()).is_none())
        exception.attr("__context__") = handled;
    detail::restore_error(exception);
    throw py::error_already_set();
}

}  // namespace vrt
