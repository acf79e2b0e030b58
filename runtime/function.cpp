// The native function type: a callable `inspect` takes for a Python function.
#include "function.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "classes.hpp"
#include "host.hpp"
#include "internal.hpp"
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

struct call_args::rare_parts {
    std::vector<std::string> own_names;        // names given with the values (not a function's)
    std::deque<py::object> slots;              // frame-owned slots
    std::unique_ptr<py::object[]> heap_values;  // beyond inline_capacity
};

call_args::call_args(std::vector<std::string> names, std::vector<py::object> values, py::dict extra)
    : extra_(std::move(extra)) {
    rare().own_names = std::move(names);
    names_ = &rare_->own_names;
    allocate(values.size());
    for (size_t i = 0; i < values.size(); ++i) this->values()[i] = std::move(values[i]);
}

call_args::call_args(const call_args& other) : owner_(other.owner_), extra_(other.extra_) {
    names_ = other.names_;
    if (other.rare_) {
        rare().own_names = other.rare_->own_names;
        rare_->slots = other.rare_->slots;
        if (other.names_ == &other.rare_->own_names) names_ = &rare_->own_names;
    }
    allocate(other.count_);
    for (size_t i = 0; i < count_; ++i) values()[i] = other.values()[i];
}

call_args::call_args() noexcept = default;
call_args::call_args(call_args&& other) noexcept { take(other); }
void call_args::destroy_content() noexcept {
    if (count_ <= inline_capacity) {
        py::object* held = values();
        for (size_t i = 0; i < count_; ++i) held[i].~object();
    }
    count_ = 0;
    delete std::exchange(rare_, nullptr);
}

call_args::rare_parts& call_args::rare() {
    if (!rare_) rare_ = new rare_parts();
    return *rare_;
}

static_assert(sizeof(py::object) == sizeof(PyObject*) && sizeof(py::dict) == sizeof(PyObject*),
              "call_args relocates its Python objects as single pointers");

call_args& call_args::operator=(const call_args& other) {
    if (this != &other) {
        call_args copy(other);
        release();
        take(copy);
    }
    return *this;
}

call_args& call_args::operator=(call_args&& other) noexcept {
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

py::object* call_args::values() noexcept {
    if (count_ > inline_capacity) return rare_->heap_values.get();
    return std::launder(reinterpret_cast<py::object*>(inline_));
}

void call_args::allocate(size_t count) {
    if (count > inline_capacity) [[unlikely]] {
        rare().heap_values = std::make_unique<py::object[]>(count);
    } else {
        // An empty py::object is a null pointer: all bits zero.
        std::memset(inline_, 0, count * sizeof(py::object));
    }
    count_ = count;
}

// Moves `other`'s content into this instance, which holds nothing; `other` is left
// empty. Every member is a pointer or a single-pointer owner (py::object, unique_ptr),
// so the content is relocated bit for bit and `other` made anew, without running a
// destructor on either side.
void call_args::take(call_args& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(call_args));
    new (&other) call_args();
}

void call_args::release() noexcept {
    destroy_content();
    owner_ = py::object();
    extra_ = py::reinterpret_steal<py::dict>(py::handle());
    names_ = nullptr;
}

int call_args::visit_objects(int (*visit)(PyObject*, void*), void* arg) const {
    const py::object* held = values();
    for (size_t i = 0; i < count_; ++i)
        if (held[i] && visit(held[i].ptr(), arg)) return 1;
    if (extra_ && visit(extra_.ptr(), arg)) return 1;
    if (owner_ && visit(owner_.ptr(), arg)) return 1;
    if (rare_)
        for (const py::object& kept : rare_->slots)
            if (kept && visit(kept.ptr(), arg)) return 1;
    return 0;
}

py::object& call_args::slot(py::object value) {
    rare().slots.push_back(std::move(value));
    return rare_->slots.back();
}

const py::object& call_args::operator[](size_t i) const {
    if (i >= count_) throw std::out_of_range("no parameter number " + std::to_string(i));
    return values()[i];
}

const py::object& call_args::operator[](std::string_view name) const {
    if (names_)
        for (size_t i = 0; i < count_ && i < names_->size(); ++i)
            if ((*names_)[i] == name) return values()[i];
    throw std::out_of_range("no parameter named " + std::string(name));
}

