// The native function type: a callable `inspect` takes for a Python function.
#include "function.hpp"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "classes.hpp"
#include "docs.hpp"
#include "function_object.hpp"
#include "host.hpp"
#include "internal.hpp"

namespace vrt {

// An empty default handle marks the parameter as required; describe() copies it into the defaults
// list, where it tests false.
param arg(std::string name) { return {std::move(name), py::object(), param::positional}; }
param arg(std::string name, py::object default_value) {
    return {std::move(name), std::move(default_value), param::positional};
}
param kwonly(std::string name, py::object default_value) {
    return {std::move(name), std::move(default_value), param::keyword_only};
}
// A var-keyword parameter never has a default and gets no place in the function's names;
// describe() only records that one exists, and make_code() appends its name after the others.
param var_kwargs(std::string name) { return {std::move(name), py::object(), param::var_keyword}; }
// Takes the parameter by value and returns the changed copy, so it wraps a call such as
// arg("input") directly.
param annotated(param p, std::string annotation) {
    p.annotation = std::move(annotation);
    return p;
}

namespace {

using detail::function_body;
using detail::function_impl;
using detail::function_object;

// Bound to an instance it becomes a method, as a Python function does.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on the class (no instance, or None as instance), the function itself comes back;
    // on an instance it is bound into a method object.
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// %U needs a str; qualname is left alone by clear_references(), so repr still works after the
// collector has cleared the object.
PyObject* function_repr(PyObject* self) {
    auto* fn = reinterpret_cast<function_object*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

// The collector sees the attributes, the module, the defaults and the kept signature;
// objects captured by a body's C++ closure stay out of its sight.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // name and qualname are visited as well, although clear_references() leaves them for dealloc
    // to drop.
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

// Shared by tp_clear and dealloc; name, qualname and impl stay, so an object cleared by the
// collector can still be printed and report binding errors.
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

// Untracking first keeps the collector from traversing an object whose fields are being dropped;
// the type reference is released last because each instance of a heap type holds one.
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
    // Serves both __copy__ (no arguments) and __deepcopy__ (its memo argument is ignored).
    Py_INCREF(self);
    return self;
}

// A string from __reduce__ makes pickle store a reference by name, looked up in the module given
// by __module__.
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

// Calls through tp_call are routed by PyVectorcall_Call to the vectorcall pointer that
// make_function() stores in each object.
PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_members, detail::function_members},
    {Py_tp_getset, detail::function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {0, nullptr},
};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.name(...) with obj as first argument
// without making a bound method, as for Python functions.
PyType_Spec function_type_spec = {"velorin.native_function", sizeof(function_object), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                      Py_TPFLAGS_METHOD_DESCRIPTOR,
                                  function_slots};

// The constants are CPython's code flags; a coroutine body gives 0x0001 | 0x0002 | 0x0080 =
// 0x0083, a plain body 0x0003.
constexpr int code_flags_for(const function_body& body) {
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
    // For a, b=1, *, c=2, **kw: co_varnames is (a, b, c, kw), argcount 2, kwonlyargcount 1,
    // nlocals 4, flags 0x0003 | 0x0008 = 0x000B.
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
function_impl* describe(function_spec& spec, function_body body, std::vector<py::object>& defaults) {
    // The caller takes ownership of the returned pointer; if a check below throws, the unique_ptr
    // frees the half-built description.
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
            // PyUnicode_InternFromString returns null on failure, leaving an empty key that is
            // turned into a Python error here.
            if (!fn->keys.back()) throw py::error_already_set();
            defaults.push_back(p.default_value);
        }
    // Equals the number of entries pass 0 added, so indexes below it are positional and the rest
    // keyword-only.
    fn->positional_count = static_cast<size_t>(
        std::count_if(spec.params.begin(), spec.params.end(), [](const param& p) { return p.kind == param::positional; }));
    // As in a Python def, once a positional parameter has a default every later one needs one: a=1
    // followed by b throws. Keyword-only parameters are not checked.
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
    // Only given defaults are kept; by the rule in describe() they form a trailing run, so a, b=1,
    // c=2 yields (1, 2), aligned with the last parameters as __defaults__ requires.
    py::list given;
    for (size_t i = 0; i < fn.positional_count; ++i)
        if (defaults[i]) given.append(defaults[i]);
    if (given.empty()) return {};
    return py::tuple(given);
}

// `__kwdefaults__`: an empty handle when there are none (None).
py::object keyword_defaults(const function_impl& fn, const std::vector<py::object>& defaults) {
    // A keyword-only parameter without a default is simply absent from the dict.
    py::dict given;
    for (size_t i = fn.positional_count; i < fn.names.size(); ++i)
        if (defaults[i]) given[fn.keys[i]] = defaults[i];
    if (given.empty()) return {};
    return given;
}

// `__annotations__` from the annotation texts, resolved against the defining module.
py::dict annotations_of(const function_spec& spec, py::handle ns) {
    // Only annotated parameters get an entry; the return annotation goes under "return", as Python
    // stores it.
    py::dict annotations;
    for (const auto& p : spec.params)
        if (!p.annotation.empty()) annotations[py::str(p.name)] = resolve_annotation(p.annotation, ns);
    if (!spec.returns.empty()) annotations["return"] = resolve_annotation(spec.returns, ns);
    return annotations;
}

// Every field is set, to null where nothing exists yet, before PyObject_GC_Track, so the collector
// never reads garbage; from then on `fn` owns the object, and any later throw frees it through
// function_dealloc.
py::object make_function(py::handle module, py::str module_name, py::handle ns, function_spec spec, function_body body) {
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
    self->vectorcall = detail::function_vectorcall;
    // An empty handle releases as null, so a function without defaults stores null here.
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
    // Made after `fn` owns the object, so a failed allocation frees everything through dealloc.
    self->dict = PyDict_New();
    if (!self->dict) throw py::error_already_set();
    // make_code() reads the finished impl: names, positional_count and has_var_kwargs.
    self->impl->code = make_code(*self->impl, spec.params, py::cast<std::string>(module_name));
    self->annotations = annotations_of(spec, ns).release().ptr();
    return fn;
}

// The qualname defaults to "Class.name"; the name is copied before spec is moved away. __module__
// comes from the class, while annotations are resolved in this module's namespace.
py::object make_method(py::handle cls, function_spec spec, function_body body) {
    if (spec.qualname.empty()) spec.qualname = py::cast<std::string>(cls.attr("__qualname__")) + "." + spec.name;
    const std::string name = spec.name;
    const py::module_ m = this_module();
    py::object fn = make_function(m, cls.attr("__module__"), m.attr("__dict__"), std::move(spec), std::move(body));
    py::setattr(cls, name.c_str(), fn);
    return fn;
}

py::str module_name_of(py::module_ m) { return m.attr("__name__"); }

}  // namespace

// The four entry points differ only in body type; the variant alternative chosen here decides the
// code flags in code_flags_for().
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

// Reads the raw entry from the class's own __dict__, so the method must be defined on this class
// itself; otherwise the lookup raises KeyError.
void make_classmethod(py::handle cls, const char* name) {
    py::object fn = cls.attr("__dict__")[name];
    py::setattr(cls, name, py::module_::import("builtins").attr("classmethod")(fn));
}

// The decorator returns a RunnableLambda instance carrying LangChain's class docstring, so fn's
// own docstring is written onto that instance.
py::object chain(py::object fn) {
    return documented_like(py::module_::import("langchain_core.runnables").attr("chain")(fn), fn);
}

}  // namespace vrt
