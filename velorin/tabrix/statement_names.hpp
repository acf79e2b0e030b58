// Names of tables, aliases and common table expressions as the engines compare them.
#pragma once

#include <string>

#include "statement_guard.hpp"

namespace tabrix::guard {

std::string ascii_lower(std::string text);

// How the engine reads the names a statement gives its sources. SQLite matches table
// names, aliases and common table expressions in any ASCII letter case; MariaDB matches
// common table expressions so (and more loosely), but table names and aliases as spelled
// (its `lower_case_table_names` is 0 on Linux), as MySQL matches all three. Matching
// less than the engine is the safe side: a name then stays a table held to its
// condition. A MySQL-family reading without MariaDB named therefore matches exactly.
struct name_rules {
    bool fold_tables = false, fold_ctes = false;

    std::string table(py::handle name) const { return spelled(name, fold_tables); }
    std::string cte(py::handle name) const { return spelled(name, fold_ctes); }

    static std::string spelled(py::handle name, bool fold) {
        std::string text = vrt::str(py::str(name));
        return fold ? ascii_lower(std::move(text)) : text;
    }
};

name_rules rules_for(py::handle dialect_name, const agent_filter& filter);

// --- the agent column and the caller's value ---

// A name of the column that binds tables to agents: the host's, or one the table map gives.
bool names_agent_column(py::handle name, const agent_filter& filter);
bool is_agent_column(py::handle node, const agent_filter& filter);
// The caller's agent id as a string literal.
bool is_agent_literal(py::handle node, const agent_filter& filter);
// `column = 'agent'`.
py::object equals_agent(py::handle column, const agent_filter& filter);

}  // namespace tabrix::guard
