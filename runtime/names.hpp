// Constant Python strings and module names for hot paths.
//
// A per-call or per-item body should build no Python string and import nothing: it
// uses names made once and the module attributes its init entry imported.
//
//   namespace {
//   // Keys and attribute names: interned once, kept for the process.
//   const vrt::name kb_id{"kb_id"}, metadata{"metadata"}, node_id{"node_id"}, done_name{"done"},
//       info{"info"}, str_name{"str"};
//   // Host names this module imported as its own attributes (vrt::import_names),
//   // read at call time from the module the running function was created for, so
//   // the host or a test can replace them (as a Python function reads its globals).
//   const vrt::global get_redis_data{"get_redis_data"}, logger{"logger"};
//   }
//
//   py::object meta = doc.attr(metadata);                     // doc.metadata
//   py::object kb = meta[kb_id];                              // meta["kb_id"]
//   py::object node = vrt::get_item(meta, node_id);           // meta.get("node_id") (python.hpp)
//   py::object done = vrt::call_method(task, done_name);      // task.done(), no bound method made
//   py::object binding = get_redis_data(key, field);          // get_redis_data(key, field)
//   logger.get().attr(info)(text);                            // logger.info(text)
//   py::object text_type = vrt::builtin(str_name);            // builtins.str, no import
//
// A `vrt::name` converts to py::handle and casts to a Python object, so it works
// wherever pybind11 takes a key, an attribute name or an argument. Declare names
// at namespace scope (`const`, constant-initialised: nothing runs before the module
// imports); the Python string is made at first use, under the GIL.
#pragma once

#include <array>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace vrt {
namespace py = pybind11;

// A constant text as an interned Python string, made at first use and kept (never
// released) for the life of the process: the same object on every call.
class name {
public:
    constexpr explicit name(const char* text) noexcept : text_(text) {}
    name(const name&) = delete;
    name& operator=(const name&) = delete;

    // The Python string (borrowed: it lives for the process).
    py::handle get() const { return object_ ? py::handle(object_) : make(); }
    operator py::handle() const { return get(); }
    const char* c_str() const noexcept { return text_; }

private:
    py::handle make() const;
    const char* text_;
    mutable PyObject* object_ = nullptr;
};

// A global name of this module (normally a host name its init entry imported), read
// when used, as a Python function reads a global: from the module the running native
// function or frame was created for, then the builtins.
class global {
public:
    constexpr explicit global(const char* text) noexcept : name_(text) {}

    // The current value (NameError when neither the module nor the builtins have it).
    py::object get() const;
    // Calls the current value: get_configs("configurables").
    template <class... Args>
    py::object operator()(Args&&... args) const {
        return get()(std::forward<Args>(args)...);
    }
    const name& key() const noexcept { return name_; }

private:
    name name_;
};

// The builtin `name` (`builtins.<name>`), looked up without an import.
py::object builtin(const name& builtin_name);

// `self.method(args...)` without making a bound method object (PyObject_VectorcallMethod).
template <class... Args>
py::object call_method(py::handle self, const name& method, Args&&... args);

namespace detail {
py::object vectorcall_method(const name& method, PyObject* const* stack, size_t count);

// An argument as a Python object: Python objects and names as they are, C++ values cast.
template <class T>
py::object to_object(T&& value) {
    if constexpr (std::is_convertible_v<T&&, py::handle>)
        return py::reinterpret_borrow<py::object>(static_cast<py::handle>(value));
    else
        return py::cast(std::forward<T>(value));
}
}  // namespace detail

template <class... Args>
py::object call_method(py::handle self, const name& method, Args&&... args) {
    const std::array<py::object, sizeof...(Args)> held{detail::to_object(std::forward<Args>(args))...};
    std::array<PyObject*, sizeof...(Args) + 1> stack{};
    stack[0] = self.ptr();
    for (size_t i = 0; i < held.size(); ++i) stack[i + 1] = held[i].ptr();
    return detail::vectorcall_method(method, stack.data(), stack.size());
}

}  // namespace vrt

namespace pybind11::detail {
// Lets a vrt::name stand wherever pybind11 casts a value: call arguments, keys, items.
template <>
struct type_caster<vrt::name> {
    static handle cast(const vrt::name& n, return_value_policy, handle) { return n.get().inc_ref(); }
    static constexpr auto name = const_name("str");
};
}  // namespace pybind11::detail
