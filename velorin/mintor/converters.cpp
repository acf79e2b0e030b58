// The converter registry: configuration texts name converters; a text is looked up by
// exact name, never evaluated.
#include <array>
#include <string_view>

#include "mintor.hpp"
#include "runtime.hpp"

namespace velorin::mintor {
namespace {

constexpr const char* flag_converter_attr = "_bool_converter";
const vrt::name str_name{"str"}, int_name{"int"}, float_name{"float"}, list_name{"list"}, dict_name{"dict"},
    loads_function{"loads"};
constexpr std::array<const vrt::name*, 5> builtin_converters = {&str_name, &int_name, &float_name, &list_name,
                                                                &dict_name};
const vrt::global json_module{"json"};
// Module attributes (imported host and LangChain names), read at lookup time.
constexpr std::array<std::string_view, 3> imported_converters = {"identity", "Parameters", "RunnableLambda"};
// Option values are texts; a multiple-option entry needs a converter that makes each a mapping.
constexpr std::string_view json_converter = "json";
constexpr std::array<std::string_view, 5> false_texts = {"false", "0", "no", "off", ""};
constexpr std::array<std::string_view, 4> true_texts = {"true", "1", "yes", "on"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::string_view listed_name : names)
        if (listed_name == name) return true;
    return false;
}

// A configured flag: "false", "off" and the like switch it off; the truth value otherwise.
py::object to_flag(const vrt::call_args& a) {
    py::handle value = a["value"];
    if (py::isinstance<py::str>(value)) {
        const std::string text = py::str(value.attr("strip")().attr("lower")());
        if (listed(false_texts, text)) return py::bool_(false);
        if (listed(true_texts, text)) return py::bool_(true);
    }
    return py::bool_(vrt::truthy(value));
}

}  // namespace

py::object converter(py::handle name) {
    if (py::isinstance<py::str>(name)) {
        const std::string text = name.cast<std::string>();
        for (const vrt::name* builtin : builtin_converters)
            if (text == builtin->c_str()) return vrt::builtin(*builtin);
        if (listed(imported_converters, text)) return vrt::module_attr(text.c_str());
        if (text == "bool") return vrt::module_attr(flag_converter_attr);
        if (text == json_converter) return json_module.get().attr(loads_function);
    }
    vrt::raise(PyExc_KeyError, name);
}

void define_converters(py::module_ m) {
    m.attr(flag_converter_attr) = vrt::function(m, {"bool_converter", {vrt::arg("value")}}, to_flag);
}

}  // namespace velorin::mintor
