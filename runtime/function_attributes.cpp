// The attributes of a native function that `inspect`, functools and the host read and
// set, with a Python function's rules: which values each takes, and what None or
// deleting it leaves.
#include "function_object.hpp"

#include <structmember.h>

namespace vrt::detail {
namespace {

PyObject* none_for_null(PyObject* value) {
    if (!value) Py_RETURN_NONE;
    Py_INCREF(value);
    return value;
}

PyObject* get_defaults(PyObject* self, void*) { return none_for_null(reinterpret_cast<function_object*>(self)->defaults); }
PyObject* get_kwdefaults(PyObject* self, void*) {
    return none_for_null(reinterpret_cast<function_object*>(self)->kwdefaults);
}

// As for a Python function: None (or deleting) leaves no defaults, any other value
// must have the type named.
int set_defaults_slot(PyObject*& slot, PyObject* value, bool (*accepted)(PyObject*), const char* refusal) {
    if (value == Py_None) value = nullptr;
    if (value && !accepted(value)) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(slot, value);
    return 0;
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_defaults_slot(reinterpret_cast<function_object*>(self)->defaults, value,
                             [](PyObject* v) { return PyTuple_Check(v) != 0; }, "__defaults__ must be set to a tuple object");
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_defaults_slot(reinterpret_cast<function_object*>(self)->kwdefaults, value,
                             [](PyObject* v) { return PyDict_Check(v) != 0; }, "__kwdefaults__ must be set to a dict object");
}

// The code object describes the C++ body's parameters; another cannot replace it.
PyObject* get_code(PyObject* self, void*) { return reinterpret_cast<function_object*>(self)->impl->code.inc_ref().ptr(); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<function_object*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<function_object*>(self)->qualname); }

// As for a Python function: only a text, and never deleted.
int set_text_slot(PyObject*& slot, PyObject* value, const char* refusal) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text_slot(reinterpret_cast<function_object*>(self)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text_slot(reinterpret_cast<function_object*>(self)->qualname, value,
                         "__qualname__ must be set to a string object");
}

// A function without annotations (deleted, or set to None) shows an empty dict, then
// keeps it, as a Python function does.
PyObject* get_annotations(PyObject* self, void*) {
    auto* fn = reinterpret_cast<function_object*>(self);
    if (!fn->annotations && !(fn->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(fn->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    return set_defaults_slot(reinterpret_cast<function_object*>(self)->annotations, value,
                             [](PyObject* v) { return PyDict_Check(v) != 0; },
                             "__annotations__ must be set to a dict object");
}

}  // namespace

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(function_object, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(function_object, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(function_object, vectorcall), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(function_object, module_name), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(function_object, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// `__dict__` itself, so vars() and inspect.getattr_static see the attributes; the
// attributes calls and `inspect` depend on, as a Python function has them.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_function_signature, set_function_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace vrt::detail
