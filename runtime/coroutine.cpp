// The native coroutine type (what `task` becomes) and the iterator its `__await__()`
// returns.
#include "coro.hpp"

#include "coro_frame.hpp"
#include "internal.hpp"

namespace vrt {
namespace detail {

namespace {

constexpr char coroutine_repr_kind[] = "coroutine";
constexpr char coroutine_executing[] = "coroutine already executing";

VRT_HOT_PATH send_result coroutine_step(PyObject* object, py::handle send, py::handle exc) {
    auto* self = reinterpret_cast<frame_object*>(object);
    const module_scope running(self->module);
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, coroutine_executing);
        return error_result();
    }
    if (!self->handle) {
        // Thrown into as well: a finished coroutine is never resumed, as in Python.
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return error_result();
    }
    if (exc && !self->state->started) {
        // Thrown into a coroutine that never ran: it ends without running, as in Python.
        release_frame(self);
        restore_error(exc);
        raise_from_frame(self);
        return error_result();
    }
    if (!exc && refuse_value_before_start(*self->state, send, "coroutine")) return error_result();
    step s = run_frame(self, send, exc);
    if (s.kind != outcome::finished) return next_result(std::move(s.value));
    return finish(self);
}

using coroutine_driven = driven<coroutine_step>;

// The iterator a native coroutine's `__await__()` returns (the coroutine itself is not
// iterable, as in Python). One is made per await from Python, so released ones are
// pooled.
struct coroutine_wrapper_object {
    PyObject_HEAD
    PyObject* coroutine;
};

send_result wrapper_step(PyObject* object, py::handle send, py::handle exc) {
    return coroutine_step(reinterpret_cast<coroutine_wrapper_object*>(object)->coroutine, send, exc);
}

using wrapper_driven = driven<wrapper_step>;

PyObject* wrapper_close(PyObject* object, PyObject*) {
    return frame_close_method<coroutine_executing>(reinterpret_cast<coroutine_wrapper_object*>(object)->coroutine,
                                                   nullptr);
}

int wrapper_traverse(PyObject* object, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(reinterpret_cast<coroutine_wrapper_object*>(object)->coroutine);
    return 0;
}

int wrapper_clear(PyObject* object) {
    Py_CLEAR(reinterpret_cast<coroutine_wrapper_object*>(object)->coroutine);
    return 0;
}

object_pool<coroutine_wrapper_object> wrapper_pool;

void wrapper_dealloc(PyObject* object) {
    auto* self = reinterpret_cast<coroutine_wrapper_object*>(object);
    PyObject_GC_UnTrack(object);
    Py_CLEAR(self->coroutine);
    if (wrapper_pool.keep(self)) return;
    PyTypeObject* tp = Py_TYPE(object);
    tp->tp_free(object);
    Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_driven::send, METH_O, nullptr},
    {"throw", wrapper_driven::throw_, METH_VARARGS, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_am_send, reinterpret_cast<void*>(wrapper_driven::am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(return_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_driven::iternext)},
    {Py_tp_methods, wrapper_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {"velorin.coroutine_wrapper", sizeof(coroutine_wrapper_object), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, wrapper_slots};

bool refuse_second_awaiter(const frame_object* self) {
    if (!self->handle || !self->state->delegate) return false;
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return true;
}

PyObject* await_iterator(PyObject* self) {
    coroutine_wrapper_object* wrapper = wrapper_pool.take();
    if (!wrapper) wrapper = PyObject_GC_New(coroutine_wrapper_object, type_once<wrapper_spec>());
    if (!wrapper) return nullptr;
    wrapper->coroutine = Py_NewRef(self);
    PyObject_GC_Track(wrapper);
    return reinterpret_cast<PyObject*>(wrapper);
}

// The slot serves the await expression: it refuses a second awaiter and takes the
// coroutine as its own iterator, as Python's takes its own coroutines (no wrapper per
// await; see coroutine_type()). `__await__()` called by hand gives the iterator
// regardless, as Python's does.
VRT_HOT_PATH PyObject* coroutine_await(PyObject* self) {
    if (refuse_second_awaiter(reinterpret_cast<const frame_object*>(self))) return nullptr;
    return Py_NewRef(self);
}

PyObject* coroutine_await_method(PyObject* self, PyObject*) { return await_iterator(self); }

// `cr_running`, `cr_code`, `cr_frame` (a frame that tells whether the body started) and
// `cr_await`, and their `gi_`/`ag_` twins, as debuggers and asyncio's reprs read them.
PyGetSetDef coroutine_getset[] = {
    {"cr_running", running_getter, nullptr, nullptr, nullptr},
    {"cr_code", code_getter, nullptr, nullptr, nullptr},
    {"cr_frame", frame_getter, nullptr, nullptr, nullptr},
    {"cr_await", awaited_getter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"__await__", coroutine_await_method, METH_NOARGS | METH_COEXIST, nullptr},
    {"send", coroutine_driven::send, METH_O, nullptr},
    {"throw", coroutine_driven::throw_, METH_VARARGS, nullptr},
    {"close", frame_close_method<coroutine_executing>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_driven::am_send)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr<coroutine_repr_kind>)},
    {Py_tp_members, frame_members},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(frame_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {"velorin.native_coroutine", sizeof(frame_object), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, coroutine_slots};

// What next() on a coroutine raises, as for Python's own.
PyObject* coroutine_not_an_iterator(PyObject* self) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(self)->tp_name);
    return nullptr;
}

// The coroutine type. The await expression accepts only an iterator from `__await__`,
// so the type gets a next slot that refuses like Python's coroutines; the slot is set
// after the type is made, so the type shows no `__next__` and stays not iterable.
PyTypeObject* coroutine_type() {
    PyTypeObject* type = type_once<coroutine_spec>();
    if (!type->tp_iternext) type->tp_iternext = coroutine_not_an_iterator;
    return type;
}

}  // namespace

}  // namespace detail

VRT_HOT_PATH py::object task::to_python(const py::str& name, const py::str& qualname, py::handle module, py::handle code,
                               std::source_location where) && {
    auto h = frame_.release();
    return detail::wrap_frame(detail::coroutine_type(), detail::frame_kind::coroutine, h, &h.promise(),
                              name, qualname, module, code, where);
}

}  // namespace vrt
