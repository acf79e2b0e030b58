// The awaitable that each `__anext__()`, `asend()`, `athrow()` and `aclose()` of a
// native async generator returns: awaiting it runs the generator one step.
#include "coro.hpp"

#include "coro_frame.hpp"
#include "internal.hpp"

namespace vrt::detail {

namespace {

// The awaitable that one `__anext__`/`asend`/`athrow`/`aclose` call returns.
struct gen_step_object {
    // The step holds a strong reference to its generator and to its argument, both taken in
    // new_gen_step and dropped in gen_step_clear.
    PyObject_HEAD
    async_gen_object* gen;
    PyObject* argument;  // value to send, or exception to throw
    gen_op op;
    // fresh until the first send or throw; iterating while this step holds the generator's running
    // flag; done afterwards, when any further send raises the reuse error.
    enum { fresh, iterating, done } state;
};

// What an operation on a generator that is busy in another step raises.
const char* already_running(gen_op op) {
    // next and send share the anext() message.
    switch (op) {
        case gen_op::throw_:
            return "athrow(): asynchronous generator is already running";
        case gen_op::close:
            return "aclose(): asynchronous generator is already running";
        default:
            return "anext(): asynchronous generator is already running";
    }
}

// Marks the generator finished, so later steps take the finished path in gen_step_start, then
// passes it to release_frame.
void finish_generator(async_gen_object* gen) {
    gen->finished = true;
    release_frame(gen);
}

// The step has ended (the generator yielded, finished or raised): the generator is free again.
void end_step(gen_step_object* self) {
    // Clears the running flag set by gen_step_start or gen_step_throw_first, so another awaitable
    // can start; done makes this one refuse reuse.
    self->gen->running = false;
    self->state = gen_step_object::done;
}

// Runs the frame once with either a value or an exception. `executing` covers only this call and
// catches re-entry from inside the frame, while `running` spans the whole await. A to_loop outcome
// hands the value out to the event loop and keeps the step iterating. A yield or the body's end
// ends the step.
VRT_HOT_PATH send_result gen_step_advance(gen_step_object* self, py::handle send, py::handle exc) {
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
        s = advance(gen->handle, *gen->state, send, exc, false);
    } catch (...) {
        // Both flags are reset before rethrowing, so a C++ exception does not leave the generator
        // busy.
        gen->executing = false;
        end_step(self);
        throw;
    }
    gen->executing = false;
    if (s.kind == outcome::to_loop) return next_result(std::move(s.value));
    end_step(self);
    if (s.kind == outcome::yielded) {
        // The yielded value becomes the awaitable's result, i.e. the item `async for` receives.
        if (!closing) return return_result(std::move(s.value));
        PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
        return error_result();
    }
    // Copied out before finish_generator passes the generator to release_frame.
    const std::exception_ptr failure = gen->state->failure;
    finish_generator(gen);
    if (!failure) {
        if (closing) return return_result(py::none());
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return error_result();
    }
    raise_from_frame(gen, failure);
    // Ending with StopAsyncIteration or GeneratorExit marks the generator closed. For aclose, an
    // uncaught GeneratorExit thus yields None.
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        gen->closed = true;
        if (closing) {
            // aclose() is done once the body let GeneratorExit through or ended.
            PyErr_Clear();
            return return_result(py::none());
        }
    }
    return error_result();
}

py::object generator_exit() {
    // A fresh GeneratorExit for each aclose; a failure to create it propagates as
    // error_already_set.
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(exc);
}

VRT_HOT_PATH send_result gen_step_start(gen_step_object* self, py::handle send) {
    async_gen_object* gen = self->gen;
    // aclose and athrow share the rules for busy, finished and closed generators.
    const bool ends = self->op == gen_op::close || self->op == gen_op::throw_;
    if (gen->running || gen->executing) {
        self->state = gen_step_object::done;
        PyErr_SetString(PyExc_RuntimeError, already_running(self->op));
        return error_result();
    }
    if (!gen->handle || gen->finished) {
        self->state = gen_step_object::done;
        // aclose() and athrow() of a finished generator return None on CPython 3.10.
        if (ends) return return_result(py::none());
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return error_result();
    }
    if (ends && gen->closed) {
        self->state = gen_step_object::done;
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return error_result();
    }
    // The error is set here while the step stays fresh.
    if (ends && send && !send.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
        return error_result();
    }
    // For __anext__ the argument is null and None is sent; asend(5) awaited with send(None) sends
    // 5, but awaited with send(7) sends 7.
    py::handle argument = self->argument ? self->argument : Py_None;
    if (!ends && (!send || send.is_none())) send = argument;  // asend(value), unless the first send brings one
    // Set before the body runs, so a later aclose or athrow raises StopAsyncIteration through the
    // closed check, unless the generator finished first.
    if (self->op == gen_op::close) gen->closed = true;
    // With the body never started, aclose returns None at once. athrow sets its exception as the
    // current error and passes it through raise_from_frame.
    if (ends && !gen->state->started) {
        // Raised before the body's first line: nothing of it runs.
        self->state = gen_step_object::done;
        finish_generator(gen);
        if (self->op == gen_op::close) return return_result(py::none());
        restore_error(argument);
        raise_from_frame(gen);
        if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit))
            gen->closed = true;
        return error_result();
    }
    if (!ends && refuse_value_before_start(*gen->state, send, "async generator")) {
        self->state = gen_step_object::done;
        return error_result();
    }
    // From here the step owns `running` until end_step, gen_step_close or gen_step_clear releases
    // it.
    self->state = gen_step_object::iterating;
    gen->running = true;
    if (self->op == gen_op::close) return gen_step_advance(self, py::handle(), generator_exit());
    if (self->op == gen_op::throw_) return gen_step_advance(self, py::handle(), argument);
    return gen_step_advance(self, send, {});
}

