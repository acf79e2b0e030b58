// Native functions that `inspect`, asyncio and LangChain take for Python functions.
//
// The object is "function-like" to `inspect`: it has `__name__`, a real `__code__`
// (with the declared parameter names and the generator/coroutine flags),
// `__defaults__`, `__kwdefaults__` and `__annotations__`. So `inspect.signature`
// shows the declared parameters, LangChain passes `config` to a function that
// declares it, and `inspect.iscoroutinefunction`/`isasyncgenfunction` answer as
// for `async def`. It binds as a method through `__get__`, and pydantic never
// turns it into a field once the class exists.
#pragma once

#include <functional>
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

// The arguments of one call, bound to the declared parameters.
class call_args {
public:
    call_args() = default;
    call_args(std::vector<std::string> names, std::vector<py::object> values, py::dict extra)
        : names_(std::move(names)), values_(std::move(values)), extra_(std::move(extra)) {}

    // The i-th declared parameter (var-keyword excluded).
    const py::object& operator[](size_t i) const { return values_.at(i); }
    // A declared parameter by name.
    const py::object& operator[](std::string_view name) const;
    // Keywords caught by a `**kwargs` parameter.
    const py::dict& extra() const { return extra_; }
    size_t size() const { return values_.size(); }

private:
    std::vector<std::string> names_;
    std::vector<py::object> values_;
    py::dict extra_;
};

struct function_spec {
    std::string name;
    std::vector<param> params;
    std::string doc;       // empty: no docstring (None)
    std::string qualname;  // empty: same as name
    std::string returns;   // return annotation text; empty: none
};

using plain_body = std::function<py::object(const call_args&)>;
using coroutine_body = std::function<task(call_args)>;
using async_gen_body = std::function<async_gen(call_args)>;
using generator_body = std::function<generator(call_args)>;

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

// LangChain's `chain` decorator applied to a native function: a RunnableLambda named after it.
py::object chain(py::object fn);

}  // namespace vrt
