// The converter registry: configuration texts name converters; a text is looked up by
// exact name, never evaluated.
#include <array>

#include "mintor.hpp"
#include "runtime.hpp"

namespace velorin::mintor {
namespace {

constexpr const char* flag_converter_attr = "_bool_converter";
const vrt::name str_name{"str"}, int_name{"int"}, float_name{"float"}, list_name{"list"}, dict_name{"dict"},
    loads_function{"loads"}, strip_method{"strip"}, lower_method{"lower"};
constexpr std::array<const vrt::name*, 5> builtin_converters = {&str_name, &int_name, &float_name, &list_name,
                                                                &dict_name};
const vrt::global json_module{"json"};
// Module attributes (imported host and LangChain names), read at lookup time.
const vrt::name identity_name{"identity"}, parameters_name{"Parameters"}, runnable_lambda_name{"RunnableLambda"};
constexpr std::array<const vrt::name*, 3> imported_converters = {&identity_name, &parameters_name,
                                                                 &runnable_lambda_name};
const vrt::name bool_name{"bool"};
// Option values are texts; a multiple-option entry needs a converter that makes each a mapping.
const vrt::name json_name{"json"};
const vrt::name false_text{"false"}, zero_text{"0"}, no_text{"no"}, off_text{"off"}, empty_text{""};
const vrt::name true_text{"true"}, one_text{"1"}, yes_text{"yes"}, on_text{"on"};
constexpr std::array<const vrt::name*, 5> false_texts = {&false_text, &zero_text, &no_text, &off_text, &empty_text};
constexpr std::array<const vrt::name*, 4> true_texts = {&true_text, &one_text, &yes_text, &on_text};

// Compared as Python texts, so any text (also one that cannot be encoded) is just unlisted.
template <size_t N>
const vrt::name* listed(const std::array<const vrt::name*, N>& names, py::handle text) {
    for (const vrt::name* listed_name : names)
        if (text.equal(listed_name->get())) return listed_name;
    return nullptr;
}

// A configured flag: "false", "off" and the like switch it off; the truth value otherwise.
py::object to_flag(const vrt::call_args& a) {
    py::handle value = a["value"];
    if (py::isinstance<py::str>(value)) {
        const py::object text = vrt::call_method(vrt::call_method(value, strip_method), lower_method);
        if (listed(false_texts, text)) return py::bool_(false);
        if (listed(true_texts, text)) return py::bool_(true);
    }
    return py::bool_(vrt::truthy(value));
}

}  // namespace

py::object converter(py::handle name) {
    if (py::isinstance<py::str>(name)) {
        if (const vrt::name* builtin = listed(builtin_converters, name)) return vrt::builtin(*builtin);
        if (const vrt::name* imported = listed(imported_converters, name)) return vrt::module_attr(*imported);
        if (name.equal(bool_name.get())) return vrt::module_attr(flag_converter_attr);
        if (name.equal(json_name.get())) return json_module.get().attr(loads_function);
    }
    vrt::raise(PyExc_KeyError, name);
}

void define_converters(py::module_ m) {
    m.attr(flag_converter_attr) = vrt::function(m, {flag_converter_attr, {vrt::arg("value")}}, to_flag);
}

}  // namespace velorin::mintor
