// The SQL statement taken out of the model's answer: a fenced block marked as SQL,
// or the whole answer when it already is a bare statement.
#include "tabrix.hpp"

namespace tabrix {
namespace {

constexpr const char* apostrophe_block = "'''sql\\n(.*?)\\n'''";
constexpr const char* backtick_block = "```sql\\n(.*?)\\n```";
constexpr const char* statement_keywords[] = {"SELECT", "INSERT", "UPDATE", "DELETE",   "CREATE",
                                              "ALTER",  "DROP",   "TRUNCATE", "GRANT", "REVOKE"};

const vrt::name strip{"strip"}, upper{"upper"}, startswith{"startswith"}, replace{"replace"}, search{"search"},
    group{"group"}, apostrophe_fence{"'''"}, backtick_fence{"```"}, blank{" "}, empty_text{""}, open_marks{"<<<"},
    close_marks{">>>"};
const vrt::global sql_keywords{"_sql_keywords"}, fenced_sql_blocks{"_fenced_sql_blocks"};

// A plain prefix test on the trimmed, upper-cased text.
bool is_statement(py::handle sql) {
    const py::object upper_text = vrt::call_method(vrt::call_method(sql, strip), upper);
    return truthy(vrt::call_method(upper_text, startswith, sql_keywords.get()));
}

py::tuple keyword_tuple() {
    py::tuple keywords(std::size(statement_keywords));
    for (size_t i = 0; i < std::size(statement_keywords); ++i) keywords[i] = py::str(statement_keywords[i]);
    return keywords;
}

py::object is_sql_statement(const vrt::call_args& a) { return py::bool_(is_statement(a["sql"])); }

// The body of the first block the pattern (0: apostrophes, 1: backticks) finds; the
// empty text when there is none.
py::object first_block(int pattern, py::handle text) {
    const py::object match = vrt::call_method(fenced_sql_blocks.get()[py::int_(pattern)], search, text);
    if (match.is_none()) return py::reinterpret_borrow<py::object>(empty_text.get());
    return vrt::call_method(match, group, py::int_(1));
}

py::object sql_extract(const vrt::call_args& a) {
    const py::object& answer = a["sql_llm"];
    vrt::log("info", vrt::text("sql from llm result:", answer));
    if (!py::isinstance<py::str>(answer)) raise_host("DBInfoError");
    const py::object trimmed = vrt::call_method(answer, strip, blank);
    const py::object text =
        vrt::call_method(vrt::call_method(trimmed, replace, open_marks, empty_text), replace, close_marks, empty_text);
    if (vrt::contains(text, apostrophe_fence)) return first_block(0, text);
    if (vrt::contains(text, backtick_fence)) return first_block(1, text);
    if (is_statement(text)) return text;
    raise_host("NoRetrivalError", answer);
}

// The two fence patterns, compiled once: case ignored, a dot that matches line breaks.
py::tuple compile_fence_patterns() {
    const py::object re = vrt::module_attr("re");
    const py::object flags = re.attr("IGNORECASE") | re.attr("DOTALL");
    return py::make_tuple(re.attr("compile")(apostrophe_block, flags), re.attr("compile")(backtick_block, flags));
}

}  // namespace

void add_sql_extraction(py::module_ m) {
    m.attr("_fenced_sql_blocks") = compile_fence_patterns();
    m.attr("_sql_keywords") = keyword_tuple();
    m.attr("is_sql_statement") = vrt::function(m, {"is_sql_statement", {vrt::arg("sql")},
                                                   "Whether the text begins with an SQL statement keyword (SELECT, "
                                                   "INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, TRUNCATE, GRANT, "
                                                   "REVOKE)."}, is_sql_statement);
    m.attr("sql_extract") = vrt::function(m, {"sql_extract", {vrt::arg("sql_llm")},
                                              "The SQL statement in the model's answer: the body of its ```sql "
                                              "block, or the answer itself when it is a bare statement; the host's "
                                              "error when it holds none."}, sql_extract);
}

}  // namespace tabrix
