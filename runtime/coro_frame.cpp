// The life of a Python object that owns a C++ frame, whatever its kind: making it,
// closing and finalising it, what the garbage collector sees of it, releasing it, and
// the attributes debuggers read.
#include "coro_frame.hpp"

#include <coroutine>
#include <exception>
#include <utility>
#include <vector>

#include "function.hpp"
#include "internal.hpp"
#include "traceback.hpp"

namespace vrt::detail {

const char* kind_name(frame_kind kind) {
    switch (kind) {
        case frame_kind::coroutine:
            return "coroutine";
        case frame_kind::generator:
            return "generator";
        default:
            return "async generator";
    }
}

namespace {

// Destroys the C++ frame (its locals' destructors run). Destroying a frame releases
// its locals, which may own the next native frame of a chain (a coroutine passed to
// a coroutine ...): destroyed inside one another, a long chain would overflow the C
// stack. Past a small depth, frames wait in a queue that the outermost destruction
// empties, as CPython's trashcan does for its containers.
VRT_HOT_PATH void destroy_handle(std::coroutine_handle<> h) {
    constexpr int max_depth = 32;
    // Both shared by the threads, under the GIL: a destruction that lets another thread
    // run in between only delays that thread's queued frames until the outermost
    // destruction empties the queue. The queue is never released, so nothing runs at exit.
    static int level = 0;
    static std::vector<std::coroutine_handle<>>* waiting = nullptr;  // made at the first deep destruction
    if (level >= max_depth) {
        if (!waiting) waiting = new std::vector<std::coroutine_handle<>>();
        waiting->push_back(h);
        return;
    }
    ++level;
    h.destroy();
    while (level == 1 && waiting && !waiting->empty()) {
        std::coroutine_handle<> next = waiting->back();
        waiting->pop_back();
        next.destroy();
    }
    --level;
}

}  // namespace

VRT_HOT_PATH void release_frame(frame_object* self) {
    if (!self->handle) return;
    std::coroutine_handle<> h = std::exchange(self->handle, {});
    self->state = nullptr;
    destroy_handle(h);
}

// `close()` as Python closes a suspended frame: GeneratorExit (or what closing the
// awaited iterator raised) is raised where the frame waits, so its handlers and
// destructors run; a frame that yields again instead raises RuntimeError and stays
// suspended. A frame that never ran is released without running.
void close_frame(frame_object* self) {
    if (!self->handle) return;
    const module_scope running(self->module);
    frame_state& st = *self->state;
    if (!st.started) {
        release_frame(self);
        return;
    }
    py::object exc = close_delegate(st);
    if (!exc) exc = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exc) throw py::error_already_set();
    self->running = true;
    step s;
    try {
        s = advance(self->handle, st, py::handle(), exc);
    } catch (...) {
        self->running = false;
        throw;
    }
    self->running = false;
    if (s.kind != outcome::finished) {
        PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", kind_name(self->kind));
        throw py::error_already_set();
    }
    const std::exception_ptr failure = st.failure;
    if (self->kind == frame_kind::async_generator) static_cast<async_gen_object*>(self)->finished = true;
    release_frame(self);
    if (!failure) return;
    raise_from_frame(self, failure);
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        return;
    }
    throw py::error_already_set();
}

// tp_finalize, as Python finalises its own frames: an unfinished async generator goes
// to the event loop's finalizer hook (which schedules its aclose()); a coroutine that
// never ran warns that it was never awaited; any other unfinished frame is closed,
// and what its cleanup raises is reported as ignored.
void frame_finalize(PyObject* object) {
    auto* self = reinterpret_cast<frame_object*>(object);
    self->finalized = true;
    if (!self->handle) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (self->kind == frame_kind::async_generator) {
        auto* gen = static_cast<async_gen_object*>(self);
        if (gen->finalizer && !gen->closed) {
            PyObject* r = PyObject_CallOneArg(gen->finalizer, object);
            if (r) Py_DECREF(r);
            else PyErr_WriteUnraisable(object);
            PyErr_Restore(type, value, tb);
            return;
        }
    }
    if (self->kind == frame_kind::coroutine && !self->state->started) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", self->qualname) < 0)
            PyErr_WriteUnraisable(object);
    }
    const bool closed = guarded(
        [&] {
            close_frame(self);
            return true;
        },
        false);
    if (!closed) PyErr_WriteUnraisable(object);
    PyErr_Restore(type, value, tb);
}

namespace {

// What the collector sees of a frame (see coro.hpp).
int visit_frame_state(const frame_state& st, visitproc visit, void* arg) {
    Py_VISIT(st.delegate.ptr());
    Py_VISIT(st.outgoing.ptr());
    Py_VISIT(st.resume_value.ptr());
    Py_VISIT(st.resume_error.ptr());
    Py_VISIT(st.yielded.ptr());
    Py_VISIT(st.result.ptr());
    if (st.args) return st.args->visit_objects(visit, arg);
    return 0;
}

}  // namespace

