// Mintor: builds one request's objects from a module's variable descriptions, mappings
// and current configurable values, and hands them out by name.
#include "mintor.hpp"
#include "runtime.hpp"

namespace velorin::mintor {
namespace {

// Set False by __init__ and True only once build has finished every variable. get reads it to
// build lazily, so a failed build leaves it False and the next get builds again.
constexpr const char* built_attr = "__build__";
constexpr const char* wrong_type_message = "wrong type: ";
constexpr const char* unknown_mapping_message = "wrong key not in mappings: ";

// A "configurable" argument takes the current value itself when the module has at least
// one "value" entry; otherwise the value is the key of a mapping entry. Empty entries
// carry no type and are passed over, as the reader passes them over.
bool configurables_are_direct(py::handle self) {
    // Scanned anew for every configurable argument; the first non-empty 'value' entry decides.
    for (py::handle entry : self.attr("configurables")) {
        if (!vrt::truthy(entry)) continue;
        if (is_tag(entry["type"], value_tag)) return true;
    }
    return false;
}

py::object map_entry(py::handle self, py::handle name, py::handle key, py::dict extra);

// Each kwargs spec is either a variable, read from the fields built so far (so it must come
// earlier in the variables list), or a literal passed through the converter its type names.
py::object class_mapping(py::handle self, py::handle entry, py::dict extra) {
    py::dict kwargs;
    for (auto item : py::reinterpret_borrow<py::object>(entry["kwargs"]).attr("items")()) {
        py::object keyword = item[py::int_(0)], spec = item[py::int_(1)];
        py::object type = spec["type"];
        kwargs[keyword] = is_tag(type, variable_tag) ? py::object(self.attr("fields")[spec["value"]])
                                                   : converter(type)(spec["value"]);
    }
    py::object cls = self.attr("globals")[entry["class"]];
    // The caller's keywords may add to the spec's keywords but not repeat one: a clash raises
    // TypeError, worded like Python's own message.
    for (auto item : extra) {
        if (kwargs.contains(item.first))
            vrt::raise(PyExc_TypeError,
                       vrt::text("create_variable() got multiple values for keyword argument '", item.first, "'"));
        kwargs[item.first] = item.second;
    }
    return create_variable(cls, kwargs);
}

py::object map_entry(py::handle self, py::handle name, py::handle key, py::dict extra) {
    py::object mappings = self.attr("mappings");
    if (!mappings.contains(name))
        vrt::raise(vrt::module_attr("ApplicationError"), vrt::text(unknown_mapping_message, name));
    py::object entry = mappings[name];
    py::object type = entry["type"];
    py::object built;
    // A kwargs mapping picks its sub-entry by key and ignores extra. A class mapping does not use
    // key to build. Any other type calls its converter on value, with extra as keywords.
    if (is_tag(type, kwargs_tag)) {
        py::object sub_entry = entry[key];
        built = converter(sub_entry["type"])(sub_entry["value"]);
    } else if (is_tag(type, class_tag)) {
        built = class_mapping(self, entry, extra);
    } else {
        built = converter(type)(entry["value"], **extra);
    }
    // A truthy key wraps the result: key 'llm' with built X gives {'llm': X}. With None or '' the
    // result is returned bare.
    if (!vrt::truthy(key)) return built;
    py::dict wrapped;
    wrapped[key] = built;
    return wrapped;
}

// Puts one resolved argument into its target: a keyword mapping or a list's elements.
void put(py::handle target, py::handle key, py::handle value) {
    // Lists take values in order and drop the key; mappings store the value under the key.
    if (py::isinstance<py::list>(target)) target.attr("append")(value);
    else target[key] = value;
}

// A map result joins a keyword mapping entry by entry, or a list as it is.
void merge(py::handle target, py::handle result) {
    if (py::isinstance<py::list>(target)) target.attr("append")(result);
    else target.attr("update")(result);
}

void make_arg(py::handle self, py::handle target, py::handle arg) {
    py::object key = arg.attr("get")("key");
    py::object type = arg["type"];
    py::object value = arg["value"];
    if (is_tag(type, configurable_tag)) {
        // Direct: the configured value itself goes under the key. Otherwise the arg's key names
        // the mapping and the configured value is the key into it, so what is merged is {value:
        // built}.
        if (configurables_are_direct(self)) put(target, key, self.attr("config")[value]);
        else merge(target, map_entry(self, key, self.attr("config")[value], py::dict()));
    } else if (is_tag(type, mapping_tag)) {
        merge(target, map_entry(self, key, value, py::dict()));
    } else if (is_tag(type, variable_tag)) {
        put(target, key, self.attr("fields")[value]);
    } else if (is_tag(type, list_tag)) {
        py::list items;
        // Items are resolved recursively into a fresh list by the same rules; their own keys are
        // ignored.
        for (py::handle item : value) make_arg(self, items, item);
        put(target, key, items);
    } else {
        // Any other type names a converter; an unknown name raises KeyError from converter.
        put(target, key, converter(type)(value));
    }
}

void build_variable(py::handle self, py::handle variable) {
    py::dict kwargs;
    // Arguments are resolved before the type is checked, so a bad argument fails even for a
    // variable of unknown type.
    for (py::handle arg : variable["kwargs"]) make_arg(self, kwargs, arg);
    py::object type = variable["type"];
    py::object fields = self.attr("fields");
    if (is_tag(type, class_tag)) {
        py::object cls = self.attr("globals")[variable["class"]];
        fields[variable["name"]] = create_variable(cls, kwargs);
    } else if (is_tag(type, configurable_tag)) {
        py::object name = variable["name"];
        // Here 'class' holds the id of a configurable; its current value chooses the mapping's
        // entry.
        py::object current = self.attr("config")[variable["class"]];
        require_text_keywords("map", kwargs);
        // The map result is merged into fields, which works when it is a mapping, as it always is
        // when the key is truthy.
        fields.attr("update")(map_entry(self, name, current, kwargs));
    } else if (is_tag(type, mapping_tag)) {
        py::object name = variable["name"];
        py::object key = variable["class"];
        require_text_keywords("map", kwargs);
        fields.attr("update")(map_entry(self, name, key, kwargs));
    } else {
        vrt::raise(vrt::module_attr("ApplicationError"), vrt::text(wrong_type_message, type));
    }
}

py::object build(py::handle self) {
    // Variables are built in list order, so each one can use the fields of the ones before it.
    for (py::handle variable : self.attr("variables")) build_variable(self, variable);
    py::setattr(self, built_attr, py::bool_(true));
    return py::none();
}

py::object init(const vrt::call_args& a) {
    py::object self = a["self"];
    for (const char* field : {"variables", "configurables", "mappings", "config"}) py::setattr(self, field, a[field]);
    py::setattr(self, built_attr, py::bool_(false));
    py::setattr(self, "globals", a["globals"]);
    py::setattr(self, "fields", py::dict());
    return py::none();
}

py::object get(const vrt::call_args& a) {
    py::object self = a["self"];
    if (!vrt::truthy(self.attr(built_attr))) self.attr("build")();
    // An unknown key gives None rather than an error.
    return self.attr("fields").attr("get")(a["key"]);
}

}  // namespace

void define_mintor(py::module_ m) {
    py::dict attributes;
    attributes["__module__"] = m.attr("__name__");
    attributes["__qualname__"] = py::str("Mintor");
    attributes["__doc__"] = py::str("Builds one request's configured objects and hands them out by name.");
    py::object cls = vrt::plain_class("Mintor", attributes);
    using vrt::arg;
    vrt::method(cls,
                {"__init__",
                 {arg("self"), arg("variables"), arg("configurables"), arg("mappings"), arg("config"), arg("globals")}},
                init);
    vrt::method(cls, {"get", {arg("self"), arg("key")}}, get);
    vrt::method(cls, {"build", {arg("self")}}, [](const vrt::call_args& a) { return build(a["self"]); });
    // Exposes map_entry directly; extra keywords become the extra passed to a class or converter
    // mapping.
    vrt::method(cls, {"map", {arg("self"), arg("name"), arg("key"), vrt::var_kwargs()}},
                [](const vrt::call_args& a) { return map_entry(a["self"], a["name"], a["key"], a.extra()); });
    m.attr("Mintor") = cls;
}

}  // namespace velorin::mintor
