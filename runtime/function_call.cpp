// A call of a native function: its arguments bound as Python binds them to a `def` of
// the same parameters, then its body run. The binder and the vectorcall share this file,
// so the binding inlines into every call.
#include <variant>

#include "function_object.hpp"
#include "internal.hpp"
#include "traceback.hpp"

namespace vrt::detail {

// Binds one vectorcall's arguments as Python binds them to a `def` with the same
// parameters, in Python's order (keywords, then the count of positional arguments,
// then defaults), with Python's TypeError texts, which name the function's
// `__qualname__`.
struct argument_binder {
    const function_impl& fn;
    const function_object& object;
    call_args& bound;

    template <class... Values>
    static py::object format(const char* text, Values... values) {
        PyObject* formatted = PyUnicode_FromFormat(text, values...);
        if (!formatted) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(formatted);
    }

    [[noreturn, gnu::cold]] void fail(const py::object& what) const {
        PyErr_Format(PyExc_TypeError, "%U() %U", object.qualname, what.ptr());
        throw py::error_already_set();
    }

    // The index of the parameter named `key`, or -1.
    Py_ssize_t find(PyObject* key) const {
        const size_t count = fn.keys.size();
        for (size_t i = 0; i < count; ++i)
            if (fn.keys[i].ptr() == key) return static_cast<Py_ssize_t>(i);
        for (size_t i = 0; i < count; ++i) {
            const int equal = PyObject_RichCompareBool(fn.keys[i].ptr(), key, Py_EQ);
            if (equal < 0) throw py::error_already_set();
            if (equal) return static_cast<Py_ssize_t>(i);
        }
        return -1;
    }

    void keyword(PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) [[unlikely]]
            fail(format("keywords must be strings"));
        const Py_ssize_t index = find(key);
        if (index < 0) {
            if (!fn.has_var_kwargs) fail(format("got an unexpected keyword argument '%S'", key));
            if (PyDict_SetItem(bound.extra_.ptr(), key, value) != 0) throw py::error_already_set();
            return;
        }
        py::object& slot = bound.values()[index];
        if (slot) [[unlikely]]
            fail(format("got multiple values for argument '%S'", key));
        slot = py::reinterpret_borrow<py::object>(value);
    }

    // "takes from 1 to 2 positional arguments but 3 were given", worded as Python words it.
    [[noreturn, gnu::cold]] void too_many_positional(size_t given) const {
        const auto expected = static_cast<Py_ssize_t>(fn.positional_count);
        const Py_ssize_t defaults = object.defaults ? PyTuple_GET_SIZE(object.defaults) : 0;
        Py_ssize_t keyword_only = 0;
        for (size_t i = fn.positional_count; i < fn.names.size(); ++i) keyword_only += bound.values()[i] ? 1 : 0;
        const py::object takes = defaults ? format("from %zd to %zd", expected - defaults, expected)
                                          : format("%zd", expected);
        const py::object also = keyword_only ? format(" positional argument%s (and %zd keyword-only argument%s)",
                                                      given != 1 ? "s" : "", keyword_only, keyword_only != 1 ? "s" : "")
                                              : format("");
        fail(format("takes %U positional argument%s but %zd%U %s given", takes.ptr(),
                    defaults || expected != 1 ? "s" : "", static_cast<Py_ssize_t>(given), also.ptr(),
                    given == 1 && !keyword_only ? "was" : "were"));
    }

    // "missing 2 required positional arguments: 'a' and 'b'": the parameters from
    // `start` to `end` that have no value.
    [[noreturn, gnu::cold]] void missing(size_t start, size_t end, const char* kind) const {
        py::list names;
        for (size_t i = start; i < end; ++i)
            if (!bound.values()[i]) names.append(py::repr(fn.keys[i]));
        const size_t count = names.size();
        py::object listed = names[count - 1];
        if (count == 2) listed = format("%U and %U", names[0].ptr(), listed.ptr());
        if (count > 2) {
            const py::object head = py::str(", ").attr("join")(names[py::slice(0, static_cast<py::ssize_t>(count) - 2, 1)]);
            listed = format("%U, %U, and %U", head.ptr(), names[count - 2].ptr(), listed.ptr());
        }
        fail(format("missing %zd required %s argument%s: %U", static_cast<Py_ssize_t>(count), kind,
                    count == 1 ? "" : "s", listed.ptr()));
    }