const py::dict& call_args::extra() const {
    if (!extra_) extra_ = py::dict();
    return extra_;
}

namespace {

using body_t = std::variant<plain_body, coroutine_body, async_gen_body, generator_body>;

// The declared signature and the C++ body of one function.
struct function_impl {
    std::vector<std::string> names;     // positional, then keyword-only
    std::vector<py::object> keys;       // the same names, interned (keywords match by identity first)
    std::vector<py::object> defaults;   // parallel to names; empty handle: required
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
};

[[noreturn]] void type_error(const function_impl& fn, const std::string& what) {
    throw py::type_error(fn.name + "() " + what);
}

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
        for (size_t i = 0; i < count; ++i) {
            if (values[i]) continue;
            if (!fn.defaults[i]) fail("missing required argument: '" + fn.names[i] + "'");
            values[i] = fn.defaults[i];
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

// The collector sees the attribute dict, the module and the defaults; objects captured
// by a body's C++ closure stay out of its sight.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* fn = reinterpret_cast<function_object*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->dict);
    Py_VISIT(fn->module);
    if (fn->impl)
        for (const py::object& value : fn->impl->defaults) Py_VISIT(value.ptr());
    return 0;
}

int function_clear(PyObject* self) {
    auto* fn = reinterpret_cast<function_object*>(self);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->module);
    if (fn->impl)
        for (py::object& value : fn->impl->defaults) value = py::object();
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* fn = reinterpret_cast<function_object*>(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->module);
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

// `__dict__` itself, so vars() and inspect.getattr_static see the attributes.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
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

function_impl* describe(function_spec& spec, body_t body) {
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
            fn->defaults.push_back(p.default_value);
        }
    fn->positional_count = static_cast<size_t>(
        std::count_if(spec.params.begin(), spec.params.end(), [](const param& p) { return p.kind == param::positional; }));
    bool seen_default = false;
    for (size_t i = 0; i < fn->positional_count; ++i) {
        if (fn->defaults[i]) seen_default = true;
        else if (seen_default)
            throw std::invalid_argument(spec.name + ": a parameter without default follows one with a default");
    }
    return fn.release();
}

py::object positional_defaults(const function_impl& fn) {
    py::list defaults;
    for (size_t i = 0; i < fn.positional_count; ++i)
        if (fn.defaults[i]) defaults.append(fn.defaults[i]);
    if (defaults.empty()) return py::none();
    return py::tuple(defaults);
}

py::object keyword_defaults(const function_impl& fn) {
    py::dict defaults;
    for (size_t i = fn.positional_count; i < fn.names.size(); ++i)
        if (fn.defaults[i]) defaults[py::str(fn.names[i])] = fn.defaults[i];
    if (defaults.empty()) return py::none();
    return defaults;
}

// `__annotations__` from the annotation texts, resolved against the defining module.
py::dict annotations_of(const function_spec& spec, py::handle ns) {
    py::dict annotations;
    for (const auto& p : spec.params)
        if (!p.annotation.empty()) annotations[py::str(p.name)] = resolve_annotation(p.annotation, ns);
    if (!spec.returns.empty()) annotations["return"] = resolve_annotation(spec.returns, ns);
    return annotations;
}

// The signature `inspect` reads from the attributes above, made once: LangChain asks
// for it at every call (does the step take `config`?) and whenever it describes a
// step, and `inspect.signature` returns a `__signature__` at once instead of building
// it again. The parameters are fixed at creation, so it never goes stale.
py::object declared_signature(py::handle fn) { return py::module_::import("inspect").attr("signature")(fn); }

py::object make_function(py::handle module, py::str module_name, py::handle ns, function_spec spec, body_t body) {
    std::unique_ptr<function_impl> impl(describe(spec, std::move(body)));
    PyTypeObject* type = detail::type_once<function_type_spec>();
    auto* self = PyObject_GC_New(function_object, type);
    if (!self) throw py::error_already_set();
    self->dict = nullptr;
    self->weakrefs = nullptr;
    self->module = module.inc_ref().ptr();
    self->vectorcall = function_vectorcall;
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
    attrs["__code__"] = self->impl->code;
    attrs["__defaults__"] = positional_defaults(d);
    attrs["__kwdefaults__"] = keyword_defaults(d);
    attrs["__annotations__"] = annotations_of(spec, ns);
    attrs["__signature__"] = declared_signature(fn);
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
