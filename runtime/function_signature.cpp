// The signature of a native function: made by `inspect` from a Python function of the
// same code object and attributes, and kept until the defaults or annotations it shows
// change.
#include "function_object.hpp"
#include "internal.hpp"
#include "names.hpp"

namespace vrt::detail {
namespace {

const name signature_name{"__signature__"};

// What a signature is made from, each held while it is compared or used: comparing a
// key may run Python code (its __eq__), and meanwhile another thread may replace the
// function's attributes or its kept signature and release what they held.
struct signature_inputs {
    py::object defaults;     // the `__defaults__` tuple itself
    py::object kwdefaults;   // a dict, or empty
    py::object annotations;  // a dict, or empty
};

signature_inputs current_inputs(const function_object* fn) {
    return {py::reinterpret_borrow<py::object>(fn->defaults), py::reinterpret_borrow<py::object>(fn->kwdefaults),
            py::reinterpret_borrow<py::object>(fn->annotations)};
}

struct kept_signature {
    py::object signature;
    signature_inputs made_from;  // the defaults, and copies of the dicts
};

kept_signature kept_of(const function_object* fn) {
    return {py::reinterpret_borrow<py::object>(fn->kept.signature),
            {py::reinterpret_borrow<py::object>(fn->kept.defaults), py::reinterpret_borrow<py::object>(fn->kept.kwdefaults),
             py::reinterpret_borrow<py::object>(fn->kept.annotations)}};
}

// Whether `current` holds the same objects under the same keys as `copy` (both dicts
// or empty). Each key and value of the copy is held while it is looked up.
bool same_items(const py::object& copy, const py::object& current) {
    if (!copy || !current) return copy.ptr() == current.ptr();
    if (PyDict_GET_SIZE(copy.ptr()) != PyDict_GET_SIZE(current.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(copy.ptr(), &pos, &key, &value)) {
        const py::object held_key = py::reinterpret_borrow<py::object>(key),
                         held_value = py::reinterpret_borrow<py::object>(value);
        PyObject* now = PyDict_GetItemWithError(current.ptr(), key);
        if (now != value) {
            if (!now && PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
    }
    return true;
}

bool made_from(const kept_signature& kept, const signature_inputs& now) {
    return kept.signature && kept.made_from.defaults.ptr() == now.defaults.ptr() &&
           same_items(kept.made_from.kwdefaults, now.kwdefaults) &&
           same_items(kept.made_from.annotations, now.annotations);
}

py::object copy_of(const py::object& dict) {
    if (!dict) return {};
    PyObject* copy = PyDict_Copy(dict.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// A Python function of the same code object holding the values given. `inspect` makes
// the signature from it alone: a change another thread makes to the native function
// meanwhile cannot slip into a signature kept with the values from before it.
py::object python_twin(const function_object* fn, const signature_inputs& values) {
    const py::dict globals;
    const auto twin = py::reinterpret_steal<py::object>(PyFunction_New(fn->impl->code.ptr(), globals.ptr()));
    const auto or_none = [](const py::object& value) { return value ? value.ptr() : Py_None; };
    if (!twin || PyFunction_SetDefaults(twin.ptr(), or_none(values.defaults)) < 0 ||
        PyFunction_SetKwDefaults(twin.ptr(), or_none(values.kwdefaults)) < 0 ||
        PyFunction_SetAnnotations(twin.ptr(), or_none(values.annotations)) < 0)
        throw py::error_already_set();
    return twin;
}

// Made by `inspect` as for a Python function with these attributes. The kept values
// are replaced all at once: releasing the old ones may run Python code, and another
// thread must not see a signature beside the values of another.
py::object make_signature(function_object* fn, const signature_inputs& now) {
    const signature_inputs values{now.defaults, copy_of(now.kwdefaults), copy_of(now.annotations)};
    py::object signature = py::module_::import("inspect").attr("signature")(python_twin(fn, values));
    const auto old = fn->kept;
    fn->kept = {signature.inc_ref().ptr(), values.defaults.inc_ref().ptr(), values.kwdefaults.inc_ref().ptr(),
                values.annotations.inc_ref().ptr()};
    Py_XDECREF(old.signature);
    Py_XDECREF(old.defaults);
    Py_XDECREF(old.kwdefaults);
    Py_XDECREF(old.annotations);
    return signature;
}

// The function's `__dict__`, held: looking a name up in it may run a key's __eq__,
// which may replace the dict (`f.__dict__ = {}`).
py::object own_dict(const function_object* fn) { return py::reinterpret_borrow<py::object>(fn->dict); }

// A `__signature__` the host set on the function, or empty.
py::object own_signature(const function_object* fn) {
    const py::object dict = own_dict(fn);
    if (!dict) return {};
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), signature_name.get().ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

// The signature `inspect.signature` returns at once: LangChain asks for it at every call
// (does the step take `config`?) and whenever it describes a step, and building it
// costs more than for a Python function. Kept until the defaults or annotations it
// shows change, so it answers as a Python function's; one the host set is its own.
PyObject* get_function_signature(PyObject* self, void*) {
    auto* fn = reinterpret_cast<function_object*>(self);
    return guarded([&]() -> PyObject* {
        if (py::object own = own_signature(fn)) return own.release().ptr();
        const signature_inputs now = current_inputs(fn);
        const kept_signature kept = kept_of(fn);
        if (made_from(kept, now)) return py::object(kept.signature).release().ptr();
        return make_signature(fn, now).release().ptr();
    });
}

int set_function_signature(PyObject* self, PyObject* value, void*) {
    const py::object dict = own_dict(reinterpret_cast<function_object*>(self));
    if (value) return PyDict_SetItem(dict.ptr(), signature_name.get().ptr(), value);
    if (PyDict_DelItem(dict.ptr(), signature_name.get().ptr()) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_AttributeError, "__signature__");
    }
    return -1;
}

}  // namespace vrt::detail
