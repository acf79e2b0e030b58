// The native function type: a callable `inspect` takes for a Python function.
#include "function.hpp"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "classes.hpp"
#include "docs.hpp"
#include "host.hpp"
#include "internal.hpp"
#include "names.hpp"
#include "traceback.hpp"

#include <structmember.h>

namespace vrt {

param arg(std::string name) { return {std::move(name), py::object(), param::positional}; }
param arg(std::string name, py::object default_value) {
    return {std::move(name), std::move(default_value), param::positional};
}
param kwonly(std::string name, py::object default_value) {
    return {std::move(name), std::move(default_value), param::keyword_only};
}
param var_kwargs(std::string name) { return {std::move(name), py::object(), param::var_keyword}; }
param annotated(param p, std::string annotation) {
    p.annotation = std::move(annotation);
    return p;
}


namespace {

using body_t = std::variant<plain_body, coroutine_body, async_gen_body, generator_body>;

// The declared signature and the C++ body of one function.
struct function_impl {
    std::vector<std::string> names;     // positional, then keyword-only
    std::vector<py::object> keys;       // the same names, interned (keywords match by identity first)
    size_t positional_count = 0;
    bool has_var_kwargs = false;
    std::string name;
    py::str py_name;
    py::str py_qualname;
    py::object code;  // `__code__`, also the `cr_code` of the frames it makes
    std::source_location where;  // the C++ declaration, for tracebacks
    body_t body;
};

struct function_object {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* module;  // the module it reads, as a Python function reads its __globals__
    vectorcallfunc vectorcall;
    function_impl* impl;
    // Calls take their defaults from these, so a host that replaces them changes the
    // calls, as it would for a Python function.
    PyObject* defaults;    // `__defaults__`: a tuple; nullptr: None
    PyObject* kwdefaults;  // `__kwdefaults__`: a dict; nullptr: None
    // Kept outside `__dict__`, as a Python function keeps them: functools.wraps then
    // copies into a wrapper's `__dict__` only what a host added, and the setters refuse
    // what no function has.
    PyObject* name;         // `__name__`: a str
    PyObject* qualname;     // `__qualname__`: a str
    PyObject* module_name;  // `__module__`; nullptr: None
    PyObject* doc;          // `__doc__`; nullptr: None
    PyObject* annotations;  // `__annotations__`: a dict; nullptr: an empty one made when read
    // The signature `inspect` reads, kept with what it was made from.
    struct {
        PyObject* signature;
        PyObject* defaults;     // the `__defaults__` tuple itself
        PyObject* kwdefaults;   // copies of `__kwdefaults__` and `__annotations__`
        PyObject* annotations;
    } kept;
};

}  // namespace

namespace detail {

// Binds one vectorcall's arguments as Python binds them to a `def` with the same
// parameters, in Python's order (keywords, then the count of positional arguments,
// then defaults), with Python's TypeError texts, which name the function's
// `__qualname__`.
struct argument_binder {
    const function_impl& fn;
    const function_object& object;
    call_args& bound;

    template <class... Values>
    static py::object format(const char* text, Values... values) {
        PyObject* formatted = PyUnicode_FromFormat(text, values...);
        if (!formatted) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(formatted);
    }

    [[noreturn, gnu::cold]] void fail(const py::object& what) const {
        PyErr_Format(PyExc_TypeError, "%U() %U", object.qualname, what.ptr());
        throw py::error_already_set();
    }

    // The index of the parameter named `key`, or -1.
    Py_ssize_t find(PyObject* key) const {
        const size_t count = fn.keys.size();
        for (size_t i = 0; i < count; ++i)
            if (fn.keys[i].ptr() == key) return static_cast<Py_ssize_t>(i);
        for (size_t i = 0; i < count; ++i) {
            const int equal = PyObject_RichCompareBool(fn.keys[i].ptr(), key, Py_EQ);
            if (equal < 0) throw py::error_already_set();
            if (equal) return static_cast<Py_ssize_t>(i);
        }
        return -1;
    }

