// A statement as the SQL parser reads it in one dialect, with the checks on its text
// and tokens that need no agent.
#pragma once

#include <string>

#include "tabrix.hpp"

namespace tabrix {

struct reading {
    py::object statement;  // the top node, as parsed
    py::object tokens;     // the parser's tokens, with their places in the text
    std::string problem;   // why the statement may not run at all; empty when none
    // False when a WHERE follows GROUP BY, HAVING, ORDER BY, LIMIT or another clause
    // that must come after it: the parser takes clauses in any order, engines do not.
    bool clauses_in_order = true;
    // A string literal, quoted name or comment holds `quoted_text` (lower case) of
    // read_statement.
    bool quotes_text = false;
};

// `quoted_text`, when given, is looked for inside the statement's string literals,
// quoted names and comments (in any letter case).
reading read_statement(py::handle sql, py::handle dialect_name, py::handle quoted_text = py::handle());

// The first line of a parser's message, for a refusal's reason.
inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace tabrix
