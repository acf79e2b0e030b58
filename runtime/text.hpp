// Building texts from fixed pieces and Python values.
//
// Two ways, both good for any Python text (a lone surrogate included: file names
// decoded with "surrogateescape", JSON "\ud800" escapes, text read back from a store):
//
//   vrt::format(message, values...)  a Python text, message.format(values...): what
//                                    "...{}".format(x) gives in Python, made in Python.
//                                    `message` is a vrt::name (a constant format text).
//   vrt::text(pieces...)             a C++ text: fixed texts and the str() of Python
//                                    values. A lone surrogate is kept in its
//                                    "surrogatepass" UTF-8 form, so py_text() (and
//                                    vrt::log, vrt::raise) turn it back into the very
//                                    Python text str() gave.
//
//   vrt::log(info, loading_message, name);                 // logger.info("... {}".format(name))
//   vrt::log("info", vrt::text("collection ", name, " created"));
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "names.hpp"

namespace vrt {
namespace py = pybind11;

// str(obj) as UTF-8; a lone surrogate in its "surrogatepass" form (see above).
std::string str(py::handle obj);

// The Python text of a C++ text made by vrt::text or vrt::str (UTF-8, lone surrogates
// in their "surrogatepass" form).
py::str py_text(std::string_view text);

namespace detail {
inline void append_piece(std::string& out, std::string_view piece) { out += piece; }
inline void append_piece(std::string& out, const char* piece) { out += piece; }
inline void append_piece(std::string& out, const std::string& piece) { out += piece; }
inline void append_piece(std::string& out, py::handle obj) { out += str(obj); }
template <class T>
    requires std::is_arithmetic_v<T>
void append_piece(std::string& out, T value) {
    if constexpr (std::is_same_v<T, bool>)
        out += value ? "True" : "False";
    else
        out += std::to_string(value);
}

extern const name format_method;
}  // namespace detail

// Concatenates fixed texts and the str() of Python values: text("collection ", name, " created").
template <class... Pieces>
std::string text(const Pieces&... pieces) {
    std::string out;
    (detail::append_piece(out, pieces), ...);
    return out;
}

// message.format(values...), made in Python: values are Python objects or C++ values
// (cast as pybind11 casts them).
template <class... Values>
py::str format(const name& message, Values&&... values) {
    return py::reinterpret_steal<py::str>(
        call_method(message, detail::format_method, std::forward<Values>(values)...).release());
}

}  // namespace vrt
