/*
 * Makes the interned Python strings behind vrt::name on first use, and reads module globals,
 * builtins and methods through them, turning each failed C-API call into py::error_already_set
 * with the Python error still pending.
 */
#include "names.hpp"

#include "internal.hpp"

namespace vrt {

py::handle name::make() const {
    PyObject* text = PyUnicode_InternFromString(text_);
    if (!text) throw py::error_already_set();
    // Kept for the process: never released, so no destructor touches Python at exit.
    if (object_) Py_DECREF(text);
    else object_ = text;
    return object_;
}

py::object global::get() const {
    PyObject* globals = PyModule_GetDict(detail::current_module());
    PyObject* key = name_.get().ptr();
    PyObject* value = PyDict_GetItemWithError(globals, key);
    // A NULL with no error means only that the module lacks the name, so the builtins are tried
    // next, as a Python global lookup does; an error from the first lookup skips them.
    if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw py::error_already_set();
}

py::object builtin(const name& builtin_name) {
    PyObject* value = PyDict_GetItemWithError(PyEval_GetBuiltins(), builtin_name.get().ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_AttributeError, "module 'builtins' has no attribute '%U'", builtin_name.get().ptr());
    throw py::error_already_set();
}

namespace detail {

py::object vectorcall_method(const name& method, PyObject* const* stack, size_t count) {
    PyObject* result = PyObject_VectorcallMethod(method.get().ptr(), stack, count, nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace detail
}  // namespace vrt
