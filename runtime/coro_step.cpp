// Running a C++ frame one step: resuming it with a value or an exception, passing a
// thrown exception to what it awaits, and turning what leaves it into Python's error.
#include "coro_frame.hpp"

#include <coroutine>
#include <exception>
#include <utility>

#include "internal.hpp"
#include "names.hpp"
#include "traceback.hpp"

namespace vrt::detail {

namespace {

const name throw_name{"throw"}, close_name{"close"};

}  // namespace

// Closes the awaited iterator, as `yield from` does when the frame is closed; returns
// the error its close() raised (empty if none).
py::object close_delegate(frame_state& st) {
    py::object delegate = std::move(st.delegate);
    if (!delegate) return {};
    PyObject* close = nullptr;
    if (_PyObject_LookupAttr(delegate.ptr(), close_name.get().ptr(), &close) < 0) PyErr_WriteUnraisable(delegate.ptr());
    if (!close) return {};
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return fetch_error();
    Py_DECREF(r);
    return {};
}

namespace {

// After the delegate ended (returned or raised): what the frame resumes with.
VRT_HOT_PATH void end_delegation(frame_state& st, PySendResult result, PyObject* value) {
    if (result == PYGEN_RETURN) {
        st.resume_value = py::reinterpret_steal<py::object>(value);
        st.resume_error = py::object();
    } else {
        st.resume_error = fetch_error();
    }
    st.delegate = py::object();
}

// Passes a thrown exception to the delegate; nullptr with the frame's resume set
// when the delegate ended or cannot take it. With `close_on_exit`, GeneratorExit
// closes the delegate instead (a frame being closed); an async generator's
// athrow/aclose throws it in, so the awaited object can finish its own awaits.
PyObject* throw_to_delegate(frame_state& st, py::handle exc, bool close_on_exit) {
    if (close_on_exit && PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
        // What the delegate's close() raised replaces GeneratorExit at the frame, as in `yield from`.
        py::object close_error = close_delegate(st);
        st.resume_error = close_error ? close_error : py::reinterpret_borrow<py::object>(exc);
        return nullptr;
    }
    // Only a delegate without `throw` gets the exception at the frame; an error looking
    // it up leaves the frame as it is and goes to the thrower, as in `yield from`.
    PyObject* thrower = nullptr;
    if (_PyObject_LookupAttr(st.delegate.ptr(), throw_name.get().ptr(), &thrower) < 0) throw py::error_already_set();
    if (!thrower) {
        st.delegate = py::object();
        st.resume_error = py::reinterpret_borrow<py::object>(exc);
        return nullptr;
    }
    PyObject* out = PyObject_CallOneArg(thrower, exc.ptr());
    Py_DECREF(thrower);
    if (out) return out;
    py::object value;
    if (take_stop_iteration(value)) {
        end_delegation(st, PYGEN_RETURN, value.release().ptr());
    } else {
        end_delegation(st, PYGEN_ERROR, nullptr);
    }
    return nullptr;
}

// Counts one frame resumption against the recursion limit, as running a Python frame
// does: frames awaiting frames nest on the C stack, and past the limit RecursionError
// is the answer rather than a stack overflow.
struct recursion_guard {
    recursion_guard() {
        if (Py_EnterRecursiveCall(" while resuming a native frame")) throw py::error_already_set();
    }
    ~recursion_guard() { Py_LeaveRecursiveCall(); }
    recursion_guard(const recursion_guard&) = delete;
    recursion_guard& operator=(const recursion_guard&) = delete;
};

}  // namespace

namespace {

// Resumes the frame until it needs the event loop, yields a value, or finishes.
VRT_HOT_PATH step resume_frame(std::coroutine_handle<> h, frame_state& st) {
    for (;;) {
        st.started = true;
        h.resume();
        if (h.done()) return {outcome::finished, {}};
        if (st.has_yielded) {
            st.has_yielded = false;
            return {outcome::yielded, std::move(st.yielded)};
        }
        if (st.outgoing) return {outcome::to_loop, std::move(st.outgoing)};
        // Otherwise the frame awaits a new delegate: start it with None.
        PyObject* out = nullptr;
        const PySendResult result = PyIter_Send(st.delegate.ptr(), Py_None, &out);
        if (result == PYGEN_NEXT) return {outcome::to_loop, py::reinterpret_steal<py::object>(out)};
        end_delegation(st, result, out);
    }
}

// A thrown exception: to the delegate first, else where the frame waits.
[[gnu::noinline]] PyObject* throw_in(frame_state& st, py::handle exc, bool close_on_exit) {
    if (st.delegate) return throw_to_delegate(st, exc, close_on_exit);
    st.resume_value = py::object();
    st.resume_error = py::reinterpret_borrow<py::object>(exc);
    return nullptr;
}

}  // namespace

// Runs the frame until it needs the event loop, yields a value, or finishes: `send`
// goes to what the frame awaits (or resumes the frame), `exc` is thrown in instead.
VRT_HOT_PATH step advance(std::coroutine_handle<> h, frame_state& st, py::handle send, py::handle exc, bool close_on_exit) {
    const recursion_guard depth;
    PyObject* const value = send ? send.ptr() : Py_None;
    if (exc) [[unlikely]] {
        if (PyObject* out = throw_in(st, exc, close_on_exit))
            return {outcome::to_loop, py::reinterpret_steal<py::object>(out)};
    } else if (st.delegate) {
        PyObject* out = nullptr;
        const PySendResult result = PyIter_Send(st.delegate.ptr(), value, &out);
        if (result == PYGEN_NEXT) return {outcome::to_loop, py::reinterpret_steal<py::object>(out)};
        end_delegation(st, result, out);
    } else {
        st.resume_value = py::reinterpret_borrow<py::object>(value);
    }
    return resume_frame(h, st);
}

namespace {

// A StopIteration (or, from an async generator, StopAsyncIteration) leaving a frame
// would read as the frame's end to whoever drives it, so it becomes a RuntimeError
// caused by it, as Python does for its own frames: the cause carries the frame's
// entry, the new error starts with none.
void replace_stop(frame_kind kind) {
    const char* raised = PyErr_ExceptionMatches(PyExc_StopIteration) ? "StopIteration"
                         : kind == frame_kind::async_generator && PyErr_ExceptionMatches(PyExc_StopAsyncIteration)
                             ? "StopAsyncIteration"
                             : nullptr;
    if (!raised) return;
    py::object cause = fetch_error();
    PyErr_Format(PyExc_RuntimeError, "%s raised %s", kind_name(kind), raised);
    py::object error = fetch_error();
    PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(error.ptr(), cause.release().ptr());
    restore_error(error);
}

}  // namespace

// What leaves a frame as an error: `failure` when given, else the pending error. Its
// traceback gains the frame's entry, except for the GeneratorExit of a close, which
// whoever closed the frame swallows.
void promise_base::unhandled_exception() { failure = keep_handled_exception(); }

void raise_from_frame(frame_object* self, std::exception_ptr failure) {
    if (failure) set_python_error(failure);
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) return;
    add_traceback_entry(self->module, self->qualname, self->where);
    replace_stop(self->kind);
}

// A frame that has not run has no `co_yield` to receive a value, as in Python.
bool refuse_value_before_start(const frame_state& st, py::handle send, const char* kind) {
    if (st.started || !send || send.is_none()) return false;
    PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind);
    return true;
}

// Runs a coroutine's or generator's frame one step, with its `running` flag set.
VRT_HOT_PATH step run_frame(frame_object* self, py::handle send, py::handle exc) {
    struct running_flag {
        bool& flag;
        explicit running_flag(bool& f) noexcept : flag(f) { flag = true; }
        ~running_flag() { flag = false; }
    } const running(self->running);
    return advance(self->handle, *self->state, send, exc);
}

// The frame's end: its result, or its error raised as Python raises a frame's.
VRT_HOT_PATH send_result finish(frame_object* self) {
    frame_state& st = *self->state;
    if (st.failure) [[unlikely]] {
        const std::exception_ptr failure = std::move(st.failure);
        release_frame(self);
        raise_from_frame(self, failure);
        return error_result();
    }
    py::object result = std::move(st.result);
    release_frame(self);
    return return_result(std::move(result));
}

}  // namespace vrt::detail
