// The Python side of C++ coroutines: a coroutine type, an async-generator type and
// the awaitable that each `__anext__`/`asend`/`athrow`/`aclose` returns.
#include "coro.hpp"

#include <vector>

#include <structmember.h>

#include "internal.hpp"

namespace vrt {
namespace detail {

py::object take_resume(frame_state& st) {
    if (st.resume_error) {
        py::object exc = std::move(st.resume_error);
        st.resume_value = py::object();
        restore_error(exc);
        throw py::error_already_set();
    }
    py::object value = std::move(st.resume_value);
    return value ? value : py::none();
}

// The pending error becomes what the frame resumes with: the await does not suspend.
bool resume_with_error(frame_state& st) {
    st.resume_error = fetch_error();
    return false;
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

bool begin_await(frame_state& st, py::handle awaitable) {
    if (st.yield_from) return begin_yield_from(st, awaitable);
    PyTypeObject* type = Py_TYPE(awaitable.ptr());
    unaryfunc get_iterator = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!get_iterator) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        return resume_with_error(st);
    }
    PyObject* iterator = get_iterator(awaitable.ptr());
    if (!iterator) return resume_with_error(st);
    if (!PyIter_Check(iterator)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator)->tp_name);
        Py_DECREF(iterator);
        return resume_with_error(st);
    }
    st.delegate = py::reinterpret_steal<py::object>(iterator);
    return true;
}

bool next_item_awaiter::await_suspend(std::coroutine_handle<>) {
    PyTypeObject* type = Py_TYPE(iterator.ptr());
    unaryfunc get_next = type->tp_as_async ? type->tp_as_async->am_anext : nullptr;
    if (!get_next) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object is not an async iterator", type->tp_name);
        return resume_with_error(st);
    }
    PyObject* awaitable = get_next(iterator.ptr());
    if (!awaitable) return resume_with_error(st);
    return begin_await(st, py::reinterpret_steal<py::object>(awaitable));
}

std::optional<py::object> next_item_awaiter::await_resume() {
    if (st.resume_error && PyErr_GivenExceptionMatches(st.resume_error.ptr(), PyExc_StopAsyncIteration)) {
        st.resume_error = py::object();
        return std::nullopt;
    }
    return take_resume(st);
}

