// Awaiting inside a C++ frame: `co_await` on a Python awaitable delegates to its
// iterator exactly as `yield from` does, and `co_await vrt::next_item{it}` takes the
// next item of an async iterator.
#include "coro.hpp"

#include <cstring>

#include "coro_frame.hpp"
#include "internal.hpp"

namespace vrt {
namespace detail {

VRT_HOT_PATH py::object take_resume(frame_state& st) {
    if (st.resume_error) {
        py::object exc = std::move(st.resume_error);
        st.resume_value = py::object();
        restore_error(exc);
        throw py::error_already_set();
    }
    if (!st.resume_value) return py::none();
    return std::move(st.resume_value);
}

namespace {

constexpr int co_iterable_coroutine = 0x0100;

// A coroutine of CPython's, or a generator marked as one (types.coroutine), is its own
// iterator when awaited, as `await` takes a coroutine.
bool python_coroutine(PyObject* awaitable) {
    if (PyCoro_CheckExact(awaitable)) return true;
    return PyGen_CheckExact(awaitable) &&
           (reinterpret_cast<PyCodeObject*>(reinterpret_cast<PyGenObject*>(awaitable)->gi_code)->co_flags &
            co_iterable_coroutine);
}

// The pending error becomes what the frame resumes with: the await does not suspend.
bool resume_with_error(frame_state& st) {
    st.resume_error = fetch_error();
    return false;
}

// The getter of a CPython coroutine's `cr_await`: what it is suspended awaiting, or None.
// The interpreter's own check behind it is not exported; its getter is, through the type.
getter cr_await_getter() {
    for (const PyGetSetDef* entry = PyCoro_Type.tp_getset; entry && entry->name; ++entry)
        if (std::strcmp(entry->name, "cr_await") == 0) return entry->get;
    return nullptr;
}

// True, with RuntimeError pending, when another awaiter already waits on `coroutine`
// (one of CPython's): as the await expression does, the second awaiter is refused
// instead of taking the coroutine over. Out of line, so the await path every frame runs
// keeps its size.
[[gnu::noinline]] bool awaited_already(PyObject* coroutine) {
    static const getter get_awaited = cr_await_getter();
    if (!get_awaited) return false;
    PyObject* awaited = get_awaited(coroutine, nullptr);
    if (!awaited) return true;
    const bool waiting = awaited != Py_None;
    Py_DECREF(awaited);
    if (waiting) PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return waiting;
}

// `yield from obj` in a plain generator: iter(obj), which a coroutine refuses.
bool begin_yield_from(frame_state& st, py::handle iterable) {
    if (PyCoro_CheckExact(iterable.ptr())) {
        PyErr_SetString(PyExc_TypeError, "cannot 'yield from' a coroutine object in a non-coroutine generator");
        return resume_with_error(st);
    }
    PyObject* iterator = PyObject_GetIter(iterable.ptr());
    if (!iterator) return resume_with_error(st);
    st.delegate = py::reinterpret_steal<py::object>(iterator);
    return true;
}

// The first step of a new delegate, taken at once: an awaitable that is already done
// resumes the frame without suspending it. True when the frame must suspend (what
// the delegate yielded waits in `outgoing`).
VRT_HOT_PATH bool first_step(frame_state& st) {
    PyObject* out = nullptr;
    const PySendResult result = PyIter_Send(st.delegate.ptr(), Py_None, &out);
    if (result == PYGEN_NEXT) {
        st.outgoing = py::reinterpret_steal<py::object>(out);
        return true;
    }
    st.delegate = py::object();
    if (result == PYGEN_RETURN) {
        st.resume_value = py::reinterpret_steal<py::object>(out);
        return false;
    }
    return resume_with_error(st);
}

}  // namespace

VRT_HOT_PATH bool begin_await(frame_state& st, py::handle awaitable) {
    if (st.yield_from) return begin_yield_from(st, awaitable);
    PyObject* object = awaitable.ptr();
    if (python_coroutine(object)) {
        if (PyCoro_CheckExact(object) && awaited_already(object)) return resume_with_error(st);
        st.delegate = py::reinterpret_borrow<py::object>(object);
        return true;
    }
    // Anything else through its __await__, a native coroutine too: its own slot gives the
    // coroutine itself, or refuses a second awaiter.
    PyTypeObject* type = Py_TYPE(object);
    unaryfunc get_iterator = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!get_iterator) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        return resume_with_error(st);
    }
    PyObject* iterator = get_iterator(object);
    if (!iterator) return resume_with_error(st);
    const iternextfunc next = Py_TYPE(iterator)->tp_iternext;  // PyIter_Check, without the call
    if (!next || next == &_PyObject_NextNotImplemented) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator)->tp_name);
        Py_DECREF(iterator);
        return resume_with_error(st);
    }
    st.delegate = py::reinterpret_steal<py::object>(iterator);
    return true;
}

VRT_HOT_PATH bool python_awaiter::await_suspend(std::coroutine_handle<>) { return begin_await(st, awaitable) && first_step(st); }

VRT_HOT_PATH bool next_item_awaiter::await_suspend(std::coroutine_handle<>) {
    PyTypeObject* type = Py_TYPE(iterator.ptr());
    unaryfunc get_next = type->tp_as_async ? type->tp_as_async->am_anext : nullptr;
    if (!get_next) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object is not an async iterator", type->tp_name);
        return resume_with_error(st);
    }
    PyObject* awaitable = get_next(iterator.ptr());
    if (!awaitable) return resume_with_error(st);
    const py::object held = py::reinterpret_steal<py::object>(awaitable);
    return begin_await(st, held) && first_step(st);
}

VRT_HOT_PATH std::optional<py::object> next_item_awaiter::await_resume() {
    if (st.resume_error && PyErr_GivenExceptionMatches(st.resume_error.ptr(), PyExc_StopAsyncIteration)) {
        st.resume_error = py::object();
        return std::nullopt;
    }
    return take_resume(st);
}

}  // namespace detail

py::object aiter(py::handle async_iterable) {
    PyObject* it = PyObject_GetAIter(async_iterable.ptr());
    if (!it) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(it);
}

}  // namespace vrt
