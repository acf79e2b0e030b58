/*
 * Builds LangChain runnables that add configurable values to a chain's input. Each truthy
 * parameter description (with name, type, default, options and cast_fn) becomes a config runnable
 * from a module factory. That runnable is wrapped in RunnablePassthrough.assign under the
 * parameter's name, and parameter_chain joins the steps into one RunnableSequence. name_choice
 * makes a configurable alternative that places a fixed name under a key, named_conversion maps
 * conversion names to callables, and uuid_text formats a 64-bit value as UUID text.
 */
#include "configured.hpp"

#include <cstdio>
#include <string_view>

#include "function.hpp"
#include "host.hpp"
#include "python.hpp"
#include "text.hpp"

namespace vrt {
namespace {

// Conversion names that map to the builtin of the same name.
constexpr std::string_view builtin_conversions[] = {"str", "int", "float", "bool"};
constexpr std::string_view json_conversion = "json";

// The type text picks the factory; each factory gets the name twice and an empty string. A type
// that is not a string yields empty text and so ends in the ValueError.
py::object value_runnable(py::handle description) {
    const py::object name = description["name"];
    const py::object type = description["type"];
    const py::object cast_fn = named_conversion(description["cast_fn"]);
    const std::string type_text = py::isinstance<py::str>(type) ? type.cast<std::string>() : std::string();
    if (type_text == "value")
        return module_attr("create_config_runnable")(name, name, description["default"], "", cast_fn);
    if (type_text == "single-option")
        return module_attr("create_single_config_runnable")(name, name, description["default"], description["options"],
                                                            "", cast_fn);
    if (type_text == "multiple-option")
        return module_attr("create_multi_config_runnable")(name, name, description["default"], description["options"],
                                                           "", cast_fn);
    raise(PyExc_ValueError, text("parameter ", name, " has type ", py::repr(type),
                                 "; expected 'value', 'single-option' or 'multiple-option'"));
}

// RunnablePassthrough.assign(<key>=<a step returning `name` whatever its input>).
py::object assign_name(py::module_ m, const char* key, py::object name) {
    const std::string step_name = std::string("fixed_") + key;
    py::dict fields;
    // The step ignores its inputs and always returns the captured name.
    fields[key] = function(m, {step_name, {arg("inputs")}}, [name](const call_args&) { return name; });
    return py::module_::import("langchain_core.runnables").attr("RunnablePassthrough").attr("assign")(**fields);
}

}  // namespace

// Each name becomes an alternative keyed by itself; the default branch assigns default_name, and
// the ConfigurableField's id is `key`.
py::object name_choice(py::module_ m, const char* key, const char* description, const char* default_name,
                       py::handle names) {
    py::dict alternatives;
    for (const py::handle name : names) alternatives[name] = assign_name(m, key, py::reinterpret_borrow<py::object>(name));
    const py::object field = py::module_::import("langchain_core.runnables")
                                 .attr("ConfigurableField")(py::arg("id") = key, py::arg("description") = description);
    return assign_name(m, key, py::str(default_name))
        .attr("configurable_alternatives")(field, py::arg("default_key") = default_name, **alternatives);
}

py::object named_conversion(py::handle name) {
    if (py::isinstance<py::str>(name)) {
        const std::string text = name.cast<std::string>();
        for (std::string_view builtin : builtin_conversions)
            if (text == builtin) return py::module_::import("builtins").attr(text.c_str());
        if (text == json_conversion) return py::module_::import("json").attr("loads");
    }
    // Any other string, and any non-string, raises KeyError carrying the name.
    raise(PyExc_KeyError, name);
}

// Reading config_specs makes the runnable compute its configuration specs, so any error there
// reaches the caller now.
void check_run_parameters(py::handle runnable) { py::getattr(runnable, "config_specs"); }

py::list parameter_steps(py::handle descriptions) {
    const py::object assign = py::module_::import("langchain_core.runnables").attr("RunnablePassthrough").attr("assign");
    py::list steps;
    for (const py::handle description : descriptions) {
        // Falsy descriptions, such as None or an empty dict, are skipped.
        if (!truthy(description)) continue;
        py::dict fields;
        fields[description["name"]] = value_runnable(description);
        steps.append(assign(**fields));
    }
    return steps;
}

py::object parameter_chain(py::handle descriptions) {
    const py::list steps = parameter_steps(descriptions);
    // Returns an empty handle when no step was made, and a lone step as it is.
    if (steps.empty()) return py::object();
    if (py::len(steps) == 1) return steps[0];
    return py::module_::import("langchain_core.runnables").attr("RunnableSequence")(*steps);
}

// The value fills the last 16 hex digits: 0x1234 gives "00000000-0000-0000-0000-000000001234".
std::string uuid_text(std::uint64_t value) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    const std::string low(digits);
    return "00000000-0000-0000-" + low.substr(0, 4) + "-" + low.substr(4);
}

}  // namespace vrt