namespace {

enum class outcome { to_loop, yielded, finished };
struct step {
    outcome kind;
    py::object value;
};

// `yield from`'s send: next() for None, else the iterator's send().
PyObject* send_to(PyObject* iterator, PyObject* value) {
    if (value == Py_None && Py_TYPE(iterator)->tp_iternext) return Py_TYPE(iterator)->tp_iternext(iterator);
    return PyObject_CallMethod(iterator, "send", "O", value);
}

// Closes the awaited iterator, as `yield from` does when the frame is closed; returns
// the error its close() raised (empty if none).
py::object close_delegate(frame_state& st) {
    py::object delegate = std::move(st.delegate);
    if (!delegate) return {};
    PyObject* close = PyObject_GetAttrString(delegate.ptr(), "close");
    if (!close) {
        PyErr_Clear();
        return {};
    }
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return fetch_error();
    Py_DECREF(r);
    return {};
}

// After the delegate call returned NULL: what the frame resumes with.
void end_delegation(frame_state& st) {
    py::object value;
    if (take_stop_iteration(value)) {
        st.resume_value = std::move(value);
        st.resume_error = py::object();
    } else {
        st.resume_error = fetch_error();
    }
    st.delegate = py::object();
}

// Passes a thrown exception to the delegate; nullptr with the frame's resume set
// when the delegate ended or cannot take it.
PyObject* throw_to_delegate(frame_state& st, py::handle exc) {
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
        // What the delegate's close() raised replaces GeneratorExit at the frame, as in `yield from`.
        py::object close_error = close_delegate(st);
        st.resume_error = close_error ? close_error : py::reinterpret_borrow<py::object>(exc);
        return nullptr;
    }
    PyObject* thrower = PyObject_GetAttrString(st.delegate.ptr(), "throw");
    if (!thrower) {
        PyErr_Clear();
        st.delegate = py::object();
        st.resume_error = py::reinterpret_borrow<py::object>(exc);
        return nullptr;
    }
    PyObject* out = PyObject_CallOneArg(thrower, exc.ptr());
    Py_DECREF(thrower);
    if (!out) end_delegation(st);
    return out;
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

// Runs the frame until it needs the event loop, yields a value, or finishes.
step advance(std::coroutine_handle<> h, frame_state& st, py::object send, py::object exc) {
    const recursion_guard depth;
    for (;;) {
        if (st.delegate) {
            PyObject* out = nullptr;
            if (exc) {
                out = throw_to_delegate(st, exc);
            } else {
                out = send_to(st.delegate.ptr(), send ? send.ptr() : Py_None);
                if (!out) end_delegation(st);
            }
            if (out) return {outcome::to_loop, py::reinterpret_steal<py::object>(out)};
        } else {
            st.resume_value = send ? send : py::none();
            st.resume_error = exc;
        }
        send = py::none();
        exc = py::object();
        st.started = true;
        h.resume();
        if (h.done()) return {outcome::finished, {}};
        if (st.has_yielded) {
            st.has_yielded = false;
            return {outcome::yielded, std::move(st.yielded)};
        }
        // Otherwise the frame awaits a new delegate: start it with None.
    }
}

// What leaves a frame as an error: `failure` when given, else the pending error. A
// StopIteration (or, from an async generator, StopAsyncIteration) would read as the
// frame's end to whoever drives it, so it becomes a RuntimeError caused by it, as
// Python does for its own frames.
void raise_from_frame(const char* kind, bool async_generator, std::exception_ptr failure = nullptr) {
    if (failure) set_python_error(failure);
    const char* raised = PyErr_ExceptionMatches(PyExc_StopIteration) ? "StopIteration"
                         : async_generator && PyErr_ExceptionMatches(PyExc_StopAsyncIteration)
                             ? "StopAsyncIteration"
                             : nullptr;
    if (!raised) return;
    py::object cause = fetch_error();
    PyErr_Format(PyExc_RuntimeError, "%s raised %s", kind, raised);
    py::object error = fetch_error();
    PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(error.ptr(), cause.release().ptr());
    restore_error(error);
}

// A frame that has not run has no `co_yield` to receive a value, as in Python.
bool refuse_value_before_start(const frame_state& st, const py::object& send, const char* kind) {
    if (st.started || !send || send.is_none()) return false;
    PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind);
    return true;
}

// Common state of a Python object owning a C++ frame.
struct frame_object {
    PyObject_HEAD
    std::coroutine_handle<> handle;
    frame_state* state;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;  // the module its body reads (that of the function that made it)
    bool running;
};

// Destroys the frame (its locals' destructors run); closes what it awaited first.
// Destroying a frame releases its locals, which may own the next native frame of a
// chain (a coroutine passed to a coroutine ...): destroyed inside one another, a long
// chain would overflow the C stack. Past a small depth, frames wait in a queue that
// the outermost destruction empties, as CPython's trashcan does for its containers.
void destroy_handle(std::coroutine_handle<> h) {
    constexpr int max_depth = 32;
    thread_local int depth = 0;
    thread_local std::vector<std::coroutine_handle<>> waiting;
    if (depth >= max_depth) {
        waiting.push_back(h);
        return;
    }
    ++depth;
    h.destroy();
    while (depth == 1 && !waiting.empty()) {
        std::coroutine_handle<> next = waiting.back();
        waiting.pop_back();
        next.destroy();
    }
    --depth;
}

void destroy_frame(frame_object* self) {
    if (!self->handle) return;
    const module_scope running(self->module);
    std::coroutine_handle<> h = std::exchange(self->handle, {});
    frame_state* st = std::exchange(self->state, nullptr);
    py::object close_error = close_delegate(*st);
    destroy_handle(h);
    if (close_error) {
        restore_error(close_error);
        throw py::error_already_set();
    }
}

// tp_finalize: destroys the frame while the object is still alive, so what its
// cleanup raises can be reported against it (the object may even be resurrected).
void frame_finalize(PyObject* object) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        destroy_frame(reinterpret_cast<frame_object*>(object));
    } catch (...) {
        set_python_error(std::current_exception());
        PyErr_WriteUnraisable(object);
    }
    PyErr_Restore(type, value, tb);
}

