// The walk of a parsed statement: its blocks, the tables each reads and what binds
// them to agents, the names in scope, and the model's own conditions on the agent column.
#pragma once

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "statement_guard.hpp"
#include "statement_names.hpp"

namespace tabrix::guard {

// A table a block reads, which its condition must name.
struct table_read {
    py::object node;
    std::string key;       // its alias, or its name, as the engine compares them
    py::object qualifier;  // the identifier the condition is qualified with
    py::object column;     // the column that binds its rows to an agent
    // Where a condition the model did not write goes: the ON of the join at which the
    // table's rows may be missing (an outer join's nullable side), else the WHERE.
    py::object sink_join = py::none();
    bool derive = false;      // narrowed as a derived table of its own rows (no WHERE or ON can)
    std::string unplaceable;  // why it cannot be narrowed where it stands
    // It goes by a name an enclosing block gives another source: `name.column` reads
    // that source's column when this table lacks it, so no condition of that form counts.
    bool shadowing = false;
};

// The ON of a join, and the tables (indexes into the block's) whose rows it filters
// out for good: a condition on one of them there narrows that table.
struct join_filter {
    py::object join;
    std::vector<size_t> tables;
};

// One query block: a SELECT, or a set operation or parenthesised query around blocks.
struct block {
    py::object query;
    bool is_select = false, outermost = false;
    std::vector<py::object> table_nodes;      // Table nodes among its FROM and JOIN sources
    std::unordered_set<PyObject*> sources;    // the same, by identity
    std::vector<py::object> derived;          // derived tables, read as blocks of their own
    std::unordered_set<PyObject*> derived_ids; // the same, by identity
    std::vector<std::string> other_names;     // names of its derived tables and other sources (name_rules::alike)
    std::vector<table_read> tables;           // the stored tables and table functions bound to agents
    std::vector<join_filter> join_filters;    // the ONs that may hold a table's condition
    bool reads_other_binding = false;         // a table it reads is bound by another column, or none
    size_t source_count = 0;                  // every source: tables, CTE references, derived tables
    size_t scoped_names = 0, scoped_ctes = 0; // entries it added to the scopes, removed when it closes
};

// Where each table's condition goes along the block's joins: in the WHERE, in the ON of
// the outer join whose nullable side it is on, or (a FULL JOIN's side, the nullable side
// of a join without ON) in a derived table of its rows; `join_filters` get the ONs.
void place_conditions(block& b);

// A plain table reference (a name, an alias) becomes `(SELECT * FROM t WHERE ...) t`;
// one with index hints, a table function or a version clause is refused. `where` says
// where it stands, for the refusal.
void derive_or_refuse(table_read& table, const char* where);

class statement_scan {
public:
    // `dual_is_no_table`: the dialect reads an unquoted DUAL as MySQL's table of no rows.
    statement_scan(const agent_filter& filter, const name_rules& names, bool dual_is_no_table)
        : filter_(filter), names_(names), dual_is_no_table_(dual_is_no_table) {}

    // Walks the statement; `refusal` then says why it may never run, or `blocks` and
    // `model_conditions` hold what the condition needs.
    void run(py::handle statement);

    std::string refusal;
    std::vector<block> blocks;
    // The model's conditions on the agent column (a comparison or IN list of constants)
    // other than the caller's own `column = 'agent'`.
    std::vector<py::object> model_conditions;

private:
    struct task {
        enum kind_t { read_query, name_cte, open_sources, read_node, close_block } kind;
        py::object node;
        size_t block = 0;
        bool outermost = false;
    };

    // A name the block gives one of its sources: its key as any reading may take it
    // (name_rules::alike), and for a stored table which table it reads, so that a nested
    // block may name the same table the same way.
    struct source_name {
        std::string key, reads;
        size_t table = no_table;  // its index among the block's tables held to a condition
        bool vouched = false;     // the host's map binds it by a column, which it therefore has
    };
    static constexpr size_t no_table = static_cast<size_t>(-1);

    // --- the walk and the names in scope (statement_scan.cpp) ---
    void push(task::kind_t kind, py::handle node, size_t block_index, bool outermost = false);
    size_t new_block(py::handle query, bool is_select, bool outermost);
    void push_children(py::handle node, size_t b, std::initializer_list<const vrt::name*> skipped = {});
    void push_ctes(py::handle query, size_t b);
    void read_query(py::handle node, bool outermost);
    void read_select(py::handle select, bool outermost);
    void collect_joined_sources(py::handle node, block& b);
    void collect_source(py::handle source, block& b);
    void name_cte(py::handle cte, size_t b);
    void open_sources(block& b);
    void refuse_repeated_names(const std::vector<source_name>& names);
    bool shadows_another_source(const source_name& name) const;
    static void shadow(table_read& table, const std::string& key);
    void close_block(block& b);
    void read_node(py::handle node, size_t b);
    void refuse_agent_named_columns(py::handle alias, const char* what);
    bool binds_agents_in(py::handle column, const block& b) const;
    bool is_model_condition(py::handle node, unsigned kind, const block& b) const;

    // --- the tables a block reads and what binds them (statement_sources.cpp) ---
    source_name read_table(const py::object& table, block& b);
    bool is_dual(py::handle table, py::handle name, const std::string& schema) const;
    py::object bound_column(py::handle table, bool& vouched);

    const agent_filter& filter_;
    const name_rules names_;
    const bool dual_is_no_table_;
    std::vector<task> tasks_;
    // The names enclosing blocks give their sources (name_rules::alike): one entry per
    // source, the table it reads (empty for any other source).
    std::unordered_map<std::string, std::vector<std::string>> outer_names_;
    std::vector<std::string> outer_undo_;
    std::unordered_map<std::string, int> cte_names_;
    std::vector<std::string> cte_undo_;
};

}  // namespace tabrix::guard