int frame_traverse(PyObject* object, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<frame_object*>(object);
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->module);
    Py_VISIT(self->code);
    if (self->kind == frame_kind::async_generator) Py_VISIT(static_cast<async_gen_object*>(self)->finalizer);
    if (self->handle) return visit_frame_state(*self->state, visit, arg);
    return 0;
}

// The collector breaking a cycle (after tp_finalize, which normally closed the frame
// already): what the frame still holds is released without running it.
int frame_clear(PyObject* object) {
    auto* self = reinterpret_cast<frame_object*>(object);
    if (self->running) return 0;  // on the C stack: not garbage after all
    if (self->handle) {
        const module_scope running(self->module);
        release_frame(self);
    }
    Py_CLEAR(self->module);
    Py_CLEAR(self->code);
    if (self->kind == frame_kind::async_generator) Py_CLEAR(static_cast<async_gen_object*>(self)->finalizer);
    return 0;
}

object_pool<frame_object> coroutine_pool;  // see frame_dealloc and wrap_frame

VRT_HOT_PATH void frame_dealloc(PyObject* object) {
    auto* self = reinterpret_cast<frame_object*>(object);
    PyObject_GC_UnTrack(object);
    if (self->weakrefs) PyObject_ClearWeakRefs(object);
    if (self->handle) {
        // Unfinished: finalise it first, which may resurrect it (an async generator's hook).
        PyObject_GC_Track(object);
        if (PyObject_CallFinalizerFromDealloc(object) < 0) return;
        PyObject_GC_UnTrack(object);
        if (self->handle) {
            const module_scope running(self->module);
            release_frame(self);
        }
    }
    Py_XDECREF(self->name);
    Py_XDECREF(self->qualname);
    Py_XDECREF(self->module);
    Py_XDECREF(self->code);
    if (self->kind == frame_kind::async_generator) Py_XDECREF(static_cast<async_gen_object*>(self)->finalizer);
    // Only a never-finalised object is reused: its next life must be finalised again.
    if (self->kind == frame_kind::coroutine && !self->finalized && coroutine_pool.keep(self)) return;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* return_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// `cr_frame` (`gi_frame`, `ag_frame`): None once the frame has ended, as in Python;
// until then a frame made when asked for (see native_code_frame).
PyObject* frame_getter(PyObject* object, void*) {
    auto* self = reinterpret_cast<frame_object*>(object);
    if (!self->handle) Py_RETURN_NONE;
    return native_code_frame(self->module, self->code, self->qualname, self->where, self->state->started);
}

PyObject* code_getter(PyObject* object, void*) {
    PyObject* code = reinterpret_cast<frame_object*>(object)->code;
    return Py_NewRef(code ? code : Py_None);
}

// What the frame awaits now (`cr_await`, `ag_await`, `gi_yieldfrom`), or None.
PyObject* awaited_getter(PyObject* object, void*) {
    auto* self = reinterpret_cast<frame_object*>(object);
    PyObject* delegate = self->handle ? self->state->delegate.ptr() : nullptr;
    return Py_NewRef(delegate ? delegate : Py_None);
}

// An async generator is running for the whole of a step, its awaits included, as
// Python's `ag_running` reads.
PyObject* running_getter(PyObject* object, void*) {
    return PyBool_FromLong(reinterpret_cast<frame_object*>(object)->running);
}

PyMemberDef frame_members[] = {
    {"__name__", T_OBJECT, offsetof(frame_object, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(frame_object, qualname), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(frame_object, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

VRT_HOT_PATH py::object wrap_frame(PyTypeObject* type, frame_kind kind, std::coroutine_handle<> h, frame_state* st,
                                   const py::str& name, const py::str& qualname, py::handle module_given,
                                   py::handle code, std::source_location where) {
    PyObject* module = module_given ? module_given.ptr() : current_module();
    frame_object* self = kind == frame_kind::coroutine ? coroutine_pool.take() : nullptr;
    if (!self) self = PyObject_GC_New(frame_object, type);  // the type's own size: an async generator's is larger
    if (!self) {
        h.destroy();
        throw py::error_already_set();
    }
    self->handle = h;
    self->state = st;
    self->name = Py_NewRef(name.ptr());
    self->qualname = Py_NewRef(qualname.ptr());
    self->module = Py_NewRef(module);
    self->code = Py_XNewRef(code.ptr());
    self->where = where;
    self->weakrefs = nullptr;
    self->running = false;
    self->finalized = false;
    self->kind = kind;
    if (kind == frame_kind::async_generator) {
        auto* gen = static_cast<async_gen_object*>(self);
        gen->finalizer = nullptr;
        gen->hooks_inited = false;
        gen->closed = false;
        gen->finished = false;
        gen->executing = false;
    }
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

}  // namespace vrt::detail
