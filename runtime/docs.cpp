#include "docs.hpp"

namespace vrt {

py::object documented(py::object runnable, std::string_view doc) {
    // The generic setter: pydantic's own refuses a name that is not a field.
    const py::str text(doc.data(), doc.size());
    if (PyObject_GenericSetAttr(runnable.ptr(), py::str("__doc__").ptr(), text.ptr()) != 0)
        throw py::error_already_set();
    return runnable;
}

py::object documented_like(py::object runnable, py::handle fn) {
    const py::object doc = fn.attr("__doc__");
    if (doc.is_none()) return runnable;
    return documented(std::move(runnable), doc.cast<std::string_view>());
}

}  // namespace vrt
