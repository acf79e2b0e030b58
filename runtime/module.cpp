/*
 * Runs a module's exec slot with the module current, turning any C++ exception into a pending
 * error and -1, and builds its multi-phase definition.
 */
#include "module.hpp"

#include "host.hpp"
#include "internal.hpp"

namespace vrt::detail {

int exec_module(PyObject* module, module_body body) {
    return guarded(
        [&] {
            pybind11::detail::ensure_internals();
            auto m = py::reinterpret_borrow<py::module_>(module);
            bind_module(m);
            const module_scope running(module);
            body(m);
            return 0;
        },
        -1);
}

PyObject* define_module(const char* name, int (*exec)(PyObject*)) {
    // One module per shared object, so one definition each.
    static PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec)}, {0, nullptr}};
    // Static, since the definition must outlive the module; only the first call's name and exec
    // are kept.
    static PyModuleDef definition{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&definition);
}

}  // namespace vrt::detail
