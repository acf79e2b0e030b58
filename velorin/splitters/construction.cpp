// Splitter construction: the class the splitter's name registers, built anew per
// run with its configured keywords, the run's sizes and the decoded separators.
#include <string>

#include "splitters.hpp"

namespace splitters {
namespace {

constexpr const char* token_splitter = "RecursiveCharacterTextSplitterByToken";
constexpr int default_chunk_size = 400;
constexpr int default_chunk_overlap = 50;

// The registered splitter classes: a name is looked up, never evaluated.
py::object splitter_class(py::handle name) {
    if (py::isinstance<py::str>(name) && name.cast<std::string>() == token_splitter)
        return vrt::module_attr(token_splitter);
    vrt::raise(PyExc_KeyError, name);
}

// Each configured parameter's default, exactly as configured.
py::dict configured_defaults(py::handle name) {
    const py::object descriptions = vrt::module_attr("default_splitter_config").attr("get")(name).attr("get")("configs");
    py::dict keywords;
    for (const py::handle description : descriptions)
        if (truthy(description)) keywords[description["name"]] = description["default"];
    return keywords;
}

// Backslash escapes written in a separator ("\\n") become the characters they denote.
py::object decode_escapes(py::handle separator) {
    return separator.attr("encode")("raw_unicode_escape").attr("decode")("unicode_escape");
}

py::list decoded(py::handle separators) {
    py::list result;
    for (const py::handle separator : separators) result.append(decode_escapes(separator));
    return result;
}

// The run's separators (with a blank and the empty string as last resorts), or the configured ones.
py::list separators_for(py::handle inputs, const py::dict& keywords) {
    const py::object loads = vrt::module_attr("json").attr("loads");
    const py::object run_value = inputs.attr("get")("separators");
    if (truthy(run_value) && run_value.not_equal(keywords["separators"])) {
        const py::object separators = loads(run_value);
        separators.attr("append")(" ");
        separators.attr("append")("");
        vrt::log("info", vrt::text("input splitter separators  is ", separators));
        return decoded(separators);
    }
    const py::list separators = decoded(loads(keywords["separators"]));
    vrt::log("info", vrt::text("splitter separators load from yaml is ", separators));
    return separators;
}

// The run's value when the mapping holds the key (whatever it is), else the configured one, else `fallback`.
py::object size_for(py::handle inputs, const py::dict& keywords, const char* key, int fallback) {
    if (inputs.contains(key)) return inputs[key];
    return keywords.contains(key) ? py::object(keywords[key]) : py::int_(fallback);
}

py::object splitter_class_def(const vrt::call_args& a) {
    const py::object& inputs = a["inputs"];
    const py::object cls = splitter_class(a["config"]);
    py::dict keywords = configured_defaults(a["config"]);
    keywords["separators"] = separators_for(inputs, keywords);
    keywords["chunk_size"] = size_for(inputs, keywords, "chunk_size", default_chunk_size);
    keywords["chunk_overlap"] = size_for(inputs, keywords, "chunk_overlap", default_chunk_overlap);
    inputs.attr("pop")("splitter_name");
    return cls(**keywords).attr("split_documents")(inputs.attr("get")("docs"));
}

}  // namespace

void add_splitter_construction(py::module_ m) {
    m.attr("splitter_class_def") =
        vrt::function(m, {"splitter_class_def", {vrt::arg("inputs"), vrt::arg("config")}}, splitter_class_def);
}

}  // namespace splitters
