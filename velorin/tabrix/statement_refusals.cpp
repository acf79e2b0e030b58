#include "statement_refusals.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "statement_names.hpp"
#include "statement_syntax.hpp"

namespace tabrix::guard {
namespace {

// Schemas of the catalogue and of the server's state (sessions, their SQL text).
constexpr std::string_view catalogue_schemas[] = {"information_schema", "performance_schema", "mysql", "sys"};
// SQLite keeps its catalogue in tables named sqlite_*, and shows it through pragma_*().
constexpr std::string_view catalogue_table_prefix = "sqlite_", catalogue_function_prefix = "pragma_";
// Functions whose call is more than a read of the statement's rows, and why.
struct refused_function {
    std::string_view name, effect;
};
constexpr std::string_view stalls = "which stalls the engine", waits = "which waits on replication",
                           locks = "which takes or reads a lock that other sessions wait on";
constexpr refused_function refused_functions[] = {
    {"SLEEP", stalls},
    {"BENCHMARK", stalls},
    {"MASTER_POS_WAIT", waits},
    {"SOURCE_POS_WAIT", waits},
    {"WAIT_FOR_EXECUTED_GTID_SET", waits},
    {"MASTER_GTID_WAIT", waits},
    {"WAIT_UNTIL_SQL_THREAD_AFTER_GTIDS", waits},
    {"GET_LOCK", locks},
    {"RELEASE_LOCK", locks},
    {"RELEASE_ALL_LOCKS", locks},
    {"IS_FREE_LOCK", locks},
    {"IS_USED_LOCK", locks},
    {"LOAD_FILE", "which reads a file of the server"},
    {"LOAD_EXTENSION", "which loads code from a file"},
    {"NEXTVAL", "which advances a sequence"},
    {"SETVAL", "which sets a sequence"},
    {"LASTVAL", "which reads the value a sequence last gave the connection"},
};

bool is_catalogue_schema(std::string_view schema) {
    return std::ranges::find(catalogue_schemas, schema) != std::end(catalogue_schemas);
}

// The refused function of that (upper-case) name, or none.
const refused_function* refused_function_named(std::string_view name) {
    const auto found = std::ranges::find(refused_functions, name, &refused_function::name);
    return found == std::end(refused_functions) ? nullptr : &*found;
}

}  // namespace

std::string refused_node(py::handle node, unsigned kind, bool source_of_block, bool select_block,
                         const agent_filter& filter) {
    if (kind & k_writes) return "it holds " + upper(node.attr(key_name));
    if (kind & k_lock) return "it locks the rows it reads (FOR UPDATE, FOR SHARE, LOCK IN SHARE MODE)";
    if (kind & k_next_value) return "it holds NEXT VALUE FOR, which advances a sequence";
    if (kind & k_hint)
        return "it holds an optimizer hint, which can lift the server's limits on a statement: " +
               vrt::str(node.attr(sql_name)());
    if (kind & k_variable) return "it reads or sets a variable: " + vrt::str(node.attr(sql_name)());
    if ((kind & k_table) && !source_of_block)
        return "table " + vrt::str(node.attr(name_name)) +
               (select_block ? " is read outside the FROM and JOIN sources of its block" : " is read outside a SELECT block");
    if ((kind & k_dot) && (kind_of(node.attr(expression_name)) & k_function) &&
        is_catalogue_schema(widely_folded(vrt::str(py::object(node.attr(this_name)).attr(name_name)))))
        return "it reads the catalogue or the server's state: " + vrt::str(node.attr(sql_name)());
    if (kind & k_anonymous_function) {
        const py::object name = node.attr(name_name);
        if (const refused_function* refused = refused_function_named(upper(name)))
            return "it calls " + std::string(refused->name) + ", " + std::string(refused->effect);
        if (const std::string function = widely_folded(vrt::str(name)); function.starts_with(catalogue_function_prefix))
            return "it reads the catalogue through " + function;
    }
    // `x IN orders` (SQLite) reads the rows of a table, or of a table-valued
    // function, that the parser takes for a column or a call.
    if ((kind & k_in) && truthy(arg(node, field_name)))
        return "IN is followed by " + vrt::str(arg(node, field_name).attr(sql_name)()) +
               ", not by a list or a subquery";
    if ((kind & k_alias) && names_agent_column(alias_of(node), filter))
        return "a result column is named " + widely_folded(vrt::str(alias_of(node)));
    if (kind & k_table_alias) return agent_named_column(node, "a derived table", filter);
    return {};
}

std::string catalogue_read(const std::string& schema, const std::string& name, bool function) {
    if (function) return name.starts_with(catalogue_function_prefix) ? "it reads the catalogue through " + name : "";
    if (is_catalogue_schema(schema) || name.starts_with(catalogue_table_prefix))
        return "it reads the catalogue or the server's state";
    return {};
}

std::string agent_named_column(py::handle alias, const char* what, const agent_filter& filter) {
    const py::object columns = arg(alias, columns_name);
    if (columns.is_none()) return {};
    for (const py::handle column : columns)
        if (names_agent_column(name_of(column), filter))
            return std::string(what) + " names a column " + widely_folded(vrt::str(name_of(column)));
    return {};
}

}  // namespace tabrix::guard
