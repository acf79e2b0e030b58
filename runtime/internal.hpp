// The runtime's own helpers: the interpreter's error indicator and per-module types.
#pragma once

#include <exception>
#include <type_traits>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include "thread_end.hpp"

// Marks a function that every await through a native frame runs (making, stepping and
// releasing frames and their arguments). The linker puts such functions side by side, so an
// await runs through a few pages of the module's code instead of pages scattered over
// it: scattered, the same await took up to 30% longer in some processes than in others,
// depending on where the loader happened to place the module.
#define VRT_HOT_PATH [[gnu::hot]]

namespace vrt {
void set_python_error(std::exception_ptr failure);
}

namespace vrt::detail {
namespace py = pybind11;

// ------------------------------------------------------------------ the running module
//
// Native code reads "its" module (vrt::this_module, vrt::module_attr, vrt::global) the
// way a Python function reads its `__globals__`: the module the running function or
// frame was created for. A function call and each resumption of a frame make their
// module current on this thread for as long as they run; outside of those (a module's
// own init entry aside) it is the module this shared object initialised last.

inline thread_local PyObject* running_module = nullptr;  // borrowed: the runner holds it
PyObject* latest_module();                               // borrowed; nullptr before any init

// The current module (borrowed); raises RuntimeError before any module initialised.
inline PyObject* current_module() {
    if (running_module) return running_module;
    return latest_module();
}

// Makes `module` (kept alive by the caller) the running one for the scope's lifetime.
class module_scope {
public:
    explicit module_scope(PyObject* module) noexcept : slot_(this_thread_slot()), saved_(*slot_) { *slot_ = module; }
    ~module_scope() { *slot_ = saved_; }
    module_scope(const module_scope&) = delete;
    module_scope& operator=(const module_scope&) = delete;

private:
    // This thread's variable, found once per scope: finding a thread-local of a shared
    // object is a call into the dynamic loader, which the compiler would otherwise
    // repeat to restore it rather than keep the address (a scope spans every frame step).
    static PyObject** this_thread_slot() noexcept {
        PyObject** slot = &running_module;
        asm("" : "+r"(slot));
        return slot;
    }
    PyObject** slot_;
    PyObject* saved_;
};

// Records `module` as the one this shared object initialised last.
void set_latest_module(PyObject* module);

// Takes the pending Python error as a normalised exception instance (traceback attached).
py::object fetch_error();
// Makes `exc` (an exception instance) the pending Python error, as it is (its context,
// cause and traceback untouched): an error crossing a frame, not a new `raise`.
void restore_error(py::handle exc);
// Sets StopIteration carrying `value` (None when empty), as a generator's return would.
void set_stop_iteration(py::handle value);
// After an iterator call returned NULL: true and the value if it ended (StopIteration or
// no error), false if it raised something else (still pending).
bool take_stop_iteration(py::object& value);
// Builds an exception instance from the (type[, value[, traceback]]) form of `throw()`.
py::object exception_from_throw_args(PyObject* type, PyObject* value, PyObject* tb);

// A type made from `Spec` once per extension module: each module that links the
// runtime has its own copy, so fifteen modules load side by side.
template <PyType_Spec& Spec>
PyTypeObject* type_once() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return reinterpret_cast<PyTypeObject*>(storage
                                               .call_once_and_store_result([] {
                                                   PyObject* type = PyType_FromSpec(&Spec);
                                                   if (!type) throw py::error_already_set();
                                                   return py::reinterpret_steal<py::object>(type);
                                               })
                                               .get_stored()
                                               .ptr());
}

// Runs `fn` at a C-API boundary: a C++ exception becomes the pending Python error and
// the result is `failed`. The end of the thread passes (see thread_end.hpp).
template <class Fn, class Result = std::invoke_result_t<Fn>>
Result guarded(Fn&& fn, Result failed = Result()) {
    try {
        return fn();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!failure) throw;  // the end of the thread (handling_thread_end)
        set_python_error(failure);
        return failed;
    }
}

// The exception a `catch (...)` handler is handling, to keep and raise later; the end of
// the thread is thrown on instead (it cannot be kept: see thread_end.hpp).
std::exception_ptr keep_handled_exception();

}  // namespace vrt::detail
