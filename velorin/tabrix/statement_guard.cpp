// Holds every block of a parsed statement that reads a table to the agent condition.
//
// The condition must bind to each table's own agent column, so that a table or view
// without that column fails at the engine instead of being read whole: in every block
// it stands among the top-level AND terms of the WHERE as `t.column = 'agent'` for each
// table `t` the block reads (by its alias, or its name when it has none), or among those
// of an ON that drops the table's other rows for good (the nullable side of an outer
// join, any table of an inner join). A table the host's map binds to no agent needs no
// condition, and one it binds by another column needs that column's. Where a condition
// is missing, it belongs in the WHERE, or in the ON of the outer join whose nullable
// side the table is on, so that the join keeps the rows that match none of the agent's;
// a FULL JOIN's sides, and the nullable side of a join without ON, take none. Only the
// outermost block (or a branch of an outermost set operation) that reads a single table
// may hold it unqualified, since nothing outside it can lend the column a meaning:
// result aliases, derived-table and CTE columns named like the agent column are
// refused. A name binds to the nearest block that gives a source that name, but SQLite
// and MariaDB read `o.column` past an inner `o` that lacks the column to an outer `o`:
// a table named like an enclosing block's source is narrowed in place only when it is
// the same table or one the host's map binds by the column, and otherwise becomes a
// derived table of the agent's rows. Names are compared as each setting of the engine may
// compare them (statement_names.hpp).
//
// The walk of the statement is statement_scan.cpp (with statement_sources.cpp and
// statement_joins.cpp), the names' rules statement_names.cpp, what no statement may
// do statement_refusals.cpp; this file finds the conditions each block holds.
#include "statement_guard.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "statement_names.hpp"
#include "statement_reading.hpp"
#include "statement_scan.hpp"
#include "statement_syntax.hpp"

