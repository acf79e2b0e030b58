// The agent conditions written into the model's own text.
#pragma once

#include <string>

#include "statement_guard.hpp"

namespace tabrix {

struct narrowed {
    py::object statement;  // the narrowed text; empty on a problem
    std::string problem;
};

// `sql` with the plan carried out at the places its tokens give: each of the model's
// conditions on the agent column becomes `column = 'agent'` (the model's spelling of
// the column kept), and each condition a block or join lacks is put in front of its
// WHERE or ON (whose own condition is parenthesised when it holds an OR), or a WHERE is
// made before the clauses that must follow it. Every other character stays as written.
narrowed splice_conditions(const py::object& sql, const narrowing_plan& plan, const agent_filter& filter,
                           py::handle dialect_name);

// Whether the column must be quoted to be read as a name in the dialect: it is no plain
// name (letters, digits, "_"), or the dialect reads it as a keyword (`group`).
bool column_needs_quoting(py::handle column, py::handle dialect_name);

}  // namespace tabrix
