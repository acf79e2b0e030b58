// The schema text that the SQL prompts show the model, streamed in pieces of a
// configured length, and the column that binds a table's rows to an agent.
#include <string>

#include "tabrix.hpp"

namespace tabrix {
namespace {

constexpr const char* table_heading = "\n表名:";
constexpr const char* definition_heading = ", 表定义:";
constexpr const char* fields_heading = ", 字段名及定义：\n";
constexpr const char* requirements_heading = "相关要求如下:\n";
constexpr const char* rules_separator = ":";
constexpr const char* prompt_separator = "：";
constexpr long long default_max_length = 4096;

const vrt::name data_src_data{"data_src_data"}, tables_info{"tables_info"}, table_names_key{"table_names"},
    table_max_length{"table_max_length"};
const vrt::global get_global_config_info{"get_global_config_info"};

py::object member(py::handle entry, int position) { return entry[py::int_(position)]; }

// "\n表名:<name>[, 表定义:<definition>], 字段名及定义：\n"
void append_heading(std::string& out, py::handle table_name, py::handle entry) {
    out += table_heading;
    out += utf8_of(table_name, "table name");
    const py::object definition = member(entry, 0);
    if (truthy(definition)) {
        out += definition_heading;
        out += utf8_of(definition, "table definition");
    }
    out += fields_heading;
}

// "<name>[<separator><definition>];"
void append_field(std::string& out, py::handle name, py::handle definition, const char* separator) {
    out += utf8_of(name, "field name");
    if (truthy(definition)) {
        out += separator;
        out += utf8_of(definition, "field definition");
    }
    out += ';';
}

void append_requirements(std::string& out, py::handle entry) {
    if (py::len(entry) < 4) return;
    const py::object requirements = member(entry, 3);
    if (!truthy(requirements)) return;
    out += requirements_heading;
    out += vrt::str(py::str(";").attr("join")(requirements));
    out += '\n';
}

void append_table_with_rules(std::string& out, py::handle table_name, py::handle entry) {
    append_heading(out, table_name, entry);
    for_each_item(member(entry, 1), [&](py::handle name, py::handle definition) {
        append_field(out, name, definition, rules_separator);
    });
    append_requirements(out, entry);
}

// A field without name and definition is left out of the prompt.
void append_table_for_prompt(std::string& out, py::handle table_name, py::handle entry) {
    append_heading(out, table_name, entry);
    for_each_item(member(entry, 1), [&](py::handle name, py::handle definition) {
        if (!truthy(name) && !truthy(definition)) {
            vrt::log("warning", vrt::text("not table data for ", table_name));
            return;
        }
        append_field(out, name, definition, prompt_separator);
    });
}

py::object get_table_schema_and_rules(const vrt::call_args& a) {
    const py::object& table_names = a["table_names"];
    const bool only_named = truthy(table_names);
    std::string text;
    for_each_item(a["tables_meta_info"], [&](py::handle table_name, py::handle entry) {
        if (only_named && !table_names.contains(table_name)) return;
        append_table_with_rules(text, table_name, entry);
    });
    vrt::log("debug", "tables info for sql:" + text);
    return vrt::py_text(text);
}

// The host's length limit; no value, the empty text or zero mean the default.
long long max_length() {
    const py::object setting = get_global_config_info(table_max_length);
    if (!truthy(setting)) return default_max_length;
    return vrt::to_int(setting).cast<long long>();
}

// The schema chunk under construction: its text, its table names and their count.
// Taken before every yield, so while the stream is suspended it holds no table name.
class schema_chunk {
public:
    void add(py::handle table_name, py::handle entry) {
        const size_t start = text_.size();
        append_table_for_prompt(text_, table_name, entry);
        text_length_ += code_points(std::string_view(text_).substr(start));
        measured_length_ = text_length_;
        names_.append(table_name);
        ++count_;
    }
    // One (name, entry) pair of table_entries.
    void add(py::handle pair) { add(pair[py::int_(0)], pair[py::int_(1)]); }
    bool exceeds(long long limit) const { return count_ >= 2 && static_cast<long long>(text_length_) > limit; }
    size_t count() const { return count_; }
    size_t measured_length() const { return measured_length_; }
    const py::list& table_names() const { return names_; }

