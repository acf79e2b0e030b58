// The native function type: a callable `inspect` takes for a Python function.
#include "function.hpp"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "classes.hpp"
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
// parameters; the TypeError texts name the function.
struct argument_binder {
    const function_impl& fn;
    call_args& bound;

    [[noreturn]] void fail(const std::string& what) const { throw py::type_error(fn.name + "() " + what); }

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
        if (!PyUnicode_Check(key)) fail("keywords must be strings");
        const Py_ssize_t index = find(key);
        if (index < 0) {
            if (!fn.has_var_kwargs)
                fail("got an unexpected keyword argument '" + py::reinterpret_borrow<py::str>(key).cast<std::string>() + "'");
            if (PyDict_SetItem(bound.extra_.ptr(), key, value) != 0) throw py::error_already_set();
            return;
        }
        py::object& slot = bound.values()[index];
        if (slot) fail("got multiple values for argument '" + fn.names[static_cast<size_t>(index)] + "'");
        slot = py::reinterpret_borrow<py::object>(value);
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

    void bind(PyObject* function, PyObject* const* args, size_t given, PyObject* kwnames, PyObject* kwargs) {
        const size_t count = fn.names.size();
        bound.allocate(count);
        bound.names_ = &fn.names;
        bound.owner_ = py::reinterpret_borrow<py::object>(function);
        if (fn.has_var_kwargs) bound.extra_ = py::dict();
        if (given > fn.positional_count)
            fail("takes " + std::to_string(fn.positional_count) + " positional arguments but " + std::to_string(given) +
                 " were given");
        py::object* values = bound.values();
        for (size_t i = 0; i < given; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
        if (kwnames) {
            const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < keywords; ++k) keyword(PyTuple_GET_ITEM(kwnames, k), args[given + k]);
        }
        if (kwargs) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(kwargs, &pos, &key, &value)) keyword(key, value);
        }
        const auto& object = *reinterpret_cast<const function_object*>(function);
        for (size_t i = 0; i < count; ++i) {
            if (values[i]) continue;
            values[i] = default_of(i, fn, object);
            if (!values[i]) fail("missing required argument: '" + fn.names[i] + "'");
        }
    }
};

}  // namespace detail

