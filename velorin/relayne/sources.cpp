// Cited sources of an answer, built from the recalled hits, and the answer's feedback.
#include <array>
#include <initializer_list>

#include "relayne.hpp"

namespace relayne {
namespace {

// Keys of a hit's metadata and fields of a source record.
const vrt::name metric_id{"metric_id"}, type{"type"}, source{"source"}, question{"question"}, title{"title"},
    definition{"definition"}, show_content{"show_content"}, doc_content{"doc_content"}, score{"score"}, used{"used"},
    data_type{"data_type"}, qa_id{"qa_id"}, doc_file_id{"doc_file_id"}, chunk_id{"chunk_id"},
    page_number{"page_number"}, segmentation_query{"segmentation_query"}, url{"url"}, metric_type{"metric_type"},
    content{"content"}, relevance{"relevance"}, knowledge_type{"knowledge_type"}, doc_chunk_id{"doc_chunk_id"},
    image_url{"image_url"};

// Answer types whose answers count as high quality.
const std::array<vrt::name, 4> high_quality_types = {
    vrt::name{"DbQuery"}, vrt::name{"QaDbQuery"}, vrt::name{"QaApi"}, vrt::name{"Metric"}};

// A hit's data type -> the knowledge type of its source.
struct knowledge_kind {
    vrt::name data_type, kind;
};
// Table order does not matter, since data_type_mapping copies every pair into a dict. Five hit
// data types (QA, Q, Q-extension, Q-API, Q-DB) all map to the one "qa" kind, and source_record
// also falls back to "qa" for a data type absent here.
const knowledge_kind knowledge_kinds[] = {
    {vrt::name{"doc-chunk"}, vrt::name{"doc"}},       {vrt::name{"QA"}, vrt::name{"qa"}},
    {vrt::name{"Q"}, vrt::name{"qa"}},                {vrt::name{"Q-extension"}, vrt::name{"qa"}},
    {vrt::name{"Q-API"}, vrt::name{"qa"}},            {vrt::name{"Q-DB"}, vrt::name{"qa"}},
    {vrt::name{"tool"}, vrt::name{"api"}},            {vrt::name{"website"}, vrt::name{"website"}},
    {vrt::name{"metric"}, vrt::name{"metric"}},       {vrt::name{"multi_src"}, vrt::name{"multi_src"}},
    {vrt::name{"web_search"}, vrt::name{"web_search"}}, {vrt::name{"data_src"}, vrt::name{"data_src"}},
    {vrt::name{"external_src"}, vrt::name{"external_knowledge"}},
};

// Builds a fresh dict on each call; make_sources_documents builds it once per call and passes it
// to every source_record.
py::dict data_type_mapping() {
    py::dict kinds;
    for (const auto& [data_type, kind] : knowledge_kinds) kinds[data_type] = kind;
    return kinds;
}

// The hit's page as an integer; 0 when the value has none.
py::object page_of(py::handle value) {
    // Values that the integer conversion rejects with ValueError, TypeError or OverflowError
    // become page 0; any other error is rethrown.
    try {
        return vrt::to_int(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(globals::value_error.get()) && !e.matches(globals::type_error.get()) &&
            !e.matches(globals::overflow_error.get()))
            throw;
        return py::int_(0);
    }
}

// The first of the metadata's values under `keys` that is set, else `fallback`.
py::object first_set(py::handle meta, std::initializer_list<py::handle> keys, py::handle fallback) {
    // Truthiness decides, so an empty string, 0 or None under an earlier key falls through to the
    // next one: definition "" with show_content "abc" gives "abc".
    for (const py::handle key : keys) {
        py::object value = lookup(meta, key);
        if (vrt::truthy(value)) return value;
    }
    return py::reinterpret_borrow<py::object>(fallback);
}

// The last path component of the source, else the question, the title or the text.
py::object title_of(py::handle meta, py::handle text) {
    const py::object path = lookup(meta, source);
    // rsplit on "/" with at most one split, then the last element, keeps only the final component:
    // "docs/a/b.pdf" gives "b.pdf", and a path without a slash comes back whole.
    if (vrt::truthy(path)) return vrt::call_method(path, attr::rsplit, text::slash, 1)[py::int_(-1)];
    return first_set(meta, {question, title}, text);
}

// A text becomes a list of one; a list is kept; anything else gives no images.
py::object images_of(py::handle value) {
    if (py::isinstance<py::str>(value)) {
        py::list urls;
        urls.append(value);
        return urls;
    }
    // The same list object is passed on, not a copy.
    if (py::isinstance<py::list>(value)) return py::reinterpret_borrow<py::object>(value);
    return py::list();
}

// Each field falls back when its key is missing: metric type is looked up in metric_codes by the
// hit's "type" (empty text when there is none), relevance is 0, used is true and knowledge type is
// "qa". The id fields, segmentation query and url stay None. The fields go to SourceDocumentModel
// as keyword arguments, so any validation error comes from that model.
py::object source_record(py::handle doc, py::handle meta, py::handle metric_codes, py::handle knowledge_kinds) {
    const py::object text = doc.attr(attr::page_content);
    py::dict fields;
    fields[metric_id] = lookup(meta, metric_id, text::empty);
    fields[metric_type] = vrt::call_method(metric_codes, attr::get, lookup(meta, type), text::empty);
    fields[title] = title_of(meta, text);
    fields[content] = first_set(meta, {definition, show_content, doc_content}, text);
    fields[relevance] = lookup(meta, score, py::int_(0));
    fields[used] = lookup(meta, used, py::bool_(true));
    fields[knowledge_type] = vrt::call_method(knowledge_kinds, attr::get, lookup(meta, data_type), text::qa);
    fields[qa_id] = lookup(meta, qa_id);
    fields[doc_file_id] = lookup(meta, doc_file_id);
    // The record's doc_chunk_id is read from the metadata key "chunk_id".
    fields[doc_chunk_id] = lookup(meta, chunk_id);
    fields[page_number] = page_of(lookup(meta, page_number, py::int_(0)));
    fields[segmentation_query] = lookup(meta, segmentation_query);
    fields[image_url] = images_of(lookup(meta, image_url));
    fields[url] = lookup(meta, url);
    return globals::source_document_model(**fields);
}

bool first_relevance_above(py::handle sources, double limit) {
    if (!vrt::truthy(sources)) return false;
    return py::object(sources[py::int_(0)].attr(attr::relevance)) > py::float_(limit);
}

// True as soon as any response type equals one of the four high-quality names.
bool any_high_quality_type(py::handle types) {
    for (const py::handle answer_type : types)
        for (const vrt::name& high_quality : high_quality_types)
            if (answer_type.equal(high_quality.get())) return true;
    return false;
}

// highest starts at 0, so with no hits, or only non-positive scores, the first element of the
// tuple is 0. The compared score is the raw metadata score, the same value each record gets as
// relevance. Sources keep the order of recall_nodes.
py::tuple make_sources_documents(py::handle recall_nodes) {
    const py::object metric_codes = globals::metric_type.get();
    const py::dict knowledge_kinds = data_type_mapping();
    py::object highest = py::int_(0);
    py::list sources;
    for (const py::handle doc : recall_nodes) {
        const py::object meta = doc.attr(attr::metadata);
        const py::object hit_score = lookup(meta, score, py::int_(0));
        if (hit_score > highest) highest = hit_score;
        sources.append(source_record(doc, meta, metric_codes, knowledge_kinds));
    }
    return py::make_tuple(highest, sources);
}

// Rules apply in priority order: an "UNKNOWN" type wins; then a first relevance above 0.95 or any
// high-quality type; then one above 0.5. For types ["Doc"], a first relevance of 0.7 gives
// similar_answer and 0.4 gives an empty list. "response_type" is read by subscript, so it must be
// present; x is changed in place.
py::object feedback(py::handle x) {
    const py::object records = globals::answer_type_feedback_base.get();
    const py::object types = x[key::response_type];
    const py::object sources = lookup(x, key::sources_documents);
    py::list chosen;
    if (vrt::contains(types, text::unknown_type))
        chosen.append(records[key::recall_missing]);
    else if (first_relevance_above(sources, 0.95) || any_high_quality_type(types))
        chosen.append(records[key::high_quality_answer]);
    else if (first_relevance_above(sources, 0.5))
        chosen.append(records[key::similar_answer]);
    x[key::feedback] = chosen;
    return py::reinterpret_borrow<py::object>(x);
}

}  // namespace

// Both functions become module attributes, and the module's own code reaches them through its
// globals, so a replacement assigned on the module takes effect there.
void add_sources(py::module_ m) {
    m.attr("make_sources_documents") =
        vrt::function(m, {"make_sources_documents", {vrt::arg("recall_nodes")},
                          "(the highest relevance among the recalled documents, 0 when none, the list of "
                          "SourceDocumentModel records citing them in order)."},
                      [](const vrt::call_args& a) { return make_sources_documents(a["recall_nodes"]); });
    m.attr("feedback") =
        vrt::function(m, {"feedback", {vrt::arg("x")},
                          "Sets x[\"feedback\"] to the configured feedback that the answer's response types and the "
                          "relevance of its first source choose; returns x."},
                      [](const vrt::call_args& a) { return feedback(a["x"]); });
}

}  // namespace relayne
