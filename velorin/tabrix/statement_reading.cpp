// Reads one statement with the SQL parser, refusing texts that engines read
// differently from it: a NUL character, "--" before a blank outside ASCII, comments
// that MySQL executes, two string literals side by side, more than one statement,
// anything but a SELECT.
#include "statement_reading.hpp"

#include <string>
#include <vector>

#include <pybind11/gil_safe_call_once.h>

namespace tabrix {
namespace {

// The parser's entry points and the token kinds the clause order is read from.
struct sql_reader {
    py::object dialect_for, dash_before_wide_blank, nul, select, set_operation, subquery, lone_semicolon;
    py::object left_paren, right_paren, select_token, where_token, string_token, national_string_token,
        identifier_token;
    std::vector<py::object> clauses_after_where;
};

const sql_reader& reader() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<sql_reader> storage;
    return storage
        .call_once_and_store_result([] {
            const py::module_ exp = py::module_::import("sqlglot.expressions");
            const py::object token_type = py::module_::import("sqlglot.tokens").attr("TokenType");
            const py::module_ re = py::module_::import("re");
            std::vector<py::object> clauses;
            for (const char* kind : {"GROUP_BY", "HAVING", "WINDOW", "QUALIFY", "ORDER_BY", "LIMIT", "OFFSET", "FETCH"})
                clauses.push_back(token_type.attr(kind));
            return sql_reader{
                py::module_::import("sqlglot.dialects.dialect").attr("Dialect").attr("get_or_raise"),
                re.attr("compile")(R"re(--(?![\x00-\x7f])\s)re"), py::str("\0", 1),
                exp.attr("Select"), exp.attr("SetOperation"), exp.attr("Subquery"), exp.attr("Semicolon"),
                token_type.attr("L_PAREN"), token_type.attr("R_PAREN"), token_type.attr("SELECT"),
                token_type.attr("WHERE"), token_type.attr("STRING"), token_type.attr("NATIONAL_STRING"),
                token_type.attr("IDENTIFIER"), std::move(clauses)};
        })
        .get_stored();
}

const vrt::name comments_name{"comments"}, token_type_name{"token_type"}, tokenize_name{"tokenize"},
    parser_name{"parser"}, parse_name{"parse"}, this_name{"this"}, key_name{"key"}, lstrip_name{"lstrip"},
    upper_name{"upper"}, lower_name{"lower"}, search_name{"search"}, text_name{"text"};

// MySQL runs the text of /*! ... */ (and MariaDB of /*M! ... */) as part of the statement.
bool is_executable_comment(py::handle comment) {
    const std::string text = vrt::str(py::str(comment).attr(lstrip_name)());
    return text.starts_with("!") || text.starts_with("M!");
}

bool is_clause_after_where(py::handle kind) {
    for (const py::object& clause : reader().clauses_after_where)
        if (kind.is(clause)) return true;
    return false;
}

bool is_quoted(py::handle kind) {
    const sql_reader& r = reader();
    return kind.is(r.string_token) || kind.is(r.national_string_token) || kind.is(r.identifier_token);
}

// One pass over the tokens: executable comments, strings side by side, whether any
// WHERE comes after a clause that must follow it within its own parentheses and
// SELECT, and whether a quoted token or a comment holds `quoted_text`.
std::string scan_tokens(py::handle tokens, py::handle quoted_text, reading& read) {
    const sql_reader& r = reader();
    std::vector<bool> clause_seen{false};  // per open parenthesis
    bool after_string = false;
    for (const py::handle token : tokens) {
        const py::object comments = token.attr(comments_name);
        if (truthy(comments))
            for (const py::handle comment : comments) {
                if (is_executable_comment(comment)) return "it holds a comment that the engine executes";
                if (quoted_text && !read.quotes_text)
                    read.quotes_text = vrt::contains(py::str(comment).attr(lower_name)(), quoted_text);
            }
        const py::object kind = token.attr(token_type_name);
        // The parser joins 'a' 'b' into one text, as MySQL does; SQLite takes the
        // second for the first one's column name, which may then name the agent column.
        const bool is_string = kind.is(r.string_token);
        if (is_string && after_string)
            return "two string literals stand side by side, which engines read differently";
        after_string = is_string;
        if (quoted_text && !read.quotes_text && is_quoted(kind))
            read.quotes_text = vrt::contains(py::object(token.attr(text_name)).attr(lower_name)(), quoted_text);
        if (kind.is(r.left_paren)) clause_seen.push_back(false);
        else if (kind.is(r.right_paren)) {
            if (clause_seen.size() > 1) clause_seen.pop_back();
        } else if (kind.is(r.select_token)) clause_seen.back() = false;
        else if (kind.is(r.where_token)) read.clauses_in_order = read.clauses_in_order && !clause_seen.back();
        else if (is_clause_after_where(kind)) clause_seen.back() = true;
    }
    return {};
}

std::string upper_key(py::handle node) { return vrt::str(py::str(node.attr(key_name)).attr(upper_name)()); }

// The parser takes "--" before any Unicode blank for a comment; MySQL only before an
// ASCII blank or control character, and runs the rest of the line as SQL.
bool dash_comment_engines_disagree_on(py::handle sql) {
    return !reader().dash_before_wide_blank.attr(search_name)(sql).is_none();
}

}  // namespace

reading read_statement(py::handle sql, py::handle dialect_name, py::handle quoted_text) {
    const sql_reader& s = reader();
    reading r;
    // SQLite's C interface, and the drivers built on it, end a statement at its first NUL.
    if (vrt::contains(sql, s.nul)) {
        r.problem = "it holds a NUL character, where an engine may end the statement";
        return r;
    }
    if (dash_comment_engines_disagree_on(sql)) {
        r.problem = "a blank outside ASCII follows \"--\", which engines read differently";
        return r;
    }
    py::list statements;
    try {
        const py::object dialect = s.dialect_for(dialect_name);
        r.tokens = dialect.attr(tokenize_name)(sql);
        r.problem = scan_tokens(r.tokens, quoted_text, r);
        if (!r.problem.empty()) return r;
        // A comment after the last ";" is read as a statement of its own that holds nothing.
        for (const py::handle statement : dialect.attr(parser_name)().attr(parse_name)(r.tokens, sql))
            if (!statement.is_none() && !py::isinstance(statement, s.lone_semicolon)) statements.append(statement);
    } catch (py::error_already_set& e) {
        // Parse errors, and the RecursionError of a statement nested too deep to read.
        if (!vrt::is_exception(e)) throw;
        r.problem = "it cannot be read as " + vrt::str(dialect_name) + " SQL: " + first_line(vrt::str(e.value()));
        return r;
    }
    if (py::len(statements) != 1) {
        r.problem = "only one statement may run, it holds " + std::to_string(py::len(statements));
        return r;
    }
    r.statement = statements[0];
    py::object root = r.statement;
    while (py::isinstance(root, s.subquery)) root = root.attr(this_name);
    if (!py::isinstance(root, s.select) && !py::isinstance(root, s.set_operation))
        r.problem = "only a SELECT statement may run, it is " + upper_key(root);
    return r;
}

}  // namespace tabrix
