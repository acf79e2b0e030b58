// The native async generator type (what `async_gen` becomes): its `__anext__`,
// `asend`, `athrow` and `aclose` each return an awaitable of async_gen_step.cpp.
#include "coro.hpp"

#include "coro_frame.hpp"
#include "internal.hpp"

namespace vrt {
namespace detail {

namespace {

constexpr char async_generator_repr_kind[] = "async_generator";

// The event loop's hooks, read when the generator is first iterated, as Python does:
// `firstiter` is called with the generator, `finalizer` kept for its release.
VRT_HOT_PATH int init_hooks(async_gen_object* gen) {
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

// A new awaitable for one operation, after the event loop's hooks saw the generator.
VRT_HOT_PATH PyObject* start_gen_step(PyObject* gen, gen_op op, PyObject* argument) {
    if (init_hooks(reinterpret_cast<async_gen_object*>(gen)) < 0) return nullptr;
    return new_gen_step(gen, op, argument);
}

VRT_HOT_PATH PyObject* async_gen_anext(PyObject* self) { return guarded([&] { return start_gen_step(self, gen_op::next, nullptr); }); }

PyObject* async_gen_asend(PyObject* self, PyObject* value) {
    return guarded([&] { return start_gen_step(self, gen_op::send, value); });
}

PyObject* async_gen_athrow(PyObject* self, PyObject* args) {
    PyObject *type, *value = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "athrow", 1, 3, &type, &value, &tb)) return nullptr;
    return guarded([&] {
        py::object exc = exception_from_throw_args(type, value, tb);
        return start_gen_step(self, gen_op::throw_, exc.ptr());
    });
}

PyObject* async_gen_aclose(PyObject* self, PyObject*) {
    return guarded([&] { return start_gen_step(self, gen_op::close, nullptr); });
}

// The `ag_` twins of the `cr_` attributes (see coroutine_getset in coroutine.cpp).
PyGetSetDef async_gen_getset[] = {
    {"ag_running", running_getter, nullptr, nullptr, nullptr},
    {"ag_code", code_getter, nullptr, nullptr, nullptr},
    {"ag_frame", frame_getter, nullptr, nullptr, nullptr},
    {"ag_await", awaited_getter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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

}  // namespace

}  // namespace detail

py::object async_gen::to_python(const py::str& name, const py::str& qualname, py::handle module, py::handle code,
                                    std::source_location where) && {
    auto h = frame_.release();
    return detail::wrap_frame(detail::type_once<detail::async_gen_spec>(), detail::frame_kind::async_generator, h,
                              &h.promise(), name, qualname, module, code, where);
}

}  // namespace vrt
