// The Python side of C++ coroutines: a coroutine type (with the iterator its
// `__await__` returns), a generator type, an async-generator type and the awaitable
// that each `__anext__`/`asend`/`athrow`/`aclose` returns.
//
// Every frame type is driven through `am_send` (PyIter_Send), so neither an awaited
// result nor a yielded item is carried by a StopIteration on the ordinary path; the
// `send`/`throw`/`__next__` methods wrap the same steps for Python callers.
#include "coro.hpp"

#include <new>
#include <vector>

#include <structmember.h>

#include "function.hpp"
#include "internal.hpp"
#include "names.hpp"

namespace vrt {
namespace detail {

namespace {

// Released C++ frames kept for reuse, by size in steps of 16 bytes up to 512 (a
// coroutine made per call reuses the last one's memory). Only touched under the GIL;
// never emptied, so nothing runs at exit.
struct frame_cache {
    static constexpr std::size_t step = 16, classes = 32, depth = 8;
    void* blocks[classes][depth];
    int counts[classes] = {};

    static std::size_t class_of(std::size_t size) { return (size + step - 1) / step; }
};
frame_cache frames;

}  // namespace

void* promise_base::operator new(std::size_t size) {
    const std::size_t size_class = frame_cache::class_of(size);
    if (size_class < frame_cache::classes) {
        if (frames.counts[size_class] > 0) return frames.blocks[size_class][--frames.counts[size_class]];
        size = size_class * frame_cache::step;  // any frame of its class may reuse the block
    }
    void* frame = PyObject_Malloc(size);
    if (!frame) throw std::bad_alloc();
    return frame;
}

void promise_base::operator delete(void* frame, std::size_t size) noexcept {
    const std::size_t size_class = frame_cache::class_of(size);
    if (size_class < frame_cache::classes && frames.counts[size_class] < static_cast<int>(frame_cache::depth)) {
        frames.blocks[size_class][frames.counts[size_class]++] = frame;
        return;
    }
    PyObject_Free(frame);
}

// ================================================================ awaiting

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

namespace {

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

constexpr int co_iterable_coroutine = 0x0100;

// A coroutine (CPython's or native), or a generator marked as one (types.coroutine),
// is its own iterator when awaited, as `await` takes a coroutine.
bool awaits_itself(PyObject* awaitable);
// A native coroutine waiting on an await already has its awaiter: a second one gets
// RuntimeError at once, as Python's `await` gives it (true, with the error set).
bool refuse_second_awaiter(PyObject* coroutine);

// The first step of a new delegate, taken at once: an awaitable that is already done
// resumes the frame without suspending it. True when the frame must suspend (what
// the delegate yielded waits in `outgoing`).
bool first_step(frame_state& st) {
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

bool begin_await(frame_state& st, py::handle awaitable) {
    if (st.yield_from) return begin_yield_from(st, awaitable);
    PyObject* object = awaitable.ptr();
    if (awaits_itself(object)) {
        if (refuse_second_awaiter(object)) return resume_with_error(st);
        st.delegate = py::reinterpret_borrow<py::object>(object);
        return true;
    }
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

bool python_awaiter::await_suspend(std::coroutine_handle<>) { return begin_await(st, awaitable) && first_step(st); }

bool next_item_awaiter::await_suspend(std::coroutine_handle<>) {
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

std::optional<py::object> next_item_awaiter::await_resume() {
    if (st.resume_error && PyErr_GivenExceptionMatches(st.resume_error.ptr(), PyExc_StopAsyncIteration)) {
        st.resume_error = py::object();
        return std::nullopt;
    }
    return take_resume(st);
}

// ================================================================ running a frame

namespace {

enum class outcome { to_loop, yielded, finished };
struct step {
    outcome kind;
    py::object value;
};

const name throw_name{"throw"}, close_name{"close"};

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

// After the delegate ended (returned or raised): what the frame resumes with.
void end_delegation(frame_state& st, PySendResult result, PyObject* value) {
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

// Runs the frame until it needs the event loop, yields a value, or finishes.
step advance(std::coroutine_handle<> h, frame_state& st, py::handle send, py::object exc, bool close_on_exit = true) {
    const recursion_guard depth;
    for (;;) {
        if (st.delegate) {
            PyObject* out = nullptr;
            if (exc) {
                out = throw_to_delegate(st, exc, close_on_exit);
            } else {
                const PySendResult result = PyIter_Send(st.delegate.ptr(), send ? send.ptr() : Py_None, &out);
                if (result != PYGEN_NEXT) {
                    end_delegation(st, result, out);
                    out = nullptr;
                }
            }
            if (out) return {outcome::to_loop, py::reinterpret_steal<py::object>(out)};
        } else {
            st.resume_value = py::reinterpret_borrow<py::object>(send ? send : py::handle(Py_None));
            st.resume_error = std::move(exc);
        }
        send = py::handle();
        exc = py::object();
        st.started = true;
        h.resume();
        if (h.done()) return {outcome::finished, {}};
        if (st.has_yielded) {
            st.has_yielded = false;
            return {outcome::yielded, std::move(st.yielded)};
        }
        if (st.outgoing) return {outcome::to_loop, std::move(st.outgoing)};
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
bool refuse_value_before_start(const frame_state& st, py::handle send, const char* kind) {
    if (st.started || !send || send.is_none()) return false;
    PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind);
    return true;
}

// ================================================================ frame objects

enum class frame_kind { coroutine, generator, async_generator };

// Common state of a Python object owning a C++ frame.
struct frame_object {
    PyObject_HEAD
    std::coroutine_handle<> handle;
    frame_state* state;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;  // the module its body reads (that of the function that made it)
    PyObject* code;    // the function's code object, for debuggers and reprs (or NULL)
    PyObject* weakrefs;
    bool running;
    frame_kind kind;
};

struct async_gen_object : frame_object {
    PyObject* finalizer;  // sys.get_asyncgen_hooks().finalizer when first iterated
    bool hooks_inited;
    bool closed;     // aclose() has started (a released generator is then closed, not finalised)
    bool finished;   // ran to its end, raised, or was closed
    bool executing;  // its frame is on the C stack now (`running` spans a whole step)
};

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

// Destroys the C++ frame (its locals' destructors run). Destroying a frame releases
// its locals, which may own the next native frame of a chain (a coroutine passed to
// a coroutine ...): destroyed inside one another, a long chain would overflow the C
// stack. Past a small depth, frames wait in a queue that the outermost destruction
// empties, as CPython's trashcan does for its containers.
void destroy_handle(std::coroutine_handle<> h) {
    constexpr int max_depth = 32;
    // Both shared by the threads, under the GIL: a destruction that lets another thread
    // run in between only delays that thread's queued frames until the outermost
    // destruction empties the queue. The queue is never released, so nothing runs at exit.
    static int level = 0;
    static auto* const waiting = new std::vector<std::coroutine_handle<>>();
    if (level >= max_depth) {
        waiting->push_back(h);
        return;
    }
    ++level;
    h.destroy();
    while (level == 1 && !waiting->empty()) {
        std::coroutine_handle<> next = waiting->back();
        waiting->pop_back();
        next.destroy();
    }
    --level;
}

// Releases the frame without closing it (finished frames, or the collector breaking
// a cycle); the caller makes the frame's module the running one.
void release_frame(frame_object* self) {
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
        s = advance(self->handle, st, py::handle(), std::move(exc));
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
    raise_from_frame(kind_name(self->kind), self->kind == frame_kind::async_generator, failure);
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
    try {
        close_frame(self);
    } catch (...) {
        set_python_error(std::current_exception());
        PyErr_WriteUnraisable(object);
    }
    PyErr_Restore(type, value, tb);
}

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

// Released objects of one type kept for reuse (under the GIL; never emptied, so nothing
// runs at exit): a pooled object keeps its reference to its type.
template <class Object>
struct object_pool {
    static constexpr int capacity = 16;
    Object* items[capacity];
    int count = 0;

    Object* take() {
        if (count == 0) return nullptr;
        Object* object = items[--count];
        _Py_NewReference(reinterpret_cast<PyObject*>(object));
        return object;
    }
    bool keep(Object* object) {
        if (count == capacity) return false;
        items[count++] = object;
        return true;
    }
};

object_pool<frame_object> coroutine_pool;

void frame_dealloc(PyObject* object) {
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
    if (self->kind == frame_kind::coroutine && !PyObject_GC_IsFinalized(object) && coroutine_pool.keep(self)) return;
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

constexpr char coroutine_repr_kind[] = "coroutine";
constexpr char generator_repr_kind[] = "generator";
constexpr char async_generator_repr_kind[] = "async_generator";

PyObject* return_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* none_getter(PyObject*, void*) { Py_RETURN_NONE; }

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

// `cr_running`, `cr_code`, `cr_frame` (None: a native frame has no Python frame) and
// `cr_await`, and their `gi_`/`ag_` twins, as debuggers and asyncio's reprs read them.
PyGetSetDef coroutine_getset[] = {
    {"cr_running", running_getter, nullptr, nullptr, nullptr},
    {"cr_code", code_getter, nullptr, nullptr, nullptr},
    {"cr_frame", none_getter, nullptr, nullptr, nullptr},
    {"cr_await", awaited_getter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef generator_getset[] = {
    {"gi_running", running_getter, nullptr, nullptr, nullptr},
    {"gi_code", code_getter, nullptr, nullptr, nullptr},
    {"gi_frame", none_getter, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", awaited_getter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef async_gen_getset[] = {
    {"ag_running", running_getter, nullptr, nullptr, nullptr},
    {"ag_code", code_getter, nullptr, nullptr, nullptr},
    {"ag_frame", none_getter, nullptr, nullptr, nullptr},
    {"ag_await", awaited_getter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef frame_members[] = {
    {"__name__", T_OBJECT, offsetof(frame_object, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(frame_object, qualname), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(frame_object, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------- one step, as am_send

// What one step gives its driver: NEXT with a value to pass on, RETURN with the end
// value, ERROR with the Python error pending.
struct send_result {
    PySendResult kind;
    py::object value;
};

send_result error_result() { return {PYGEN_ERROR, {}}; }

template <send_result (*Step)(PyObject*, py::handle, py::object)>
struct driven {
    static PySendResult am_send(PyObject* self, PyObject* arg, PyObject** result) {
        try {
            send_result r = Step(self, arg, {});
            *result = r.kind == PYGEN_ERROR ? nullptr : r.value.release().ptr();
            return r.kind;
        } catch (...) {
            set_python_error(std::current_exception());
            *result = nullptr;
            return PYGEN_ERROR;
        }
    }

    // Python's own calls: the end value travels in StopIteration.
    static PyObject* to_python(send_result r, bool iternext) {
        if (r.kind == PYGEN_NEXT) return r.value.release().ptr();
        if (r.kind == PYGEN_RETURN && !(iternext && r.value.is_none())) set_stop_iteration(r.value);
        return nullptr;
    }

    static PyObject* iternext(PyObject* self) {
        return guarded([&] { return to_python(Step(self, py::none(), {}), true); });
    }
    static PyObject* send(PyObject* self, PyObject* value) {
        return guarded([&] { return to_python(Step(self, value, {}), false); });
    }
    static PyObject* throw_(PyObject* self, PyObject* args) {
        PyObject *type, *value = nullptr, *tb = nullptr;
        if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
        return guarded([&] { return to_python(Step(self, py::none(), exception_from_throw_args(type, value, tb)), false); });
    }
};

// Runs a coroutine's or generator's frame one step, with its `running` flag set.
step run_frame(frame_object* self, py::handle send, py::object exc) {
    self->running = true;
    try {
        step s = advance(self->handle, *self->state, send, std::move(exc));
        self->running = false;
        return s;
    } catch (...) {
        self->running = false;
        throw;
    }
}

// The frame's end: its result, or its error raised as Python raises a frame's.
send_result finish(frame_object* self) {
    const std::exception_ptr failure = std::move(self->state->failure);
    py::object result = std::move(self->state->result);
    release_frame(self);
    if (failure) {
        raise_from_frame(kind_name(self->kind), false, failure);
        return error_result();
    }
    return {PYGEN_RETURN, result ? result : py::none()};
}

// ---------------------------------------------------------------- coroutine

constexpr char coroutine_executing[] = "coroutine already executing";
constexpr char generator_executing[] = "generator already executing";

send_result coroutine_step(PyObject* object, py::handle send, py::object exc) {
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
        raise_from_frame("coroutine", false);
        return error_result();
    }
    if (!exc && refuse_value_before_start(*self->state, send, "coroutine")) return error_result();
    step s = run_frame(self, send, std::move(exc));
    if (s.kind != outcome::finished) return {PYGEN_NEXT, std::move(s.value)};
    return finish(self);
}

using coroutine_driven = driven<coroutine_step>;

// close() of a coroutine or generator, unless it is the one running.
template <const char* AlreadyExecuting>
PyObject* frame_close_method(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<frame_object*>(object);
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, AlreadyExecuting);
        return nullptr;
    }
    return guarded([&] {
        close_frame(self);
        Py_RETURN_NONE;
    });
}

// The iterator a native coroutine's `__await__()` returns (the coroutine itself is not
// iterable, as in Python). One is made per await from Python, so released ones are
// pooled.
struct coroutine_wrapper_object {
    PyObject_HEAD
    PyObject* coroutine;
};

send_result wrapper_step(PyObject* object, py::handle send, py::object exc) {
    return coroutine_step(reinterpret_cast<coroutine_wrapper_object*>(object)->coroutine, send, std::move(exc));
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
PyObject* coroutine_await(PyObject* self) {
    if (refuse_second_awaiter(reinterpret_cast<const frame_object*>(self))) return nullptr;
    return Py_NewRef(self);
}

PyObject* coroutine_await_method(PyObject* self, PyObject*) { return await_iterator(self); }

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

bool refuse_second_awaiter(PyObject* coroutine) {
    return Py_TYPE(coroutine) == type_once<coroutine_spec>() &&
           refuse_second_awaiter(reinterpret_cast<frame_object*>(coroutine));
}

bool awaits_itself(PyObject* awaitable) {
    if (PyCoro_CheckExact(awaitable) || Py_TYPE(awaitable) == type_once<coroutine_spec>()) return true;
    return PyGen_CheckExact(awaitable) &&
           (reinterpret_cast<PyCodeObject*>(reinterpret_cast<PyGenObject*>(awaitable)->gi_code)->co_flags &
            co_iterable_coroutine);
}

// ---------------------------------------------------------------- generator

send_result generator_step(PyObject* object, py::handle send, py::object exc) {
    auto* self = reinterpret_cast<frame_object*>(object);
    const module_scope running(self->module);
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, generator_executing);
        return error_result();
    }
    if (!self->handle || (exc && !self->state->started)) {
        const bool never_ran = self->handle && exc;
        release_frame(self);
        if (!exc) return {PYGEN_RETURN, py::none()};  // exhausted
        restore_error(exc);
        if (never_ran) raise_from_frame("generator", false);
        return error_result();
    }
    if (!exc && refuse_value_before_start(*self->state, send, "generator")) return error_result();
    step s = run_frame(self, send, std::move(exc));
    if (s.kind != outcome::finished) return {PYGEN_NEXT, std::move(s.value)};
    return finish(self);
}

using generator_driven = driven<generator_step>;

PyMethodDef generator_methods[] = {
    {"send", generator_driven::send, METH_O, nullptr},
    {"throw", generator_driven::throw_, METH_VARARGS, nullptr},
    {"close", frame_close_method<generator_executing>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot generator_slots[] = {
    {Py_am_send, reinterpret_cast<void*>(generator_driven::am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(return_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(generator_driven::iternext)},
    {Py_tp_methods, generator_methods},
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr<generator_repr_kind>)},
    {Py_tp_members, frame_members},
    {Py_tp_getset, generator_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(frame_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
    {0, nullptr},
};

PyType_Spec generator_spec = {"velorin.native_generator", sizeof(frame_object), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, generator_slots};

// ---------------------------------------------------------------- async generator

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
    release_frame(gen);
}

// The step has ended (the generator yielded, finished or raised): the generator is free again.
void end_step(gen_step_object* self) {
    self->gen->running = false;
    self->state = gen_step_object::done;
}

send_result gen_step_advance(gen_step_object* self, py::handle send, py::object exc) {
    async_gen_object* gen = self->gen;
    if (gen->executing) {
        // Sent into from inside its own frame (through what the frame awaits).
        PyErr_SetString(PyExc_ValueError, "async generator already executing");
        return error_result();
    }
    const bool closing = self->op == gen_op::close;
    step s;
    gen->executing = true;
    try {
        s = advance(gen->handle, *gen->state, send, std::move(exc), false);
    } catch (...) {
        gen->executing = false;
        end_step(self);
        throw;
    }
    gen->executing = false;
    if (s.kind == outcome::to_loop) return {PYGEN_NEXT, std::move(s.value)};
    end_step(self);
    if (s.kind == outcome::yielded) {
        if (!closing) return {PYGEN_RETURN, std::move(s.value)};
        PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
        return error_result();
    }
    const std::exception_ptr failure = gen->state->failure;
    finish_generator(gen);
    if (!failure) {
        if (closing) return {PYGEN_RETURN, py::none()};
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return error_result();
    }
    raise_from_frame("async generator", true, failure);
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        gen->closed = true;
        if (closing) {
            // aclose() is done once the body let GeneratorExit through or ended.
            PyErr_Clear();
            return {PYGEN_RETURN, py::none()};
        }
    }
    return error_result();
}

py::object generator_exit() {
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(exc);
}

send_result gen_step_start(gen_step_object* self, py::handle send) {
    async_gen_object* gen = self->gen;
    const bool ends = self->op == gen_op::close || self->op == gen_op::throw_;
    if (gen->running || gen->executing) {
        self->state = gen_step_object::done;
        PyErr_SetString(PyExc_RuntimeError, already_running(self->op));
        return error_result();
    }
    if (!gen->handle || gen->finished) {
        self->state = gen_step_object::done;
        // aclose() and athrow() of a finished generator return None on CPython 3.10.
        if (ends) return {PYGEN_RETURN, py::none()};
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return error_result();
    }
    if (ends && gen->closed) {
        self->state = gen_step_object::done;
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return error_result();
    }
    if (ends && send && !send.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
        return error_result();
    }
    py::handle argument = self->argument ? self->argument : Py_None;
    if (!ends && (!send || send.is_none())) send = argument;  // asend(value), unless the first send brings one
    if (self->op == gen_op::close) gen->closed = true;
    if (ends && !gen->state->started) {
        // Raised before the body's first line: nothing of it runs.
        self->state = gen_step_object::done;
        finish_generator(gen);
        if (self->op == gen_op::close) return {PYGEN_RETURN, py::none()};
        restore_error(argument);
        raise_from_frame("async generator", true);
        if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit))
            gen->closed = true;
        return error_result();
    }
    if (!ends && refuse_value_before_start(*gen->state, send, "async generator")) {
        self->state = gen_step_object::done;
        return error_result();
    }
    self->state = gen_step_object::iterating;
    gen->running = true;
    if (self->op == gen_op::close) return gen_step_advance(self, py::handle(), generator_exit());
    if (self->op == gen_op::throw_) return gen_step_advance(self, py::handle(), py::reinterpret_borrow<py::object>(argument));
    return gen_step_advance(self, send, {});
}

// Thrown into an awaitable that has not started (a task cancelled before its first
// step): as in Python, the exception goes into the generator, which ends unless it
// catches it.
send_result gen_step_throw_first(gen_step_object* self, py::object exc) {
    async_gen_object* gen = self->gen;
    if (gen->running || gen->executing) {
        PyErr_SetString(PyExc_RuntimeError, already_running(self->op));
        return error_result();
    }
    if (!gen->handle || gen->finished || !gen->state->started) {
        self->state = gen_step_object::done;
        const bool never_ran = gen->handle && !gen->finished;
        finish_generator(gen);
        restore_error(exc);
        if (never_ran) raise_from_frame("async generator", true);
        return error_result();
    }
    self->state = gen_step_object::iterating;
    gen->running = true;
    return gen_step_advance(self, py::handle(), std::move(exc));
}

send_result gen_step_send(PyObject* object, py::handle value, py::object exc) {
    auto* self = reinterpret_cast<gen_step_object*>(object);
    const module_scope running(self->gen->module);
    switch (self->state) {
        case gen_step_object::fresh:
            if (exc) return gen_step_throw_first(self, std::move(exc));
            return gen_step_start(self, value);
        case gen_step_object::iterating:
            return gen_step_advance(self, value, std::move(exc));
        case gen_step_object::done:
            break;
    }
    const bool ends = self->op == gen_op::close || self->op == gen_op::throw_;
    PyErr_SetString(PyExc_RuntimeError, ends ? "cannot reuse already awaited aclose()/athrow()"
                                             : "cannot reuse already awaited __anext__()/asend()");
    return error_result();
}

using gen_step_driven = driven<gen_step_send>;

PyObject* gen_step_close(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<gen_step_object*>(object);
    if (self->state == gen_step_object::iterating) self->gen->running = false;
    self->state = gen_step_object::done;
    Py_RETURN_NONE;
}

int gen_step_traverse(PyObject* object, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<gen_step_object*>(object);
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self->gen);
    Py_VISIT(self->argument);
    return 0;
}

int gen_step_clear(PyObject* object) {
    auto* self = reinterpret_cast<gen_step_object*>(object);
    if (self->state == gen_step_object::iterating && self->gen) self->gen->running = false;
    self->state = gen_step_object::done;
    Py_CLEAR(self->gen);
    Py_CLEAR(self->argument);
    return 0;
}

void gen_step_dealloc(PyObject* object) {
    PyObject_GC_UnTrack(object);
    gen_step_clear(object);
    PyTypeObject* tp = Py_TYPE(object);
    tp->tp_free(object);
    Py_DECREF(tp);
}

PyMethodDef gen_step_methods[] = {
    {"send", gen_step_driven::send, METH_O, nullptr},
    {"throw", gen_step_driven::throw_, METH_VARARGS, nullptr},
    {"close", gen_step_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot gen_step_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(return_self)},
    {Py_am_send, reinterpret_cast<void*>(gen_step_driven::am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(return_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(gen_step_driven::iternext)},
    {Py_tp_methods, gen_step_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(gen_step_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gen_step_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gen_step_dealloc)},
    {0, nullptr},
};

PyType_Spec gen_step_spec = {"velorin.native_async_generator_step", sizeof(gen_step_object), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, gen_step_slots};

// The event loop's hooks, read when the generator is first iterated, as Python does:
// `firstiter` is called with the generator, `finalizer` kept for its release.
int init_hooks(async_gen_object* gen) {
    if (gen->hooks_inited) return 0;
    gen->hooks_inited = true;
    if (PyObject* finalizer = _PyEval_GetAsyncGenFinalizer()) gen->finalizer = Py_NewRef(finalizer);
    PyObject* firstiter = _PyEval_GetAsyncGenFirstiter();
    if (!firstiter) return 0;
    Py_INCREF(firstiter);
    PyObject* r = PyObject_CallOneArg(firstiter, reinterpret_cast<PyObject*>(gen));
    Py_DECREF(firstiter);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyObject* new_gen_step(PyObject* gen, gen_op op, PyObject* argument) {
    if (init_hooks(reinterpret_cast<async_gen_object*>(gen)) < 0) return nullptr;
    auto* self = PyObject_GC_New(gen_step_object, type_once<gen_step_spec>());
    if (!self) return nullptr;
    self->gen = reinterpret_cast<async_gen_object*>(Py_NewRef(gen));
    self->argument = Py_XNewRef(argument);
    self->op = op;
    self->state = gen_step_object::fresh;
    PyObject_GC_Track(self);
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
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr<async_generator_repr_kind>)},
    {Py_tp_members, frame_members},
    {Py_tp_getset, async_gen_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(frame_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
    {0, nullptr},
};

PyType_Spec async_gen_spec = {"velorin.native_async_generator", sizeof(async_gen_object), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, async_gen_slots};

template <class Object>
py::object wrap_frame(PyTypeObject* type, frame_kind kind, std::coroutine_handle<> h, frame_state* st, py::str name,
                      py::str qualname, py::handle module_given, py::handle code) {
    PyObject* module = module_given ? module_given.ptr() : current_module();
    Object* self = nullptr;
    if constexpr (std::is_same_v<Object, frame_object>)
        if (kind == frame_kind::coroutine) self = coroutine_pool.take();
    if (!self) self = PyObject_GC_New(Object, type);
    if (!self) {
        h.destroy();
        throw py::error_already_set();
    }
    self->handle = h;
    self->state = st;
    self->name = name.release().ptr();
    self->qualname = qualname.release().ptr();
    self->module = Py_NewRef(module);
    self->code = Py_XNewRef(code.ptr());
    self->weakrefs = nullptr;
    self->running = false;
    self->kind = kind;
    if constexpr (std::is_same_v<Object, async_gen_object>) {
        self->finalizer = nullptr;
        self->hooks_inited = false;
        self->closed = false;
        self->finished = false;
        self->executing = false;
    }
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

}  // namespace

}  // namespace detail

py::object aiter(py::handle async_iterable) {
    PyObject* it = PyObject_GetAIter(async_iterable.ptr());
    if (!it) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(it);
}

py::object task::to_python(py::str name, py::str qualname, py::handle module, py::handle code) && {
    auto h = frame_.release();
    return detail::wrap_frame<detail::frame_object>(detail::coroutine_type(),
                                                    detail::frame_kind::coroutine, h, &h.promise(), std::move(name),
                                                    std::move(qualname), module, code);
}

py::object generator::to_python(py::str name, py::str qualname, py::handle module, py::handle code) && {
    auto h = frame_.release();
    return detail::wrap_frame<detail::frame_object>(detail::type_once<detail::generator_spec>(),
                                                    detail::frame_kind::generator, h, &h.promise(), std::move(name),
                                                    std::move(qualname), module, code);
}

py::object async_gen::to_python(py::str name, py::str qualname, py::handle module, py::handle code) && {
    auto h = frame_.release();
    return detail::wrap_frame<detail::async_gen_object>(detail::type_once<detail::async_gen_spec>(),
                                                        detail::frame_kind::async_generator, h, &h.promise(),
                                                        std::move(name), std::move(qualname), module, code);
}

}  // namespace vrt
