// Splitter construction: the class the splitter's name registers, built anew per
// run with its configured keywords, the run's sizes and the decoded separators.
#include <string>

#include "splitters.hpp"

namespace splitters {
namespace {

constexpr int default_chunk_size = 400;
constexpr int default_chunk_overlap = 50;

const vrt::name token_splitter{"RecursiveCharacterTextSplitterByToken"}, configs_key{"configs"}, name_key{"name"},
    default_key{"default"}, separators_key{"separators"}, chunk_size_key{"chunk_size"},
    chunk_overlap_key{"chunk_overlap"}, splitter_name_key{"splitter_name"}, loads{"loads"}, append{"append"},
    encode{"encode"}, decode{"decode"}, raw_unicode_escape{"raw_unicode_escape"}, unicode_escape{"unicode_escape"},
    pop{"pop"}, split_documents{"split_documents"}, blank{" "}, empty_text{""};
const vrt::name run_separators_message{"input splitter separators  is {}"},
    configured_separators_message{"splitter separators load from yaml is {}"};
const vrt::global TokenSplitter{"RecursiveCharacterTextSplitterByToken"}, json{"json"};

// The registered splitter classes: a name is looked up, never evaluated.
py::object splitter_class(py::handle name) {
    if (py::isinstance<py::str>(name) && name.equal(token_splitter.get())) return TokenSplitter.get();
    vrt::raise(PyExc_KeyError, name);
}

// Each configured parameter's default, exactly as configured.
py::dict configured_defaults(py::handle name) {
    const py::object entry = vrt::call_method(default_splitter_config.get(), get_method, name);
    const py::object descriptions = vrt::call_method(entry, get_method, configs_key);
    py::dict keywords;
    for (const py::handle description : descriptions)
        if (truthy(description)) keywords[description[name_key]] = description[default_key];
    return keywords;
}

// Backslash escapes written in a separator ("\\n") become the characters they denote.
py::object decode_escapes(py::handle separator) {
    return vrt::call_method(vrt::call_method(separator, encode, raw_unicode_escape), decode, unicode_escape);
}

py::list decoded(py::handle separators) {
    py::list result;
    for (const py::handle separator : separators) result.append(decode_escapes(separator));
    return result;
}

void log_info(const vrt::name& message, py::handle value) {
    vrt::call_method(logger.get(), info, vrt::call_method(message, format, value));
}

// The run's separators (with a blank and the empty string as last resorts), or the configured ones.
py::list separators_for(py::handle inputs, const py::dict& keywords) {
    const py::object json_module = json.get();
    const py::object run_value = vrt::get_item(inputs, separators_key);
    if (truthy(run_value) && run_value.not_equal(keywords[separators_key])) {
        const py::object separators = vrt::call_method(json_module, loads, run_value);
        vrt::call_method(separators, append, blank);
        vrt::call_method(separators, append, empty_text);
        log_info(run_separators_message, separators);
        return decoded(separators);
    }
    const py::list separators = decoded(vrt::call_method(json_module, loads, keywords[separators_key]));
    log_info(configured_separators_message, separators);
    return separators;
}

// The run's value when the mapping holds the key (whatever it is), else the configured one, else `fallback`.
py::object size_for(py::handle inputs, const py::dict& keywords, const vrt::name& key, int fallback) {
    if (vrt::contains(inputs, key)) return inputs[key];
    return keywords.contains(key) ? py::object(keywords[key]) : py::int_(fallback);
}

py::object splitter_class_def(const vrt::call_args& a) {
    const py::object& inputs = a["inputs"];
    const py::object cls = splitter_class(a["config"]);
    py::dict keywords = configured_defaults(a["config"]);
    keywords[separators_key] = separators_for(inputs, keywords);
    keywords[chunk_size_key] = size_for(inputs, keywords, chunk_size_key, default_chunk_size);
    keywords[chunk_overlap_key] = size_for(inputs, keywords, chunk_overlap_key, default_chunk_overlap);
    vrt::call_method(inputs, pop, splitter_name_key);
    return vrt::call_method(cls(**keywords), split_documents, vrt::get_item(inputs, docs_key));
}

}  // namespace

void add_splitter_construction(py::module_ m) {
    m.attr("splitter_class_def") =
        vrt::function(m, {"splitter_class_def", {vrt::arg("inputs"), vrt::arg("config")},
                          "The chunks that the splitter named `config` cuts from the documents of `inputs`, with "
                          "its settings for this run."}, splitter_class_def);
}

}  // namespace splitters
