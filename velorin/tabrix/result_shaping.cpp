// What the user and the answer stage get from an executed statement: the result
// table with business headers, its Markdown form, the display type, and the SQL
// answer record attached to every chunk that carries a result.
#include <string>

#include "tabrix.hpp"

namespace tabrix {
namespace {

constexpr const char* chart_only_style = "chart_style_only";

// The header without backticks and double quotes, and without a table qualifier.
py::object cleaned_header(py::handle header) {
    py::object name = header.attr("replace")("`", "").attr("replace")("\"", "");
    if (!name.contains(".")) return name;
    const py::list parts(name.attr("split")("."));
    if (py::len(parts) != 2) vrt::raise(PyExc_ValueError, vrt::text("too many values to unpack (expected 2)"));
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
    const py::str data_key("data");
    py::object table = record.contains(data_key) ? py::object(record[data_key]) : py::dict();
    const py::list headers = list_copy(get(table, "headers", py::list()));
    py::list display = list_copy(headers);
    py::list ids = list_copy(headers);
    for (size_t position = 0; position < headers.size(); ++position) {
        const py::object definition = business_header(tables_meta_info, cleaned_header(headers[position]));
        if (definition.is_none()) continue;
        display[position] = definition;
        ids[position] = headers[position];
    }
    table["headers"] = display;
    table["headersId"] = ids;
    table["offset"] = get(record, "offset");
    table["limit"] = get(record, "limit");
    return table;
}

// "| a | b |"
std::string table_line(const py::list& cells) {
    std::string line = "| ";
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) line += " | ";
        line += cells[i].cast<std::string_view>();
    }
    return line + " |";
}

py::object sql_json_2_md(const vrt::call_args& a) {
    const py::object& table = a["table_data"];
    const py::list headers(get(table, "headers", py::list()));
    py::list header_cells;
    py::list alignment_cells;
    for (const py::handle header : headers) {
        header_cells.append(py::str(utf8_of(header, "header")));
        const size_t length = code_points(utf8_of(header, "header"));
        alignment_cells.append(py::str(":" + std::string(length > 2 ? length - 2 : 0, '-') + ":"));
    }
    std::string text = table_line(header_cells) + "\n" + table_line(alignment_cells) + "\n";
    for (const py::handle row : get(table, "data", py::list())) {
        py::list cells;
        for (const py::handle value : row) cells.append(py::str(value));
        text += table_line(cells) + "\n";
    }
    return py::str(text);
}

py::object get_show_type(const vrt::call_args& a) {
    const py::object& x = a["x"];
    const py::object raw = x[py::str("sql_data_raw")];
    const py::object style = x[py::str("data_display_style")];
    if (style.equal(py::str(chart_only_style))) return py::str("table");
    const py::object& requested = a["sql_data_show_type"];
    if (requested.equal(py::str("table")) || requested.equal(py::str("text"))) return requested;
    if (!truthy(raw)) return py::str("text_no_data");
    const py::object member = get(raw, "data", py::dict());
    if (truthy(member) && !truthy(get(member, "data", py::list()))) return py::str("text_no_data");
    const py::int_ rows(py::len(get(member, "data", py::list())));
    const py::int_ columns(py::len(get(member, "headers", py::list())));
    const bool small = rows <= a["text_condition_data_row"] && columns <= a["text_condition_headers_num"];
    return py::str(small ? "text" : "text_with_data");
}

// The texts of `dbs_in_sql` joined with ","; the empty text when there are none.
py::object data_source_names(py::handle chunk) {
    const py::object databases = get(chunk, names().dbs_in_sql);
    if (!truthy(databases)) return names().empty;
    return names().comma.attr("join")(databases);
}

py::dict query_result_record(py::handle chunk) {
    const constant_names& n = names();
    py::list show_type;
    show_type.append(get(chunk, n.show_type, n.table));
    py::dict result;
    result[n.show_type_key] = show_type;
    result[n.query_result] = chunk[n.sql_data];
    result[n.relevance] = py::int_(0);
    result[n.used] = py::bool_(true);
    return result;
}

py::dict answer_record(py::handle chunk) {
    const constant_names& n = names();
    py::dict record;
    record[n.question_id] = n.empty;
    record[n.question_content] = n.empty;
    record[n.sql] = get(chunk, n.sql, n.empty);
    record[n.data_source_id_key] = get(chunk, n.data_src_id, n.empty);
    record[n.data_source_name_key] = data_source_names(chunk);
    record[n.data_source_type_key] = get(chunk, n.data_src_type, n.empty);
    record[n.db_query_result] = query_result_record(chunk);
    const py::object recalled = get(chunk, n.recall_nodes);
    if (truthy(recalled)) {
        const py::object metadata = recalled[py::int_(0)].attr("metadata");
        record[n.question_id] = get(metadata, n.question_id);
        record[n.question_content] = get(metadata, n.question);
    }
    return record;
}

void mark_db_query(py::handle chunk) {
    const constant_names& n = names();
    if (!chunk.contains(n.response_type)) {
        py::list types;
        types.append(n.db_query);
        chunk[n.response_type] = types;
        return;
    }
    const py::object types = chunk[n.response_type];
    if (!types.contains(n.db_query)) types.attr("append")(n.db_query);
}

vrt::async_gen make_sql_chain_metadata_response(vrt::call_args a) {
    py::object items = vrt::aiter(a["chunks"]);
    while (auto chunk = co_await vrt::next_item{items}) {
        if (!truthy(get(*chunk, names().sql_data))) continue;
        mark_db_query(*chunk);
        const py::dict record = answer_record(*chunk);
        (*chunk)[names().data_source_query_info] = record;
        vrt::log("info", vrt::text("sql answer show type:", record[names().db_query_result][names().show_type_key]));
        co_yield *chunk;
    }
}

}  // namespace

void add_result_shaping(py::module_ m) {
    m.attr("sql_json_extract") =
        vrt::function(m, {"sql_json_extract", {vrt::arg("json_data"), vrt::arg("table_meta_info")}}, sql_json_extract);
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
        m, {"make_sql_chain_metadata_response", {vrt::arg("chunks"), vrt::arg("config")}},
        make_sql_chain_metadata_response);
}

}  // namespace tabrix
