// velorin.entiro: a document's full text as payload points of the knowledge base's
// full-text collection (a store of texts, not a similarity index).
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "document_turn.hpp"
#include "runtime.hpp"

namespace py = pybind11;

namespace {

constexpr const char* collection_suffix = "_entiro";
constexpr int chunk_size = 2048;
constexpr int chunk_overlap = 0;
constexpr int vector_size = 1;
constexpr int shard_number = 3;
constexpr double point_vector_value = 0.1;
// Point ids are derived under this namespace from the knowledge base, the document and
// the chunk's place: saving a document again replaces its points instead of adding a
// second set. Changing it would make every stored set look like another document's.
constexpr const char* point_id_namespace = "71361c1b-8eb7-4368-b28e-13e3fc701421";

constexpr const char* doc_file_id_path = "metadata.doc_file_id";  // where a point names its document
constexpr const char* earlier_points_kept_message = "save entiro to vs kept earlier points of file ";

const vrt::name chunk_id_key{"chunk_id"}, doc_file_id_key{"doc_file_id"}, source_key{"source"},
    page_content_key{"page_content"}, metadata_key{"metadata"}, payload_key{"payload"}, id_key{"id"},
    vector_key{"vector"}, create_documents_method{"create_documents"}, error_method{"error"};
const vrt::global uuid_class{"UUID"}, uuid5{"uuid5"}, collection_exists{"collection_exists"},
    plexa_client{"plexa_client"}, split_entiro_fn{"split_entiro"}, logger{"logger"},
    splitter_class{"RecursiveCharacterTextSplitterByToken"}, vector_params{"VectorParams"}, distance{"Distance"};
const vrt::global filter_selector{"FilterSelector"}, filter_class{"Filter"}, field_condition{"FieldCondition"},
    match_value{"MatchValue"}, has_id_condition{"HasIdCondition"};

py::object split_entiro(const vrt::call_args& a) {
    const py::object splitter = splitter_class(
        py::arg("chunk_size") = chunk_size, py::arg("chunk_overlap") = chunk_overlap);
    py::list texts;
    texts.append(a["text"]);
    return vrt::call_method(splitter, create_documents_method, texts);
}

// A failed creation is only logged: the upsert then reports a still-missing collection.
void ensure_collection(const std::string& name) {
    if (vrt::truthy(collection_exists(name))) return;
    try {
        plexa_client.get()
            .attr("create_collection")(
                py::arg("collection_name") = name,
                py::arg("vectors_config") = vector_params(
                    py::arg("size") = vector_size, py::arg("distance") = distance.get().attr("DOT")),
                py::arg("shard_number") = shard_number);
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        vrt::call_method(logger.get(), error_method, e.value());
    }
}

// The namespace of one document's point ids: its knowledge base's, then the document's
// text form (5 and "5" are one document, as the platform names it "document_5").
py::object document_namespace(py::handle kb_id, const py::str& document) {
    const py::object base = uuid_class(point_id_namespace);
    return uuid5(uuid5(base, py::str(kb_id)), document);
}

// True when `text` is an integer's own decimal text ("5", "-12", "100000000000000000000";
// not "05", "+5", "-0", " 5" or "5.0").
bool integer_text(std::string_view text) {
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return digits.front() != '0' || text == "0";  // no leading zero, and zero only as "0"
}

// The integer of an integer text, of any size; None when Python refuses to read one that
// long (sys.set_int_max_str_digits): such an integer has no text form either, so no save
// was given it.
py::object integer_of(const std::string& text) {
    PyObject* value = PyLong_FromString(text.c_str(), nullptr, 10);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

bool fits_64_bits(py::handle integer) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    return overflow == 0;
}

// The values a stored point's doc_file_id may name the document by (an earlier save
// may have been given the text or the integer of that text), in the groups one delete
// matches: the text with an integer that fits 64 bits, and a larger integer on its own,
// as a Qdrant server matches no integer beyond 64 bits and refuses a filter naming one
// (the local store matches any): that refusal leaves the text's points removed.
std::vector<py::list> document_file_id_groups(const py::str& document) {
    std::vector<py::list> groups(1);
    groups.front().append(document);
    const std::string text = vrt::str(document);
    if (!integer_text(text)) return groups;
    const py::object integer = integer_of(text);
    if (integer.is_none()) return groups;
    if (fits_64_bits(integer)) groups.front().append(integer);
    else groups.emplace_back().append(integer);
    return groups;
}

py::dict fulltext_point(py::handle chunk, std::size_t index, py::handle document_ids, py::handle file_id,
                        py::handle source) {
    py::dict meta;
    meta[chunk_id_key] = py::str(uuid_class(py::arg("int") = index));
    meta[doc_file_id_key] = file_id;
    meta[source_key] = source;
    py::dict payload;
    payload[page_content_key] = chunk.attr(page_content_key);
    payload[metadata_key] = meta;
    py::list vector;
    vector.append(point_vector_value);
    py::dict point;
    point[id_key] = py::str(uuid5(document_ids, py::str(py::int_(index))));
    point[payload_key] = payload;
    point[vector_key] = vector;
    return point;
}

// The points of the document (stored under one of `file_ids`) but those of `kept_ids`:
// those of an earlier save that cut its text into more chunks.
void delete_earlier_points(const std::string& collection_name, const py::list& file_ids, const py::list& kept_ids) {
    py::list of_document, not_kept;
    for (const py::handle value : file_ids)
        of_document.append(field_condition(py::arg("key") = doc_file_id_path,
                                           py::arg("match") = match_value(py::arg("value") = value)));
    not_kept.append(has_id_condition(py::arg("has_id") = kept_ids));
    const py::object earlier = filter_class(py::arg("should") = of_document, py::arg("must_not") = not_kept);
    plexa_client.get().attr("delete")(collection_name,
                                      py::arg("points_selector") = filter_selector(py::arg("filter") = earlier));
}

// The text is stored whatever happens here: a client that cannot delete (one offering
// only the creation and the upsert) or refuses to leaves an earlier save's tail, which
// is logged (once: a later delete would meet the same client) and does not fail the save.
void try_delete_earlier_points(const std::string& collection_name, const py::str& document,
                               const py::list& kept) {
    py::list kept_ids;
    for (const py::handle point : kept) kept_ids.append(point[id_key]);
    try {
        for (const py::list& file_ids : document_file_id_groups(document))
            delete_earlier_points(collection_name, file_ids, kept_ids);
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        vrt::call_method(logger.get(), error_method,
                         vrt::py_text(vrt::text(earlier_points_kept_message, document, ": ", e.value())));
    }
}

py::object save_entiro_as_payload_to_vs(const vrt::call_args& a) {
    const std::string collection_name = vrt::str(a["kb_id"]) + collection_suffix;
    ensure_collection(collection_name);
    const py::object chunks = split_entiro_fn(a["text"]);
    const py::str document(a["file_id"]);
    const py::object document_ids = document_namespace(a["kb_id"], document);
    py::list points;
    std::size_t index = 0;
    for (const py::handle chunk : chunks)
        points.append(fulltext_point(chunk, index++, document_ids, a["file_id"], a["source"]));
    // Another save of the document between this upsert and this delete would leave the
    // head of one text with the tail of neither.
    const entiro::document_turn turn(collection_name + '\0' + vrt::str(document));
    py::object result;
    try {
        result = plexa_client.get().attr("upsert")(collection_name, py::arg("points") = points);
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        vrt::call_method(logger.get(), error_method, e.value());
        return py::none();
    }
    try_delete_earlier_points(collection_name, document, points);
    vrt::log("info", vrt::text("save entiro to vs result: ", result));
    return result;
}

vrt::param text_param(std::string name) { return vrt::annotated(vrt::arg(std::move(name)), "str"); }

}  // namespace