namespace {

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* object = reinterpret_cast<function_object*>(self);
    const function_impl& fn = *object->impl;
    PyObject* result = detail::guarded([&]() -> PyObject* {
        call_args bound;
        detail::argument_binder{fn, bound}.bind(self, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames,
                                                nullptr);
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
    return PyUnicode_FromFormat("<function %U at %p>", fn->impl->py_qualname.ptr(), self);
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
    return fn->impl->py_qualname.inc_ref().ptr();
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

const name signature_name{"__signature__"}, annotations_name{"__annotations__"}, name_name{"__name__"};

// Whether `current` holds the same objects under the same keys as `copy` (both dicts
// or null).
bool same_items(PyObject* copy, PyObject* current) {
    if (!copy || !current || !PyDict_Check(current)) return copy == current;
    if (PyDict_GET_SIZE(copy) != PyDict_GET_SIZE(current)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(copy, &pos, &key, &value)) {
        PyObject* now = PyDict_GetItemWithError(current, key);
        if (now != value) {
            if (!now && PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
    }
    return true;
}

py::object copy_of(PyObject* dict) {
    if (!dict || !PyDict_Check(dict)) return {};
    PyObject* copy = PyDict_Copy(dict);
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// An attribute held in the function's `__dict__` (borrowed), or null.
PyObject* attribute(const function_object* fn, const name& key) {
    if (!fn->dict) return nullptr;
    PyObject* value = PyDict_GetItemWithError(fn->dict, key.get().ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

bool kept_signature_current(const function_object* fn, PyObject* annotations) {
    return fn->kept.signature && fn->kept.defaults == fn->defaults && same_items(fn->kept.kwdefaults, fn->kwdefaults) &&
           same_items(fn->kept.annotations, annotations);
}

// Whether `inspect` takes the function for one: a host may have replaced its name or
// annotations with values no function has.
bool reads_as_function(const function_object* fn, PyObject* annotations) {
    PyObject* own_name = attribute(fn, name_name);
    return own_name && PyUnicode_Check(own_name) && (!annotations || annotations == Py_None || PyDict_Check(annotations));
}

// A Python function of the same code object holding the values given. `inspect` makes
// the signature from it alone: a change another thread makes to the native function
// meanwhile cannot slip into a signature kept with the values from before it.
py::object python_twin(const function_object* fn, const py::object& defaults, const py::object& kwdefaults,
                       const py::object& annotations) {
    const py::dict globals;
    const auto twin = py::reinterpret_steal<py::object>(PyFunction_New(fn->impl->code.ptr(), globals.ptr()));
    if (!twin || PyFunction_SetDefaults(twin.ptr(), defaults ? defaults.ptr() : Py_None) < 0 ||
        PyFunction_SetKwDefaults(twin.ptr(), kwdefaults ? kwdefaults.ptr() : Py_None) < 0 ||
        PyFunction_SetAnnotations(twin.ptr(), annotations ? annotations.ptr() : Py_None) < 0)
        throw py::error_already_set();
    return twin;
}

// Made by `inspect` as for a Python function with these attributes. The kept values
// are replaced all at once: releasing the old ones may run Python code, and another
// thread must not see a signature beside the values of another.
py::object make_signature(function_object* fn, const py::object& annotations) {
    if (!reads_as_function(fn, annotations.ptr())) {
        PyErr_Format(PyExc_ValueError, "no signature found for builtin %R", fn);
        throw py::error_already_set();
    }
    const py::object defaults = py::reinterpret_borrow<py::object>(fn->defaults);
    const py::object kwdefaults = copy_of(fn->kwdefaults), annotations_copy = copy_of(annotations.ptr());
    py::object signature =
        py::module_::import("inspect").attr("signature")(python_twin(fn, defaults, kwdefaults, annotations_copy));
    const auto old = fn->kept;
    fn->kept = {signature.inc_ref().ptr(), defaults.inc_ref().ptr(), kwdefaults.inc_ref().ptr(),
                annotations_copy.inc_ref().ptr()};
    Py_XDECREF(old.signature);
    Py_XDECREF(old.defaults);
    Py_XDECREF(old.kwdefaults);
    Py_XDECREF(old.annotations);
    return signature;
}

// The signature `inspect.signature` returns at once: LangChain asks for it at every call
// (does the step take `config`?) and whenever it describes a step, and building it
// costs more than for a Python function. Kept until the defaults or annotations it
// shows change, so it answers as a Python function's; one the host set is its own.
PyObject* get_signature(PyObject* self, void*) {
    auto* fn = reinterpret_cast<function_object*>(self);
    return detail::guarded([&]() -> PyObject* {
        if (PyObject* own = attribute(fn, signature_name)) return py::reinterpret_borrow<py::object>(own).release().ptr();
        PyObject* annotations = attribute(fn, annotations_name);
        if (kept_signature_current(fn, annotations))
            return py::reinterpret_borrow<py::object>(fn->kept.signature).release().ptr();
        return make_signature(fn, py::reinterpret_borrow<py::object>(annotations)).release().ptr();
    });
}

int set_signature(PyObject* self, PyObject* value, void*) {
    auto* fn = reinterpret_cast<function_object*>(self);
    if (value) return PyDict_SetItem(fn->dict, signature_name.get().ptr(), value);
    if (PyDict_DelItem(fn->dict, signature_name.get().ptr()) == 0) return 0;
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
    self->impl = impl.release();
    PyObject_GC_Track(self);
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
    self->dict = PyDict_New();
    if (!self->dict) throw py::error_already_set();
    py::dict attrs = py::reinterpret_borrow<py::dict>(self->dict);
    const function_impl& d = *self->impl;
    attrs["__name__"] = d.py_name;
    attrs["__qualname__"] = d.py_qualname;
    attrs["__module__"] = module_name;
    attrs["__doc__"] = spec.doc.empty() ? py::object(py::none()) : py::object(py::str(spec.doc));
    self->impl->code = make_code(d, spec.params, py::cast<std::string>(module_name));
    attrs["__annotations__"] = annotations_of(spec, ns);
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

py::object chain(py::object fn) { return py::module_::import("langchain_core.runnables").attr("chain")(fn); }

}  // namespace vrt
