// Names of tables, aliases, common table expressions and columns as the engines compare
// them.
//
// SQLite matches table names, aliases and common table expressions in any ASCII letter
// case, and no other letters. A MySQL-family server matches common table expressions
// in any letter case when it is MariaDB, as spelled when it is MySQL; table names and
// aliases as its `lower_case_table_names` says: as spelled at 0 (Linux's default), in
// any letter case at 1 (Windows, several hosted services) and 2 (macOS), where it folds
// them with its collation's lower-case mapping, Unicode's simple one (İ as i, the Kelvin
// sign as k), and column names in any letter case. A host cannot know which setting its
// data service runs, so each rule takes the side that holds under every one:
//  - a name counts as the name of a source, a common table expression or the same table
//    only where every reading takes it for one (`table`, `cte`): a condition that names
//    another spelling of the source's name stays missing and is added, a CTE reference
//    in another letter case stays a table held to its condition;
//  - names count as alike where any reading takes them for one (`alike`): two such
//    sources of one block are refused, and a nested block's source named like an
//    enclosing block's is a reuse of that name.
#pragma once

#include <string>
#include <string_view>

#include "statement_guard.hpp"

namespace tabrix::guard {

// ASCII letters in lower case, every other character as it is.
std::string ascii_folded(std::string text);

struct name_rules {
    bool sqlite = false;     // SQLite's reading: names in any ASCII letter case, and no other
    bool fold_ctes = false;  // common table expressions in any ASCII letter case (SQLite, MariaDB)

    // A source's name, as every reading of it matches it.
    std::string table(py::handle name) const { return sqlite ? ascii_folded(vrt::str(name)) : vrt::str(name); }
    // A common table expression's name, likewise.
    std::string cte(py::handle name) const { return fold_ctes ? ascii_folded(vrt::str(name)) : vrt::str(name); }
    // A name as any reading may take it: two names alike here may be one to the engine.
    std::string alike(py::handle name) const {
        return sqlite ? ascii_folded(vrt::str(name)) : widely_folded(vrt::str(name));
    }
};

name_rules rules_for(py::handle dialect_name, const agent_filter& filter);

// --- the agent column and the caller's value ---

// A name of the column that binds tables to agents: the host's, or one the table map
// gives, in any letter case.
bool names_agent_column(py::handle name, const agent_filter& filter);
bool is_agent_column(py::handle node, const agent_filter& filter);
// The caller's agent id as a string literal.
bool is_agent_literal(py::handle node, const agent_filter& filter);
// `column = 'agent'`.
py::object equals_agent(py::handle column, const agent_filter& filter);

}  // namespace tabrix::guard