// Thrown into an awaitable that has not started (a task cancelled before its first
// step): as in Python, the exception goes into the generator, which ends unless it
// catches it.
send_result gen_step_throw_first(gen_step_object* self, py::handle exc) {
    async_gen_object* gen = self->gen;
    if (gen->running || gen->executing) {
        PyErr_SetString(PyExc_RuntimeError, already_running(self->op));
        return error_result();
    }
    // never_ran is read before finish_generator sets `finished`; only a generator that still had
    // an unstarted frame goes through raise_from_frame.
    if (!gen->handle || gen->finished || !gen->state->started) {
        self->state = gen_step_object::done;
        const bool never_ran = gen->handle && !gen->finished;
        finish_generator(gen);
        restore_error(exc);
        if (never_ran) raise_from_frame(gen);
        return error_result();
    }
    self->state = gen_step_object::iterating;
    gen->running = true;
    return gen_step_advance(self, py::handle(), exc);
}

VRT_HOT_PATH send_result gen_step_send(PyObject* object, py::handle value, py::handle exc) {
    auto* self = reinterpret_cast<gen_step_object*>(object);
    // The generator's module stays in scope for the whole call.
    const module_scope running(self->gen->module);
    switch (self->state) {
        case gen_step_object::fresh:
            if (exc) return gen_step_throw_first(self, exc);
            return gen_step_start(self, value);
        case gen_step_object::iterating:
            return gen_step_advance(self, value, exc);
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
    // `running` is released only if this step holds it, so closing a fresh or done step never
    // frees a generator that another step is driving.
    if (self->state == gen_step_object::iterating) self->gen->running = false;
    self->state = gen_step_object::done;
    Py_RETURN_NONE;
}

// Instances of a type made from a PyType_Spec must visit their type.
int gen_step_traverse(PyObject* object, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<gen_step_object*>(object);
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self->gen);
    Py_VISIT(self->argument);
    return 0;
}

int gen_step_clear(PyObject* object) {
    auto* self = reinterpret_cast<gen_step_object*>(object);
    // The null check covers a second clear, e.g. a GC clear followed by dealloc.
    if (self->state == gen_step_object::iterating && self->gen) self->gen->running = false;
    self->state = gen_step_object::done;
    Py_CLEAR(self->gen);
    Py_CLEAR(self->argument);
    return 0;
}

// One awaitable is made per item, so released ones are kept for reuse (as Python keeps
// its own async generators' awaitables).
object_pool<gen_step_object> gen_step_pool;

VRT_HOT_PATH void gen_step_dealloc(PyObject* object) {
    PyObject_GC_UnTrack(object);
    gen_step_clear(object);
    // A pooled object keeps its memory and its type reference for new_gen_step to reuse.
    if (gen_step_pool.keep(reinterpret_cast<gen_step_object*>(object))) return;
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

// The awaitable is its own iterator, and am_send lets a caller send into it without raising
// StopIteration.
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

}  // namespace

VRT_HOT_PATH PyObject* new_gen_step(PyObject* gen, gen_op op, PyObject* argument) {
    gen_step_object* self = gen_step_pool.take();
    // A pooled object's references were already cleared, so every field is overwritten below.
    if (!self) self = PyObject_GC_New(gen_step_object, type_once<gen_step_spec>());
    if (!self) return nullptr;
    self->gen = reinterpret_cast<async_gen_object*>(Py_NewRef(gen));
    self->argument = Py_XNewRef(argument);
    self->op = op;
    self->state = gen_step_object::fresh;
    // Tracking starts only once every field is valid for gen_step_traverse.
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace vrt::detail
