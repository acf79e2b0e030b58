// velorin.notices: RunnableNotice, a pass-through step that records notices for the
// caller of a chain in the run configuration's metadata lists.
#include <array>

#include "runtime.hpp"

namespace py = pybind11;

namespace {

constexpr std::array<const char*, 4> levels = {"debug", "info", "warning", "error"};
constexpr const char* metadata_key = "metadata";
constexpr const char* list_suffix = "s";  // "warning" notices go to "warnings"

py::object level_number(const char* level) {
    std::string name(level);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return py::module_::import("logging").attr("_nameToLevel")[py::str(name)];
}

// A copy of the notice for one run. copy.copy of a pydantic v1 record shares the
// original's field mapping and its set of assigned fields, so the copy gets its own.
constexpr std::array<const char*, 2> shared_state_attrs = {"__dict__", "__fields_set__"};

py::object copy_for_run(py::handle notice) {
    py::object copy = py::module_::import("copy").attr("copy")(notice);
    py::object set_attr = py::module_::import("builtins").attr("object").attr("__setattr__");
    for (const char* attr : shared_state_attrs) {
        py::object state = py::getattr(notice, attr, py::none());
        if (state.is_none() || !py::getattr(copy, attr, py::none()).is(state)) continue;
        set_attr(copy, attr, state.attr("copy")());
    }
    return copy;
}

// The notice to record: with a callback, a copy carrying this run's extended message, so
// one run's text never reaches the shared notice (and with it every later caller).
py::object notice_for_run(py::handle self, py::handle notice, py::handle input, py::handle config) {
    py::object callback = self.attr("msg_callback");
    if (callback.is_none()) return py::reinterpret_borrow<py::object>(notice);
    const bool wants_config =
        vrt::truthy(py::module_::import("langchain_core.runnables.utils").attr("accepts_config")(callback));
    py::object text = wants_config ? callback(input, config) : callback(input);
    py::object message = py::object(notice.attr("message")) + text;
    py::object copy = copy_for_run(notice);
    py::setattr(copy, "message", message);
    return copy;
}

py::object append_log(const vrt::call_args& a) {
    py::object self = a["self"];
    const std::string level = py::str(a["level"]);
    if (a["log_level"] > level_number(level.c_str())) return py::none();
    py::object notice = notice_for_run(self, self.attr(level.c_str()), a["input"], a["config"]);
    py::object metadata = a["config"][metadata_key];
    py::str key(level + list_suffix);
    if (!metadata.contains(key)) metadata[key] = py::list();
    metadata[key].attr("append")(notice);
    return py::none();
}

py::object log_levels(const vrt::call_args& a) {
    py::object self = a["self"];
    for (const char* level : levels) {
        py::object notice = self.attr(level);
        if (!vrt::truthy(notice)) continue;
        self.attr("_append_log")(a["input"], a["config"], level, vrt::module_attr("log_level"));
        notice();
    }
    return a["input"];
}

py::object invoke(const vrt::call_args& a) {
    py::object config = vrt::module_attr("ensure_config")(a["config"]);
    py::object self = a["self"];
    return self.attr("_call_with_config")(self.attr("log"), a["input"], config);
}

py::object define_runnable_notice(py::module_ m) {
    vrt::class_spec spec{"RunnableNotice"};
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
                  vrt::annotated(arg("config", py::none()), "Optional[RunnableConfig]"), vrt::var_kwargs()}}, invoke);
    vrt::method(cls, {"log", {arg("self"), arg("input"), arg("config")}}, log_levels);
    vrt::method(cls, {"_append_log", {arg("self"), arg("input"), arg("config"), arg("level"), arg("log_level")}},
                append_log);
    vrt::finish_class(cls);
    return cls;
}

}  // namespace

VELORIN_MODULE(notices, m) {
    vrt::import_names(m, "typing", {"Any", "Callable", "Dict", "Optional"});
    vrt::import_names(m, "langchain_core.runnables", {"RunnableConfig", "RunnableSerializable"});
    vrt::import_names(m, "langchain_core.runnables.config", {"ensure_config"});
    vrt::import_names(m, "utils.logger", {"log_level"});
    m.attr("RunnableNotice") = define_runnable_notice(m);
}
