#include "traceback.hpp"

#include <frameobject.h>

namespace vrt::detail {

namespace {

// `velorin.relayne.astreaming_parser`; the qualname alone when the module has no name.
PyObject* qualified_name(PyObject* module, PyObject* qualname) {
    PyObject* module_name = module && PyModule_Check(module) ? PyModule_GetNameObject(module) : nullptr;
    if (!module_name) {
        PyErr_Clear();
        return Py_NewRef(qualname);
    }
    PyObject* name = PyUnicode_FromFormat("%U.%U", module_name, qualname);
    Py_DECREF(module_name);
    return name;
}

// A frame of an empty code object that reads as the native code at `where`; its globals
// are the module's, as a Python function's frame has its module's. nullptr on failure
// (the error is pending).
PyFrameObject* native_frame(PyObject* module, PyObject* qualname, const std::source_location& where) {
    PyObject* name = qualified_name(module, qualname);
    if (!name) return nullptr;
    const char* name_text = PyUnicode_AsUTF8(name);
    PyCodeObject* code = name_text ? PyCode_NewEmpty(where.file_name(), name_text, static_cast<int>(where.line()))
                                   : nullptr;
    Py_DECREF(name);
    if (!code) return nullptr;
    PyObject* globals = module && PyModule_Check(module) ? Py_NewRef(PyModule_GetDict(module)) : PyDict_New();
    PyFrameObject* frame = globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    Py_XDECREF(globals);
    Py_DECREF(code);
    return frame;
}

}  // namespace

void add_traceback_entry(PyObject* module, PyObject* qualname, const std::source_location& where) {
    if (!qualname || !PyUnicode_Check(qualname) || !*where.file_name() || !PyErr_Occurred()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyFrameObject* frame = native_frame(module, qualname, where);
    if (!frame) PyErr_Clear();  // the error being raised matters, not its missing entry
    PyErr_Restore(type, value, tb);
    if (!frame) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace vrt::detail
