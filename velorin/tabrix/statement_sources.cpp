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
    return widely_folded(vrt::str(one)) == widely_folded(vrt::str(other));
}

}  // namespace

statement_scan::source_name statement_scan::read_table(const py::object& table, block& b) {
    const py::object alias = arg(table, alias_name);
    if (!alias.is_none() && truthy(arg(alias, columns_name))) {
        refusal = "table " + vrt::str(table.attr(name_name)) + " renames its columns";
        return {};
    }
    const bool aliased = !alias.is_none() && truthy(name_of(alias));
    const py::object target = this_of(table);
    const unsigned target_kind = kind_of(target);
    if (target_kind & k_function) {
        // Its rows may come from stored tables: it is held to the condition like one.
        const py::object function = (target_kind & k_anonymous_function) ? target.attr(name_name)
                                                                          : target.attr(sql_name_name)();
        if (refusal = catalogue_read({}, widely_folded(vrt::str(function)), true); !refusal.empty()) return {};
        const py::object name = aliased ? name_of(alias) : function;
        b.tables.push_back({table, names_.table(name), aliased ? this_of(alias) : identifier(function),
                            filter_.column});
        return {names_.alike(name), {}, b.tables.size() - 1};
    }
    const py::object name = table_name_of(table), database = text_of(table, db_name),
                     catalog = text_of(table, catalog_name);
    const std::string schema = vrt::str(database);
    const bool cte_reference = schema.empty() && !truthy(catalog) && cte_names_.contains(names_.cte(name));
    if (!cte_reference) {
        if (const std::string why = catalogue_read(widely_folded(schema), widely_folded(vrt::str(name)), false);
            !why.empty()) {
            refusal = why + ": " + vrt::str(table.attr(sql_name)());
            return {};
        }
    }
    source_name named{names_.alike(aliased ? name_of(alias) : name), {}};
    if (cte_reference || is_dual(table, name, schema)) return named;
    named.reads = names_.table(catalog) + "." + names_.table(database) + "." + names_.table(name);
    const py::object column = bound_column(table, named.vouched);
    if (!refusal.empty()) return {};
    if (column.is_none() || widely_folded(vrt::str(column)) != filter_.column_key) b.reads_other_binding = true;
    if (column.is_none()) return named;
    b.tables.push_back({table, names_.table(aliased ? name_of(alias) : name), aliased ? this_of(alias) : target,
                        column});
    named.table = b.tables.size() - 1;
    return named;
}

// MySQL's DUAL, a table of no rows, unless quoted or in a database.
bool statement_scan::is_dual(py::handle table, py::handle name, const std::string& schema) const {
    return dual_is_no_table_ && ascii_folded(vrt::str(name)) == "dual" && schema.empty() &&
           !truthy(text_of(table, catalog_name)) && !truthy(arg(this_of(table), quoted_name));
}

// The table's agent column from the host's map: the host's column for a table the map
// does not know, None for one bound to no agent; refused where the readings of its name
// disagree. `vouched`: under every reading the map names it, by a column it therefore has.
py::object statement_scan::bound_column(py::handle table, bool& vouched) {
    if (filter_.bindings.empty()) return filter_.column;
    const std::string name = vrt::str(table_name_of(table)), database = vrt::str(text_of(table, db_name));
    std::string written = database.empty() ? name : database + "." + name;
    // SQLite's main schema is the database a bare name reads, which the map names by the
    // host's name for it.
    if (names_.sqlite && ascii_folded(database) == "main" && !filter_.bindings.contains(widely_folded(written)))
        written = name;
    const auto found = filter_.bindings.find(widely_folded(written));
    if (found == filter_.bindings.end()) return filter_.column;
    // The entries the name meets as spelled: in any ASCII letter case on SQLite, exactly
    // on a MySQL-family server that reads table names as spelled.
    const std::string spelled = names_.sqlite ? ascii_folded(written) : written;
    const table_binding* first = nullptr;
    for (const table_binding& entry : found->second) {
        if ((names_.sqlite ? ascii_folded(entry.spelling) : entry.spelling) != spelled) continue;
        if (first && !same_column(first->column, entry.column)) {
            refusal = "table " + name + " is bound to agents differently in two databases of the table map";
            return py::none();
        }
        if (!first) first = &entry;
    }
    const py::object column = first ? first->column : filter_.column;
    // A server that reads table names in any letter case meets every entry alike: each
    // must bind the table as the reading as spelled does.
    if (!names_.sqlite) {
        for (const table_binding& entry : found->second) {
            if (same_column(entry.column, column)) continue;
            refusal = "table " + name + " is named like " + entry.spelling +
                      " of the table map but for letter case, and the map binds that otherwise: a server that "
                      "reads table names in any letter case takes the two for one table";
            return py::none();
        }
    }
    vouched = first && !column.is_none();
    return column;
}

}  // namespace tabrix::guard