namespace tabrix {

using namespace guard;

namespace {

// --- the condition in each block -----------------------------------------------------------

// A term `q.column = 'agent'`, or unqualified: its qualifier as every reading matches it
// (empty when none) and its column, widely folded.
struct held_condition {
    std::string qualifier, column;
};

// A column with a database in front is not the block's condition.
std::optional<held_condition> agent_condition_of(py::handle term, const agent_filter& filter, const name_rules& names) {
    if (!(kind_of(term) & k_eq)) return std::nullopt;
    const auto matches = [&](py::handle column, py::handle literal) {
        return is_agent_column(column, filter) && is_agent_literal(literal, filter) && !truthy(arg(column, db_name)) &&
               !truthy(arg(column, catalog_name));
    };
    const py::object left = this_of(term), right = expression_of(term);
    const auto held = [&](py::handle column) {
        return held_condition{names.table(text_of(column, table_name)), widely_folded(vrt::str(name_of(column)))};
    };
    if (matches(left, right)) return held(left);
    if (matches(right, left)) return held(right);
    return std::nullopt;
}

// The agent conditions among the top-level AND terms of a WHERE or ON condition.
std::vector<held_condition> conditions_in(py::handle condition, const agent_filter& filter, const name_rules& names) {
    std::vector<held_condition> held;
    if (condition.is_none()) return held;
    std::vector<py::object> terms{py::reinterpret_borrow<py::object>(condition)};
    while (!terms.empty()) {
        const py::object term = std::move(terms.back());
        terms.pop_back();
        const unsigned kind = kind_of(term);
        if (kind & k_and) {
            terms.push_back(this_of(term));
            terms.push_back(expression_of(term));
        } else if (kind & k_paren) {
            terms.push_back(this_of(term));
        } else if (auto found = agent_condition_of(term, filter, names)) {
            held.push_back(std::move(*found));
        }
    }
    return held;
}

bool holds(const std::vector<held_condition>& held, const std::string& qualifier, const std::string& column) {
    return std::ranges::any_of(held, [&](const held_condition& h) { return h.qualifier == qualifier && h.column == column; });
}

// The outermost block reading one table and nothing else may hold the condition as the
// model's text has it, unqualified.
bool reads_one_table_outermost(const block& b) { return b.outermost && b.source_count == 1 && b.tables.size() == 1; }

// The tables of the block whose condition stands neither among the top-level AND terms
// of its WHERE nor among those of an ON that filters the table's rows out for good, and
// those named like an enclosing block's source.
std::vector<const table_read*> missing_conditions(const block& b, const agent_filter& filter, const name_rules& names) {
    std::vector<const table_read*> missing;
    if (b.tables.empty()) return missing;
    const py::object where = arg(b.query, where_name);
    const auto in_where = conditions_in(where.is_none() ? py::object(py::none()) : this_of(where), filter, names);
    std::vector<std::vector<held_condition>> in_joins;
    for (const join_filter& join : b.join_filters)
        in_joins.push_back(conditions_in(arg(join.join, on_name), filter, names));
    const bool lone = reads_one_table_outermost(b);
    for (size_t t = 0; t < b.tables.size(); ++t) {
        const table_read& table = b.tables[t];
        const std::string column = widely_folded(vrt::str(table.column));
        bool held = holds(in_where, table.key, column) || (lone && holds(in_where, "", column));
        for (size_t j = 0; j < b.join_filters.size() && !held; ++j)
            held = std::ranges::find(b.join_filters[j].tables, t) != b.join_filters[j].tables.end() &&
                   holds(in_joins[j], table.key, column);
        if (!held || table.shadowing) missing.push_back(&table);
    }
    return missing;
}

std::string shortfall(const statement_scan& scan, const agent_filter& filter, const name_rules& names) {
    if (!scan.model_conditions.empty())
        return "the model's own condition on " + vrt::str(filter.column) + " stands in it: " +
               vrt::str(scan.model_conditions.front().attr(sql_name)());
    for (const block& b : scan.blocks) {
        if (!b.is_select) continue;
        const auto missing = missing_conditions(b, filter, names);
        if (missing.empty()) continue;
        if (missing.front()->shadowing)
            return "a nested block reuses the name " + missing.front()->key + " of an enclosing block's source";
        if (reads_one_table_outermost(b))
            return "the block reading " + vrt::str(b.tables.front().node.attr(name_name)) + " lacks the condition";
        return "a block reading " + vrt::str(missing.front()->node.attr(name_name)) +
               " lacks the condition qualified by " + missing.front()->key;
    }
    return {};
}

// The model's conditions on the agent column, as the caller's: so they count as held.
void take_model_conditions_as_callers(const statement_scan& scan, const agent_filter& filter) {
    for (const py::object& condition : scan.model_conditions) {
        const unsigned kind = kind_of(condition);
        py::object column = this_of(condition);
        if ((kind & k_eq) && !(kind_of(column) & k_column)) column = expression_of(condition);
        condition.attr(replace_name)(equals_agent(column.attr(copy_name)(), filter));
    }
}

bool dual_is_no_table(py::handle dialect_name) { return ascii_folded(vrt::str(dialect_name)) == "mysql"; }

// --- SQLite's rowid through a derived table ---

// SQLite's names of a table's row id. A derived table of the table's rows has them only
// as columns it selects; otherwise SQLite reads them as NULL, without an error.
constexpr std::string_view row_id_names[] = {"rowid", "oid", "_rowid_"};

// The row-id names the statement reads qualified by the name `key` (name_rules::alike),
// or unqualified.
std::vector<std::string> row_ids_read(py::handle statement, const std::string& key, const name_rules& names) {
    std::vector<std::string> read;
    for (const py::handle node : statement.attr(walk_name)()) {
        if (!(kind_of(node) & k_column)) continue;
        std::string name = ascii_folded(vrt::str(node.attr(name_name)));
        if (std::ranges::find(row_id_names, name) == std::end(row_id_names)) continue;
        const std::string qualifier = names.alike(node.attr(table_name));
        if ((qualifier.empty() || qualifier == key) && std::ranges::find(read, name) == read.end())
            read.push_back(std::move(name));
    }
    return read;
}

// The block shows every column of a source, so a column a derived table adds would
// show too: `*`, `t.*`, or a NATURAL join (which would join on it).
bool shows_every_column(const block& b) {
    for (const py::handle expression : py::list(b.query.attr(expressions_name))) {
        const unsigned kind = kind_of(expression);
        if ((kind & k_star) || ((kind & k_column) && (kind_of(expression.attr(this_name)) & k_star))) return true;
    }
    for (const py::handle node : b.query.attr(walk_name)())
        if ((kind_of(node) & k_join) && ascii_folded(vrt::str(py::str(arg(node, method_name)))) == "natural") return true;
    return false;
}

// The row ids a derived table written for `table` must keep; refused where the block
// would then show them as columns of its own.
std::string keep_row_ids(condition_site& site, const table_read& table, const block& b, py::handle statement,
                         const name_rules& names) {
    const py::object alias = arg(table.node, alias_name);
    const bool aliased = !alias.is_none() && truthy(alias.attr(name_name));
    site.row_ids = row_ids_read(statement, names.alike(aliased ? alias.attr(name_name) : table.node.attr(name_name)), names);
    if (site.row_ids.empty() || !shows_every_column(b)) return {};
    return "it reads the " + site.row_ids.front() + " of " + vrt::str(table.node.attr(name_name)) +
           ", which it must read as a derived table whose every column the block shows (* or NATURAL JOIN)";
}

// MySQL's `TABLE t`, which the parser reads as `SELECT * FROM t`.
bool starts_with_table_keyword(py::handle tokens) {
    if (py::len(tokens) == 0) return false;
    return is_table_token(py::object(tokens[py::int_(0)]).attr(token_type_name));
}

}  // namespace

statement_check check_statement(py::handle sql, const agent_filter& filter, py::handle dialect_name,
                                py::handle quoted_text) {
    statement_check check;
    const reading r = read_statement(sql, dialect_name, quoted_text);
    check.quotes_text = r.quotes_text;
    if (!r.problem.empty()) {
        check.reason = r.problem;
        return check;
    }
    const name_rules names = rules_for(dialect_name, filter);
    statement_scan scan(filter, names, dual_is_no_table(dialect_name));
    scan.run(r.statement);
    if (!scan.refusal.empty()) {
        check.reason = scan.refusal;
        return check;
    }
    for (const block& b : scan.blocks) {
        check.reads_agent_table = check.reads_agent_table || !b.tables.empty();
        check.reads_other_binding = check.reads_other_binding || b.reads_other_binding;
    }
    check.reason = shortfall(scan, filter, names);
    if (check.reason.empty() && !r.clauses_in_order) check.reason = "a WHERE follows a clause that must come after it";
    if (check.reason.empty() && check.reads_agent_table && starts_with_table_keyword(r.tokens))
        check.reason = "MySQL's TABLE statement takes no WHERE";
    return check;
}

narrowing_plan plan_narrowing(py::handle sql, const agent_filter& filter, py::handle dialect_name) {
    narrowing_plan plan;
    plan.read = read_statement(sql, dialect_name);
    if (!plan.read.problem.empty()) {
        plan.problem = plan.read.problem;
        return plan;
    }
    const name_rules names = rules_for(dialect_name, filter);
    statement_scan scan(filter, names, dual_is_no_table(dialect_name));
    scan.run(plan.read.statement);
    if (!scan.refusal.empty()) {
        plan.problem = scan.refusal;
        return plan;
    }
    plan.model_conditions = scan.model_conditions;
    take_model_conditions_as_callers(scan, filter);
    for (const block& b : scan.blocks) {
        if (!b.is_select) continue;
        for (const table_read* table : missing_conditions(b, filter, names)) {
            if (!table->unplaceable.empty()) {
                plan.problem = table->unplaceable;
                return plan;
            }
            const bool unqualified = reads_one_table_outermost(b) && table->sink_join.is_none();
            plan.sites.push_back({b.query, table->sink_join, table->node,
                                  unqualified ? py::object(py::none()) : table->qualifier, table->column,
                                  table->derive});
            if (table->derive && filter.keeps_row_ids)
                plan.problem = keep_row_ids(plan.sites.back(), *table, b, plan.read.statement, names);
            if (!plan.problem.empty()) return plan;
        }
    }
    return plan;
}

}  // namespace tabrix
