// The statement narrowed to the caller's agent: the condition `column = 'agent'` is
// written into the model's SQL text, and the parser then confirms that the result
// can only return the agent's rows. When it cannot, the condition is joined to every
// SELECT block of the parsed statement instead, or the statement is refused.
#include <string>

#include "statement_guard.hpp"

namespace tabrix {
namespace {

// A condition on the agent column that the model wrote: a comparison or an IN list.
constexpr const char* column_condition_tail =
    R"re(\s*([><]?=\s*[\'"]?[\w]+[\'"]?|IN\s*\(\s*[\'"]?[\w]+[\'"]?\s*(,\s*[\'"]?[\w]+[\'"]?)*\s*\)))re";
constexpr const char* clause_keywords[] = {"GROUP BY", "ORDER BY", "LIMIT"};
constexpr const char* refusal = "SQL refused, it cannot be narrowed to the caller's agent: ";

const vrt::global re_module{"re"}, any_where_pattern{"_any_where"}, agent_sql_dialects{"agent_sql_dialects"};

[[noreturn]] void refuse(const std::string& reason) { raise_host("SqlExceuteError", py::str(refusal + reason)); }

// `replacement` for re.sub, taken literally.
py::object literal_replacement(const py::object& text) { return text.attr("replace")("\\", "\\\\"); }

// The model's statement with the condition written in as text: in place of the
// model's own condition on the column, after every WHERE, before the first clause
// that may follow a WHERE, or at the end.
py::object written_condition(const py::object& statement, const py::object& column, const py::object& condition) {
    const py::object re = re_module.get();
    const py::object column_pattern =
        re.attr("compile")(concat(concat(py::str("\\b"), column), py::str(column_condition_tail)), re.attr("IGNORECASE"));
    if (!column_pattern.attr("search")(statement).is_none())
        return column_pattern.attr("sub")(literal_replacement(condition), statement);
    const py::object any_where = any_where_pattern.get();
    if (!any_where.attr("search")(statement).is_none())
        return any_where.attr("sub")(literal_replacement(concat(concat(py::str("WHERE "), condition), py::str(" AND "))),
                                     statement);
    for (const char* keyword : clause_keywords) {
        if (statement.contains(keyword))
            return statement.attr("replace")(keyword, vrt::text("WHERE ", condition, " ", keyword));
    }
    return concat(concat(statement, py::str(" WHERE ")), condition);
}

// The reason the first dialect that finds one gives; empty when every dialect reads
// the statement as safe.
std::string unsafe_in_any(py::handle sql, const agent_filter& filter, py::handle dialects) {
    for (const py::handle dialect : dialects) {
        std::string reason = unsafe_reason(sql, filter, dialect);
        if (!reason.empty()) return reason;
    }
    return {};
}

// The statement read and rewritten in the first dialect whose text every dialect
// reads as narrowed to the agent (the first one writes for the engine; a later one
// serves when the engine's own spelling of a function is not read by the others).
py::object narrowed_in_some_dialect(const py::object& statement, const agent_filter& filter, const py::list& dialects) {
    std::string first_problem;
    for (const py::handle dialect : dialects) {
        const narrowed rewritten = narrow_statement(statement, filter, dialect);
        std::string problem = rewritten.problem;
        if (problem.empty()) problem = unsafe_in_any(rewritten.statement, filter, dialects);
        if (problem.empty()) return rewritten.statement;
        if (first_problem.empty()) first_problem = problem;
    }
    refuse(first_problem);
}

py::list configured_dialects() {
    py::list dialects(agent_sql_dialects.get());
    if (py::len(dialects) == 0) vrt::raise(PyExc_ValueError, "agent_sql_dialects names no SQL dialect");
    return dialects;
}

py::object post_handle_add_agent_id(const vrt::call_args& a) {
    const py::object& agent_id = a["agent_id"];
    const py::object& column = a["filed_name"];
    const py::object& sql = a["sql"];
    if (!truthy(agent_id) || !truthy(column)) return sql;

    const py::str agent(agent_id);
    // MySQL reads a backslash in a string as an escape and SQLite as a character: no
    // one literal says the same to both.
    if (agent.contains("\\")) refuse("the agent id holds a backslash");

    py::object statement = sql.attr("strip")(" ");
    if (truthy(statement.attr("endswith")(";"))) statement = statement[py::slice(0, -1, 1)];
    const py::object condition =
        concat(concat(concat(column, py::str(" = '")), agent.attr("replace")("'", "''")), py::str("'"));
    const py::object written = written_condition(statement, column, condition);

    const agent_filter filter{py::str(column), py::str(column.attr("lower")()), agent};
    const py::list dialects = configured_dialects();
    if (unsafe_in_any(written, filter, dialects).empty()) return written;

    return narrowed_in_some_dialect(statement, filter, dialects);
}

}  // namespace

void add_agent_condition(py::module_ m) {
    const py::object re = py::module_::import("re");
    m.attr("_any_where") = re.attr("compile")("WHERE", re.attr("IGNORECASE"));
    // The first dialect writes rewritten statements; a statement runs only when every
    // one of them reads it as narrowed to the agent.
    py::list dialects;
    dialects.append("mysql");
    dialects.append("sqlite");
    m.attr("agent_sql_dialects") = dialects;
    m.attr("sqlglot") = py::module_::import("sqlglot");
    m.attr("post_handle_add_agent_id") = vrt::function(
        m, {"post_handle_add_agent_id", {vrt::arg("agent_id"), vrt::arg("filed_name"), vrt::arg("sql")}},
        post_handle_add_agent_id);
}

}  // namespace tabrix
