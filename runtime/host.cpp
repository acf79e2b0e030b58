#include "host.hpp"

#include <exception>
#include <stdexcept>

#include "internal.hpp"
#include "python.hpp"
#include "text.hpp"
#include "traceback.hpp"

namespace vrt {
namespace detail {
namespace {
// Strong: kept until the next module of this shared object initialises (never at exit).
PyObject* latest = nullptr;
}  // namespace

PyObject* latest_module() {
    if (!latest) throw std::logic_error("no velorin module has been initialised in this extension");
    return latest;
}

void set_latest_module(PyObject* module) {
    Py_XINCREF(module);
    Py_XSETREF(latest, module);
}

}  // namespace detail

void bind_module(py::module_ m) { detail::set_latest_module(m.ptr()); }

py::module_ this_module() { return py::reinterpret_borrow<py::module_>(detail::current_module()); }

py::object module_attr(const char* name) { return this_module().attr(name); }

py::object module_attr(const name& attribute) {
    PyObject* module = detail::current_module();
    PyObject* key = attribute.get().ptr();
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), key);
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    // Not in the namespace: the module's own __getattr__, or its AttributeError.
    value = PyObject_GetAttr(module, key);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

namespace {

// getattr(obj, name), or an empty object when that raises AttributeError; any other
// error escapes as itself.
py::object attr_or_empty(py::handle obj, py::handle name) { return vrt::getattr(obj, name, py::handle()); }

// What `__import__(module, fromlist=[name])` does for a package that lacks the name:
// imports its submodule, and lets only the absence of that very submodule pass.
void import_submodule(py::handle package, const py::str& name) {
    const py::object full_name = py::str("{}.{}").format(package.attr("__name__"), name);
    try {
        py::module_::import(py::str(full_name).cast<std::string>().c_str());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        const py::object missing = attr_or_empty(e.value(), py::str("name"));
        const py::object loaded = py::module_::import("sys").attr("modules").attr("get")(full_name, py::str(""));
        if (!missing || !missing.equal(full_name) || loaded.is_none()) throw;
    }
}

bool initializing(py::handle module) {
    try {
        const py::object spec = attr_or_empty(module, py::str("__spec__"));
        return spec && !spec.is_none() && truthy(py::getattr(spec, "_initializing", py::bool_(false)));
    } catch (py::error_already_set&) {
        return false;  // as the import statement: an unreadable spec is not initialising
    }
}

[[noreturn]] void raise_cannot_import(py::handle source, const py::str& name) {
    py::object module_name;
    try {
        module_name = attr_or_empty(source, py::str("__name__"));
    } catch (py::error_already_set&) {
    }
    if (module_name && !py::isinstance<py::str>(module_name)) module_name = py::object();
    const py::object shown_name = module_name ? module_name : py::str("<unknown module name>");
    const py::dict ns = source.attr("__dict__");
    const py::object file = ns.attr("get")("__file__");
    py::object message;
    if (!py::isinstance<py::str>(file)) {
        message = py::str("cannot import name {!r} from {!r} (unknown location)").format(name, shown_name);
    } else {
        const char* form = initializing(source)
                               ? "cannot import name {!r} from partially initialized module {!r} "
                                 "(most likely due to a circular import) ({})"
                               : "cannot import name {!r} from {!r} ({})";
        message = py::str(form).format(name, shown_name, file);
    }
    raise_exception(py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        message, py::arg("name") = module_name ? module_name : py::object(py::none()),
        py::arg("path") = py::isinstance<py::str>(file) ? file : py::object(py::none())));
}

}  // namespace

py::object import_from(const char* module, const char* name) {
    const py::module_ source = py::module_::import(module);
    const py::str attribute(name);
    if (attr_or_empty(source, py::str("__path__")) && !attr_or_empty(source, attribute))
        import_submodule(source, attribute);
    if (py::object value = attr_or_empty(source, attribute)) return value;
    // A submodule already in sys.modules (a circular import in progress), as the statement does.
    const py::object module_name = attr_or_empty(source, py::str("__name__"));
    if (module_name && py::isinstance<py::str>(module_name)) {
        const py::object full_name = py::str("{}.{}").format(module_name, attribute);
        PyObject* loaded = PyImport_GetModule(full_name.ptr());
        if (loaded) return py::reinterpret_steal<py::object>(loaded);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    raise_cannot_import(source, attribute);
}

void import_names(py::module_ m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = import_from(module, name);
}

namespace {

const name logger_name{"logger"};
const name debug_level{"debug"}, info_level{"info"}, warning_level{"warning"}, error_level{"error"},
    exception_level{"exception"}, critical_level{"critical"};

const name* level_name(std::string_view level) {
    for (const name* known : {&debug_level, &info_level, &warning_level, &error_level, &exception_level, &critical_level})
        if (level == known->c_str()) return known;
    return nullptr;
}

}  // namespace

void detail::log_text(const name& level, py::handle text) { call_method(module_attr(logger_name), level, text); }

void log(const char* level, py::handle text) {
    if (const name* method = level_name(level)) {
        detail::log_text(*method, text);
        return;
    }
    module_attr(logger_name).attr(level)(text);
}

void log(const char* level, std::string_view text) { log(level, py_text(text)); }

void raise(py::handle exc_type, std::string_view message) {
    raise(exc_type, py_text(message));
}

void raise(py::handle exc_type, py::handle argument) { raise_exception(exc_type(argument)); }

namespace {

// The Python error a C++ `catch` block is handling, if any, with its traceback (which
// the error holds apart until it is raised again).
py::object handled_python_error() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return py::object();
    try {
        std::rethrow_exception(current);
    } catch (const py::error_already_set& e) {
        py::object handled = e.value();
        if (handled && e.trace() && PyException_SetTraceback(handled.ptr(), e.trace().ptr()) < 0)
            throw py::error_already_set();
        return handled;
    } catch (...) {
        return py::object();  // a C++ error: nothing to chain
    }
}

}  // namespace

namespace {
const name context_attr{"__context__"};
}

void raise_exception(py::handle exception) {
    // Raised while handling another Python error: chain it as `__context__`, as a
    // `raise` inside `except` does. That error is the innermost one handled, so an
    // exception a Python caller is handling must not replace it; it keeps its
    // traceback, which gains the native code's entry when the new error leaves it.
    const py::object handled = handled_python_error();
    if (handled) {
        if (!handled.is(exception) && vrt::getattr(exception, context_attr, py::none()).is_none()) {
            exception.attr(context_attr) = handled;
            detail::note_replaced_error(exception.ptr(), handled.ptr());
        }
        detail::restore_error(exception);
        throw py::error_already_set();
    }
    // Otherwise chained to what a Python caller is handling, as `raise` is.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

}  // namespace vrt
