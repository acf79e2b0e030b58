// Chunk metadata after splitting: chunks are numbered by their place in the list, and
// a spreadsheet's header block (from its first chunk) heads every later chunk.
#include <cstdint>

#include <pybind11/gil_safe_call_once.h>

#include "splitters.hpp"

namespace splitters {
namespace {

// Keys and texts made once per module: update_metadata runs per chunk.
struct chunk_names {
    py::str chunk_id{"chunk_id"}, groupby_id{"groupby_id"}, data_type{"data_type"}, doc_content{"doc_content"},
        show_content{"show_content"}, doc_content_type{"doc_content_type"}, source{"source"}, summary{"summary"},
        metadata{"metadata"}, page_content{"page_content"};
    py::str doc_chunk{"doc-chunk"}, text{"text"}, empty{""}, header_marker{"\n\n\n"};
    py::tuple spreadsheet_suffixes = py::make_tuple(".xls", ".xlsx");
};

const chunk_names& names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<chunk_names> storage;
    return storage.call_once_and_store_result([] { return chunk_names(); }).get_stored();
}

// The stored value when it is set, else `fallback`.
py::object set_value_or(py::handle meta, const py::str& key, const py::str& fallback) {
    if (meta.contains(key)) {
        py::object value = meta[key];
        if (truthy(value)) return value;
    }
    return fallback;
}

void write_chunk_metadata(py::handle meta, std::uint64_t index) {
    const chunk_names& n = names();
    const py::str chunk_id(vrt::uuid_text(index));
    meta[n.chunk_id] = chunk_id;
    meta[n.groupby_id] = chunk_id;
    meta[n.data_type] = set_value_or(meta, n.data_type, n.doc_chunk);
    meta[n.doc_content] = n.empty;
    meta[n.show_content] = n.empty;
    meta[n.doc_content_type] = set_value_or(meta, n.doc_content_type, n.text);
    meta[n.source] = meta.contains(n.source) ? py::object(meta[n.source]) : py::object(n.empty);
    meta[n.summary] = n.empty;
}

// The first chunk's text before the header marker, when the chunk comes from a spreadsheet.
py::object spreadsheet_header(py::handle chunk, py::handle meta) {
    const chunk_names& n = names();
    if (!truthy(py::object(meta[n.source]).attr("endswith")(n.spreadsheet_suffixes))) return n.empty;
    return chunk.attr(n.page_content).attr("partition")(n.header_marker)[py::int_(0)];
}

py::object update_metadata(const vrt::call_args& a) {
    const chunk_names& n = names();
    vrt::log("info", "update metadata after splitter.");
    py::object header = n.empty;
    std::uint64_t index = 0;
    for (const py::handle chunk : a["docs"]) {
        const py::object meta = chunk.attr(n.metadata);
        write_chunk_metadata(meta, index);
        if (index == 0) {
            header = spreadsheet_header(chunk, meta);
        } else if (truthy(header)) {
            chunk.attr(n.page_content) = header + n.header_marker + chunk.attr(n.page_content);
        }
        ++index;
    }
    return a["docs"];
}

}  // namespace

void add_chunk_metadata(py::module_ m) {
    m.attr("update_metadata") = vrt::function(m, {"update_metadata", {vrt::arg("docs")}}, update_metadata);
}

}  // namespace splitters