    // {"tables_info": text, "table_names": names}; the chunk starts again empty.
    py::dict take() {
        py::dict chunk;
        chunk[tables_info] = vrt::py_text(text_);
        chunk[table_names_key] = names_;
        text_.clear();
        text_length_ = 0;
        names_ = py::list();
        count_ = 0;
        return chunk;
    }

private:
    std::string text_;
    py::list names_;
    size_t count_ = 0;
    size_t text_length_ = 0;      // characters of text_
    size_t measured_length_ = 0;  // as measured after the last table, kept across a split
};

// The map's (name, entry) pairs in its order, taken out first: a native frame cannot
// yield from inside a callback.
py::list table_entries(py::handle tables) {
    py::list entries;
    for_each_item(tables, [&](py::handle table_name, py::handle entry) {
        entries.append(py::make_tuple(table_name, entry));
    });
    return entries;
}

// What the stream keeps across a suspension (its input, the table map and its entries)
// lives in slots of its arguments, where the garbage collector sees it.
vrt::async_gen get_table_schema(vrt::call_args a) {
    py::object& tables = a.slot();
    py::object& items = a.slot(vrt::aiter(a["chunks"]));
    while (auto chunk = co_await vrt::next_item{items}) {
        if (vrt::contains(*chunk, data_src_data)) tables = (*chunk)[data_src_data];
    }
    items = py::object();  // the input is read to its end
    if (!tables || !truthy(tables)) raise_host("DBInfoError");
    const py::object& entries = a.slot(table_entries(tables));
    schema_chunk chunk;
    for (size_t i = 0, count = py::len(entries); i < count; ++i) {
        chunk.add(entries[py::int_(i)]);
        if (!chunk.exceeds(max_length())) continue;
        vrt::log("info", vrt::text("split tables into ", chunk.count(), " ", chunk.table_names(), " exceed length ",
                                   chunk.measured_length()));
        co_yield chunk.take();
    }
    vrt::log("info", vrt::text("get_table_schema ", chunk.table_names(), " ", chunk.count(), " ", chunk.measured_length()));
    co_yield chunk.take();
}

py::object get_table_agent_id_filed_name(const vrt::call_args& a) {
    py::object found = py::str("");
    const py::object& tables = a["tables_meta_info"];
    for (const py::handle table_name : tables) {
        const py::object entry = tables[table_name];
        if (py::len(entry) < 3) continue;
        py::object field = member(entry, 2);
        if (truthy(field)) return field;
    }
    return found;
}

}  // namespace

void add_schema_text(py::module_ m) {
    m.attr("get_table_schema_and_rules") = vrt::function(
        m,
        {"get_table_schema_and_rules",
         {vrt::arg("tables_meta_info"), vrt::annotated(vrt::arg("table_names", py::none()), "Optional[List[str]]")},
         "The schema text of the tables (all, or those named in table_names) with their requirements, for the "
         "model's SQL prompt.",
         "",
         "str"},
        get_table_schema_and_rules);
    m.attr("get_table_schema") =
        vrt::async_generator_function(m, {"get_table_schema", {vrt::arg("chunks")},
                                          "Streams the schema text of each chunk's tables in pieces of the "
                                          "\"table_max_length\" setting."}, get_table_schema);
    m.attr("get_table_agent_id_filed_name") = vrt::function(
        m,
        {"get_table_agent_id_filed_name", {vrt::arg("tables_meta_info")},
         "The column that binds the tables' rows to agents, or the empty text.", "", "str"},
        get_table_agent_id_filed_name);
}

}  // namespace tabrix