// What help(velorin.entiro) says of the module.
constexpr const char* module_doc =
    "A document's full text kept in the knowledge base's full-text collection: split_entiro cuts "
    "the text into chunks and save_entiro_as_payload_to_vs stores them as payload points (a store "
    "of texts, not a similarity index).";

VELORIN_MODULE(entiro, m) {
    m.doc() = module_doc;
    entiro::start_forked_children_with_free_turns();
    vrt::import_names(m, "utils.connections", {"plexa_client"});
    vrt::import_names(m, "utils.dbs", {"collection_exists"});
    vrt::import_names(m, "plexa_client.models",
                      {"VectorParams", "Distance", "FilterSelector", "Filter", "FieldCondition", "MatchValue",
                       "HasIdCondition"});
    vrt::import_names(m, "community.text_splitters", {"RecursiveCharacterTextSplitterByToken"});
    vrt::import_names(m, "utils", {"logger"});
    vrt::import_names(m, "uuid", {"UUID", "uuid5"});
    m.attr("split_entiro") = vrt::function(m, {"split_entiro", {text_param("text")},
                                               "The text cut into the chunks the full-text collection stores."},
                                           split_entiro);
    m.attr("save_entiro_as_payload_to_vs") = vrt::function(
        m,
        {"save_entiro_as_payload_to_vs",
         {text_param("kb_id"), text_param("file_id"), text_param("source"), text_param("text")},
         "Stores a document's full text as payload points of the knowledge base's full-text collection, creating "
         "it when missing; the upsert's result, or None when it failed."},
        save_entiro_as_payload_to_vs);
}
