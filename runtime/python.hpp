// Small Python-object helpers the modules share, so module code needs no C-API.
#pragma once

#include <cstddef>
#include <string>

#include <pybind11/pybind11.h>

namespace vrt {
namespace py = pybind11;

// True for an ordinary error (an Exception); false for exits, interrupts and
// cancellation, which a step that logs and carries on must let through.
bool is_exception(const py::error_already_set& e);

// The truth value of a Python object, as `bool(obj)` (raises if `__bool__` fails).
bool truthy(py::handle obj);

// int(value), as Python converts texts, floats and bools.
py::int_ to_int(py::handle value);

// True when `obj` is exactly of `type` (no subclass), as `type(obj) is type`.
bool is_exact(py::handle obj, py::handle type);
// True when `obj` is exactly a list / a str (no subclass), as `type(obj) is list`
// (is_exact_dict below for a dict).
bool is_exact_list(py::handle obj);
bool is_exact_str(py::handle obj);

// `mapping.get(key)` and `mapping.get(key, fallback)`: an exact dict is read directly
// (no method call, no bound method), any other mapping through its own `get`.
py::object get_item(py::handle mapping, py::handle key);
py::object get_item(py::handle mapping, py::handle key, py::handle fallback);

// `getattr(obj, name, fallback)` and `hasattr(obj, name)` as Python has them: only an
// AttributeError means "absent"; any other error (a KeyboardInterrupt or a failure
// raised by a property) escapes. pybind11's py::getattr with a default and
// py::hasattr clear every error: use these on objects of the host or a caller.
py::object getattr(py::handle obj, py::handle name, py::handle fallback);
bool hasattr(py::handle obj, py::handle name);

// `sequence[index]`.
py::object item_at(py::handle sequence, py::ssize_t index);

// `text[:length]` of a str.
py::str head(py::handle text, size_t length);

// `record._replace(<field>=value)` for a named tuple, made by `tuple.__new__` without
// running the named tuple's own Python code.
py::object replace_field(py::handle record, py::handle field, py::handle value);

// `super(cls, obj)`: reaches the attributes `cls` overrides, as its bases give them.
py::object super(py::handle cls, py::handle obj);

// `text.replace(old, new)` on a str: every occurrence, from the left, not overlapping.
py::str replace_all(py::handle text, py::handle old_text, py::handle new_text);

// True when the str `text` holds the character `c` (one scan, no call).
bool has_char(py::handle text, char32_t c);

// Where the character `c` first stands in the str `text` at or after `begin`
// (std::string::npos when it does not).
std::size_t find_char(py::handle text, char32_t c, std::size_t begin);

// The last `count` characters of the str `text` (all of them when it is shorter), as
// code points read in place: the end of a streamed text is looked at without a call.
std::u32string last_chars(py::handle text, std::size_t count);

// What the `re` module's \d and \s match in a text: a decimal digit (str.isdecimal)
// and a whitespace character (str.isspace) of any script.
bool is_decimal_char(char32_t c);
bool is_space_char(char32_t c);

// `text[begin:end]` of a str.
py::str substring(py::handle text, std::size_t begin, std::size_t end);

// `target.update(mapping)` for any mapping (an object with `keys()` and items), as
// `{**mapping}` copies one.
void update(py::dict target, py::handle mapping);

// True when `obj` is exactly a dict (no subclass), as `type(obj) is dict`.
bool is_exact_dict(py::handle obj);

// `item in container`.
bool contains(py::handle container, py::handle item);

// `mapping.get(key, fallback)`: the same as get_item.
py::object get(py::handle mapping, py::handle key, py::handle fallback);

// Replaces the content of `target` with that of `content` in place, so that readers
// in other threads never see it empty or half filled: the new entries go in first,
// then the keys `content` lacks come out. Only plain keys (texts, numbers) must be
// used: their hashing runs no Python code, and the old values are kept alive until
// the end, so no finaliser runs in between either.
void replace_dict_contents(py::dict target, const py::dict& content);

}  // namespace vrt
