// Building texts from fixed pieces and Python values, as `str()` and f-strings would.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <pybind11/pybind11.h>

namespace vrt {
namespace py = pybind11;

// str(obj) as UTF-8.
std::string str(py::handle obj);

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
}  // namespace detail

// Concatenates fixed texts and the str() of Python values: text("collection ", name, " created").
template <class... Pieces>
std::string text(const Pieces&... pieces) {
    std::string out;
    (detail::append_piece(out, pieces), ...);
    return out;
}

}  // namespace vrt
