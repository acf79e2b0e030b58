// The statement narrowed to the caller's agent: the condition `column = 'agent'` is
// written into the model's SQL text, and the parser then confirms that the result
// can only return the agent's rows. When it cannot, the conditions are spliced into the
// model's own text where the parse places them (the model's conditions on the column
// replaced, the condition put in the WHERE of every block, or the ON of every outer
// join, that lacks it), and the result is read and confirmed again; or the statement
// is refused. A statement that reads no table bound to an agent runs as written.
//
// The statement is read in the dialect of the data source's engine when the caller
// names it, otherwise in every dialect of `agent_sql_dialects`.
#include <string>
#include <utility>

#include "statement_guard.hpp"
#include "statement_splice.hpp"

namespace tabrix {
namespace {

// A condition on the agent column that the model wrote: a comparison or an IN list.
constexpr const char* column_condition_tail =
    R"re(\s*([><]?=\s*[\'"]?[\w]+[\'"]?|IN\s*\(\s*[\'"]?[\w]+[\'"]?\s*(,\s*[\'"]?[\w]+[\'"]?)*\s*\)))re";
const vrt::name clause_keywords[] = {vrt::name("GROUP BY"), vrt::name("ORDER BY"), vrt::name("LIMIT")};
constexpr const char* refusal = "SQL refused, it cannot be narrowed to the caller's agent: ";

const vrt::global re_module{"re"}, any_where_pattern{"_any_where"}, agent_sql_dialects{"agent_sql_dialects"},
    agent_sql_engine_dialects{"agent_sql_engine_dialects"}, agent_sql_max_length{"agent_sql_max_length"};
// Method names, and texts the rewrite puts together, made once.
const vrt::name lower_name{"lower"}, compile_name{"compile"}, search_name{"search"}, sub_name{"sub"},
    replace_name{"replace"}, strip_name{"strip"}, endswith_name{"endswith"}, ignorecase_name{"IGNORECASE"},
    word_boundary{"\\b"}, condition_tail{column_condition_tail}, where_text{"WHERE "}, and_text{" AND "},
    appended_where{" WHERE "}, opening_quote{" = '"}, quote{"'"}, doubled_quote{"''"}, backslash{"\\"},
    doubled_backslash{"\\\\"}, blank{" "}, semicolon{";"}, sqlite_name{"sqlite"};

// Long enough for any statement a model writes, short enough that reading one never
// holds the interpreter for long.
constexpr size_t default_max_length = 65536;

[[noreturn]] void refuse(const std::string& reason) { raise_host("SqlExceuteError", vrt::py_text(refusal + reason)); }

// `replacement` for re.sub, taken literally.
py::object literal_replacement(const py::object& text) { return text.attr(replace_name)(backslash, doubled_backslash); }

// The model's statement with the condition written in as text: in place of the
// model's own condition on the column, after every WHERE, before the first clause
// that may follow a WHERE, or at the end.
py::object written_condition(const py::object& statement, const py::object& column, const py::object& condition) {
    const py::object re = re_module.get();
    // The column is the caller's name, so the pattern is made per call (re caches it).
    const py::object column_pattern =
        re.attr(compile_name)(concat(concat(word_boundary, column), condition_tail), re.attr(ignorecase_name));
    if (!column_pattern.attr(search_name)(statement).is_none())
        return column_pattern.attr(sub_name)(literal_replacement(condition), statement);
    const py::object any_where = any_where_pattern.get();
    if (!any_where.attr(search_name)(statement).is_none())
        return any_where.attr(sub_name)(literal_replacement(concat(concat(where_text, condition), and_text)), statement);
    for (const vrt::name& keyword : clause_keywords) {
        if (vrt::contains(statement, keyword))
            return statement.attr(replace_name)(keyword, concat(concat(concat(where_text, condition), blank), keyword));
    }
    return concat(concat(statement, appended_where), condition);
}

// The checks of every dialect together: the first reason any gives.
statement_check checked_in_every(py::handle sql, const agent_filter& filter, py::handle dialects,
                                 py::handle quoted_text = py::handle()) {
    statement_check all;
    for (const py::handle dialect : dialects) {
        const statement_check check = check_statement(sql, filter, dialect, quoted_text);
        if (!check.reason.empty()) return check;
        all.quotes_text = all.quotes_text || check.quotes_text;
        all.reads_agent_table = all.reads_agent_table || check.reads_agent_table;
        all.reads_other_binding = all.reads_other_binding || check.reads_other_binding;
    }
    return all;
}

// The model's statement narrowed in the first dialect whose splice every dialect reads
// as narrowed to the agent (a later one serves when the engine's own spelling of a
// function is not read by the others).
py::object spliced_in_some_dialect(const py::object& statement, const agent_filter& filter, const py::list& dialects) {
    std::string first_problem;
    for (const py::handle dialect : dialects) {
        const narrowing_plan plan = plan_narrowing(statement, filter, dialect);
        narrowed spliced{statement, plan.problem};
        if (plan.problem.empty() && (!plan.sites.empty() || !plan.model_conditions.empty()))
            spliced = splice_conditions(statement, plan, filter, dialect);
        std::string problem = spliced.problem;
        if (problem.empty()) problem = checked_in_every(spliced.statement, filter, dialects).reason;
        if (problem.empty()) return spliced.statement;
        if (first_problem.empty()) first_problem = problem;
    }
    refuse(first_problem);
}

bool reads_as_sqlite(py::handle dialects) {
    for (const py::handle dialect : dialects)
        if (py::str(dialect).attr(lower_name)().equal(sqlite_name.get())) return true;
    return false;
}

bool needs_quoting_in_any(py::handle column, py::handle dialects) {
    for (const py::handle dialect : dialects)
        if (column_needs_quoting(column, dialect)) return true;
    return false;
}

py::list configured_dialects() {
    py::list dialects(agent_sql_dialects.get());
    if (py::len(dialects) == 0) vrt::raise(PyExc_ValueError, "agent_sql_dialects names no SQL dialect");
    return dialects;
}

// The engine's own dialect alone, so a statement valid for it is never refused for
// another grammar; without an engine, the configured dialects.
py::list dialects_for(py::handle engine) {
    if (engine.is_none()) return configured_dialects();
    py::object dialect = py::none();
    if (py::isinstance<py::str>(engine))
        dialect = vrt::get_item(agent_sql_engine_dialects.get(), engine.attr(lower_name)(), py::none());
    if (dialect.is_none()) refuse("the data source type " + vrt::str(py::repr(engine)) + " has no known SQL dialect");
    py::list dialects;
    dialects.append(dialect);
    return dialects;
}

void refuse_oversized(py::handle sql) {
    const py::object setting = agent_sql_max_length.get();
    if (!py::isinstance<py::int_>(setting) || py::int_(setting).cast<long long>() < 0)
        vrt::raise(PyExc_TypeError, "agent_sql_max_length must be a whole number of characters");
    const size_t limit = setting.cast<size_t>();
    const size_t length = py::len(sql);
    if (length > limit)
        refuse("it is " + std::to_string(length) + " characters long, more than the " + std::to_string(limit) +
               " allowed");
}

// Each entry of the host's map by "database.table" and by "table", widely folded; the
// guard picks those the engine may read a name as.
void add_binding(agent_filter& filter, const std::string& spelling, const py::object& column) {
    filter.bindings[widely_folded(spelling)].push_back({column, spelling});
}

agent_filter filter_for(const py::object& column, const py::str& agent, py::handle engine,
                        py::handle tables_meta_info) {
    agent_filter filter{py::str(column), py::str(column.attr(lower_name)()), widely_folded(vrt::str(column)), agent,
                        {}, {}, {}};
    if (py::isinstance<py::str>(engine)) filter.engine = vrt::str(engine.attr(lower_name)());
    if (tables_meta_info.is_none()) return filter;
    for_each_item(tables_meta_info, [&](py::handle key, py::handle entry) {
        // Member 3 of an entry names the table's agent column; empty when it has none.
        if (py::len(entry) < 3) return;
        const py::object member = entry[py::int_(2)];
        const py::object bound = truthy(member) ? py::object(py::str(member)) : py::object(py::none());
        const std::string table_key = vrt::str(py::str(key));
        add_binding(filter, table_key, bound);
        if (const size_t dot = table_key.rfind('.'); dot != std::string::npos) add_binding(filter, table_key.substr(dot + 1), bound);
        if (bound.is_none()) return;
        if (std::string other = widely_folded(vrt::str(bound)); other != filter.column_key)
            filter.other_column_keys.push_back(std::move(other));
    });
    return filter;
}

py::object post_handle_add_agent_id(const vrt::call_args& a) {
    const py::object& agent_id = a["agent_id"];
    const py::object& column = a["filed_name"];
    const py::object& sql = a["sql"];
    if (!truthy(agent_id) || !truthy(column)) return sql;

    const py::list dialects = dialects_for(a["data_source_type"]);
    refuse_oversized(sql);
    const py::str agent(agent_id);
    // MySQL reads a backslash in a string as an escape and SQLite as a character: no
    // one literal says the same to both.
    if (vrt::contains(agent, backslash)) refuse("the agent id holds a backslash");

    py::object statement = sql.attr(strip_name)(blank);
    if (truthy(statement.attr(endswith_name)(semicolon))) statement = statement[py::slice(0, -1, 1)];
    const py::object condition =
        concat(concat(concat(column, opening_quote), agent.attr(replace_name)(quote, doubled_quote)), quote);

    agent_filter filter = filter_for(column, agent, a["data_source_type"], a["tables_meta_info"]);
    filter.keeps_row_ids = reads_as_sqlite(dialects);
    const py::object written = written_condition(statement, column, condition);
    // The text rewrite writes the column as it is, which a keyword (`group`) cannot stand.
    if (!needs_quoting_in_any(column, dialects)) {
        // It also writes into quoted texts ("elsewhere" holds a WHERE) and comments
        // (`-- where paid`), which then say something else: every condition it writes
        // begins `column = '`.
        const py::object written_start = concat(filter.column_lower, opening_quote);
        const statement_check text_rewrite = checked_in_every(written, filter, dialects, written_start);
        // A table bound by another column, or by none, needs conditions of its own.
        if (text_rewrite.reason.empty() && text_rewrite.reads_agent_table && !text_rewrite.reads_other_binding &&
            !text_rewrite.quotes_text)
            return written;
    }
    return spliced_in_some_dialect(statement, filter, dialects);
}

}  // namespace

void add_agent_condition(py::module_ m) {
    const py::object re = py::module_::import("re");
    m.attr("_any_where") = re.attr("compile")("WHERE", re.attr("IGNORECASE"));
    // The first dialect places the conditions in the model's text; a statement runs only
    // when every one of them reads it as narrowed to the agent.
    py::list dialects;
    dialects.append("mysql");
    dialects.append("sqlite");
    m.attr("agent_sql_dialects") = dialects;
    // The parser's dialect for each engine type that get_data_source_type gives.
    py::dict engines;
    engines["mysql"] = "mysql";
    engines["mariadb"] = "mysql";
    engines["sqlite"] = "sqlite";
    m.attr("agent_sql_engine_dialects") = engines;
    m.attr("agent_sql_max_length") = default_max_length;
    m.attr("sqlglot") = py::module_::import("sqlglot");
    m.attr("post_handle_add_agent_id") = vrt::function(
        m,
        {"post_handle_add_agent_id",
         {vrt::arg("agent_id"), vrt::arg("filed_name"), vrt::arg("sql"), vrt::kwonly("data_source_type", py::none()),
          vrt::kwonly("tables_meta_info", py::none())},
         "The statement narrowed to the caller's agent: filed_name = agent_id in every block that reads a table "
         "(tables_meta_info, the host's table map, names each table's own agent column, or none), "
         "or SqlExceuteError when it cannot be narrowed; unchanged for an empty agent id."},
        post_handle_add_agent_id);
}

}  // namespace tabrix
