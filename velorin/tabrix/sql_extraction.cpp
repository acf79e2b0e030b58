// The SQL statement taken out of the model's answer: a fenced block marked as SQL,
// or the whole answer when it already is a bare statement.
#include "tabrix.hpp"

namespace tabrix {
namespace {

constexpr const char* apostrophe_fence = "'''";
constexpr const char* backtick_fence = "```";
constexpr const char* apostrophe_block = "'''sql\\n(.*?)\\n'''";
constexpr const char* backtick_block = "```sql\\n(.*?)\\n```";
constexpr const char* statement_keywords[] = {"SELECT", "INSERT", "UPDATE", "DELETE",   "CREATE",
                                              "ALTER",  "DROP",   "TRUNCATE", "GRANT", "REVOKE"};

// A plain prefix test on the trimmed, upper-cased text.
bool is_statement(py::handle sql) {
    return truthy(sql.attr("strip")().attr("upper")().attr("startswith")(vrt::module_attr("_sql_keywords")));
}

py::tuple keyword_tuple() {
    py::tuple keywords(std::size(statement_keywords));
    for (size_t i = 0; i < std::size(statement_keywords); ++i) keywords[i] = py::str(statement_keywords[i]);
    return keywords;
}

py::object is_sql_statement(const vrt::call_args& a) { return py::bool_(is_statement(a["sql"])); }

// The body of the first block the pattern finds; the empty text when there is none.
py::object first_block(const char* pattern, py::handle text) {
    const py::object match = vrt::module_attr("_fenced_sql_blocks")[py::str(pattern)].attr("search")(text);
    return match.is_none() ? py::str("") : py::object(match.attr("group")(1));
}

py::object sql_extract(const vrt::call_args& a) {
    const py::object& answer = a["sql_llm"];
    vrt::log("info", vrt::text("sql from llm result:", answer));
    if (!py::isinstance<py::str>(answer)) raise_host("DBInfoError");
    const py::object text =
        answer.attr("strip")(" ").attr("replace")("<<<", "").attr("replace")(">>>", "");
    if (text.contains(apostrophe_fence)) return first_block(apostrophe_block, text);
    if (text.contains(backtick_fence)) return first_block(backtick_block, text);
    if (is_statement(text)) return text;
    raise_host("NoRetrivalError", answer);
}

// The two fence patterns, compiled once: case ignored, a dot that matches line breaks.
py::dict compile_fence_patterns() {
    const py::object re = vrt::module_attr("re");
    const py::object flags = re.attr("IGNORECASE") | re.attr("DOTALL");
    py::dict patterns;
    for (const char* pattern : {apostrophe_block, backtick_block})
        patterns[py::str(pattern)] = re.attr("compile")(pattern, flags);
    return patterns;
}

}  // namespace

void add_sql_extraction(py::module_ m) {
    m.attr("_fenced_sql_blocks") = compile_fence_patterns();
    m.attr("_sql_keywords") = keyword_tuple();
    m.attr("is_sql_statement") = vrt::function(m, {"is_sql_statement", {vrt::arg("sql")}}, is_sql_statement);
    m.attr("sql_extract") = vrt::function(m, {"sql_extract", {vrt::arg("sql_llm")}}, sql_extract);
}

}  // namespace tabrix
