// The model's reply: one JSON object of property values, bare or in a fenced block,
// paired with the properties' types into `retriever_doc_kvs`.
#include "sievra.hpp"

namespace velorin::sievra {
namespace {

const vrt::name json_fence{"```json"}, fence{"```"}, double_brace{"{{"};
const vrt::name doc_kvs_result{"doc_kvs_result"}, doc_kvs_def{"doc_kvs_def"};
const vrt::name split{"split"}, strip_method{"strip"}, startswith{"startswith"}, items{"items"}, loads{"loads"};

py::object item(py::handle sequence, int index) { return sequence[py::int_(index)]; }

// The text after the first "```json" up to the next fence, else between the first two
// fences, else the whole reply.
py::object fenced_part(py::handle reply) {
    if (vrt::contains(reply, json_fence)) {
        const py::object after = item(vrt::call_method(reply, split, json_fence, 1), 1);
        return item(vrt::call_method(after, split, fence, 1), 0);
    }
    if (vrt::contains(reply, fence)) return item(vrt::call_method(reply, split, fence, 2), 1);
    return py::reinterpret_borrow<py::object>(reply);
}

py::object strip(py::handle text) { return vrt::call_method(text, strip_method); }

py::dict parse_llm_kvs_result(py::handle reply) {
    py::object text = strip(fenced_part(reply));
    // A template's doubled braces, echoed by the model.
    if (vrt::truthy(vrt::call_method(text, startswith, double_brace))) text = text[py::slice(1, -1, 1)];
    const py::object decoded = vrt::call_method(json.get(), loads, strip(text));
    py::dict values;
    if (!vrt::truthy(decoded)) return values;
    for (const py::handle entry : vrt::call_method(decoded, items)) {
        const py::object value = item(entry, 1);
        if (vrt::truthy(strip(value))) values[item(entry, 0)] = value;  // kept as written, blanks included
    }
    return values;
}

py::dict generate_retriever_kvs(py::handle x) {
    const py::object values = x[doc_kvs_result];
    const py::object definitions = x[doc_kvs_def];
    py::dict kvs;
    for (const py::handle name : values) {
        const py::object definition = definitions[name];  // a property the model made up fails here
        kvs[name] = py::make_tuple(item(definition, 0), values[name]);
    }
    return kvs;
}

}  // namespace

void add_reply_parsing(py::module_ m) {
    m.attr("parse_llm_kvs_result") = vrt::function(
        m, {"parse_llm_kvs_result", {vrt::arg("x")}, "Property name -> value text of the model's reply."},
        [](const vrt::call_args& a) -> py::object { return parse_llm_kvs_result(a[0]); });
    m.attr("generate_retriever_kvs") = vrt::function(
        m,
        {"generate_retriever_kvs", {vrt::arg("x")},
         "Property name -> (type, value) of the parsed values (\"doc_kvs_result\") and definitions (\"doc_kvs_def\")."},
        [](const vrt::call_args& a) -> py::object { return generate_retriever_kvs(a[0]); });
}

}  // namespace velorin::sievra
