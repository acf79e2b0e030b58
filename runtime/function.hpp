// Native functions that `inspect`, asyncio and LangChain take for Python functions.
//
// The object is "function-like" to `inspect`: it has `__name__`, a real `__code__`
// (with the declared parameter names and the generator/coroutine flags),
// `__defaults__`, `__kwdefaults__` and `__annotations__`. So `inspect.signature`
// shows the declared parameters, LangChain passes `config` to a function that
// declares it, and `inspect.iscoroutinefunction`/`isasyncgenfunction` answer as
// for `async def`. It binds as a method through `__get__`, and pydantic never
// turns it into a field once the class exists. Calls take their defaults from
// `__defaults__` and `__kwdefaults__`, so a host that replaces them changes calls
// and signature alike, as for a Python function; the signature is kept once made
// (LangChain asks for it at every call) and made again after such a change.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "coro.hpp"

namespace vrt {
namespace py = pybind11;

// One declared parameter.
struct param {
    enum kind_t { positional, keyword_only, var_keyword };
    std::string name;
    py::object default_value;  // empty handle: required
    kind_t kind = positional;
    std::string annotation;    // annotation text, resolved against the module namespace; empty: none
};

// `name` (required, positional or keyword).
param arg(std::string name);
// `name=default`.
param arg(std::string name, py::object default_value);
// `*, name=default`.
param kwonly(std::string name, py::object default_value);
// `**name`.
param var_kwargs(std::string name = "kwargs");
// The same parameter, annotated: annotated(arg("input"), "Dict").
param annotated(param p, std::string annotation);

namespace detail {
struct argument_binder;
}

// The arguments of one call, bound to the declared parameters. Binding allocates
// nothing for up to six parameters; a `**kwargs` dict is made only for a function
// that declares one.
class call_args {
public:
    call_args() noexcept;
    call_args(std::vector<std::string> names, std::vector<py::object> values, py::dict extra);
    call_args(const call_args& other);
    call_args(call_args&& other) noexcept;
    call_args& operator=(const call_args& other);
    call_args& operator=(call_args&& other) noexcept;
    ~call_args() {
        if (count_ || rare_) destroy_content();
    }

    // The i-th declared parameter (var-keyword excluded).
    const py::object& operator[](size_t i) const;
    // A declared parameter by name.
    const py::object& operator[](std::string_view name) const;
    template <size_t N>
    const py::object& operator[](const char (&name)[N]) const {
        // A literal name: its length is known, so most declared names are passed over
        // on their length alone.
        if (names_) {
            const py::object* held = values();
            const size_t known = names_->size() < count_ ? names_->size() : count_;
            for (size_t i = 0; i < known; ++i) {
                const std::string& declared = (*names_)[i];
                if (declared.size() == N - 1 && std::memcmp(declared.data(), name, N - 1) == 0) return held[i];
            }
        }
        return (*this)[std::string_view(name, N - 1)];
    }
    // Keywords caught by a `**kwargs` parameter.
    const py::dict& extra() const;
    size_t size() const { return count_; }

    // A slot owned with these arguments (for a coroutine or generator body: owned by
    // its frame), holding `value`: keep in one any Python object the body holds across
    // a suspension, so the garbage collector sees it (see coro.hpp). The reference
    // stays valid as long as these arguments live; reassign it freely.
    py::object& slot(py::object value = py::object());

    // For the collector (see coro.hpp): calls `visit` on every Python object held.
    int visit_objects(int (*visit)(PyObject*, void*), void* arg) const;

private:
    friend struct detail::argument_binder;
    struct rare_parts;  // what few calls need: names of their own, slots, many values
    static constexpr size_t inline_capacity = 6;

    py::object* values() noexcept;
    const py::object* values() const noexcept { return const_cast<call_args*>(this)->values(); }
    // Makes `count` empty values; only on an instance that holds none.
    void allocate(size_t count);
    void take(call_args& other) noexcept;
    void release() noexcept;
    void destroy_content() noexcept;
    rare_parts& rare();

    const std::vector<std::string>* names_ = nullptr;  // the declared names (kept alive by `owner_`)
    py::object owner_;                                 // the function called
    mutable py::dict extra_ = py::reinterpret_steal<py::dict>(py::handle());
    rare_parts* rare_ = nullptr;  // owned; made when first needed
    size_t count_ = 0;
    alignas(py::object) unsigned char inline_[inline_capacity * sizeof(py::object)];  // count_ live values
};

struct function_spec {
    std::string name;
    std::vector<param> params;
    std::string doc;       // empty: no docstring (None)
    std::string qualname;  // empty: same as name
    std::string returns;   // return annotation text; empty: none
    std::source_location where = std::source_location::current();  // the declaration: shown in tracebacks
};

using plain_body = std::function<py::object(const call_args&)>;
// Bodies of coroutines and generators take their call_args by value (it then lives
// in their frame, where the collector sees it); they are handed over by move.
using coroutine_body = std::function<task(call_args&&)>;
using async_gen_body = std::function<async_gen(call_args&&)>;
using generator_body = std::function<generator(call_args&&)>;

// A function of module `m` (its `__module__` is the module's name).
py::object function(py::module_ m, function_spec spec, plain_body body);
// `async def`: calling it returns a coroutine object running the C++ coroutine.
// The body must not capture state that may die before the coroutine ends: take
// what it needs from its `call_args` (which it receives by value).
py::object coroutine_function(py::module_ m, function_spec spec, coroutine_body body);
// `async def` with `yield`: calling it returns an async generator.
py::object async_generator_function(py::module_ m, function_spec spec, async_gen_body body);

// `def` with `yield`: calling it returns a generator.
py::object generator_function(py::module_ m, function_spec spec, generator_body body);

// Same, as methods of class `cls` (qualname "Class.name", `self` is the first parameter).
py::object method(py::handle cls, function_spec spec, plain_body body);
py::object coroutine_method(py::handle cls, function_spec spec, coroutine_body body);
py::object async_generator_method(py::handle cls, function_spec spec, async_gen_body body);
py::object generator_method(py::handle cls, function_spec spec, generator_body body);

// Makes the method `name` of `cls` a classmethod (its first parameter receives the class).
void make_classmethod(py::handle cls, const char* name);

// LangChain's `chain` decorator applied to a native function: a RunnableLambda named after it,
// with its docstring (help() on the runnable shows it).
py::object chain(py::object fn);

}  // namespace vrt
