// The init entry of a velorin extension module.
//
//   VELORIN_MODULE(protocol, m) { ... build the module's contents on m ... }
//
// Unlike PYBIND11_MODULE, an error raised while the module builds itself leaves the
// import as it is (a missing host module stays ModuleNotFoundError, a failing Redis
// read its own error), as a Python module's import would; and the module is bound
// for vrt::this_module() before its body runs.
#pragma once

#include <pybind11/pybind11.h>

namespace vrt::detail {
namespace py = pybind11;

using module_body = void (*)(py::module_&);

// Runs a module's body on the module object; -1 with the body's error pending on failure.
int exec_module(PyObject* module, module_body body);
// The (multi-phase) definition of a module whose exec slot is `exec`.
PyObject* define_module(const char* name, int (*exec)(PyObject*));

}  // namespace vrt::detail

#define VELORIN_MODULE(name, variable)                                                  \
    static void velorin_module_body_##name(::pybind11::module_&);                       \
    static int velorin_module_exec_##name(PyObject* module) {                           \
        return ::vrt::detail::exec_module(module, &velorin_module_body_##name);         \
    }                                                                                   \
    PYBIND11_PLUGIN_IMPL(name) {                                                        \
        PYBIND11_CHECK_PYTHON_VERSION                                                   \
        return ::vrt::detail::define_module(#name, &velorin_module_exec_##name);        \
    }                                                                                   \
    void velorin_module_body_##name(::pybind11::module_& variable)