    void keyword(PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) [[unlikely]]
            fail(format("keywords must be strings"));
        const Py_ssize_t index = find(key);
        if (index < 0) {
            if (!fn.has_var_kwargs) fail(format("got an unexpected keyword argument '%S'", key));
            if (PyDict_SetItem(bound.extra_.ptr(), key, value) != 0) throw py::error_already_set();
            return;
        }
        py::object& slot = bound.values()[index];
        if (slot) [[unlikely]]
            fail(format("got multiple values for argument '%S'", key));
        slot = py::reinterpret_borrow<py::object>(value);
    }

    // "takes from 1 to 2 positional arguments but 3 were given", worded as Python words it.
    [[noreturn, gnu::cold]] void too_many_positional(size_t given) const {
        const auto expected = static_cast<Py_ssize_t>(fn.positional_count);
        const Py_ssize_t defaults = object.defaults ? PyTuple_GET_SIZE(object.defaults) : 0;
        Py_ssize_t keyword_only = 0;
        for (size_t i = fn.positional_count; i < fn.names.size(); ++i) keyword_only += bound.values()[i] ? 1 : 0;
        const py::object takes = defaults ? format("from %zd to %zd", expected - defaults, expected)
                                          : format("%zd", expected);
        const py::object also = keyword_only ? format(" positional argument%s (and %zd keyword-only argument%s)",
                                                      given != 1 ? "s" : "", keyword_only, keyword_only != 1 ? "s" : "")
                                              : format("");
        fail(format("takes %U positional argument%s but %zd%U %s given", takes.ptr(),
                    defaults || expected != 1 ? "s" : "", static_cast<Py_ssize_t>(given), also.ptr(),
                    given == 1 && !keyword_only ? "was" : "were"));
    }

    // "missing 2 required positional arguments: 'a' and 'b'": the parameters from
    // `start` to `end` that have no value.
    [[noreturn, gnu::cold]] void missing(size_t start, size_t end, const char* kind) const {
        py::list names;
        for (size_t i = start; i < end; ++i)
            if (!bound.values()[i]) names.append(py::repr(fn.keys[i]));
        const size_t count = names.size();
        py::object listed = names[count - 1];
        if (count == 2) listed = format("%U and %U", names[0].ptr(), listed.ptr());
        if (count > 2) {
            const py::object head = py::str(", ").attr("join")(names[py::slice(0, static_cast<py::ssize_t>(count) - 2, 1)]);
            listed = format("%U, %U, and %U", head.ptr(), names[count - 2].ptr(), listed.ptr());
        }
        fail(format("missing %zd required %s argument%s: %U", static_cast<Py_ssize_t>(count), kind,
                    count == 1 ? "" : "s", listed.ptr()));
    }

    // The default of the i-th parameter as Python takes it: a positional one from the
    // end of `__defaults__`, a keyword-only one from `__kwdefaults__`; null: required.
    static py::object default_of(size_t i, const function_impl& fn, const function_object& object) {
        if (i < fn.positional_count) {
            if (!object.defaults) return {};
            const Py_ssize_t at = static_cast<Py_ssize_t>(i + PyTuple_GET_SIZE(object.defaults) - fn.positional_count);
            return at < 0 ? py::object() : py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(object.defaults, at));
        }
        if (!object.kwdefaults) return {};
        // Held while looking: a key's __eq__ could replace the mapping.
        const py::object kwdefaults = py::reinterpret_borrow<py::object>(object.kwdefaults);
        PyObject* value = PyDict_GetItemWithError(kwdefaults.ptr(), fn.keys[i].ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(value);
    }

    // Gives each parameter from `first` on that has no value its default, as Python
    // does: every keyword-only one is looked up before any is reported missing, and
    // none once a positional one is. The first parameter left without a value, or the
    // count of parameters.
    static size_t take_defaults(py::object* values, size_t first, const function_impl& fn,
                                const function_object& object) {
        const size_t count = fn.names.size();
        size_t lacking = count;
        for (size_t i = first; i < count; ++i) {
            if (values[i]) continue;
            values[i] = default_of(i, fn, object);
            if (values[i]) [[likely]]
                continue;
            if (lacking == count) lacking = i;
            if (i < fn.positional_count) break;
        }
        return lacking;
    }

