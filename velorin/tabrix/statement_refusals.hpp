// What no statement may read or do, whoever's rows it reads: writes, locks, the
// catalogue and the server's state, functions that stall the engine, wait, take locks,
// move a sequence or reach outside the database, optimizer hints and variables.
#pragma once

#include <string>

#include "statement_guard.hpp"

namespace tabrix::guard {

// Why a node may not stand in any statement; empty when it may. `kind` is its kind_of;
// `source_of_block`: it is one of its block's FROM and JOIN sources; `select_block`: its
// block is a SELECT.
std::string refused_node(py::handle node, unsigned kind, bool source_of_block, bool select_block,
                         const agent_filter& filter);

// Why a table or table function read as a source reads the catalogue; empty when it
// does not. `schema` is its database, `name` its name or the function's, both widely
// folded: a server that reads names in any letter case reads İNFORMATION_SCHEMA as the
// catalogue.
std::string catalogue_read(const std::string& schema, const std::string& name, bool function);

// Why the column list of a table alias may not stand: it names the agent column.
std::string agent_named_column(py::handle alias, const char* what, const agent_filter& filter);

}  // namespace tabrix::guard
