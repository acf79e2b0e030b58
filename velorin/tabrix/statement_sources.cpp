// The tables a block reads: the catalogue refused, MySQL's DUAL and common table
// expressions set apart, and each stored table or table function bound to agents by
// the host's column, by the column the host's map names for it, or by none.
#include "statement_scan.hpp"

#include "statement_refusals.hpp"
#include "statement_syntax.hpp"

namespace tabrix::guard {
namespace {

bool same_column(const py::object& one, const py::object& other) {
    if (one.is_none() || other.is_none()) return one.is_none() && other.is_none();
    return one.attr(lower_name)().equal(other.attr(lower_name)());
}

}  // namespace

statement_scan::source_name statement_scan::read_table(const py::object& table, block& b) {
    const py::object alias = arg(table, alias_name);
    if (!alias.is_none() && truthy(arg(alias, columns_name))) {
        refusal = "table " + vrt::str(table.attr(name_name)) + " renames its columns";
        return {};
    }
    const bool aliased = !alias.is_none() && truthy(alias.attr(name_name));
    const std::string alias_key = aliased ? lower(alias.attr(name_name)) : std::string();
    const py::object target = table.attr(this_name);
    const unsigned target_kind = kind_of(target);
    if (target_kind & k_function) {
        // Its rows may come from stored tables: it is held to the condition like one.
        const py::object function = (target_kind & k_anonymous_function) ? target.attr(name_name)
                                                                          : target.attr(sql_name_name)();
        if (refusal = catalogue_read({}, lower(function), true); !refusal.empty()) return {};
        b.tables.push_back({table, aliased ? names_.table(alias.attr(name_name)) : names_.table(function),
                            aliased ? alias.attr(this_name) : identifier(function), filter_.column});
        return {aliased ? alias_key : lower(function), {}, b.tables.size() - 1};
    }
    const py::object name = table.attr(name_name);
    const std::string name_key = lower(name), schema = lower(table.attr(db_name));
    const bool cte_reference =
        schema.empty() && !truthy(table.attr(catalog_name)) && cte_names_.contains(names_.cte(name));
    if (!cte_reference) {
        if (const std::string why = catalogue_read(schema, name_key, false); !why.empty()) {
            refusal = why + ": " + vrt::str(table.attr(sql_name)());
            return {};
        }
    }
    source_name named{aliased ? alias_key : name_key, {}};
    if (cte_reference || is_dual(table, name_key, schema)) return named;
    named.reads = names_.table(table.attr(catalog_name)) + "." + names_.table(table.attr(db_name)) + "." +
                  names_.table(name);
    const py::object column = bound_column(table, name_key, schema, named.vouched);
    if (!refusal.empty()) return {};
    if (column.is_none() || !py::str(column).attr(lower_name)().equal(filter_.column_lower))
        b.reads_other_binding = true;
    if (column.is_none()) return named;
    b.tables.push_back({table, names_.table(aliased ? alias.attr(name_name) : name),
                        aliased ? alias.attr(this_name) : target, column});
    named.table = b.tables.size() - 1;
    return named;
}

// MySQL's DUAL, a table of no rows, unless quoted or in a database.
bool statement_scan::is_dual(py::handle table, const std::string& name_key, const std::string& schema) const {
    return dual_is_no_table_ && name_key == "dual" && schema.empty() && !truthy(table.attr(catalog_name)) &&
           !truthy(arg(table.attr(this_name), quoted_name));
}

// The table's agent column from the host's map: the host's column for a table the map
// does not know, None for one bound to no agent. `vouched`: the map names it.
py::object statement_scan::bound_column(py::handle table, const std::string& name_key, const std::string& schema,
                                        bool& vouched) {
    if (filter_.bindings.empty()) return filter_.column;
    const auto found = filter_.bindings.find(schema.empty() ? name_key : schema + "." + name_key);
    if (found == filter_.bindings.end()) return filter_.column;
    const std::string name = vrt::str(table.attr(name_name)), database = vrt::str(table.attr(db_name));
    const std::string written = names_.table(py::str(database.empty() ? name : database + "." + name));
    py::object column;
    bool met = false;
    for (const table_binding& entry : found->second) {
        if (names_.table(py::str(entry.spelling)) != written) continue;
        if (met && !same_column(column, entry.column)) {
            refusal = "table " + name + " is bound to agents differently in two databases of the table map";
            return py::none();
        }
        column = entry.column;
        met = true;
    }
    if (!met) return filter_.column;
    vouched = !column.is_none();
    return column;
}

}  // namespace tabrix::guard
