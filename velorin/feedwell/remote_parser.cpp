// The remote parser (the external branch) and the chunk metadata every loaded
// document receives before it goes on to the splitter.
#include <cstdint>

#include "feedwell.hpp"

namespace feedwell {
namespace {

constexpr long success_status = 200;
// Connecting should be quick; parsing a large file is slow, so the reply may take long.
// The whole call is bounded by their sum.
constexpr double default_connect_timeout = 10.0;
constexpr double default_read_timeout = 600.0;
// The most of the parser's reply that is read: a larger one is refused, not held.
constexpr long long default_max_reply_bytes = 64LL * 1024 * 1024;

// Metadata keys and texts: insert_metadata runs per document.
const vrt::name chunk_id_key{"chunk_id"}, groupby_id_key{"groupby_id"}, data_type_key{"data_type"},
    show_content_key{"show_content"}, doc_content_type_key{"doc_content_type"}, source_key{"source"},
    summary_key{"summary"}, metadata_attr{"metadata"};
const vrt::name doc_chunk{"doc-chunk"}, text_type{"text"}, empty_text{""};

const vrt::name loader_api_server_key{"loader_api_server"}, docs_key{"docs"}, page_content_key{"page_content"},
    metadata_key{"metadata"}, metadata_kw{"metadata"}, loads{"loads"}, post{"POST"}, close{"close"},
    status_code{"status_code"}, text_attr{"text"}, content_attr{"content"}, headers_attr{"headers"},
    content_type_header{"content-type"}, charset_param{"charset"}, files_kw{"files"}, file_part{"file"},
    read_binary{"rb"};
const vrt::name parsed_message{"call external parser API success! "},
    failed_message{"call external parser API failed! api server: %s"},
    status_message{"Error: Received response code {}"};
const vrt::global Document{"Document"}, open_file{"_open"}, connect_timeout{"loader_api_connect_timeout"},
    read_timeout{"loader_api_read_timeout"}, max_reply_bytes{"loader_api_max_reply_bytes"};

// What the JSON decoder reads: the reply's text when its content type names a charset,
// else its bytes, which the decoder takes as JSON's own UTF-8. (The web client would
// decode a "text/..." reply without a charset as Latin-1 and garble every other script.)
py::object reply_body(py::handle response) {
    const py::object content_type = vrt::get_item(response.attr(headers_attr), content_type_header, empty_text);
    if (vrt::contains(vrt::call_method(content_type, lower), charset_param)) return response.attr(text_attr);
    return response.attr(content_attr);
}

py::list documents_from_reply(py::handle response) {
    const py::object items = vrt::call_method(json.get(), loads, reply_body(response));
    const py::object document = Document.get();
    py::list docs;
    for (const py::handle item : items) {
        py::dict kwargs;
        kwargs[metadata_kw] = item[metadata_key];
        docs.append(document(item[page_content_key], **kwargs));
    }
    return docs;
}

py::object post_file(const py::object& api_server, py::handle file) {
    py::dict files;
    files[file_part] = file;
    py::dict options;
    options[files_kw] = files;
    const py::object timeout = py::make_tuple(connect_timeout.get(), read_timeout.get());
    const py::object response = vrt::http::send(post, api_server, options, {timeout, max_reply_bytes.get()},
                                                "the remote parser (loader_api_server)");
    const py::object status = response.attr(status_code);
    if (status.equal(py::int_(success_status))) {
        vrt::call_method(logger.get(), info, parsed_message);
        return documents_from_reply(response);
    }
    vrt::call_method(logger.get(), error, failed_message, vrt::http::shown_url(api_server));
    vrt::raise(ApplicationError.get(), vrt::format(status_message, status));
}

// The file stays open for the request only; it is closed on success and failure alike.
py::object post_file_at(const py::object& file_path, const py::object& api_server) {
    const py::object file = open_file(file_path, read_binary);
    py::object docs;
    try {
        docs = post_file(api_server, file);
    } catch (...) {
        if (vrt::handling_thread_end()) throw;  // no GIL to close it with: left to the exiting process
        vrt::call_method(file, close);
        throw;
    }
    vrt::call_method(file, close);
    return docs;
}

py::object call_api(const vrt::call_args& a) {
    const py::object file_path = vrt::get_item(a["inputs"], file_path_key);
    const py::object api_server = vrt::get_item(configurable_of(a["config"]), loader_api_server_key);
    if (!truthy(api_server)) return py::none();
    return post_file_at(file_path, api_server);
}

// The value stored under `key`, or `fallback` when the key is absent.
py::object stored_or(py::handle meta, const vrt::name& key, const vrt::name& fallback) {
    return vrt::contains(meta, key) ? py::object(meta[key]) : py::reinterpret_borrow<py::object>(fallback.get());
}

// True when `key` holds a set value (present and not empty, not None).
bool holds_set_value(py::handle meta, const vrt::name& key) { return vrt::contains(meta, key) && truthy(meta[key]); }

void write_chunk_metadata(py::handle meta, std::uint64_t index) {
    const py::str chunk_id(vrt::uuid_text(index));
    meta[chunk_id_key] = chunk_id;
    meta[groupby_id_key] = chunk_id;
    meta[data_type_key] = doc_chunk;
    meta[show_content_key] = stored_or(meta, show_content_key, empty_text);
    if (!holds_set_value(meta, doc_content_type_key)) meta[doc_content_type_key] = text_type;
    meta[source_key] = stored_or(meta, source_key, empty_text);
    if (!holds_set_value(meta, summary_key)) meta[summary_key] = empty_text;
}

py::object insert_metadata(const vrt::call_args& a) {
    const py::object& docs = a["docs"];
    std::uint64_t index = 0;
    for (const py::handle doc : docs) write_chunk_metadata(doc.attr(metadata_attr), index++);
    py::dict result;
    result[docs_key] = docs;
    return result;
}

}  // namespace

void add_remote_parser(py::module_ m) {
    m.attr("_open") = py::module_::import("io").attr("open");
    m.attr("loader_api_connect_timeout") = default_connect_timeout;
    m.attr("loader_api_read_timeout") = default_read_timeout;
    m.attr("loader_api_max_reply_bytes") = py::int_(default_max_reply_bytes);
    m.attr("call_api") = vrt::function(m, {"call_api", {vrt::arg("inputs"), vrt::arg("config")},
                                           "Posts the file to the remote document parser the run configuration "
                                           "names and rebuilds its reply into documents."}, call_api);
    m.attr("insert_metadata") = vrt::function(m, {"insert_metadata", {vrt::arg("docs")},
                                                  "Gives every loaded document the loader's chunk metadata (in "
                                                  "place) and returns {\"docs\": the documents}."}, insert_metadata);
}

}  // namespace feedwell
