// The SQL parser's view of a statement run under an agent condition.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "statement_reading.hpp"
#include "tabrix.hpp"

namespace tabrix {

// A name with every letter in lower case as Unicode's simple mapping gives it (İ as i,
// the Kelvin sign as k): the widest folding a MySQL-family server applies to names (it
// folds table names and aliases so with `lower_case_table_names` 1 or 2, and column
// names always). Names alike here may be one name to some server.
std::string widely_folded(std::string_view text);

// The column that binds a table's rows to an agent, as one entry of the host's table map
// gives it.
struct table_binding {
    py::object column;  // the column's name, or None: the table belongs to no agent
    // The map's spelling of the name ("database.table" or "table"): SQLite reads `Sales`
    // as `sales`, MariaDB as another table, so which entries a name in the statement
    // meets depends on the engine.
    std::string spelling;
};

// The condition `column = 'agent'` that every block reading a table must hold.
struct agent_filter {
    py::str column;        // the agent-id column, as the host names it
    py::str column_lower;  // the same in Python's lower case, as quoted texts are searched
    std::string column_key;  // the same, widely folded: column names match in any case
    py::str agent;         // the caller's agent id, as text
    std::string engine;    // the data source type the host names, lower case; empty when none
    // The entries of the host's map, by "database.table" and "table" widely folded: all
    // those a name may meet under some setting of the engine; a table it does not know
    // is bound by `column`.
    std::unordered_map<std::string, std::vector<table_binding>> bindings;
    std::vector<std::string> other_column_keys;  // the map's other binding columns, widely folded
    // The statement may run on SQLite, whose tables have a rowid that a derived table of
    // their rows must keep.
    bool keeps_row_ids = false;
};

// What the check of a statement found.
struct statement_check {
    // Why `sql` may not run as written: it could return rows of another agent, or reads
    // what no agent may read, or holds the model's own condition on the agent column,
    // or puts WHERE after a clause that must follow it. Empty when it may run as written.
    std::string reason;
    bool reads_agent_table = false;  // some block reads a table bound to an agent
    bool reads_other_binding = false;  // it reads a table the map binds otherwise than by `column`
    bool quotes_text = false;  // a string literal, quoted name or comment holds the `quoted_text` given
};

statement_check check_statement(py::handle sql, const agent_filter& filter, py::handle dialect_name,
                                py::handle quoted_text = py::handle());

// Where the condition of one table must be written.
struct condition_site {
    py::object select;     // the block
    py::object join;       // the join whose ON holds the condition; None: the block's WHERE
    py::object table;      // the table it narrows (a node with a place in the text)
    py::object qualifier;  // the identifier the column is qualified by; None: unqualified
    py::object column;     // the table's agent column
    // No WHERE or ON narrows it where it stands (a FULL JOIN's side, the nullable side of
    // a join without ON): the table itself becomes a derived table that reads its rows.
    bool derive = false;
    // The row-id names (rowid, oid, _rowid_) the statement reads of it, which the derived
    // table selects as columns of its own.
    std::vector<std::string> row_ids = {};
};

// How the statement, as `dialect_name` reads it, is narrowed: the model's conditions on
// the agent column that become the caller's, and the conditions blocks and joins lack.
struct narrowing_plan {
    reading read;
    std::string problem;  // why it cannot be narrowed; empty when it can
    std::vector<py::object> model_conditions;
    std::vector<condition_site> sites;
};

narrowing_plan plan_narrowing(py::handle sql, const agent_filter& filter, py::handle dialect_name);

}  // namespace tabrix
