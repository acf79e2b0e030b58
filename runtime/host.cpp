#include "host.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "internal.hpp"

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

void import_names(py::module_ m, const char* module, std::initializer_list<const char*> names) {
    py::module_ source = py::module_::import(module);
    for (const char* name : names) m.attr(name) = source.attr(name);
}

void log(const char* level, std::string_view text) {
    module_attr("logger").attr(level)(py::str(text.data(), text.size()));
}

bool truthy(py::handle obj) {
    const int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

void raise(py::handle exc_type, std::string_view message) {
    raise(exc_type, py::str(message.data(), message.size()));
}

void raise(py::handle exc_type, py::handle argument) { raise_exception(exc_type(argument)); }

void raise_exception(py::handle exception) {
    detail::restore_error(exception);
    throw py::error_already_set();
}

}  // namespace vrt