void frame_dealloc(PyObject* object) {
    if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected by its cleanup
    auto* self = reinterpret_cast<frame_object*>(object);
    Py_XDECREF(self->name);
    Py_XDECREF(self->qualname);
    Py_XDECREF(self->module);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// `<coroutine object f at 0x...>`, as Python shows its own.
template <const char* Kind>
PyObject* frame_repr(PyObject* object) {
    return PyUnicode_FromFormat("<%s object %S at %p>", Kind, reinterpret_cast<frame_object*>(object)->qualname,
                                object);
}

constexpr char coroutine_kind[] = "coroutine";
constexpr char generator_kind[] = "generator";
constexpr char async_generator_kind[] = "async_generator";

PyMemberDef frame_members[] = {
    {"__name__", T_OBJECT, offsetof(frame_object, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(frame_object, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* return_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// send / throw / next of an object driven by `Step(self, value, exception)`, which
// returns what to yield, or nullptr with StopIteration or another error set.
template <class Object, PyObject* (*Step)(Object*, py::object, py::object)>
struct iterator_protocol {
    static PyObject* iternext(PyObject* self) {
        return guarded([&] { return Step(reinterpret_cast<Object*>(self), py::none(), {}); });
    }
    static PyObject* send(PyObject* self, PyObject* value) {
        return guarded([&] { return Step(reinterpret_cast<Object*>(self), py::reinterpret_borrow<py::object>(value), {}); });
    }
    static PyObject* throw_(PyObject* self, PyObject* args) {
        PyObject *type, *value = nullptr, *tb = nullptr;
        if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
        return guarded([&] {
            py::object exc = exception_from_throw_args(type, value, tb);
            return Step(reinterpret_cast<Object*>(self), py::none(), exc);
        });
    }
};

// ---------------------------------------------------------------- coroutine

using coroutine_object = frame_object;

constexpr char coroutine_executing[] = "coroutine already executing";
constexpr char generator_executing[] = "generator already executing";

PyObject* coroutine_step(coroutine_object* self, py::object send, py::object exc) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, coroutine_executing);
        return nullptr;
    }
    if (!self->handle) {
        // Thrown into as well: a finished coroutine is never resumed, as in Python.
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    frame_state& st = *self->state;
    if (exc && !st.started) {
        // Thrown into a coroutine that never ran: it ends without running, as in Python.
        destroy_frame(self);
        restore_error(exc);
        raise_from_frame("coroutine", false);
        return nullptr;
    }
    if (!exc && refuse_value_before_start(st, send, "coroutine")) return nullptr;
    self->running = true;
    step s;
    try {
        const module_scope running(self->module);
        s = advance(self->handle, st, std::move(send), std::move(exc));
    } catch (...) {
        self->running = false;
        throw;
    }
    self->running = false;
    if (s.kind != outcome::finished) return s.value.release().ptr();
    std::exception_ptr failure = st.failure;
    py::object result = std::move(st.result);
    destroy_frame(self);
    if (failure) {
        raise_from_frame("coroutine", false, failure);
    } else {
        set_stop_iteration(result);
    }
    return nullptr;
}

using coroutine_protocol = iterator_protocol<coroutine_object, coroutine_step>;

// close() of a coroutine or generator: destroys the frame, unless it is the one running.
template <const char* AlreadyExecuting>
PyObject* frame_close(PyObject* self, PyObject*) {
    auto* frame = reinterpret_cast<frame_object*>(self);
    if (frame->running) {
        PyErr_SetString(PyExc_ValueError, AlreadyExecuting);
        return nullptr;
    }
    return guarded([&] {
        destroy_frame(frame);
        Py_RETURN_NONE;
    });
}

// A coroutine released before it ran: as Python, warn that the call's work never happened.
void coroutine_finalize(PyObject* object) {
    auto* coro = reinterpret_cast<coroutine_object*>(object);
    if (coro->handle && !coro->state->started) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", coro->qualname) < 0)
            PyErr_WriteUnraisable(object);
        PyErr_Restore(type, value, tb);
    }
    frame_finalize(object);
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_protocol::send, METH_O, nullptr},
    {"throw", coroutine_protocol::throw_, METH_VARARGS, nullptr},
    {"close", frame_close<coroutine_executing>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(return_self)},
    {Py_tp_iter, reinterpret_cast<void*>(return_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_protocol::iternext)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr<coroutine_kind>)},
    {Py_tp_members, frame_members},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {"velorin.native_coroutine", sizeof(coroutine_object), 0, Py_TPFLAGS_DEFAULT,
                              coroutine_slots};

// ---------------------------------------------------------------- generator

using generator_object = frame_object;

PyObject* generator_step(generator_object* self, py::object send, py::object exc) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, generator_executing);
        return nullptr;
    }
    if (!self->handle || (exc && !self->state->started)) {
        const bool never_ran = self->handle && exc;
        destroy_frame(self);
        if (exc) {
            restore_error(exc);
            if (never_ran) raise_from_frame("generator", false);
        } else {
            PyErr_SetNone(PyExc_StopIteration);  // exhausted
        }
        return nullptr;
    }
    if (!exc && refuse_value_before_start(*self->state, send, "generator")) return nullptr;
    self->running = true;
    step s;
    try {
        const module_scope running(self->module);
        s = advance(self->handle, *self->state, std::move(send), std::move(exc));
    } catch (...) {
        self->running = false;
        throw;
    }
    self->running = false;
    if (s.kind != outcome::finished) return s.value.release().ptr();
    std::exception_ptr failure = self->state->failure;
    destroy_frame(self);
    if (failure) {
        raise_from_frame("generator", false, failure);
    } else {
        PyErr_SetNone(PyExc_StopIteration);
    }
    return nullptr;
}

