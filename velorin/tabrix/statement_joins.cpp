// Where each table's condition goes along a block's joins. A condition in the WHERE
// drops the rows of an outer join's nullable side that match none of the agent's, so
// that side's condition belongs in the join's ON; a FULL JOIN's sides, and the nullable
// side of a join without ON (USING, NATURAL), take none where they stand and become
// derived tables of their rows.
#include <unordered_map>

#include "statement_scan.hpp"
#include "statement_syntax.hpp"

namespace tabrix::guard {
namespace {

using table_index = std::unordered_map<PyObject*, size_t>;

// The tables of a join sequence: those whose condition may still go to the enclosing
// WHERE (or ON), and all of them.
struct sequence_tables {
    std::vector<size_t> pending, all;
};

void place_joins(sequence_tables& read, py::handle joins, block& b, const table_index& index);

sequence_tables place_source(py::handle source, block& b, const table_index& index) {
    sequence_tables read;
    const unsigned kind = kind_of(source);
    if (kind & k_table) {
        if (const auto found = index.find(source.ptr()); found != index.end()) {
            read.pending.push_back(found->second);
            read.all.push_back(found->second);
        }
        // `(a JOIN b ON ...)`: the parser hangs the joins of the parentheses on their first table.
        place_joins(read, arg(source, joins_name), b, index);
    } else if (is_parenthesised_source(source)) {
        // One pair of parentheses at a time: `((a) LEFT JOIN (b) ON ...)` hangs its
        // joins on the inner pair.
        read = place_source(this_of(source), b, index);
        place_joins(read, arg(source, joins_name), b, index);
    }
    return read;
}

void send_to_join(table_read& table, py::handle join, bool has_on) {
    table.sink_join = py::reinterpret_borrow<py::object>(join);
    if (!has_on)
        derive_or_refuse(table, " on the side of an outer join whose rows may be missing, and the join has no "
                                "ON to hold the condition (USING or NATURAL)");
}

void place_joins(sequence_tables& read, py::handle joins, block& b, const table_index& index) {
    if (joins.is_none()) return;
    for (const py::handle join : joins) {
        sequence_tables right = place_source(this_of(join), b, index);
        const std::string side = upper(py::str(arg(join, side_name)));
        const bool has_on = !arg(join, on_name).is_none();
        if (side == "LEFT") {
            // The right side's rows go missing: its condition belongs in the ON.
            for (const size_t t : right.pending) send_to_join(b.tables[t], join, has_on);
            if (has_on) b.join_filters.push_back({py::reinterpret_borrow<py::object>(join), right.all});
            right.pending.clear();
        } else if (side == "RIGHT") {
            for (const size_t t : read.pending) send_to_join(b.tables[t], join, has_on);
            if (has_on) b.join_filters.push_back({py::reinterpret_borrow<py::object>(join), read.all});
            read.pending.clear();
        } else if (side == "FULL") {
            for (const std::vector<size_t>* side_tables : {&read.pending, &right.pending})
                for (const size_t t : *side_tables)
                    derive_or_refuse(b.tables[t], " on a side of a FULL JOIN, where no condition in WHERE or ON "
                                                  "keeps only the agent's rows");
            read.pending.clear();
            right.pending.clear();
        } else if (has_on) {
            // An inner join drops every row its ON rejects, whichever table the term is on.
            std::vector<size_t> so_far = read.all;
            so_far.insert(so_far.end(), right.all.begin(), right.all.end());
            b.join_filters.push_back({py::reinterpret_borrow<py::object>(join), std::move(so_far)});
        }
        read.pending.insert(read.pending.end(), right.pending.begin(), right.pending.end());
        read.all.insert(read.all.end(), right.all.begin(), right.all.end());
    }
}

}  // namespace

void place_conditions(block& b) {
    const py::object from = arg(b.query, from_name);
    if (from.is_none()) return;
    table_index index;
    for (size_t i = 0; i < b.tables.size(); ++i) index.emplace(b.tables[i].node.ptr(), i);
    sequence_tables read = place_source(this_of(from), b, index);
    place_joins(read, arg(b.query, joins_name), b, index);
}

void derive_or_refuse(table_read& table, const char* where) {
    table.sink_join = py::none();
    bool plain = !(kind_of(this_of(table.node)) & k_function);
    for (const auto [key, value] : py::dict(table.node.attr(args_name))) {
        const std::string name = vrt::str(key);
        plain = plain && (name == "this" || name == "db" || name == "catalog" || name == "alias" || !truthy(value));
    }
    if (plain) table.derive = true;
    else table.unplaceable = "it reads " + vrt::str(py::object(table.node.attr(this_name)).attr(sql_name)()) + where;
}

}  // namespace tabrix::guard
