// load_config / reload_config: one module's entry of the "configurables" section and a
// configurable runnable per configurable entry.
#include "mintor.hpp"
#include "runtime.hpp"

namespace velorin::mintor {
namespace {

// Name passed to get_configs; load_config then looks up the module's entry in the result.
constexpr const char* section_name = "configurables";

// A falsy value (None from a missing key, or an empty list) becomes a new empty list. Any other
// value comes back as the same object, not a copy, so the returned tuple shares it with the
// configuration entry.
py::object or_new_list(py::handle value) {
    if (vrt::truthy(value)) return py::reinterpret_borrow<py::object>(value);
    return py::list();
}

// Arguments are read in call order, so the first missing key is the one reported.
py::object option_runnable(const char* factory, py::handle entry) {
    py::object name = entry["name"], id = entry["id"], default_value = entry["default"];
    py::object options = entry["options"], description = entry["description"];
    py::object cast_fn = converter(entry["cast_fn"]);
    return vrt::module_attr(factory)(name, id, default_value, options, description, cast_fn);
}

py::object value_runnable(py::handle entry) {
    py::object name = entry["name"], id = entry["id"], default_value = entry["default"];
    // Only the description may be absent here, where get gives None. Name, id, default and cast_fn
    // are indexed and must be present, and cast_fn is looked up by name as a converter.
    py::object description = entry.attr("get")("description");
    py::object cast_fn = converter(entry["cast_fn"]);
    return vrt::module_attr("create_config_runnable")(name, id, default_value, description, cast_fn);
}

py::object configurable_runnable(py::handle entry) {
    py::object type = entry["type"];
    // The type tag picks the factory. Any other type raises ValueError, with the id read through
    // get so that an entry lacking one still reports it, as None.
    if (is_tag(type, single_option_tag)) return option_runnable("create_single_config_runnable", entry);
    if (is_tag(type, multiple_option_tag)) return option_runnable("create_multi_config_runnable", entry);
    if (is_tag(type, value_tag)) return value_runnable(entry);
    vrt::raise(PyExc_ValueError, vrt::text("configurable entry ", py::repr(entry.attr("get")("id")), " has type ",
                                           py::repr(type), "; expected 'value', 'single-option' or 'multiple-option'"));
}

py::object load_config(const vrt::call_args& a) {
    // A module with no entry in the section gets three empty lists and an empty dict, the same
    // shape a found entry gives.
    py::object entry = vrt::module_attr("get_configs")(section_name).attr("get")(a["module"]);
    if (entry.is_none()) return py::make_tuple(py::list(), py::list(), py::list(), py::dict());
    py::object variables = or_new_list(entry.attr("get")("variables"));
    py::object configurables = or_new_list(entry.attr("get")("configurables"));
    py::object mappings = or_new_list(entry.attr("get")("mappings"));
    // Runnables are built from the same configurables list the tuple returns, after the fallback,
    // so a missing list yields an empty dict.
    return py::make_tuple(variables, configurables, mappings, build_config_runnables(configurables));
}

}  // namespace

py::dict build_config_runnables(py::handle configurables) {
    py::dict runnables;
    for (py::handle entry : configurables) {
        // Falsy entries carry no type and are skipped, as configurables_are_direct skips them.
        if (!vrt::truthy(entry)) continue;
        py::object runnable = configurable_runnable(entry);
        // Keyed by id: when ids repeat, the later entry's runnable replaces the earlier one.
        runnables[entry["id"]] = runnable;
    }
    return runnables;
}

void define_config_reader(py::module_ m) {
    m.attr("load_config") = vrt::function(m, {"load_config", {vrt::arg("module")},
                                              "The configuration of one module's entry in the \"configurables\" "
                                              "section, read anew: (variables, configurables, mappings, "
                                              "config_runnables), the last mapping each configurable entry's id to "
                                              "its configurable runnable."}, load_config);
    // Same build path as load_config, for a list the caller already holds, with no section lookup.
    m.attr("reload_config") = vrt::function(m, {"reload_config", {vrt::arg("configurables")},
                                                "The configurable runnables of a list of configurable entries, by "
                                                "id, built as load_config builds them."},
                                            [](const vrt::call_args& a) -> py::object {
                                                return build_config_runnables(a["configurables"]);
                                            });
}

}  // namespace velorin::mintor
