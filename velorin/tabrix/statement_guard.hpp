// The SQL parser's view of a statement run under an agent condition.
#pragma once

#include <string>

#include "tabrix.hpp"

namespace tabrix {

// The condition `column = 'agent'` that every block reading a table must hold.
struct agent_filter {
    py::str column;        // the agent-id column, as the host names it
    py::str column_lower;  // the same, lower case: column names match in any case
    py::str agent;         // the caller's agent id, as text
};

// Why `sql`, as `dialect_name` reads it, may not run as written: it could return rows
// of another agent, or reads what no agent may read, or holds the model's own
// condition on the agent column, or puts WHERE after a clause that must follow it.
// Empty when it may run as written.
std::string unsafe_reason(py::handle sql, const agent_filter& filter, py::handle dialect_name);

struct narrowed {
    py::object statement;  // the statement written in the dialect; empty on a problem
    std::string problem;
};

// The statement read in `dialect_name` with the model's conditions on the agent column
// replaced by the caller's and the condition joined to every block that lacks it
// (comments dropped), or why that cannot be done.
narrowed narrow_statement(py::handle sql, const agent_filter& filter, py::handle dialect_name);

}  // namespace tabrix
