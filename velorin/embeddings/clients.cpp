// Construction of the host's and LangChain's client classes from settings mappings, and
// how the module's log lines name an error.
#include "embeddings.hpp"
#include "runtime.hpp"

namespace velorin::embeddings {

// An error whose str() fails is still named, so the line that logs it is written.
std::string error_text(const py::error_already_set& e) {
    const py::object error = e.value();
    std::string message;
    try {
        message = vrt::str(error);
    } catch (py::error_already_set& unprintable) {
        if (!vrt::is_exception(unprintable)) throw;
        message = "<unprintable error>";
    }
    return vrt::text(py::type::of(error).attr("__name__"), ": ", message);
}

const client_class* find_class(const std::vector<client_class>& table, py::handle name) {
    for (const client_class& cls : table)
        if (py::str(cls.name).equal(name)) return &cls;
    return nullptr;
}

py::object construct(const client_class& cls, py::handle settings) {
    py::dict kwargs;
    for (const keyword& kw : cls.keywords) {
        py::object value = settings[py::str(kw.name)];
        if (kw.none_when_false && !vrt::truthy(value)) value = py::none();
        kwargs[py::str(kw.name)] = value;
    }
    // Classes are module attributes, so the host or a test can replace one.
    return vrt::module_attr(cls.name)(**kwargs);
}

}  // namespace velorin::embeddings
