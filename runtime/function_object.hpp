// The native function object, shared by the files that make up its type:
//   function.cpp            the type, its lifecycle, and making functions and methods
//   function_call.cpp       a call: arguments bound as Python binds them, then the body run
//   function_attributes.cpp the attributes `inspect` reads, as a Python function has them
//   function_signature.cpp  the signature `inspect.signature` returns, kept between calls
#pragma once

#include <source_location>
#include <string>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

#include "function.hpp"

namespace vrt::detail {

using function_body = std::variant<plain_body, coroutine_body, async_gen_body, generator_body>;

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
    function_body body;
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

// The type's vectorcall: binds the arguments, then runs the body (plain) or makes the
// frame object that will run it (coroutine, generator, async generator).
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// The type's attributes: `__dict__`, the defaults, `__code__`, the names, the
// annotations and `__signature__` (getset), `__module__` and `__doc__` (members).
extern PyGetSetDef function_getset[];
extern PyMemberDef function_members[];

// `__signature__`: made by `inspect` and kept until what it shows changes, or the one a
// host set.
PyObject* get_function_signature(PyObject* self, void*);
int set_function_signature(PyObject* self, PyObject* value, void*);

}  // namespace vrt::detail
