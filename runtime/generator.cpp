// The native generator type (what `generator` becomes).
#include "coro.hpp"

#include "coro_frame.hpp"
#include "internal.hpp"

namespace vrt {
namespace detail {

namespace {

constexpr char generator_repr_kind[] = "generator";
constexpr char generator_executing[] = "generator already executing";

// One step of a generator, reached through send, throw and iteration: throw passes `exc`, a plain
// step passes only `send`. A step already running is refused with ValueError. A frame with no
// handle counts as exhausted: a send gets the end result, a throw raises its error. A throw into a
// generator that never started releases the frame without running the body. Any other step runs
// the frame and passes out what it yields; a finished body goes to `finish`.
send_result generator_step(PyObject* object, py::handle send, py::handle exc) {
    auto* self = reinterpret_cast<frame_object*>(object);
    // Held for the whole step, so the body reads this frame's module while it runs.
    const module_scope running(self->module);
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, generator_executing);
        return error_result();
    }
    if (!self->handle || (exc && !self->state->started)) {
        // Taken before `release_frame`, so it describes the frame as it was before release.
        const bool never_ran = self->handle && exc;
        release_frame(self);
        if (!exc) return return_result(py::none());  // exhausted
        restore_error(exc);
        if (never_ran) raise_from_frame(self);
        return error_result();
    }
    // Only a send is checked for a value given before the first step; a throw skips this check.
    if (!exc && refuse_value_before_start(*self->state, send, "generator")) return error_result();
    step s = run_frame(self, send, exc);
    // Anything but `finished` is a yield, and its value is passed out.
    if (s.kind != outcome::finished) return next_result(std::move(s.value));
    return finish(self);
}

using generator_driven = driven<generator_step>;

// The `gi_` twins of the `cr_` attributes (see coroutine_getset in coroutine.cpp).
PyGetSetDef generator_getset[] = {
    {"gi_running", running_getter, nullptr, nullptr, nullptr},
    {"gi_code", code_getter, nullptr, nullptr, nullptr},
    {"gi_frame", frame_getter, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", awaited_getter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef generator_methods[] = {
    {"send", generator_driven::send, METH_O, nullptr},
    {"throw", generator_driven::throw_, METH_VARARGS, nullptr},
    {"close", frame_close_method<generator_executing>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Traverse and clear go with the GC flag in the spec below.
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

}  // namespace

}  // namespace detail

py::object generator::to_python(const py::str& name, const py::str& qualname, py::handle module, py::handle code,
                                    std::source_location where) && {
    // The frame handle moves into the Python object; after this call the generator no longer holds
    // it.
    auto h = frame_.release();
    return detail::wrap_frame(detail::type_once<detail::generator_spec>(), detail::frame_kind::generator, h,
                              &h.promise(), name, qualname, module, code, where);
}

}  // namespace vrt