using generator_protocol = iterator_protocol<generator_object, generator_step>;

PyMethodDef generator_methods[] = {
    {"send", generator_protocol::send, METH_O, nullptr},
    {"throw", generator_protocol::throw_, METH_VARARGS, nullptr},
    {"close", frame_close<generator_executing>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot generator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(return_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(generator_protocol::iternext)},
    {Py_tp_methods, generator_methods},
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr<generator_kind>)},
    {Py_tp_members, frame_members},
    {Py_tp_finalize, reinterpret_cast<void*>(frame_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
    {0, nullptr},
};

PyType_Spec generator_spec = {"velorin.native_generator", sizeof(generator_object), 0, Py_TPFLAGS_DEFAULT,
                              generator_slots};

// ---------------------------------------------------------------- async generator

struct async_gen_object : frame_object {
    bool finished;   // ran to its end, raised, or was closed
    bool executing;  // its frame is on the C stack now (`running` spans a whole step)
};

enum class gen_op { next, send, throw_, close };

// The awaitable that one `__anext__`/`asend`/`athrow`/`aclose` call returns.
struct gen_step_object {
    PyObject_HEAD
    async_gen_object* gen;
    PyObject* argument;  // value to send, or exception to throw
    gen_op op;
    enum { fresh, iterating, done } state;
};

// What an operation on a generator that is busy in another step raises.
const char* already_running(gen_op op) {
    switch (op) {
        case gen_op::throw_:
            return "athrow(): asynchronous generator is already running";
        case gen_op::close:
            return "aclose(): asynchronous generator is already running";
        default:
            return "anext(): asynchronous generator is already running";
    }
}

void finish_generator(async_gen_object* gen) {
    gen->finished = true;
    destroy_frame(gen);
}

PyObject* gen_step_advance(gen_step_object* self, py::object send, py::object exc) {
    async_gen_object* gen = self->gen;
    if (gen->executing) {
        // Sent into from inside its own frame (through what the frame awaits).
        PyErr_SetString(PyExc_ValueError, "async generator already executing");
        return nullptr;
    }
    step s;
    gen->executing = true;
    try {
        const module_scope running(gen->module);
        s = advance(gen->handle, *gen->state, std::move(send), std::move(exc));
    } catch (...) {
        gen->executing = false;
        gen->running = false;
        self->state = gen_step_object::done;
        throw;
    }
    gen->executing = false;
    if (s.kind == outcome::to_loop) return s.value.release().ptr();
    gen->running = false;
    self->state = gen_step_object::done;
    if (s.kind == outcome::yielded) {
        set_stop_iteration(s.value);
        return nullptr;
    }
    std::exception_ptr failure = gen->state->failure;
    finish_generator(gen);
    if (failure) {
        raise_from_frame("async generator", true, failure);
    } else if (self->op == gen_op::close) {
        set_stop_iteration(py::none());
    } else {
        PyErr_SetNone(PyExc_StopAsyncIteration);
    }
    return nullptr;
}

PyObject* gen_step_start(gen_step_object* self) {
    async_gen_object* gen = self->gen;
    if (gen->running || gen->executing) {
        PyErr_SetString(PyExc_RuntimeError, already_running(self->op));
        return nullptr;
    }
    py::object argument = py::reinterpret_borrow<py::object>(self->argument ? self->argument : Py_None);
    if (!gen->handle || gen->finished) {
        self->state = gen_step_object::done;
        // aclose() and athrow() of a finished generator return None on CPython 3.10.
        if (self->op == gen_op::close || self->op == gen_op::throw_) {
            set_stop_iteration(py::none());
        } else {
            PyErr_SetNone(PyExc_StopAsyncIteration);
        }
        return nullptr;
    }
    if (self->op == gen_op::close || (self->op == gen_op::throw_ && !gen->state->started)) {
        self->state = gen_step_object::done;
        finish_generator(gen);
        if (self->op == gen_op::close) {
            set_stop_iteration(py::none());
        } else {
            restore_error(argument);
            raise_from_frame("async generator", true);
        }
        return nullptr;
    }
    if (self->op == gen_op::send && refuse_value_before_start(*gen->state, argument, "async generator")) {
        self->state = gen_step_object::done;
        return nullptr;
    }
    self->state = gen_step_object::iterating;
    gen->running = true;
    if (self->op == gen_op::throw_) return gen_step_advance(self, py::none(), argument);
    return gen_step_advance(self, self->op == gen_op::send ? argument : py::none(), {});
}

// Thrown into an awaitable that has not started (a task cancelled before its first
// step): as in Python, the exception goes into the generator, which ends unless it
// catches it.
PyObject* gen_step_throw_first(gen_step_object* self, py::object exc) {
    async_gen_object* gen = self->gen;
    if (gen->running || gen->executing) {
        PyErr_SetString(PyExc_RuntimeError, already_running(self->op));
        return nullptr;
    }
    if (!gen->handle || gen->finished || !gen->state->started) {
        self->state = gen_step_object::done;
        const bool never_ran = gen->handle && !gen->finished;
        finish_generator(gen);
        restore_error(exc);
        if (never_ran) raise_from_frame("async generator", true);
        return nullptr;
    }
    self->state = gen_step_object::iterating;
    gen->running = true;
    return gen_step_advance(self, py::none(), std::move(exc));
}

PyObject* gen_step_send_impl(gen_step_object* self, py::object value, py::object exc) {
    switch (self->state) {
        case gen_step_object::fresh:
            if (exc) return gen_step_throw_first(self, std::move(exc));
            return gen_step_start(self);
        case gen_step_object::iterating:
            return gen_step_advance(self, std::move(value), std::move(exc));
        case gen_step_object::done:
            break;
    }
    const bool ends = self->op == gen_op::close || self->op == gen_op::throw_;
    PyErr_SetString(PyExc_RuntimeError, ends ? "cannot reuse already awaited aclose()/athrow()"
                                             : "cannot reuse already awaited __anext__()/asend()");
    return nullptr;
}

using gen_step_protocol = iterator_protocol<gen_step_object, gen_step_send_impl>;

PyObject* gen_step_close(PyObject* self, PyObject*) {
    auto* step_object = reinterpret_cast<gen_step_object*>(self);
    if (step_object->state == gen_step_object::iterating) step_object->gen->running = false;
    step_object->state = gen_step_object::done;
    Py_RETURN_NONE;
}

void gen_step_dealloc(PyObject* self) {
    auto* step_object = reinterpret_cast<gen_step_object*>(self);
    if (step_object->state == gen_step_object::iterating) step_object->gen->running = false;
    Py_XDECREF(step_object->gen);
    Py_XDECREF(step_object->argument);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef gen_step_methods[] = {
    {"send", gen_step_protocol::send, METH_O, nullptr},
    {"throw", gen_step_protocol::throw_, METH_VARARGS, nullptr},
    {"close", gen_step_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot gen_step_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(return_self)},
    {Py_tp_iter, reinterpret_cast<void*>(return_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(gen_step_protocol::iternext)},
    {Py_tp_methods, gen_step_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(gen_step_dealloc)},
    {0, nullptr},
};

PyType_Spec gen_step_spec = {"velorin.native_async_generator_step", sizeof(gen_step_object), 0, Py_TPFLAGS_DEFAULT,
                             gen_step_slots};

PyObject* new_gen_step(PyObject* gen, gen_op op, PyObject* argument) {
    PyTypeObject* type = type_once<gen_step_spec>();
    auto* self = PyObject_New(gen_step_object, type);
    if (!self) return nullptr;
    Py_INCREF(gen);
    Py_XINCREF(argument);
    self->gen = reinterpret_cast<async_gen_object*>(gen);
    self->argument = argument;
    self->op = op;
    self->state = gen_step_object::fresh;
    return reinterpret_cast<PyObject*>(self);
}

PyObject* async_gen_anext(PyObject* self) { return guarded([&] { return new_gen_step(self, gen_op::next, nullptr); }); }

PyObject* async_gen_asend(PyObject* self, PyObject* value) {
    return guarded([&] { return new_gen_step(self, gen_op::send, value); });
}

PyObject* async_gen_athrow(PyObject* self, PyObject* args) {
    PyObject *type, *value = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "athrow", 1, 3, &type, &value, &tb)) return nullptr;
    return guarded([&] {
        py::object exc = exception_from_throw_args(type, value, tb);
        return new_gen_step(self, gen_op::throw_, exc.ptr());
    });
}

PyObject* async_gen_aclose(PyObject* self, PyObject*) {
    return guarded([&] { return new_gen_step(self, gen_op::close, nullptr); });
}

PyMethodDef async_gen_methods[] = {
    {"asend", async_gen_asend, METH_O, nullptr},
    {"athrow", async_gen_athrow, METH_VARARGS, nullptr},
    {"aclose", async_gen_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot async_gen_slots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(return_self)},
    {Py_am_anext, reinterpret_cast<void*>(async_gen_anext)},
    {Py_tp_methods, async_gen_methods},
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr<async_generator_kind>)},
    {Py_tp_members, frame_members},
    {Py_tp_finalize, reinterpret_cast<void*>(frame_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
    {0, nullptr},
};

PyType_Spec async_gen_spec = {"velorin.native_async_generator", sizeof(async_gen_object), 0, Py_TPFLAGS_DEFAULT,
                              async_gen_slots};

template <class Object>
py::object wrap_frame(PyTypeObject* type, std::coroutine_handle<> h, frame_state* st, py::str name,
                      py::str qualname) {
    PyObject* module = current_module();
    auto* self = PyObject_New(Object, type);
    if (!self) {
        h.destroy();
        throw py::error_already_set();
    }
    self->handle = h;
    self->state = st;
    self->name = name.release().ptr();
    self->qualname = qualname.release().ptr();
    self->module = py::handle(module).inc_ref().ptr();
    self->running = false;
    if constexpr (std::is_same_v<Object, async_gen_object>) {
        self->finished = false;
        self->executing = false;
    }
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

}  // namespace
}  // namespace detail

py::object aiter(py::handle async_iterable) {
    PyObject* it = PyObject_GetAIter(async_iterable.ptr());
    if (!it) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(it);
}

py::object task::to_python(py::str name, py::str qualname) && {
    auto h = frame_.release();
    detail::frame_state* st = &h.promise();
    return detail::wrap_frame<detail::coroutine_object>(detail::type_once<detail::coroutine_spec>(), h, st,
                                                        std::move(name), std::move(qualname));
}

py::object generator::to_python(py::str name, py::str qualname) && {
    auto h = frame_.release();
    detail::frame_state* st = &h.promise();
    return detail::wrap_frame<detail::generator_object>(detail::type_once<detail::generator_spec>(), h, st,
                                                        std::move(name), std::move(qualname));
}

py::object async_gen::to_python(py::str name, py::str qualname) && {
    auto h = frame_.release();
    detail::frame_state* st = &h.promise();
    return detail::wrap_frame<detail::async_gen_object>(detail::type_once<detail::async_gen_spec>(), h, st,
                                                        std::move(name), std::move(qualname));
}

}  // namespace vrt
