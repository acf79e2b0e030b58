/*
 * Moves errors between the interpreter's error indicator, exception instances and C++ exceptions.
 * Errors are taken as one normalised instance that carries its traceback, and put back unchanged
 * so their chaining survives a frame boundary. Generator endings are built and unpacked as
 * StopIteration values, and throw() arguments become an instance through the interpreter's own
 * normalisation. A kept C++ exception becomes the pending Python error at the end.
 */
#include "internal.hpp"

#include <exception>
#include <new>

#include "coro.hpp"

namespace vrt {
namespace detail {

py::object fetch_error() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching clears the indicator; with nothing pending the result is a null object.
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return py::object();
    // Normalising turns a class and raw value into an instance; the traceback is then set on it,
    // so the one returned object carries it.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    // The type and traceback references are dropped here; the value's reference moves into the
    // result.
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return py::reinterpret_steal<py::object>(value);
}

void restore_error(py::handle exc) {
    // As the error was: PyErr_SetObject would chain it to the exception being
    // handled where the frame happens to be driven, replacing its own __context__.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    // PyErr_Restore steals all three references: the type is increfed here, the instance through
    // inc_ref, and PyException_GetTraceback already returns a new reference.
    Py_INCREF(type);
    PyErr_Restore(type, exc.inc_ref().ptr(), PyException_GetTraceback(exc.ptr()));
}

void set_stop_iteration(py::handle value) {
    if (!value || value.is_none()) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // Wrap explicitly: PyErr_SetObject would unpack a tuple value into arguments.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    // If building the exception fails, that error stays pending instead.
    if (!exc) return;
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
}

bool take_stop_iteration(py::object& value) {
    // A NULL result with no error pending means the iterator ended without StopIteration, so the
    // value is None.
    if (!PyErr_Occurred()) {
        value = py::none();
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    py::object exc = fetch_error();
    value = exc.attr("value");
    return true;
}

py::object exception_from_throw_args(PyObject* type, PyObject* value, PyObject* tb) {
    // None for the value or traceback counts as absent.
    if (value == Py_None) value = nullptr;
    if (tb == Py_None) tb = nullptr;
    if (PyExceptionInstance_Check(type)) {
        if (value) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            throw py::error_already_set();
        }
        py::object exc = py::reinterpret_borrow<py::object>(type);
        if (tb) PyException_SetTraceback(exc.ptr(), tb);
        return exc;
    }
    if (!PyExceptionClass_Check(type)) {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        throw py::error_already_set();
    }
    Py_INCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    // Restoring then fetching lets the interpreter normalise, calling the class with the value as
    // it would for a raise.
    PyErr_Restore(type, value, tb);
    py::object exc = fetch_error();
    if (!exc) throw py::error_already_set();
    return exc;
}

std::exception_ptr keep_handled_exception() {
    std::exception_ptr failure = std::current_exception();
    if (!failure) throw;  // the end of the thread (handling_thread_end)
    return failure;
}

}  // namespace detail

void set_python_error(std::exception_ptr failure) {
    // The order matters: error_already_set comes before builtin_exception, and bad_alloc comes
    // before std::exception so it becomes MemoryError.
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace vrt
