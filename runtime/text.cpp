/*
 * Converts between Python str and C++ UTF-8 text so that any str, lone surrogates included, comes
 * back unchanged; both directions use the surrogatepass handler.
 */
#include "text.hpp"

namespace vrt {

namespace detail {
const name format_method{"format"};
}

std::string str(py::handle obj) {
    PyObject* text = PyObject_Str(obj.ptr());
    if (!text) throw py::error_already_set();
    // held keeps the str alive while its UTF-8 buffer is copied, and releases it if anything below
    // throws.
    const py::object held = py::reinterpret_steal<py::object>(text);
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(utf8, static_cast<size_t>(size));
    // No UTF-8 form: only a lone surrogate does that to a str.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    // surrogatepass writes a lone surrogate as its three-byte form instead of failing, and py_text
    // reads it back with the same handler.
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    if (!bytes) throw py::error_already_set();
    const py::object encoded = py::reinterpret_steal<py::object>(bytes);
    return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

py::str py_text(std::string_view text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace vrt
