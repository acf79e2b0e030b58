// Cited sources of an answer, built from the recalled hits, and the answer's feedback.
#include <initializer_list>

#include "relayne.hpp"

namespace relayne {
namespace {

// The hit's page as an integer; 0 when the value has none.
py::object page_number(const names& n, py::handle value) {
    try {
        return vrt::to_int(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(n.value_error) && !e.matches(n.type_error) && !e.matches(n.overflow_error)) throw;
        return n.zero;
    }
}

// The first of the metadata's values under `keys` that is set, else `fallback`.
py::object first_set(const names& n, py::handle meta, std::initializer_list<py::handle> keys, py::handle fallback) {
    for (const py::handle key : keys) {
        py::object value = get(n, meta, key);
        if (vrt::truthy(value)) return value;
    }
    return py::reinterpret_borrow<py::object>(fallback);
}

// The last path component of the source, else the question, the title or the text.
py::object source_title(const names& n, py::handle meta, py::handle page_content) {
    const py::object source = get(n, meta, n.source);
    if (vrt::truthy(source)) return source.attr(n.rsplit)(n.slash, n.one)[py::int_(-1)];
    return first_set(n, meta, {n.question, n.title}, page_content);
}

// A text becomes a list of one; a list is kept; anything else gives no images.
py::object image_urls(py::handle value) {
    if (py::isinstance<py::str>(value)) {
        py::list urls;
        urls.append(value);
        return urls;
    }
    if (py::isinstance<py::list>(value)) return py::reinterpret_borrow<py::object>(value);
    return py::list();
}

py::object source_record(const names& n, py::handle doc, py::handle meta, py::handle metric_codes) {
    const py::object text = doc.attr(n.page_content);
    py::dict fields;
    fields[n.metric_id] = get(n, meta, n.metric_id, n.empty);
    fields[n.metric_type_field] = metric_codes.attr(n.get)(get(n, meta, n.type), n.empty);
    fields[n.title] = source_title(n, meta, text);
    fields[n.content_field] = first_set(n, meta, {n.definition, n.show_content, n.doc_content}, text);
    fields[n.relevance] = get(n, meta, n.score, n.zero);
    fields[n.used] = get(n, meta, n.used, py::bool_(true));
    fields[n.knowledge_type] = n.data_type_mapping.attr(n.get)(get(n, meta, n.data_type), n.qa);
    fields[n.qa_id] = get(n, meta, n.qa_id);
    fields[n.doc_file_id] = get(n, meta, n.doc_file_id);
    fields[n.doc_chunk_id] = get(n, meta, n.chunk_id);
    fields[n.page_number] = page_number(n, get(n, meta, n.page_number, n.zero));
    fields[n.segmentation_query] = get(n, meta, n.segmentation_query);
    fields[n.image_url] = image_urls(get(n, meta, n.image_url));
    fields[n.url] = get(n, meta, n.url);
    return own(n.source_document_model)(**fields);
}

bool first_relevance_above(const names& n, py::handle sources, double limit) {
    if (!vrt::truthy(sources)) return false;
    return py::object(sources[n.zero].attr(n.relevance)) > py::float_(limit);
}

bool any_high_quality_type(const names& n, py::handle types) {
    for (const py::handle type : types)
        if (contains(n, n.high_quality_response_types, type)) return true;
    return false;
}

}  // namespace

py::tuple make_sources_documents(const names& n, py::handle recall_nodes) {
    const py::object metric_codes = own(n.metric_type);
    py::object highest = n.zero;
    py::list sources;
    for (const py::handle doc : recall_nodes) {
        const py::object meta = doc.attr(n.metadata);
        const py::object score = get(n, meta, n.score, n.zero);
        if (score > highest) highest = score;
        sources.append(source_record(n, doc, meta, metric_codes));
    }
    return py::make_tuple(highest, sources);
}

py::object feedback(const names& n, py::handle x) {
    const py::object records = own(n.answer_type_feedback_base);
    const py::object types = x[n.response_type];
    const py::object sources = get(n, x, n.sources_documents);
    py::list chosen;
    if (contains(n, types, n.unknown_type))
        chosen.append(records[n.recall_missing]);
    else if (first_relevance_above(n, sources, 0.95) || any_high_quality_type(n, types))
        chosen.append(records[n.high_quality_answer]);
    else if (first_relevance_above(n, sources, 0.5))
        chosen.append(records[n.similar_answer]);
    x[n.feedback] = chosen;
    return py::reinterpret_borrow<py::object>(x);
}

void add_sources(py::module_ m, names_ptr n) {
    m.attr("make_sources_documents") =
        vrt::function(m, {"make_sources_documents", {vrt::arg("recall_nodes")}},
                      [n](const vrt::call_args& a) { return make_sources_documents(*n, a["recall_nodes"]); });
    m.attr("feedback") =
        vrt::function(m, {"feedback", {vrt::arg("x")}}, [n](const vrt::call_args& a) { return feedback(*n, a["x"]); });
}

}  // namespace relayne
