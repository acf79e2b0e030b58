#include "statement_names.hpp"

#include "statement_syntax.hpp"

namespace tabrix::guard {

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

name_rules rules_for(py::handle dialect_name, const agent_filter& filter) {
    const std::string dialect = lower(py::str(dialect_name));
    if (dialect == "sqlite") return {true, true};
    if (dialect == "mysql" && filter.engine == "mariadb") return {false, true};
    return {};
}

bool names_agent_column(py::handle name, const agent_filter& filter) {
    const py::object lowered = py::str(name).attr(lower_name)();
    if (lowered.equal(filter.column_lower)) return true;
    for (const py::str& other : filter.other_columns_lower)
        if (lowered.equal(other)) return true;
    return false;
}

bool is_agent_column(py::handle node, const agent_filter& filter) {
    return (kind_of(node) & k_column) && names_agent_column(node.attr(name_name), filter);
}

bool is_agent_literal(py::handle node, const agent_filter& filter) {
    return (kind_of(node) & k_literal) && truthy(arg(node, is_string_name)) &&
           py::object(node.attr(this_name)).equal(filter.agent);
}

py::object equals_agent(py::handle column, const agent_filter& filter) {
    return equality(column, string_literal(filter.agent));
}

}  // namespace tabrix::guard
