// The document-property definitions that apply to a request: the extractors linked to
// the documents of its knowledge bases, read from the host's records, and their
// prompt text for the model.
#include "sievra.hpp"

namespace velorin::sievra {
namespace {

const vrt::name app_id{"app_id"}, kb_ids{"kb_ids"}, app_prefix{"app:"}, kb_prefix{"kb:"}, extractors{"extractors"};
const vrt::name name_key{"name"}, type_key{"type"}, prompt_key{"conversation_prompt"}, fields{"fields"},
    group{"group"};
const vrt::name values{"values"}, loads{"loads"}, dumps{"dumps"}, info{"info"}, ensure_ascii{"ensure_ascii"},
    indent{"indent"};
const vrt::name prompts_log{"keyinfo parameters map :%s"};
const vrt::global get_redis_data{"get_redis_data"}, getall_redis_data{"getall_redis_data"};

// Sets name -> (type, prompt) when the definition counts (a name and a prompt); a
// later one replaces an earlier one of the same name, which keeps its place.
void take_if_counting(py::dict& definitions, py::handle definition) {
    const py::object name = vrt::get(definition, name_key, py::none());
    const py::object prompt = vrt::get(definition, prompt_key, py::none());
    const py::object type = vrt::get(definition, type_key, py::none());
    if (vrt::truthy(name) && vrt::truthy(prompt)) definitions[name] = py::make_tuple(type, prompt);
}

// A "group" lends its members (one level deep) instead of counting itself.
void take_definition(py::dict& definitions, py::handle definition) {
    if (!vrt::get(definition, type_key, py::none()).equal(group)) {
        take_if_counting(definitions, definition);
        return;
    }
    for (const py::handle member : vrt::get(definition, fields, py::list())) take_if_counting(definitions, member);
}

void take_extractor(py::dict& definitions, py::handle extractor_id) {
    const py::object stored = get_redis_data(extractors, py::str(extractor_id));
    for (const py::handle definition : stored) take_definition(definitions, definition);
}

// The request's knowledge bases, else the application's.
py::object knowledge_base_ids(py::handle input) {
    py::object ids = vrt::get(input, kb_ids, py::list());
    if (vrt::truthy(ids)) return ids;
    const py::object app = vrt::get(input, app_id, py::none());
    return get_redis_data(py::str(app_prefix) + py::str(app), kb_ids);
}

// Extractors are applied once per linked document, knowledge bases and documents in order.
py::dict gather_definitions(py::handle input) {
    const py::object decode = json.get().attr(loads);
    py::dict definitions;
    for (const py::handle kb_id : knowledge_base_ids(input)) {
        const py::object documents = getall_redis_data(py::str(kb_prefix) + py::str(kb_id));
        if (!vrt::truthy(documents)) continue;
        for (const py::handle linked : vrt::call_method(documents, values))
            for (const py::handle extractor_id : decode(linked)) take_extractor(definitions, extractor_id);
    }
    return definitions;
}

// name -> prompt as JSON, two-space indented, non-ASCII written as it is; None when empty.
py::object definitions_prompt_text(py::handle input) {
    py::dict prompts;
    for (const auto [name, pair] : gather_definitions(input)) prompts[name] = pair[py::int_(1)];
    if (prompts.empty()) return py::none();
    vrt::call_method(logger.get(), info, prompts_log, prompts);
    py::dict layout;
    layout[ensure_ascii] = py::bool_(false);
    layout[indent] = py::int_(2);
    return json.get().attr(dumps)(prompts, **layout);
}

}  // namespace

void add_definitions(py::module_ m) {
    m.attr("get_app_document_kvs_from_redis") = vrt::function(
        m,
        {"get_app_document_kvs_from_redis", {vrt::arg("input")},
         "Property name -> (type, conversation prompt) of the request's knowledge bases."},
        [](const vrt::call_args& a) -> py::object { return gather_definitions(a[0]); });
    m.attr("get_app_document_kvs_str") = vrt::function(
        m,
        {"get_app_document_kvs_str", {vrt::arg("input")},
         "The properties' prompts as indented JSON text, or None when no property is defined."},
        [](const vrt::call_args& a) { return definitions_prompt_text(a[0]); });
}

}  // namespace velorin::sievra