    // The positional parameters a call must give: those before the ones `__defaults__` covers.
    size_t required_positional() const {
        const auto defaults = static_cast<size_t>(object.defaults ? PyTuple_GET_SIZE(object.defaults) : 0);
        return defaults < fn.positional_count ? fn.positional_count - defaults : 0;
    }

    void bind(PyObject* function, PyObject* const* args, size_t given, PyObject* kwnames) {
        const size_t count = fn.names.size();
        bound.allocate(count);
        bound.names_ = &fn.names;
        bound.owner_ = py::reinterpret_borrow<py::object>(function);
        if (fn.has_var_kwargs) bound.extra_ = py::dict();
        const size_t positional = given < fn.positional_count ? given : fn.positional_count;
        py::object* values = bound.values();
        for (size_t i = 0; i < positional; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
        if (kwnames) {
            const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < keywords; ++k) keyword(PyTuple_GET_ITEM(kwnames, k), args[given + k]);
        }
        if (given > fn.positional_count) [[unlikely]]
            too_many_positional(given);
        const size_t lacking = take_defaults(values, positional, fn, object);
        if (lacking < count) [[unlikely]] {
            if (lacking < fn.positional_count) missing(0, required_positional(), "positional");
            missing(fn.positional_count, count, "keyword-only");
        }
    }
};

}  // namespace detail

namespace {

VRT_HOT_PATH PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* object = reinterpret_cast<function_object*>(self);
    const function_impl& fn = *object->impl;
    PyObject* result = detail::guarded([&]() -> PyObject* {
        call_args bound;
        detail::argument_binder{fn, *object, bound}.bind(self, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)),
                                                         kwnames);
        // A coroutine or generator body runs later, in its frame, which reads the module;
        // a plain body runs now.
        switch (fn.body.index()) {
            case 0: {
                const detail::module_scope running(object->module);
                py::object result = std::get<plain_body>(fn.body)(bound);
                return result ? result.release().ptr() : py::none().release().ptr();
            }
            case 1:
                return std::get<coroutine_body>(fn.body)(std::move(bound))
                    .to_python(fn.py_name, fn.py_qualname, object->module, fn.code, fn.where)
                    .release()
                    .ptr();
            case 2:
                return std::get<async_gen_body>(fn.body)(std::move(bound))
                    .to_python(fn.py_name, fn.py_qualname, object->module, fn.code, fn.where)
                    .release()
                    .ptr();
            default:
                return std::get<generator_body>(fn.body)(std::move(bound))
                    .to_python(fn.py_name, fn.py_qualname, object->module, fn.code, fn.where)
                    .release()
                    .ptr();
        }
    });
    if (!result) [[unlikely]]
        detail::add_traceback_entry(object->module, fn.py_qualname.ptr(), fn.where);
    return result;
}

// Bound to an instance it becomes a method, as a Python function does.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    auto* fn = reinterpret_cast<function_object*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

// The collector sees the attributes, the module, the defaults and the kept signature;
// objects captured by a body's C++ closure stay out of its sight.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* fn = reinterpret_cast<function_object*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->dict);
    Py_VISIT(fn->module);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module_name);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->kept.signature);
    Py_VISIT(fn->kept.defaults);
    Py_VISIT(fn->kept.kwdefaults);
    Py_VISIT(fn->kept.annotations);
    return 0;
}

void clear_references(function_object* fn) {
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->module_name);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->kept.signature);
    Py_CLEAR(fn->kept.defaults);
    Py_CLEAR(fn->kept.kwdefaults);
    Py_CLEAR(fn->kept.annotations);
}

