// What the user and the answer stage get from an executed statement: the result
// table with business headers, its Markdown form, the display type, and the SQL
// answer record attached to every chunk that carries a result.
#include <string>
#include <utility>

#include "tabrix.hpp"

namespace tabrix {
namespace {

// Keys of the chain's chunks and of the answer record, read and written per chunk.
const vrt::name sql_data{"sql_data"}, response_type{"response_type"}, data_source_query_info{"data_source_query_info"},
    db_query{"DbQuery"}, recall_nodes{"recall_nodes"}, metadata{"metadata"}, question_id{"question_id"},
    question{"question"}, question_content{"question_content"}, sql{"sql"}, data_src_id{"data_src_id"},
    data_src_type{"data_src_type"}, dbs_in_sql{"dbs_in_sql"}, show_type{"show_type"}, data_source_id{"dataSourceId"},
    data_source_name{"dataSourceName"}, data_source_type{"dataSourceType"}, db_query_result{"dbQueryResult"},
    show_type_list{"showType"}, query_result{"queryResult"}, relevance{"relevance"}, used{"used"},
    table_type{"table"}, empty_text{""}, comma{","}, join{"join"}, append{"append"};
// Keys and texts of the result table and the display type.
const vrt::name data_key{"data"}, headers_key{"headers"}, headers_id{"headersId"}, offset_key{"offset"},
    limit_key{"limit"}, sql_data_raw{"sql_data_raw"}, data_display_style{"data_display_style"},
    chart_only_style{"chart_style_only"}, text_type{"text"}, text_no_data{"text_no_data"},
    text_with_data{"text_with_data"}, replace{"replace"}, rsplit{"rsplit"}, backtick{"`"}, double_quote{"\""},
    dot{"."};

// The header without backticks and double quotes, and without its qualifiers: the
// text after the last point (a header the engine names after an expression, such as
// "o.amt * 1.5", then simply matches no field).
py::object cleaned_header(py::handle header) {
    py::object name = vrt::call_method(vrt::call_method(header, replace, backtick, empty_text), replace, double_quote,
                                       empty_text);
    if (!vrt::contains(name, dot)) return name;
    const py::list parts(vrt::call_method(name, rsplit, dot, py::int_(1)));
    return parts[1];
}

// The business definition of the first table that describes the column; None when none does.
py::object business_header(py::handle tables_meta_info, py::handle name) {
    for (const py::handle table_name : tables_meta_info) {
        const py::object fields = tables_meta_info[table_name][py::int_(1)];
        if (!fields.contains(name)) continue;
        py::object definition = fields[name];
        if (truthy(definition)) return definition;
    }
    return py::none();
}

py::list list_copy(py::handle items) {
    py::list copy;
    for (const py::handle item : items) copy.append(item);
    return copy;
}

py::object sql_json_extract(const vrt::call_args& a) {
    const py::object& record = a["json_data"];
    const py::object& tables_meta_info = a["table_meta_info"];
    py::object table = vrt::contains(record, data_key) ? py::object(record[data_key]) : py::dict();
    const py::list headers = list_copy(get(table, headers_key, py::list()));
    py::list display = list_copy(headers);
    py::list ids = list_copy(headers);
    for (size_t position = 0; position < headers.size(); ++position) {
        const py::object definition = business_header(tables_meta_info, cleaned_header(headers[position]));
        if (definition.is_none()) continue;
        display[position] = definition;
        ids[position] = headers[position];
    }
    table[headers_key] = display;
    table[headers_id] = ids;
    table[offset_key] = get(record, offset_key);
    table[limit_key] = get(record, limit_key);
    return table;
}

// The Markdown pieces; a table is joined from Python texts, so any text the data
// service sent (a lone surrogate from its JSON included) is written as it is.
const vrt::name line_open{"| "}, cell_separator{" | "}, line_close{" |"}, line_feed{"\n"}, pipe{"|"},
    escaped_pipe{"\\|"}, crlf{"\r\n"}, carriage_return{"\r"}, line_break{"<br>"};

// A text as one table cell: a "|" would end the cell and a line break the row.
py::object markdown_cell(py::handle text) {
    py::object cell = vrt::call_method(text, replace, pipe, escaped_pipe);
    cell = vrt::call_method(cell, replace, crlf, line_break);
    cell = vrt::call_method(cell, replace, carriage_return, line_break);
    return vrt::call_method(cell, replace, line_feed, line_break);
}

// "| a | b |"
py::object table_line(const py::list& cells) {
    return concat(concat(line_open.get(), vrt::call_method(cell_separator, join, cells)), line_close.get());
}

// ":" and as many "-" as the header has characters less two, then ":".
py::str alignment_cell(py::handle header) {
    if (!py::isinstance<py::str>(header))
        vrt::raise(PyExc_TypeError, vrt::text("header must be str, not ", py::type::of(header).attr("__name__")));
    const size_t length = py::len(header);
    return py::str(":" + std::string(length > 2 ? length - 2 : 0, '-') + ":");
}

py::object sql_json_2_md(const vrt::call_args& a) {
    const py::object& table = a["table_data"];
    const py::list headers(vrt::get(table, headers_key, py::list()));
    py::list alignment_cells;
    py::list header_cells;
    for (const py::handle header : headers) {
        alignment_cells.append(alignment_cell(header));
        header_cells.append(markdown_cell(header));
    }
    py::list lines;
    lines.append(table_line(header_cells));
    lines.append(table_line(alignment_cells));
    for (const py::handle row : vrt::get(table, data_key, py::list())) {
        py::list cells;
        for (const py::handle value : row) cells.append(markdown_cell(py::str(value)));
        lines.append(table_line(cells));
    }
    lines.append(empty_text);  // every line ends with a line feed
    return vrt::call_method(line_feed, join, lines);
}

py::object get_show_type(const vrt::call_args& a) {
    const py::object& x = a["x"];
    const py::object raw = x[sql_data_raw];
    const py::object style = x[data_display_style];
    const auto named = [](const vrt::name& text) { return py::reinterpret_borrow<py::object>(text.get()); };
    if (style.equal(chart_only_style.get())) return named(table_type);
    const py::object& requested = a["sql_data_show_type"];
    if (requested.equal(table_type.get()) || requested.equal(text_type.get())) return requested;
    if (!truthy(raw)) return named(text_no_data);
    const py::object member = get(raw, data_key, py::dict());
    if (truthy(member) && !truthy(get(member, data_key, py::list()))) return named(text_no_data);
    const py::int_ rows(py::len(get(member, data_key, py::list())));
    const py::int_ columns(py::len(get(member, headers_key, py::list())));
    const bool small = rows <= a["text_condition_data_row"] && columns <= a["text_condition_headers_num"];
    return named(small ? text_type : text_with_data);
}

// The texts of `dbs_in_sql` joined with ","; the empty text when there are none.
py::object data_source_names(py::handle chunk) {
    const py::object databases = vrt::get(chunk, dbs_in_sql, py::none());
    if (!truthy(databases)) return py::reinterpret_borrow<py::object>(empty_text.get());
    return vrt::call_method(comma, join, databases);
}

py::dict query_result_record(py::handle chunk) {
    py::list show_types;
    show_types.append(vrt::get(chunk, show_type, table_type));
    py::dict result;
    result[show_type_list] = show_types;
    result[query_result] = chunk[sql_data];
    result[relevance] = py::int_(0);
    result[used] = py::bool_(true);
    return result;
}

py::dict answer_record(py::handle chunk) {
    py::dict record;
    record[question_id] = empty_text;
    record[question_content] = empty_text;
    record[sql] = vrt::get(chunk, sql, empty_text);
    record[data_source_id] = vrt::get(chunk, data_src_id, empty_text);
    record[data_source_name] = data_source_names(chunk);
    record[data_source_type] = vrt::get(chunk, data_src_type, empty_text);
    record[db_query_result] = query_result_record(chunk);
    const py::object recalled = vrt::get(chunk, recall_nodes, py::none());
    if (truthy(recalled)) {
        const py::object first_metadata = recalled[py::int_(0)].attr(metadata);
        record[question_id] = vrt::get(first_metadata, question_id, py::none());
        record[question_content] = vrt::get(first_metadata, question, py::none());
    }
    return record;
}

void mark_db_query(py::handle chunk) {
    if (!vrt::contains(chunk, response_type)) {
        py::list types;
        types.append(db_query);
        chunk[response_type] = types;
        return;
    }
    const py::object types = chunk[response_type];
    if (!vrt::contains(types, db_query)) vrt::call_method(types, append, db_query);
}

// Marks a chunk that carries a result and attaches its answer record.
void attach_answer_record(py::handle chunk) {
    mark_db_query(chunk);
    const py::dict record = answer_record(chunk);
    chunk[data_source_query_info] = record;
    vrt::log("info", vrt::text("sql answer show type:", record[db_query_result][show_type_list]));
}

// The input lives in a slot of the arguments, where the garbage collector sees it, and
// a chunk is handed on rather than kept while the stream is suspended.
vrt::async_gen make_sql_chain_metadata_response(vrt::call_args a) {
    const py::object& items = a.slot(vrt::aiter(a["chunks"]));
    while (auto chunk = co_await vrt::next_item{items}) {
        if (!truthy(vrt::get(*chunk, sql_data, py::none()))) continue;
        attach_answer_record(*chunk);
        co_yield std::move(*chunk);
    }
}

}  // namespace

void add_result_shaping(py::module_ m) {
    m.attr("sql_json_extract") =
        vrt::function(m, {"sql_json_extract", {vrt::arg("json_data"), vrt::arg("table_meta_info")},
                          "The result table of a data-service execution result, its headers the fields' business "
                          "definitions."}, sql_json_extract);
    m.attr("sql_json_2_md") =
        vrt::function(m, {"sql_json_2_md", {vrt::arg("table_data")}, " transfer DataFrame to Markdown "}, sql_json_2_md);
    m.attr("get_show_type") = vrt::function(
        m,
        {"get_show_type",
         {vrt::arg("x"), vrt::arg("sql_data_show_type", py::str("auto")), vrt::arg("text_condition_data_row", py::int_(1)),
          vrt::arg("text_condition_headers_num", py::int_(2)), vrt::var_kwargs()},
         "return text or table"},
        get_show_type);
    m.attr("make_sql_chain_metadata_response") = vrt::async_generator_function(
        m, {"make_sql_chain_metadata_response", {vrt::arg("chunks"), vrt::arg("config")},
            "Streams on the chunks that carry a result table, each with the response type \"DbQuery\" and its "
            "data_source_query_info."},
        make_sql_chain_metadata_response);
}

}  // namespace tabrix
