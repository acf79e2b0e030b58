// Chunk metadata after splitting: chunks are numbered by their place in the list, and
// a spreadsheet's header block (from its first chunk) heads every later chunk.
#include <cstdint>

#include "splitters.hpp"

namespace splitters {
namespace {

// Keys and texts: update_metadata runs per chunk.
const vrt::name chunk_id_key{"chunk_id"}, groupby_id_key{"groupby_id"}, data_type_key{"data_type"},
    doc_content_key{"doc_content"}, show_content_key{"show_content"}, doc_content_type_key{"doc_content_type"},
    source_key{"source"}, summary_key{"summary"}, metadata_attr{"metadata"}, page_content_attr{"page_content"},
    endswith{"endswith"}, partition{"partition"};
const vrt::name doc_chunk{"doc-chunk"}, text_type{"text"}, empty_text{""}, header_marker{"\n\n\n"},
    xls_suffix{".xls"}, xlsx_suffix{".xlsx"}, updating_message{"update metadata after splitter."};

py::object as_object(const vrt::name& text) { return py::reinterpret_borrow<py::object>(text.get()); }

// The stored value when it is set, else `fallback`.
py::object set_value_or(py::handle meta, const vrt::name& key, const vrt::name& fallback) {
    if (vrt::contains(meta, key)) {
        py::object value = meta[key];
        if (truthy(value)) return value;
    }
    return as_object(fallback);
}

void write_chunk_metadata(py::handle meta, std::uint64_t index) {
    const py::str chunk_id(vrt::uuid_text(index));
    meta[chunk_id_key] = chunk_id;
    meta[groupby_id_key] = chunk_id;
    meta[data_type_key] = set_value_or(meta, data_type_key, doc_chunk);
    meta[doc_content_key] = empty_text;
    meta[show_content_key] = empty_text;
    meta[doc_content_type_key] = set_value_or(meta, doc_content_type_key, text_type);
    meta[source_key] = vrt::contains(meta, source_key) ? py::object(meta[source_key]) : as_object(empty_text);
    meta[summary_key] = empty_text;
}

// The first chunk's text before the header marker, when the chunk comes from a spreadsheet.
py::object spreadsheet_header(py::handle chunk, py::handle meta) {
    const py::object source = meta[source_key];
    const py::tuple suffixes = py::make_tuple(xls_suffix, xlsx_suffix);
    if (!truthy(vrt::call_method(source, endswith, suffixes))) return as_object(empty_text);
    return vrt::call_method(chunk.attr(page_content_attr), partition, header_marker)[py::int_(0)];
}

py::object update_metadata(const vrt::call_args& a) {
    vrt::call_method(logger.get(), info, updating_message);
    py::object header = as_object(empty_text);
    std::uint64_t index = 0;
    for (const py::handle chunk : a["docs"]) {
        const py::object meta = chunk.attr(metadata_attr);
        write_chunk_metadata(meta, index);
        if (index == 0) {
            header = spreadsheet_header(chunk, meta);
        } else if (truthy(header)) {
            chunk.attr(page_content_attr) = header + as_object(header_marker) + chunk.attr(page_content_attr);
        }
        ++index;
    }
    return a["docs"];
}

}  // namespace

void add_chunk_metadata(py::module_ m) {
    m.attr("update_metadata") = vrt::function(m, {"update_metadata", {vrt::arg("docs")},
                                                  "Numbers the chunks of one document and gives them their chunk "
                                                  "metadata (in place); returns the same list."}, update_metadata);
}

}  // namespace splitters
