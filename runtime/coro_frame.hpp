// What the Python objects that own C++ frames share: their layout, one step of a
// frame, and the driver that turns a step into `am_send`/`send`/`throw`/`__next__`.
// Where the rest lives:
//   coro_await.cpp      `co_await` inside a frame: delegating to a Python awaitable
//   coro_step.cpp       running a frame one step; what leaves it as an error
//   coro_frame.cpp      the life of a frame object: making, closing, finalising, collecting
//   coro_pools.*        released frames and objects kept for reuse
//   coroutine.cpp       the coroutine type and its `__await__()` iterator
//   generator.cpp       the generator type
//   async_gen.cpp       the async generator type
//   async_gen_step.cpp  the awaitable of `__anext__`/`asend`/`athrow`/`aclose`
#pragma once

#include <coroutine>
#include <exception>
#include <source_location>
#include <type_traits>

#include "coro.hpp"
#include "coro_pools.hpp"
#include "internal.hpp"

#include <structmember.h>

namespace vrt::detail {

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
    std::source_location where;  // where that function is defined: its traceback entry
    PyObject* weakrefs;
    bool running;
    bool finalized;  // tp_finalize ran: the object is never reused
    frame_kind kind;
};

struct async_gen_object : frame_object {
    PyObject* finalizer;  // sys.get_asyncgen_hooks().finalizer when first iterated
    bool hooks_inited;
    bool closed;     // aclose() has started (a released generator is then closed, not finalised)
    bool finished;   // ran to its end, raised, or was closed
    bool executing;  // its frame is on the C stack now (`running` spans a whole step)
};

const char* kind_name(frame_kind kind);

// Released coroutine objects (a coroutine is made per call).
extern object_pool<frame_object> coroutine_pool;

// Releasing (without running) and closing the frame an object owns (see coro_frame.cpp).
void release_frame(frame_object* self);
void close_frame(frame_object* self);

// The slots every frame type shares.
void frame_finalize(PyObject* object);
int frame_traverse(PyObject* object, visitproc visit, void* arg);
int frame_clear(PyObject* object);
void frame_dealloc(PyObject* object);
PyObject* return_self(PyObject* self);

// `<coroutine object f at 0x...>`, as Python shows its own.
template <const char* Kind>
PyObject* frame_repr(PyObject* object) {
    return PyUnicode_FromFormat("<%s object %S at %p>", Kind, reinterpret_cast<frame_object*>(object)->qualname,
                                object);
}

// Getters of the `cr_`/`gi_`/`ag_` attributes (each type names its own set).
PyObject* frame_getter(PyObject* object, void*);
PyObject* code_getter(PyObject* object, void*);
PyObject* awaited_getter(PyObject* object, void*);
PyObject* running_getter(PyObject* object, void*);

// `__name__`, `__qualname__` and the weak reference list.
extern PyMemberDef frame_members[];

// A new Python object of `type` owning frame `h`: its body reads `module` (default: the
// running module), it shows `code` as its code object and `where` in tracebacks.
py::object wrap_frame(PyTypeObject* type, frame_kind kind, std::coroutine_handle<> h, frame_state* st,
                      const py::str& name, const py::str& qualname, py::handle module_given, py::handle code,
                      std::source_location where);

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

// ================================================================ running a frame

enum class outcome { to_loop, yielded, finished };
struct step {
    outcome kind;
    py::object value;
};

// Each in coro_step.cpp, with what it does.
py::object close_delegate(frame_state& st);
step advance(std::coroutine_handle<> h, frame_state& st, py::handle send, py::handle exc, bool close_on_exit = true);
step run_frame(frame_object* self, py::handle send, py::handle exc);
void raise_from_frame(frame_object* self, std::exception_ptr failure = nullptr);
bool refuse_value_before_start(const frame_state& st, py::handle send, const char* kind);

// ---------------------------------------------------------------- one step, as am_send

// What one step gives its driver: NEXT with a value to pass on, RETURN with the end
// value (new references), ERROR with the Python error pending. Two words returned in
// registers, as am_send itself answers: made only where the step returns.
struct send_result {
    PySendResult kind;
    PyObject* value;
};

inline send_result error_result() { return {PYGEN_ERROR, nullptr}; }
inline send_result next_result(py::object value) { return {PYGEN_NEXT, value.release().ptr()}; }
inline send_result return_result(py::object value) {
    return {PYGEN_RETURN, value ? value.release().ptr() : Py_NewRef(Py_None)};
}

// The frame's end: its result, or its error (coro_step.cpp).
send_result finish(frame_object* self);

// A step: `send` is the value sent in (empty: None), `exc` the exception thrown in (or empty).
template <send_result (*Step)(PyObject*, py::handle, py::handle)>
struct driven {
    VRT_HOT_PATH static PySendResult am_send(PyObject* self, PyObject* arg, PyObject** result) {
        const send_result r = guarded([&] { return Step(self, arg, py::handle()); }, error_result());
        *result = r.value;
        return r.kind;
    }

    // Python's own calls: the end value travels in StopIteration.
    static PyObject* to_python(send_result r, bool iternext) {
        if (r.kind == PYGEN_NEXT) return r.value;
        if (r.kind == PYGEN_RETURN) {
            const py::object value = py::reinterpret_steal<py::object>(r.value);
            if (!(iternext && value.is_none())) set_stop_iteration(value);
        }
        return nullptr;
    }

    static PyObject* iternext(PyObject* self) {
        return guarded([&] { return to_python(Step(self, Py_None, py::handle()), true); });
    }
    static PyObject* send(PyObject* self, PyObject* value) {
        return guarded([&] { return to_python(Step(self, value, py::handle()), false); });
    }
    static PyObject* throw_(PyObject* self, PyObject* args) {
        PyObject *type, *value = nullptr, *tb = nullptr;
        if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
        return guarded([&] {
            const py::object exc = exception_from_throw_args(type, value, tb);
            return to_python(Step(self, Py_None, exc), false);
        });
    }
};

// ================================================================ async generators

enum class gen_op { next, send, throw_, close };

// The awaitable of one `__anext__`/`asend`/`athrow`/`aclose` call on `gen` (see
// async_gen_step.cpp); `argument` is the value to send or the exception to throw.
PyObject* new_gen_step(PyObject* gen, gen_op op, PyObject* argument);

}  // namespace vrt::detail