    // The default of the i-th parameter as Python takes it: a positional one from the
    // end of `__defaults__`, a keyword-only one from `__kwdefaults__`; null: required.
    static py::object default_of(size_t i, const function_impl& fn, const function_object& object) {
        if (i < fn.positional_count) {
            if (!object.defaults) return {};
            const Py_ssize_t at = static_cast<Py_ssize_t>(i + PyTuple_GET_SIZE(object.defaults) - fn.positional_count);
            return at < 0 ? py::object() : py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(object.defaults, at));
        }
        if (!object.kwdefaults) return {};
        // Held while looking: a key's __eq__ could replace the mapping.
        const py::object kwdefaults = py::reinterpret_borrow<py::object>(object.kwdefaults);
        PyObject* value = PyDict_GetItemWithError(kwdefaults.ptr(), fn.keys[i].ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(value);
    }

    // Gives each parameter from `first` on that has no value its default, as Python
    // does: every keyword-only one is looked up before any is reported missing, and
    // none once a positional one is. The first parameter left without a value, or the
    // count of parameters.
    static size_t take_defaults(py::object* values, size_t first, const function_impl& fn,
                                const function_object& object) {
        const size_t count = fn.names.size();
        size_t lacking = count;
        for (size_t i = first; i < count; ++i) {
            if (values[i]) continue;
            values[i] = default_of(i, fn, object);
            if (values[i]) [[likely]]
                continue;
            if (lacking == count) lacking = i;
            if (i < fn.positional_count) break;
        }
        return lacking;
    }

    // The positional parameters a call must give: those before the ones `__defaults__` covers.
    size_t required_positional() const {
        const auto defaults = static_cast<size_t>(object.defaults ? PyTuple_GET_SIZE(object.defaults) : 0);
        return defaults < fn.positional_count ? fn.positional_count - defaults : 0;
    }

    void bind(PyObject* function, PyObject* const* args, size_t given, PyObject* kwnames) {
        const size_t count = fn.names.size();
        bound.allocate(count);
        bound.names_ = &fn.names;
        bound.owner_ = py::reinterpret_borrow<py::object>(function);
        if (fn.has_var_kwargs) bound.extra_ = py::dict();
        const size_t positional = given < fn.positional_count ? given : fn.positional_count;
        py::object* values = bound.values();
        for (size_t i = 0; i < positional; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
        if (kwnames) {
            const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < keywords; ++k) keyword(PyTuple_GET_ITEM(kwnames, k), args[given + k]);
        }
        if (given > fn.positional_count) [[unlikely]]
            too_many_positional(given);
        const size_t lacking = take_defaults(values, positional, fn, object);
        if (lacking < count) [[unlikely]] {
            if (lacking < fn.positional_count) missing(0, required_positional(), "positional");
            missing(fn.positional_count, count, "keyword-only");
        }
    }
};

VRT_HOT_PATH PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* object = reinterpret_cast<function_object*>(self);
    const function_impl& fn = *object->impl;
    PyObject* result = guarded([&]() -> PyObject* {
        call_args bound;
        argument_binder{fn, *object, bound}.bind(self, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
        // A coroutine or generator body runs later, in its frame, which reads the module;
        // a plain body runs now.
        switch (fn.body.index()) {
            case 0: {
                const module_scope running(object->module);
                py::object result = std::get<plain_body>(fn.body)(bound);
                return result ? result.release().ptr() : py::none().release().ptr();
            }
            case 1:
                return std::get<coroutine_body>(fn.body)(std::move(bound))
                    .to_python(fn.py_name, fn.py_qualname, object->module, fn.code, fn.where)
                    .release()
                    .ptr();
            case 2:
                return std::get<async_gen_body>(fn.body)(std::move(bound))
                    .to_python(fn.py_name, fn.py_qualname, object->module, fn.code, fn.where)
                    .release()
                    .ptr();
            default:
                return std::get<generator_body>(fn.body)(std::move(bound))
                    .to_python(fn.py_name, fn.py_qualname, object->module, fn.code, fn.where)
                    .release()
                    .ptr();
        }
    });
    if (!result) [[unlikely]]
        add_traceback_entry(object->module, fn.py_qualname.ptr(), fn.where);
    return result;
}

}  // namespace vrt::detail
