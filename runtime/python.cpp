/*
 * Implements the shared Python-object helpers. Most wrap one C-API call and turn its failure
 * signal (NULL, -1 or -2) into py::error_already_set, leaving the Python error pending. Exact
 * dicts are read directly, and other mappings go through their own get method via call_method and
 * the interned names made here. The string helpers count in code points, not bytes, so their
 * indices match Python slicing.
 */
#include "python.hpp"

#include "host.hpp"
#include "names.hpp"
#include "text.hpp"

namespace vrt {

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::int_ to_int(py::handle value) {
    PyObject* number = PyNumber_Long(value.ptr());
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(number);
}

bool is_exact_list(py::handle obj) { return PyList_CheckExact(obj.ptr()); }
bool is_exact_str(py::handle obj) { return PyUnicode_CheckExact(obj.ptr()); }

namespace {
const name get_method{"get"};

py::object dict_get(py::handle mapping, py::handle key, py::handle fallback) {
    // Reads the dict without calling __getitem__ or __missing__. A NULL with no error means the
    // key is absent and the fallback is returned; an error from hashing the key is thrown.
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
}
}  // namespace

py::object get_item(py::handle mapping, py::handle key) {
    // Only an exact dict takes the direct path, because a subclass may override get and must be
    // asked through its own method.
    if (PyDict_CheckExact(mapping.ptr())) return dict_get(mapping, key, Py_None);
    return call_method(mapping, get_method, key);
}

py::object get_item(py::handle mapping, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) return dict_get(mapping, key, fallback);
    return call_method(mapping, get_method, key, fallback);
}

namespace {
// The attribute, or an empty object when looking it up raises AttributeError.
py::object lookup_attr(py::handle obj, py::handle name) {
    PyObject* value = nullptr;
    // The call returns -1 for an error other than AttributeError, 0 with value left NULL when the
    // attribute is absent, and 1 when it is found. Stealing a NULL gives an empty object, which
    // tests false.
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}
}  // namespace

py::object getattr(py::handle obj, py::handle name, py::handle fallback) {
    py::object value = lookup_attr(obj, name);
    return value ? value : py::reinterpret_borrow<py::object>(fallback);
}

bool hasattr(py::handle obj, py::handle name) { return static_cast<bool>(lookup_attr(obj, name)); }

py::object item_at(py::handle sequence, py::ssize_t index) {
    PyObject* item = PySequence_GetItem(sequence.ptr(), index);
    if (!item) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

py::str head(py::handle text, size_t length) {
    const Py_ssize_t size = PyUnicode_GetLength(text.ptr());
    if (size < 0) throw py::error_already_set();
    // A text no longer than length comes back as the same object: head("abc", 5) is "abc" itself.
    // Otherwise the first length code points are copied.
    if (static_cast<size_t>(size) <= length) return py::reinterpret_borrow<py::str>(text);
    PyObject* part = PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(length));
    if (!part) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

namespace {
const name fields_attr{"_fields"}, new_method{"__new__"};
}  // namespace

py::object replace_field(py::handle record, py::handle field, py::handle value) {
    const py::tuple fields = record.attr(fields_attr);
    // Copying the record into a list makes one slot writable; fields[i] lines up with items[i]
    // because a named tuple's _fields follows its positions.
    py::list items(py::reinterpret_borrow<py::object>(record));
    bool found = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!py::reinterpret_borrow<py::object>(field).equal(fields[i])) continue;
        items[i] = value;
        found = true;
    }
    if (!found) raise(PyExc_ValueError, text("Got unexpected field names: [", py::repr(field), "]"));
    const py::handle tuple_type(reinterpret_cast<PyObject*>(&PyTuple_Type));
    // tuple.__new__(type(record), items) builds an instance of the record's own class without
    // running its Python __new__. For example, Point(1, 2) with field 'y' and value 5 gives
    // Point(1, 5).
    return call_method(tuple_type, new_method, py::type::of(record), items);
}

py::object super(py::handle cls, py::handle obj) {
    PyObject* view = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls.ptr(), obj.ptr(), nullptr);
    if (!view) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(view);
}

py::str replace_all(py::handle text, py::handle old_text, py::handle new_text) {
    PyObject* replaced = PyUnicode_Replace(text.ptr(), old_text.ptr(), new_text.ptr(), -1);
    if (!replaced) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(replaced);
}

std::size_t find_char(py::handle text, char32_t c, std::size_t begin) {
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw py::error_already_set();
    // A begin at or past the end returns npos at once, so the range handed to the search is never
    // empty.
    if (begin >= static_cast<std::size_t>(length)) return std::string::npos;
    const Py_ssize_t found =
        PyUnicode_FindChar(text.ptr(), static_cast<Py_UCS4>(c), static_cast<Py_ssize_t>(begin), length, 1);
    if (found == -2) throw py::error_already_set();
    return found < 0 ? std::string::npos : static_cast<std::size_t>(found);
}

bool has_char(py::handle text, char32_t c) { return find_char(text, c, 0) != std::string::npos; }

std::u32string last_chars(py::handle text, std::size_t count) {
    PyObject* str = text.ptr();
    if (!PyUnicode_Check(str)) throw py::type_error("a text is required");
    if (PyUnicode_READY(str) < 0) throw py::error_already_set();
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    // start stops at zero: for "hello" and count 3, start is 2 and the result is "llo"; with count
    // 10, all five characters come back.
    const std::size_t start = length > count ? length - count : 0;
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    std::u32string chars;
    chars.reserve(length - start);
    for (std::size_t i = start; i < length; ++i)
        chars.push_back(static_cast<char32_t>(PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i))));
    return chars;
}

bool is_decimal_char(char32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }
bool is_space_char(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

py::str substring(py::handle text, std::size_t begin, std::size_t end) {
    PyObject* part = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end));
    if (!part) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

void update(py::dict target, py::handle mapping) {
    // Flag 1 lets the keys of mapping overwrite existing ones. PyDict_Merge reads a non-dict
    // through its keys() and item access.
    if (PyDict_Merge(target.ptr(), mapping.ptr(), 1) != 0) throw py::error_already_set();
}

bool is_exact_dict(py::handle obj) { return PyDict_CheckExact(obj.ptr()); }

bool is_exact(py::handle obj, py::handle type) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr()); }

void replace_dict_contents(py::dict target, const py::dict& content) {
    py::list stale;
    for (auto item : target)
        if (!content.contains(item.first)) stale.append(item.first);
    // The old values stay in this list until the function returns, so the deletions below drop no
    // last reference and run no finaliser partway through.
    const py::list previous_values = target.attr("values")();
    // Update first, delete after, so a reader never finds a key of content missing. For target
    // {a:1, b:2} and content {b:3, c:4}, the update gives {a:1, b:3, c:4}, and then a is deleted.
    if (PyDict_Update(target.ptr(), content.ptr()) != 0) throw py::error_already_set();
    for (py::handle key : stale)
        if (PyDict_DelItem(target.ptr(), key.ptr()) != 0) throw py::error_already_set();
}

bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

py::object get(py::handle mapping, py::handle key, py::handle fallback) { return get_item(mapping, key, fallback); }

bool truthy(py::handle obj) {
    const int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

}  // namespace vrt
