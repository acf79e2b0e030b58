#include "traceback.hpp"

#include <frameobject.h>

namespace vrt::detail {

namespace {

// The last error native code raised on this thread while it handled another, and
// that other one; borrowed, compared by identity only, never read through.
struct replaced_error {
    PyObject* replacement = nullptr;
    PyObject* context = nullptr;
};
thread_local replaced_error last_replaced;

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

// A frame of `code` with the module's globals, as a Python function's frame has its
// module's. It has no caller: the frame running when it is made (an event loop's,
// say) stays out of reach of a traceback or an object holding it. nullptr on failure
// (the error is pending).
PyFrameObject* detached_frame(PyObject* module, PyCodeObject* code) {
    PyObject* globals = module && PyModule_Check(module) ? Py_NewRef(PyModule_GetDict(module)) : PyDict_New();
    PyFrameObject* frame = globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    Py_XDECREF(globals);
    if (frame) Py_CLEAR(frame->f_back);
    return frame;
}

// An empty code object that reads as the native code at `where`; nullptr on failure.
PyCodeObject* entry_code(PyObject* module, PyObject* qualname, const std::source_location& where) {
    PyObject* name = qualified_name(module, qualname);
    if (!name) return nullptr;
    const char* name_text = PyUnicode_AsUTF8(name);
    PyCodeObject* code = name_text ? PyCode_NewEmpty(where.file_name(), name_text, static_cast<int>(where.line()))
                                   : nullptr;
    Py_DECREF(name);
    return code;
}

PyFrameObject* native_frame(PyObject* module, PyObject* qualname, const std::source_location& where) {
    PyCodeObject* code = entry_code(module, qualname, where);
    if (!code) return nullptr;
    PyFrameObject* frame = detached_frame(module, code);
    Py_DECREF(code);
    return frame;
}

// Puts the entry of `frame` in front of the traceback of `exc`, which is not pending.
void add_entry_to(PyObject* exc, PyFrameObject* frame) {
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc), PyException_GetTraceback(exc));
    const bool added = PyTraceBack_Here(frame) == 0;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (added && tb) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

// The error native code was handling when it raised `replacement` (see
// note_replaced_error), or nullptr; the note is used once.
PyObject* replaced_by(PyObject* replacement) {
    if (!replacement || replacement != last_replaced.replacement) return nullptr;
    PyObject* context = last_replaced.context;
    last_replaced = {};
    PyObject* chained = PyExceptionInstance_Check(replacement) ? PyException_GetContext(replacement) : nullptr;
    Py_XDECREF(chained);  // still held by `replacement`
    return chained == context ? context : nullptr;
}

}  // namespace

void note_replaced_error(PyObject* replacement, PyObject* context) { last_replaced = {replacement, context}; }

PyObject* native_code_frame(PyObject* module, PyObject* code, PyObject* qualname, const std::source_location& where,
                            bool started) {
    PyCodeObject* frame_code = code && PyCode_Check(code) ? reinterpret_cast<PyCodeObject*>(Py_NewRef(code))
                                                          : entry_code(module, qualname, where);
    if (!frame_code) return nullptr;
    PyFrameObject* frame = detached_frame(module, frame_code);
    Py_DECREF(frame_code);
    if (frame && started) {
        // Past its first instruction. The code has no instructions, so the frame shows
        // its line as a traced frame does, from `f_lineno`: the first line of the code.
        frame->f_lasti = 0;
        frame->f_trace = Py_NewRef(Py_None);
        frame->f_lineno = frame->f_code->co_firstlineno;
    }
    return reinterpret_cast<PyObject*>(frame);
}

void add_traceback_entry(PyObject* module, PyObject* qualname, const std::source_location& where) {
    if (!qualname || !PyUnicode_Check(qualname) || !*where.file_name() || !PyErr_Occurred()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyFrameObject* frame = native_frame(module, qualname, where);
    if (!frame) PyErr_Clear();  // the error being raised matters, not its missing entry
    PyObject* context = replaced_by(value);
    if (frame && context) add_entry_to(context, frame);
    PyErr_Restore(type, value, tb);
    if (!frame) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace vrt::detail
