// The walk visits every node once, keeping the names in scope in hash maps, so its cost
// grows linearly with the statement. A name binds to the nearest block that gives one
// of its sources that name; a block's derived tables see the enclosing blocks' sources,
// not their siblings.
#include "statement_scan.hpp"

#include <algorithm>
#include <utility>

#include "statement_refusals.hpp"
#include "statement_syntax.hpp"

namespace tabrix::guard {

void statement_scan::run(py::handle statement) {
    tasks_.push_back({task::read_query, py::reinterpret_borrow<py::object>(statement), 0, true});
    while (!tasks_.empty() && refusal.empty()) {
        task next = std::move(tasks_.back());
        tasks_.pop_back();
        switch (next.kind) {
            case task::read_query: read_query(next.node, next.outermost); break;
            case task::name_cte: name_cte(next.node, next.block); break;
            case task::open_sources: open_sources(blocks[next.block]); break;
            case task::read_node: read_node(next.node, next.block); break;
            case task::close_block: close_block(blocks[next.block]); break;
        }
    }
}

void statement_scan::push(task::kind_t kind, py::handle node, size_t block_index, bool outermost) {
    tasks_.push_back({kind, py::reinterpret_borrow<py::object>(node), block_index, outermost});
}

size_t statement_scan::new_block(py::handle query, bool is_select, bool outermost) {
    block b;
    b.query = py::reinterpret_borrow<py::object>(query);
    b.is_select = is_select;
    b.outermost = outermost;
    blocks.push_back(std::move(b));
    return blocks.size() - 1;
}

// The children of `node` but those under `skipped` keys, read as part of block `b`.
void statement_scan::push_children(py::handle node, size_t b, std::initializer_list<const vrt::name*> skipped) {
    const py::dict args = node.attr(args_name);
    for (const auto [key, value] : args) {
        bool skip = false;
        for (const vrt::name* name : skipped) skip = skip || key.equal(name->get());
        if (skip || value.is_none()) continue;
        if (py::isinstance<py::list>(value)) {
            for (const py::handle item : value)
                if (kind_of(item) & k_node) push(task::read_node, item, b);
        } else if (kind_of(value) & k_node) {
            push(task::read_node, value, b);
        }
    }
}

// A WITH's definitions are read first, each seeing only those before it (a reference
// to a later one may be a table of the same name), and itself when the WITH is RECURSIVE.
void statement_scan::push_ctes(py::handle query, size_t b) {
    const py::object with = arg(query, with_name);
    if (with.is_none()) return;
    const bool recursive = truthy(arg(with, recursive_name));
    const py::list ctes = expressions_of(with);
    for (py::ssize_t i = py::len(ctes) - 1; i >= 0 && refusal.empty(); --i) {
        const py::object cte = ctes[i];
        refuse_agent_named_columns(arg(cte, alias_name), "a common table expression");
        if (!recursive) push(task::name_cte, cte, b);
        push(task::read_query, this_of(cte), b, false);
        if (recursive) push(task::name_cte, cte, b);
    }
}

void statement_scan::read_query(py::handle node, bool outermost) {
    const unsigned kind = kind_of(node);
    if (kind & k_select) return read_select(node, outermost);
    const size_t b = new_block(node, false, outermost);
    push(task::close_block, node, b);
    if (kind & k_subquery) {
        refuse_agent_named_columns(arg(node, alias_name), "a derived table");
        push_children(node, b, {&this_name, &alias_name});
        push(task::read_query, this_of(node), b, outermost);
    } else if (kind & k_set_operation) {
        push_children(node, b, {&this_name, &expression_name, &with_name});
        push(task::read_query, expression_of(node), b, outermost);
        push(task::read_query, this_of(node), b, outermost);
    } else {
        // Not a query at all (a DELETE in a WITH): read as a node, so it is refused.
        push(task::read_node, node, b);
    }
    push_ctes(node, b);
}

// A SELECT: its WITH, then its derived tables (which see the enclosing blocks' sources,
// not their siblings), then its own sources, then everything else.
void statement_scan::read_select(py::handle select, bool outermost) {
    const size_t b = new_block(select, true, outermost);
    const py::object from = arg(select, from_name);
    if (!from.is_none()) collect_source(this_of(from), blocks[b]);
    collect_joined_sources(select, blocks[b]);
    push(task::close_block, select, b);
    push_children(select, b, {&with_name});
    push(task::open_sources, select, b);
    for (const py::object& derived : blocks[b].derived) push(task::read_query, derived, b, false);
    push_ctes(select, b);
}

void statement_scan::collect_joined_sources(py::handle node, block& b) {
    const py::object joins = arg(node, joins_name);
    if (joins.is_none()) return;
    for (const py::handle join : joins) collect_source(this_of(join), b);
}

// A FROM or JOIN source; a parenthesised one, `(orders o JOIN notes n ON ...)`, holds no
// query of its own, so its tables belong to this block.
void statement_scan::collect_source(py::handle source, block& b) {
    const unsigned kind = kind_of(source);
    if (kind & k_table) {
        b.table_nodes.push_back(py::reinterpret_borrow<py::object>(source));
        b.sources.insert(source.ptr());
        collect_joined_sources(source, b);
        return;
    }
    if (kind & k_subquery) {
        const py::object inner = this_of(source);
        if (is_parenthesised_source(source)) {
            // SQLite gives such an alias to the one table inside, dropping the table's
            // own, or makes the parentheses a subquery of that name.
            if (!arg(source, alias_name).is_none() && refusal.empty())
                refusal = "a parenthesised source has an alias of its own: " + vrt::str(source.attr(sql_name)());
            collect_source(inner, b);
            collect_joined_sources(source, b);
            return;
        }
        b.derived.push_back(py::reinterpret_borrow<py::object>(source));
        b.derived_ids.insert(source.ptr());
    }
    ++b.source_count;
    const py::object alias = arg(source, alias_name);
    if (!alias.is_none()) b.other_names.push_back(names_.alike(name_of(alias)));
}

void statement_scan::name_cte(py::handle cte, size_t b) {
    std::string name = names_.cte(alias_of(cte));
    ++cte_names_[name];
    cte_undo_.push_back(std::move(name));
    ++blocks[b].scoped_ctes;
}

// Classifies the block's tables, refuses what may not be read, checks that no source
// name repeats within the block and marks the tables named like an enclosing block's
// sources.
void statement_scan::open_sources(block& b) {
    std::vector<source_name> names;
    for (const py::object& table : b.table_nodes) {
        names.push_back(read_table(table, b));
        if (!refusal.empty()) return;
    }
    for (std::string& name : b.other_names) names.push_back({std::move(name), {}});
    b.source_count += b.table_nodes.size();
    refuse_repeated_names(names);
    if (!refusal.empty()) return;
    if (b.is_select && !b.tables.empty()) place_conditions(b);
    for (const source_name& name : names)
        if (name.table != no_table && shadows_another_source(name)) shadow(b.tables[name.table], name.key);
    for (source_name& name : names) {
        if (name.key.empty()) continue;
        outer_names_[name.key].push_back(std::move(name.reads));
        outer_undo_.push_back(std::move(name.key));
        ++b.scoped_names;
    }
}

// Two sources of one block named alike may be one name to the engine: which one a
// qualified column means is then unknown (`o` and `O` are one alias to MariaDB with
// lower_case_table_names 1, two with 0).
void statement_scan::refuse_repeated_names(const std::vector<source_name>& names) {
    std::unordered_set<std::string> seen;
    for (const source_name& name : names) {
        if (!name.key.empty() && !seen.insert(name.key).second) {
            refusal = "two sources of one block are named " + name.key;
            return;
        }
    }
}

// SQL binds `name.column` to the nearest block whose source of that name has the
// column, so a table named like an enclosing block's source holds its condition only
// when it surely has the column (the host's map binds it by that column), or when each
// enclosing source of the name is the same table (which then fails at the engine just
// the same without it).
bool statement_scan::shadows_another_source(const source_name& name) const {
    const auto outer = outer_names_.find(name.key);
    if (outer == outer_names_.end() || name.vouched) return false;
    return std::ranges::any_of(outer->second, [&](const std::string& enclosing) {
        return name.reads.empty() || enclosing != name.reads;
    });
}

// Such a table is narrowed as a derived table of its rows, whose condition names the
// table itself.
void statement_scan::shadow(table_read& table, const std::string& key) {
    table.shadowing = true;
    const std::string where = " under the name " + key + " that an enclosing block gives another source";
    derive_or_refuse(table, where.c_str());
}

void statement_scan::close_block(block& b) {
    for (; b.scoped_names > 0; --b.scoped_names) {
        auto entry = outer_names_.find(outer_undo_.back());
        entry->second.pop_back();
        if (entry->second.empty()) outer_names_.erase(entry);
        outer_undo_.pop_back();
    }
    for (; b.scoped_ctes > 0; --b.scoped_ctes) {
        auto entry = cte_names_.find(cte_undo_.back());
        if (--entry->second == 0) cte_names_.erase(entry);
        cte_undo_.pop_back();
    }
}

void statement_scan::read_node(py::handle node, size_t b) {
    const unsigned kind = kind_of(node);
    if (kind & k_query) {
        if (!is_parenthesised_source(node)) {
            if (!blocks[b].derived_ids.contains(node.ptr())) push(task::read_query, node, b, false);
            return;
        }
    }
    if (kind & ~(k_node | k_query | k_subquery))
        refusal = refused_node(node, kind, blocks[b].sources.contains(node.ptr()), blocks[b].is_select, filter_);
    if (!refusal.empty()) return;
    if (kind & (k_eq | k_range_bound | k_in) && is_model_condition(node, kind, blocks[b]))
        model_conditions.push_back(py::reinterpret_borrow<py::object>(node));
    push_children(node, b);
}

void statement_scan::refuse_agent_named_columns(py::handle alias, const char* what) {
    if (!alias.is_none() && refusal.empty()) refusal = agent_named_column(alias, what, filter_);
}

// The host's agent column, or a column the table map binds a table of the block by, on
// such a table (a column of that name in another table says something else).
bool statement_scan::binds_agents_in(py::handle column, const block& b) const {
    if (!is_agent_column(column, filter_)) return false;
    const std::string name = widely_folded(vrt::str(name_of(column)));
    if (name == filter_.column_key) return true;
    const std::string qualifier = names_.table(text_of(column, table_name));
    return std::ranges::any_of(b.tables, [&](const table_read& table) {
        return (qualifier.empty() || table.key == qualifier) && widely_folded(vrt::str(table.column)) == name;
    });
}

// A condition of the model on the agent column, as the text rewrite replaces them:
// `column = constant` (either way round), `>=`, `<=`, or `column IN (constants)`.
bool statement_scan::is_model_condition(py::handle node, unsigned kind, const block& b) const {
    const py::object left = this_of(node);
    if (kind & k_in) {
        if (!binds_agents_in(left, b) || truthy(arg(node, query_name)) || truthy(arg(node, field_name)) ||
            truthy(arg(node, unnest_name)))
            return false;
        const py::list values = expressions_of(node);
        for (const py::handle value : values)
            if (!(kind_of(value) & k_literal)) return false;
        return py::len(values) > 0;
    }
    const py::object right = expression_of(node);
    if (binds_agents_in(left, b) && (kind_of(right) & k_literal))
        return !(kind & k_eq) || !is_agent_literal(right, filter_);
    if ((kind & k_eq) && binds_agents_in(right, b) && (kind_of(left) & k_literal))
        return !is_agent_literal(left, filter_);
    return false;
}

}  // namespace tabrix::guard