int function_clear(PyObject* self) {
    clear_references(reinterpret_cast<function_object*>(self));
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* fn = reinterpret_cast<function_object*>(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakrefs) PyObject_ClearWeakRefs(self);
    clear_references(fn);
    // The names outlive a clearing by the collector (they hold nothing): repr and the
    // binder's errors read them.
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    delete fn->impl;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Copies and pickles as a Python function does: copies are the function itself,
// and pickle refers to it by module and qualified name.
PyObject* function_self(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    auto* fn = reinterpret_cast<function_object*>(self);
    return Py_NewRef(fn->qualname);
}

PyMethodDef function_methods[] = {
    {"__copy__", function_self, METH_NOARGS, nullptr},
    {"__deepcopy__", function_self, METH_O, nullptr},
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(function_object, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(function_object, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(function_object, vectorcall), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(function_object, module_name), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(function_object, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* none_for_null(PyObject* value) {
    if (!value) Py_RETURN_NONE;
    Py_INCREF(value);
    return value;
}

PyObject* get_defaults(PyObject* self, void*) { return none_for_null(reinterpret_cast<function_object*>(self)->defaults); }
PyObject* get_kwdefaults(PyObject* self, void*) {
    return none_for_null(reinterpret_cast<function_object*>(self)->kwdefaults);
}

// As for a Python function: None (or deleting) leaves no defaults, any other value
// must have the type named.
int set_defaults_slot(PyObject*& slot, PyObject* value, bool (*accepted)(PyObject*), const char* refusal) {
    if (value == Py_None) value = nullptr;
    if (value && !accepted(value)) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(slot, value);
    return 0;
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_defaults_slot(reinterpret_cast<function_object*>(self)->defaults, value,
                             [](PyObject* v) { return PyTuple_Check(v) != 0; }, "__defaults__ must be set to a tuple object");
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_defaults_slot(reinterpret_cast<function_object*>(self)->kwdefaults, value,
                             [](PyObject* v) { return PyDict_Check(v) != 0; }, "__kwdefaults__ must be set to a dict object");
}

// The code object describes the C++ body's parameters; another cannot replace it.
PyObject* get_code(PyObject* self, void*) { return reinterpret_cast<function_object*>(self)->impl->code.inc_ref().ptr(); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<function_object*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<function_object*>(self)->qualname); }

// As for a Python function: only a text, and never deleted.
int set_text_slot(PyObject*& slot, PyObject* value, const char* refusal) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text_slot(reinterpret_cast<function_object*>(self)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text_slot(reinterpret_cast<function_object*>(self)->qualname, value,
                         "__qualname__ must be set to a string object");
}

// A function without annotations (deleted, or set to None) shows an empty dict, then
// keeps it, as a Python function does.
PyObject* get_annotations(PyObject* self, void*) {
    auto* fn = reinterpret_cast<function_object*>(self);
    if (!fn->annotations && !(fn->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(fn->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    return set_defaults_slot(reinterpret_cast<function_object*>(self)->annotations, value,
                             [](PyObject* v) { return PyDict_Check(v) != 0; },
                             "__annotations__ must be set to a dict object");
}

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

// The signature `inspect.signature` returns at once: LangChain asks for it at every call
// (does the step take `config`?) and whenever it describes a step, and building it
// costs more than for a Python function. Kept until the defaults or annotations it
// shows change, so it answers as a Python function's; one the host set is its own.
PyObject* get_signature(PyObject* self, void*) {
    auto* fn = reinterpret_cast<function_object*>(self);
    return detail::guarded([&]() -> PyObject* {
        if (py::object own = own_signature(fn)) return own.release().ptr();
        const signature_inputs now = current_inputs(fn);
        const kept_signature kept = kept_of(fn);
        if (made_from(kept, now)) return py::object(kept.signature).release().ptr();
        return make_signature(fn, now).release().ptr();
    });
}

int set_signature(PyObject* self, PyObject* value, void*) {
    const py::object dict = own_dict(reinterpret_cast<function_object*>(self));
    if (value) return PyDict_SetItem(dict.ptr(), signature_name.get().ptr(), value);
    if (PyDict_DelItem(dict.ptr(), signature_name.get().ptr()) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_AttributeError, "__signature__");
    }
    return -1;
}

// `__dict__` itself, so vars() and inspect.getattr_static see the attributes; the
// attributes calls and `inspect` depend on, as a Python function has them.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {0, nullptr},
};

PyType_Spec function_type_spec = {"velorin.native_function", sizeof(function_object), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                      Py_TPFLAGS_METHOD_DESCRIPTOR,
                                  function_slots};

constexpr int code_flags_for(const body_t& body) {
    constexpr int optimized = 0x0001, newlocals = 0x0002, generator = 0x0020, coroutine = 0x0080,
                  async_generator = 0x0200;
    int flags = optimized | newlocals;
    if (std::holds_alternative<generator_body>(body)) flags |= generator;
    if (std::holds_alternative<coroutine_body>(body)) flags |= coroutine;
    if (std::holds_alternative<async_gen_body>(body)) flags |= async_generator;
    return flags;
}

// A code object carrying the declared parameter names and the kind flags; never run.
py::object make_code(const function_impl& fn, const std::vector<param>& params, const std::string& module_name) {
    constexpr int varkeywords = 0x0008;
    PyCodeObject* empty = PyCode_NewEmpty(("<" + module_name + ">").c_str(), fn.name.c_str(), 1);
    if (!empty) throw py::error_already_set();
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
    py::list varnames;
    for (const auto& n : fn.names) varnames.append(n);
    for (const auto& p : params)
        if (p.kind == param::var_keyword) varnames.append(p.name);
    int flags = code_flags_for(fn.body) | (fn.has_var_kwargs ? varkeywords : 0);
    return code.attr("replace")(
        py::arg("co_argcount") = fn.positional_count, py::arg("co_posonlyargcount") = 0,
        py::arg("co_kwonlyargcount") = fn.names.size() - fn.positional_count,
        py::arg("co_nlocals") = py::len(varnames), py::arg("co_varnames") = py::tuple(varnames),
        py::arg("co_flags") = flags);
}

// The function's parameters; `defaults` receives their defaults, parallel to the names
// (an empty handle: required).
function_impl* describe(function_spec& spec, body_t body, std::vector<py::object>& defaults) {
    auto fn = std::make_unique<function_impl>();
    fn->name = spec.name;
    fn->py_name = py::str(spec.name);
    fn->py_qualname = py::str(spec.qualname.empty() ? spec.name : spec.qualname);
    fn->body = std::move(body);
    fn->where = spec.where;
    // Positional parameters first, then keyword-only, as Python orders them.
    for (int pass = 0; pass < 2; ++pass)
        for (auto& p : spec.params) {
            if (p.kind == param::var_keyword) {
                fn->has_var_kwargs = true;
                continue;
            }
            if ((p.kind == param::positional) != (pass == 0)) continue;
            fn->names.push_back(p.name);
            fn->keys.push_back(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p.name.c_str())));
            if (!fn->keys.back()) throw py::error_already_set();
            defaults.push_back(p.default_value);
        }
    fn->positional_count = static_cast<size_t>(
        std::count_if(spec.params.begin(), spec.params.end(), [](const param& p) { return p.kind == param::positional; }));
    bool seen_default = false;
    for (size_t i = 0; i < fn->positional_count; ++i) {
        if (defaults[i]) seen_default = true;
        else if (seen_default)
            throw std::invalid_argument(spec.name + ": a parameter without default follows one with a default");
    }
    return fn.release();
}

// `__defaults__`: an empty handle when there are none (None).
py::object positional_defaults(const function_impl& fn, const std::vector<py::object>& defaults) {
    py::list given;
    for (size_t i = 0; i < fn.positional_count; ++i)
        if (defaults[i]) given.append(defaults[i]);
    if (given.empty()) return {};
    return py::tuple(given);
}

// `__kwdefaults__`: an empty handle when there are none (None).
py::object keyword_defaults(const function_impl& fn, const std::vector<py::object>& defaults) {
    py::dict given;
    for (size_t i = fn.positional_count; i < fn.names.size(); ++i)
        if (defaults[i]) given[fn.keys[i]] = defaults[i];
    if (given.empty()) return {};
    return given;
}

// `__annotations__` from the annotation texts, resolved against the defining module.
py::dict annotations_of(const function_spec& spec, py::handle ns) {
    py::dict annotations;
    for (const auto& p : spec.params)
        if (!p.annotation.empty()) annotations[py::str(p.name)] = resolve_annotation(p.annotation, ns);
    if (!spec.returns.empty()) annotations["return"] = resolve_annotation(spec.returns, ns);
    return annotations;
}

py::object make_function(py::handle module, py::str module_name, py::handle ns, function_spec spec, body_t body) {
    std::vector<py::object> defaults;
    std::unique_ptr<function_impl> impl(describe(spec, std::move(body), defaults));
    py::object positional = positional_defaults(*impl, defaults), keyword = keyword_defaults(*impl, defaults);
    py::object doc = spec.doc.empty() ? py::object() : py::str(spec.doc);
    PyTypeObject* type = detail::type_once<function_type_spec>();
    auto* self = PyObject_GC_New(function_object, type);
    if (!self) throw py::error_already_set();
    self->dict = nullptr;
    self->weakrefs = nullptr;
    self->module = module.inc_ref().ptr();
    self->vectorcall = function_vectorcall;
    self->defaults = positional.release().ptr();
    self->kwdefaults = keyword.release().ptr();
    self->kept = {};
    self->name = impl->py_name.inc_ref().ptr();
    self->qualname = impl->py_qualname.inc_ref().ptr();
    self->module_name = module_name.inc_ref().ptr();
    self->doc = doc.release().ptr();
    self->annotations = nullptr;
    self->impl = impl.release();
    PyObject_GC_Track(self);
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
    self->dict = PyDict_New();
    if (!self->dict) throw py::error_already_set();
    self->impl->code = make_code(*self->impl, spec.params, py::cast<std::string>(module_name));
    self->annotations = annotations_of(spec, ns).release().ptr();
    return fn;
}

py::object make_method(py::handle cls, function_spec spec, body_t body) {
    if (spec.qualname.empty()) spec.qualname = py::cast<std::string>(cls.attr("__qualname__")) + "." + spec.name;
    const std::string name = spec.name;
    const py::module_ m = this_module();
    py::object fn = make_function(m, cls.attr("__module__"), m.attr("__dict__"), std::move(spec), std::move(body));
    py::setattr(cls, name.c_str(), fn);
    return fn;
}

py::str module_name_of(py::module_ m) { return m.attr("__name__"); }

}  // namespace

py::object function(py::module_ m, function_spec spec, plain_body body) {
    return make_function(m, module_name_of(m), m.attr("__dict__"), std::move(spec), std::move(body));
}
py::object coroutine_function(py::module_ m, function_spec spec, coroutine_body body) {
    return make_function(m, module_name_of(m), m.attr("__dict__"), std::move(spec), std::move(body));
}
py::object async_generator_function(py::module_ m, function_spec spec, async_gen_body body) {
    return make_function(m, module_name_of(m), m.attr("__dict__"), std::move(spec), std::move(body));
}

py::object generator_function(py::module_ m, function_spec spec, generator_body body) {
    return make_function(m, module_name_of(m), m.attr("__dict__"), std::move(spec), std::move(body));
}

py::object method(py::handle cls, function_spec spec, plain_body body) {
    return make_method(cls, std::move(spec), std::move(body));
}
py::object coroutine_method(py::handle cls, function_spec spec, coroutine_body body) {
    return make_method(cls, std::move(spec), std::move(body));
}
py::object async_generator_method(py::handle cls, function_spec spec, async_gen_body body) {
    return make_method(cls, std::move(spec), std::move(body));
}

py::object generator_method(py::handle cls, function_spec spec, generator_body body) {
    return make_method(cls, std::move(spec), std::move(body));
}

void make_classmethod(py::handle cls, const char* name) {
    py::object fn = cls.attr("__dict__")[name];
    py::setattr(cls, name, py::module_::import("builtins").attr("classmethod")(fn));
}

py::object chain(py::object fn) {
    return documented_like(py::module_::import("langchain_core.runnables").attr("chain")(fn), fn);
}

}  // namespace vrt
