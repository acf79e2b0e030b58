// velorin.notices: RunnableNotice, a pass-through step that records notices for the
// caller of a chain in the run configuration's metadata lists.
#include <array>

#include "runtime.hpp"

namespace py = pybind11;

namespace {

constexpr const char* metadata_key = "metadata";
constexpr const char* list_suffix = "s";  // "warning" notices go to "warnings"

// Per level: its name, its upper-case name (the logging module's key) and its list's key.
struct level_names {
    vrt::name level, upper, list;
};
const level_names debug_names{vrt::name{"debug"}, vrt::name{"DEBUG"}, vrt::name{"debugs"}};
const level_names info_names{vrt::name{"info"}, vrt::name{"INFO"}, vrt::name{"infos"}};
const level_names warning_names{vrt::name{"warning"}, vrt::name{"WARNING"}, vrt::name{"warnings"}};
const level_names error_names{vrt::name{"error"}, vrt::name{"ERROR"}, vrt::name{"errors"}};
constexpr std::array<const level_names*, 4> known_levels = {&debug_names, &info_names, &warning_names, &error_names};

const vrt::name metadata_name{metadata_key}, name_to_level{"_nameToLevel"}, msg_callback{"msg_callback"},
    message_attr{"message"}, copy_method{"copy"}, setattr_method{"__setattr__"}, append_method{"append"},
    append_log_method{"_append_log"}, call_with_config{"_call_with_config"}, log_method{"log"},
    dict_attr{"__dict__"}, fields_set_attr{"__fields_set__"}, args_attr{"args"}, new_method{"__new__"},
    base_exception_name{"BaseException"}, slots_attr{"__slots__"}, copy_hook{"__copy__"};
const vrt::global logging{"logging"}, copy_module{"copy"}, accepts_config{"accepts_config"}, object_type{"object"},
    ensure_config{"ensure_config"}, log_level{"log_level"};

const level_names* known_level(std::string_view level) {
    for (const level_names* names : known_levels)
        if (level == names->level.c_str()) return names;
    return nullptr;
}

py::object level_number(std::string_view level, const level_names* names) {
    const py::object table = logging.get().attr(name_to_level);
    if (names) return table[names->upper];
    std::string upper(level);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return table[py::str(upper)];
}

// A copy of the notice for one run. copy.copy of a pydantic v1 record shares the
// original's field mapping and its set of assigned fields (a slot, carried over with
// the others first), so the copy gets its own.
constexpr std::array<const vrt::name*, 2> shared_state_attrs = {&dict_attr, &fields_set_attr};

// The copy Python makes of an object of a plain class, also for a notice that copy.copy
// cannot rebuild: an exception is copied by calling its class with its `args`, which
// fails for one whose constructor takes more than these. The class's __new__ (with the
// exception's `args`, which BaseException.__new__ keeps), then the notice's attributes;
// no constructor of the host runs.
py::object rebuilt_copy(py::handle notice) {
    const py::object cls = py::type::of(notice);
    const bool is_exception = py::isinstance(notice, vrt::builtin(base_exception_name));
    const py::tuple args = is_exception ? py::tuple(notice.attr(args_attr)) : py::tuple();
    py::object copy = cls.attr(new_method)(cls, *args);
    const py::object state = vrt::getattr(notice, dict_attr.get(), py::none());
    if (!state.is_none()) {
        const py::dict attributes = copy.attr(dict_attr);
        vrt::update(attributes, state);
    }
    return copy;
}

// copy.copy, and for a notice it cannot rebuild the plain copy above; when that fails
// too, copy.copy's own error is the one raised.
py::object copied_notice(py::handle notice) {
    try {
        return vrt::call_method(copy_module.get(), copy_method, notice);
    } catch (py::error_already_set& copy_error) {
        if (!vrt::is_exception(copy_error)) throw;
        try {
            return rebuilt_copy(notice);
        } catch (py::error_already_set&) {
            throw copy_error;
        }
    }
}

// The value of one slot on `obj`, or a null object when the slot is unset.
py::object slot_value(PyObject* slot, py::handle obj) {
    PyObject* value = Py_TYPE(slot)->tp_descr_get(slot, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// Leaves a slot unset on the copy, as it is on the notice (a constructor that ran for the
// copy may have set it).
void clear_slot(PyObject* slot, py::handle copy) {
    if (Py_TYPE(slot)->tp_descr_set(slot, copy.ptr(), nullptr) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
}

// The slots a class declares itself: the member descriptors its __slots__ made.
void carry_declared_slots(PyTypeObject* cls, py::handle notice, py::handle copy) {
    if (!cls->tp_dict || !PyDict_GetItemWithError(cls->tp_dict, slots_attr.get().ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    Py_ssize_t position = 0;
    PyObject *key, *slot;
    while (PyDict_Next(cls->tp_dict, &position, &key, &slot)) {
        if (!Py_IS_TYPE(slot, &PyMemberDescr_Type) || PyDescr_TYPE(slot) != cls) continue;
        const py::object value = slot_value(slot, notice);
        if (value) {
            if (Py_TYPE(slot)->tp_descr_set(slot, copy.ptr(), value.ptr()) < 0) throw py::error_already_set();
        } else {
            clear_slot(slot, copy);
        }
    }
}

// Slot values live outside __dict__, so copy.copy loses them where the class's reduce
// does not carry them (an exception is rebuilt by its constructor from `args`, its
// defaults included), and so does the plain copy above. Every slot set on the notice,
// along its classes, is set on the copy, as copyreg carries the slots of a plain object.
void carry_slots(py::handle notice, py::handle copy) {
    const py::handle cls = py::type::of(notice);
    // A __copy__ of the host's own making decides what its copy holds.
    if (!py::type::of(copy).is(cls) || vrt::hasattr(cls, copy_hook.get())) return;
    const auto mro = py::reinterpret_borrow<py::tuple>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_mro);
    for (py::handle base : mro) carry_declared_slots(reinterpret_cast<PyTypeObject*>(base.ptr()), notice, copy);
}

py::object copy_for_run(py::handle notice) {
    py::object copy = copied_notice(notice);
    carry_slots(notice, copy);
    py::object set_attr = object_type.get().attr(setattr_method);
    for (const vrt::name* attr : shared_state_attrs) {
        py::object state = vrt::getattr(notice, attr->get(), py::none());
        if (state.is_none() || !vrt::getattr(copy, attr->get(), py::none()).is(state)) continue;
        set_attr(copy, *attr, vrt::call_method(state, copy_method));
    }
    return copy;
}

// The notice to record: with a callback, a copy carrying this run's extended message, so
// one run's text never reaches the shared notice (and with it every later caller).
py::object notice_for_run(py::handle self, py::handle notice, py::handle input, py::handle config) {
    py::object callback = self.attr(msg_callback);
    if (callback.is_none()) return py::reinterpret_borrow<py::object>(notice);
    const bool wants_config = vrt::truthy(accepts_config(callback));
    py::object text = wants_config ? callback(input, config) : callback(input);
    py::object message = py::object(notice.attr(message_attr)) + text;
    py::object copy = copy_for_run(notice);
    py::setattr(copy, message_attr, message);
    return copy;
}

py::object append_log(const vrt::call_args& a) {
    const py::object& self = a["self"];
    const std::string level = py::str(a["level"]);
    const level_names* names = known_level(level);
    if (a["log_level"] > level_number(level, names)) return py::none();
    const py::object own_notice = names ? py::object(self.attr(names->level)) : py::object(self.attr(level.c_str()));
    py::object notice = notice_for_run(self, own_notice, a["input"], a["config"]);
    py::object metadata = a["config"][metadata_name];
    const py::object key = names ? py::reinterpret_borrow<py::object>(names->list.get()) : py::str(level + list_suffix);
    if (!metadata.contains(key)) metadata[key] = py::list();
    vrt::call_method(metadata[key], append_method, notice);
    return py::none();
}

py::object log_levels(const vrt::call_args& a) {
    const py::object& self = a["self"];
    for (const level_names* names : known_levels) {
        py::object notice = self.attr(names->level);
        if (!vrt::truthy(notice)) continue;
        vrt::call_method(self, append_log_method, a["input"], a["config"], names->level, log_level.get());
        notice();
    }
    return a["input"];
}

py::object invoke(const vrt::call_args& a) {
    py::object config = ensure_config(a["config"]);
    const py::object& self = a["self"];
    return vrt::call_method(self, call_with_config, self.attr(log_method), a["input"], config);
}

py::object define_runnable_notice(py::module_ m) {
    vrt::class_spec spec{"RunnableNotice"};
    spec.doc =
        "A step that passes its input on and records notices for the caller: RunnableNotice(debug=..., info=..., "
        "warning=..., error=..., msg_callback=None), each level the host's notice object or None. Each notice set, "
        "whose level the host's log level lets through, is appended to the run configuration's metadata list of "
        "its level (\"debugs\", \"infos\", \"warnings\", \"errors\"), where the answer parser finds it, and then "
        "called. msg_callback(input[, config]) gives a text appended to the message of a copy of the notice made "
        "for the run.";
    spec.bases = vrt::runnable_bases();
    spec.fields = {
        {"debug", "Optional[Any]", py::none()},
        {"info", "Optional[Any]", py::none()},
        {"warning", "Optional[Any]", py::none()},
        {"error", "Optional[Any]", py::none()},
        {"msg_callback", "Optional[Callable]", py::none()},
    };
    py::object cls = vrt::model_class(m, spec);
    using vrt::arg;
    vrt::method(cls, {"invoke",
                 {arg("self"), vrt::annotated(arg("input"), "Dict"),
                  vrt::annotated(arg("config", py::none()), "Optional[RunnableConfig]"), vrt::var_kwargs()},
                 "Runs log as one LangChain run (callbacks and run name apply) and returns the input unchanged."},
                invoke);
    vrt::method(cls,
                {"log", {arg("self"), arg("input"), arg("config")},
                 "Records the step's notices in config[\"metadata\"] (see the class) and returns the input."},
                log_levels);
    vrt::method(cls, {"_append_log", {arg("self"), arg("input"), arg("config"), arg("level"), arg("log_level")}},
                append_log);
    vrt::finish_class(cls);
    return cls;
}

}  // namespace

// What help(velorin.notices) says of the module.
constexpr const char* module_doc =
    "RunnableNotice: a step that passes its input on and records a debug, info, warning or error "
    "notice for the caller in the run configuration's metadata lists, from which the answer "
    "parser of velorin.relayne turns each into a stream event.";

VELORIN_MODULE(notices, m) {
    m.doc() = module_doc;
    vrt::import_names(m, "typing", {"Any", "Callable", "Dict", "Optional"});
    vrt::import_names(m, "langchain_core.runnables", {"RunnableConfig", "RunnableSerializable"});
    vrt::import_names(m, "langchain_core.runnables.config", {"ensure_config"});
    vrt::import_names(m, "langchain_core.runnables.utils", {"accepts_config"});
    vrt::import_names(m, "utils.logger", {"log_level"});
    m.attr("copy") = py::module_::import("copy");
    m.attr("logging") = py::module_::import("logging");
    m.attr("RunnableNotice") = define_runnable_notice(m);
}
