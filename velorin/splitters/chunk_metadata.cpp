// Chunk metadata after splitting: chunks are numbered by their place in the list, and
// in a spreadsheet's chunks each sheet's header block heads that sheet's later chunks.
#include <cstdint>

#include "splitters.hpp"

namespace splitters {
namespace {

// Keys and texts: update_metadata runs per chunk.
const vrt::name chunk_id_key{"chunk_id"}, groupby_id_key{"groupby_id"}, data_type_key{"data_type"},
    doc_content_key{"doc_content"}, show_content_key{"show_content"}, doc_content_type_key{"doc_content_type"},
    source_key{"source"}, summary_key{"summary"}, sheet_name_key{"sheet_name"}, metadata_attr{"metadata"},
    page_content_attr{"page_content"}, endswith{"endswith"}, partition{"partition"};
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

bool is_spreadsheet(py::handle meta) {
    const py::tuple suffixes = py::make_tuple(xls_suffix, xlsx_suffix);
    return truthy(vrt::call_method(meta[source_key], endswith, suffixes));
}

// A sheet's header block, from the sheet's first chunk: its text before the header
// marker. Without the marker, a named sheet (one the loader read on its own) has the
// whole chunk as its block: the splitter cut the header off alone. A workbook read as
// one text has no sheet name and no marker, and its first chunk is rows, not a header.
py::object sheet_header(py::handle chunk, py::handle sheet_name) {
    const py::object text = chunk.attr(page_content_attr);
    const py::object parts = vrt::call_method(text, partition, header_marker);
    if (truthy(parts[py::int_(1)]) || truthy(sheet_name)) return parts[py::int_(0)];
    return as_object(empty_text);
}

// Walks a spreadsheet's chunks in order: a chunk whose "sheet_name" differs from the
// chunk before it begins a sheet and gives the header block of the chunks that follow
// it in that sheet; no chunk is headed by another sheet's block.
class sheet_headers {
public:
    void head(py::handle chunk, py::handle meta) {
        const py::object sheet_name = vrt::get_item(meta, sheet_name_key);
        if (!started_ || !sheet_name.equal(sheet_name_)) {
            started_ = true;
            sheet_name_ = sheet_name;
            header_ = sheet_header(chunk, sheet_name);
        } else if (truthy(header_)) {
            chunk.attr(page_content_attr) = header_ + as_object(header_marker) + chunk.attr(page_content_attr);
        }
    }

private:
    bool started_ = false;
    py::object sheet_name_, header_;
};

py::object update_metadata(const vrt::call_args& a) {
    vrt::call_method(logger.get(), info, updating_message);
    bool spreadsheet = false;
    sheet_headers headers;
    std::uint64_t index = 0;
    for (const py::handle chunk : a["docs"]) {
        const py::object meta = chunk.attr(metadata_attr);
        write_chunk_metadata(meta, index);
        if (index == 0) spreadsheet = is_spreadsheet(meta);
        if (spreadsheet) headers.head(chunk, meta);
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
