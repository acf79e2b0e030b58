// Text helpers the steps share.
#include "tabrix.hpp"

namespace tabrix {

// Uses Python's `+`, so a non-str operand raises TypeError just as Python's concatenation would.
py::str concat(py::handle text, py::handle other) {
    return py::str(py::reinterpret_borrow<py::object>(text) + py::reinterpret_borrow<py::object>(other));
}

std::string utf8_of(py::handle value, const char* what) {
    if (!py::isinstance<py::str>(value))
        vrt::raise(PyExc_TypeError, vrt::text(what, " must be str, not ", py::type::of(value).attr("__name__")));
    return vrt::str(value);
}

}  // namespace tabrix
