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
// derived table of the agent's rows. Names are compared as the engine compares them.
//
// Refused outright: statements that write, lock rows, read the catalogue or the
// server's state, call functions that stall the engine, wait, take locks, move a
// sequence or reach outside the database, carry optimizer hints, or read variables. The walk visits every node once, keeping the names in scope in
// hash maps, so its cost grows linearly with the statement.
#include "statement_guard.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pybind11/gil_safe_call_once.h>

#include "statement_reading.hpp"

namespace tabrix {
namespace {

// What a node is, as far as the guard is concerned (bits: a node may be several).
enum node_kind : unsigned {
    k_node = 1u << 0,  // any node of the parser
    k_query = 1u << 1,
    k_select = 1u << 2,
    k_set_operation = 1u << 3,
    k_subquery = 1u << 4,
    k_table = 1u << 5,
    k_column = 1u << 6,
    k_literal = 1u << 7,
    k_eq = 1u << 8,
    k_range_bound = 1u << 9,  // >= and <=, which the model may write on the agent column
    k_in = 1u << 10,
    k_and = 1u << 11,
    k_paren = 1u << 12,
    k_alias = 1u << 13,
    k_table_alias = 1u << 14,
    k_lock = 1u << 15,
    k_variable = 1u << 16,
    k_anonymous_function = 1u << 17,
    k_writes = 1u << 18,
    k_function = 1u << 19,
    k_dot = 1u << 20,  // a qualified name: `schema.function(...)` among others
    k_hint = 1u << 21,  // MySQL's optimizer hint, `SELECT /*+ ... */`
    k_next_value = 1u << 22,  // `NEXT VALUE FOR sequence`, in the dialects that read it
};

// The parser's expression classes, and the kind of each node type met so far.
struct sql_syntax {
    std::vector<std::pair<py::object, unsigned>> classes;
    py::object eq, string_literal, to_identifier, table_token;
    mutable std::unordered_map<PyObject*, unsigned> kinds;  // by node type, kept alive in `types`
    mutable std::vector<py::object> types;
};

const sql_syntax& syntax() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<sql_syntax> storage;
    return storage
        .call_once_and_store_result([] {
            const py::module_ exp = py::module_::import("sqlglot.expressions");
            sql_syntax s;
            const std::pair<const char*, unsigned> classes[] = {
                {"Expr", k_node},         {"Query", k_query},         {"Select", k_select},
                {"SetOperation", k_set_operation}, {"Subquery", k_subquery}, {"Table", k_table},
                {"Column", k_column},     {"Literal", k_literal},     {"EQ", k_eq},
                {"GTE", k_range_bound},   {"LTE", k_range_bound},     {"In", k_in},
                {"And", k_and},           {"Paren", k_paren},         {"Alias", k_alias},
                {"TableAlias", k_table_alias}, {"Lock", k_lock},      {"Parameter", k_variable},
                {"SessionParameter", k_variable}, {"Anonymous", k_anonymous_function}, {"Func", k_function},
                {"Dot", k_dot},           {"Hint", k_hint},           {"NextValueFor", k_next_value},
                {"DML", k_writes},        {"DDL", k_writes},          {"Command", k_writes},
                {"Into", k_writes},
            };
            for (const auto& [name, kind] : classes) s.classes.emplace_back(exp.attr(name), kind);
            s.eq = exp.attr("EQ");
            s.to_identifier = exp.attr("to_identifier");
            s.string_literal = exp.attr("Literal").attr("string");
            s.table_token = py::module_::import("sqlglot.tokens").attr("TokenType").attr("TABLE");
            return s;
        })
        .get_stored();
}

unsigned kind_of(py::handle node) {
    const sql_syntax& s = syntax();
    const py::handle type = py::type::handle_of(node);
    if (const auto known = s.kinds.find(type.ptr()); known != s.kinds.end()) return known->second;
    unsigned kind = 0;
    for (const auto& [cls, bit] : s.classes)
        if (py::isinstance(node, cls)) kind |= bit;
    s.types.push_back(py::reinterpret_borrow<py::object>(type));
    s.kinds.emplace(type.ptr(), kind);
    return kind;
}

const vrt::name args_name{"args"}, this_name{"this"}, expression_name{"expression"}, expressions_name{"expressions"},
    alias_name{"alias"}, columns_name{"columns"}, db_name{"db"}, catalog_name{"catalog"}, where_name{"where"},
    from_name{"from_"}, joins_name{"joins"}, with_name{"with_"}, query_name{"query"}, field_name{"field"},
    unnest_name{"unnest"}, recursive_name{"recursive"}, is_string_name{"is_string"}, quoted_name{"quoted"}, side_name{"side"}, on_name{"on"}, name_name{"name"}, table_name{"table"}, key_name{"key"},
    replace_name{"replace"}, copy_name{"copy"}, sql_name{"sql"}, sql_name_name{"sql_name"}, token_type_name{"token_type"},
    lower_name{"lower"}, upper_name{"upper"};

py::object arg(py::handle node, const vrt::name& key) { return vrt::get_item(node.attr(args_name), key); }

// Names as C++ texts: vrt::str keeps a lone surrogate that a model's text may hold.
std::string lower(py::handle text) { return vrt::str(py::str(text).attr(lower_name)()); }
std::string upper(py::handle text) { return vrt::str(py::str(text).attr(upper_name)()); }

// --- names, as the engine compares them ---------------------------------------------------

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// How the engine reads the names a statement gives its sources. SQLite matches table
// names, aliases and common table expressions in any ASCII letter case; MariaDB matches
// common table expressions so (and more loosely), but table names and aliases as spelled
// (its `lower_case_table_names` is 0 on Linux), as MySQL matches all three. Matching
// less than the engine is the safe side: a name then stays a table held to its
// condition. A MySQL-family reading without MariaDB named therefore matches exactly.
struct name_rules {
    bool fold_tables = false, fold_ctes = false;

    std::string table(py::handle name) const { return spelled(name, fold_tables); }
    std::string cte(py::handle name) const { return spelled(name, fold_ctes); }

    static std::string spelled(py::handle name, bool fold) {
        std::string text = vrt::str(py::str(name));
        return fold ? ascii_lower(std::move(text)) : text;
    }
};

name_rules rules_for(py::handle dialect_name, const agent_filter& filter) {
    const std::string dialect = lower(py::str(dialect_name));
    if (dialect == "sqlite") return {true, true};
    if (dialect == "mysql" && filter.engine == "mariadb") return {false, true};
    return {};
}

// --- what no statement may read or do -------------------------------------------------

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

template <size_t count>
bool is_one_of(std::string_view text, const std::string_view (&names)[count]) {
    return std::ranges::find(names, text) != std::end(names);
}

// The refused function of that (upper-case) name, or none.
const refused_function* refused_function_named(std::string_view name) {
    const auto found = std::ranges::find(refused_functions, name, &refused_function::name);
    return found == std::end(refused_functions) ? nullptr : &*found;
}

// A parenthesised FROM item, `(orders)` or `((orders o JOIN notes n ON ...))`: the
// parser wraps it in a Subquery, but it holds no query of its own.
bool is_parenthesised_source(py::handle node) {
    if (!(kind_of(node) & k_subquery)) return false;
    py::object inner = node.attr(this_name);
    while (kind_of(inner) & k_subquery) inner = inner.attr(this_name);
    return !(kind_of(inner) & k_query);
}

// --- the agent column and the caller's value ------------------------------------------

// A name of the column that binds tables to agents: the host's, or one the table map gives.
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

// `column = 'agent'`.
py::object equals_agent(py::handle column, const agent_filter& filter) {
    const sql_syntax& s = syntax();
    return s.eq(py::arg("this") = column, py::arg("expression") = s.string_literal(filter.agent));
}

// --- the walk ---------------------------------------------------------------------------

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
    std::vector<std::string> other_names;     // names of its derived tables and other sources, as the engine reads them
    std::vector<table_read> tables;           // the stored tables and table functions bound to agents
    std::vector<join_filter> join_filters;    // the ONs that may hold a table's condition
    bool reads_other_binding = false;         // a table it reads is bound by another column, or none
    size_t source_count = 0;                  // every source: tables, CTE references, derived tables
    size_t scoped_names = 0, scoped_ctes = 0; // entries it added to the scopes, removed when it closes
};

struct task {
    enum kind_t { read_query, name_cte, open_sources, read_node, close_block } kind;
    py::object node;
    size_t block = 0;
    bool outermost = false;
};

class statement_scan {
public:
    // `dual_is_no_table`: the dialect reads an unquoted DUAL as MySQL's table of no rows.
    statement_scan(const agent_filter& filter, const name_rules& names, bool dual_is_no_table)
        : filter_(filter), names_(names), dual_is_no_table_(dual_is_no_table) {}

    // Walks the statement; `refusal` then says why it may never run, or `blocks` and
    // `model_conditions` hold what the condition needs.
    void run(py::handle statement) {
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

    std::string refusal;
    std::vector<block> blocks;
    // The model's conditions on the agent column (a comparison or IN list of constants)
    // other than the caller's own `column = 'agent'`.
    std::vector<py::object> model_conditions;

private:
    void push(task::kind_t kind, py::handle node, size_t block_index, bool outermost = false) {
        tasks_.push_back({kind, py::reinterpret_borrow<py::object>(node), block_index, outermost});
    }

    size_t new_block(py::handle query, bool is_select, bool outermost) {
        block b;
        b.query = py::reinterpret_borrow<py::object>(query);
        b.is_select = is_select;
        b.outermost = outermost;
        blocks.push_back(std::move(b));
        return blocks.size() - 1;
    }

    // The children of `node` but those under `skipped` keys, read as part of block `b`.
    void push_children(py::handle node, size_t b, std::initializer_list<const vrt::name*> skipped = {}) {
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

    // A WITH's definitions are read first, each seeing only those before it (a
    // reference to a later one may be a table of the same name), and itself when the
    // WITH is RECURSIVE.
    void push_ctes(py::handle query, size_t b) {
        const py::object with = arg(query, with_name);
        if (with.is_none()) return;
        const bool recursive = truthy(arg(with, recursive_name));
        const py::list ctes = with.attr(expressions_name);
        for (py::ssize_t i = py::len(ctes) - 1; i >= 0 && refusal.empty(); --i) {
            const py::object cte = ctes[i];
            refuse_agent_named_columns(arg(cte, alias_name), "a common table expression");
            if (!recursive) push(task::name_cte, cte, b);
            push(task::read_query, cte.attr(this_name), b, false);
            if (recursive) push(task::name_cte, cte, b);
        }
    }

    void read_query(py::handle node, bool outermost) {
        const unsigned kind = kind_of(node);
        if (kind & k_select) return read_select(node, outermost);
        const size_t b = new_block(node, false, outermost);
        push(task::close_block, node, b);
        if (kind & k_subquery) {
            refuse_agent_named_columns(arg(node, alias_name), "a derived table");
            push_children(node, b, {&this_name, &alias_name});
            push(task::read_query, node.attr(this_name), b, outermost);
        } else if (kind & k_set_operation) {
            push_children(node, b, {&this_name, &expression_name, &with_name});
            push(task::read_query, node.attr(expression_name), b, outermost);
            push(task::read_query, node.attr(this_name), b, outermost);
        } else {
            // Not a query at all (a DELETE in a WITH): read as a node, so it is refused.
            push(task::read_node, node, b);
        }
        push_ctes(node, b);
    }

    // A SELECT: its WITH, then its derived tables (which see the enclosing blocks'
    // sources, not their siblings), then its own sources, then everything else.
    void read_select(py::handle select, bool outermost) {
        const size_t b = new_block(select, true, outermost);
        const py::object from = arg(select, from_name);
        if (!from.is_none()) collect_source(from.attr(this_name), blocks[b]);
        collect_joined_sources(select, blocks[b]);
        push(task::close_block, select, b);
        push_children(select, b, {&with_name});
        push(task::open_sources, select, b);
        for (const py::object& derived : blocks[b].derived) push(task::read_query, derived, b, false);
        push_ctes(select, b);
    }

    void collect_joined_sources(py::handle node, block& b) {
        const py::object joins = arg(node, joins_name);
        if (joins.is_none()) return;
        for (const py::handle join : joins) collect_source(join.attr(this_name), b);
    }

    // A FROM or JOIN source; a parenthesised one, `(orders o JOIN notes n ON ...)`,
    // holds no query of its own, so its tables belong to this block.
    void collect_source(py::handle source, block& b) {
        const unsigned kind = kind_of(source);
        if (kind & k_table) {
            b.table_nodes.push_back(py::reinterpret_borrow<py::object>(source));
            b.sources.insert(source.ptr());
            collect_joined_sources(source, b);
            return;
        }
        if (kind & k_subquery) {
            const py::object inner = source.attr(this_name);
            if (is_parenthesised_source(source)) {
                // SQLite gives such an alias to the one table inside, dropping the
                // table's own, or makes the parentheses a subquery of that name.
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
        if (!alias.is_none()) b.other_names.push_back(names_.table(alias.attr(name_name)));
    }

    void name_cte(py::handle cte, size_t b) {
        std::string name = names_.cte(cte.attr(alias_name));
        ++cte_names_[name];
        cte_undo_.push_back(std::move(name));
        ++blocks[b].scoped_ctes;
    }

    // A name the block gives one of its sources: its key in any letter case, and for a
    // stored table which table it reads, so that a nested block may name the same table
    // the same way.
    struct source_name {
        std::string key, reads;
        size_t table = no_table;
        std::string spelled = {};  // the name as the engine compares it, which no two sources may share  // its index among the block's tables held to a condition
        bool vouched = false;     // the host's map binds it by a column, which it therefore has
    };
    static constexpr size_t no_table = static_cast<size_t>(-1);

    // Classifies the block's tables, refuses what may not be read, checks that no source
    // name repeats within the block and marks the tables named like an enclosing block's
    // sources.
    void open_sources(block& b) {
        std::vector<source_name> names;
        for (const py::object& table : b.table_nodes) {
            names.push_back(read_table(table, b));
            if (!refusal.empty()) return;
            names.back().spelled = engine_name(table);
        }
        for (std::string& name : b.other_names) names.push_back({lower(py::str(name)), {}, no_table, std::move(name)});
        b.source_count += b.table_nodes.size();
        refuse_repeated_names(names);
        if (!refusal.empty()) return;
        if (b.is_select && !b.tables.empty()) place_conditions(b);
        for (const source_name& name : names)
            if (name.table != no_table && shadows_another_source(name))
                shadow(b.tables[name.table], name.key);
        for (source_name& name : names) {
            if (name.key.empty()) continue;
            outer_names_[name.key].push_back(std::move(name.reads));
            outer_undo_.push_back(std::move(name.key));
            ++b.scoped_names;
        }
    }

    // MariaDB tells `o` from `O`; SQLite takes them for one name.
    std::string engine_name(const py::object& table) const {
        const py::object alias = arg(table, alias_name);
        const bool aliased = !alias.is_none() && truthy(alias.attr(name_name));
        return names_.table(aliased ? alias.attr(name_name) : table.attr(name_name));
    }

    void refuse_repeated_names(const std::vector<source_name>& names) {
        std::unordered_set<std::string> seen;
        for (const source_name& name : names) {
            if (!name.key.empty() && !seen.insert(name.spelled.empty() ? name.key : name.spelled).second) {
                refusal = "two sources of one block are named " + name.key;
                return;
            }
        }
    }

    // SQL binds `name.column` to the nearest block whose source of that name has the
    // column, so a table named like an enclosing block's source holds its condition
    // only when it surely has the column (the host's map binds it by that column), or
    // when each enclosing source of the name is the same table (which then fails at the
    // engine just the same without it).
    bool shadows_another_source(const source_name& name) const {
        const auto outer = outer_names_.find(name.key);
        if (outer == outer_names_.end() || name.vouched) return false;
        return std::ranges::any_of(outer->second, [&](const std::string& enclosing) {
            return name.reads.empty() || enclosing != name.reads;
        });
    }

    // Such a table is narrowed as a derived table of its rows, whose condition names the
    // table itself.
    static void shadow(table_read& table, const std::string& key) {
        table.shadowing = true;
        const std::string where = " under the name " + key + " that an enclosing block gives another source";
        derive_or_refuse(table, where.c_str());
    }

    // --- where each table's condition goes, along the block's joins ---

    // The tables of a join sequence: those whose condition may still go to the enclosing
    // WHERE (or ON), and all of them.
    struct sequence_tables {
        std::vector<size_t> pending, all;
    };

    void place_conditions(block& b) {
        const py::object from = arg(b.query, from_name);
        if (from.is_none()) return;
        std::unordered_map<PyObject*, size_t> index;
        for (size_t i = 0; i < b.tables.size(); ++i) index.emplace(b.tables[i].node.ptr(), i);
        sequence_tables read = place_source(from.attr(this_name), b, index);
        place_joins(read, arg(b.query, joins_name), b, index);
    }

    sequence_tables place_source(py::handle source, block& b, const std::unordered_map<PyObject*, size_t>& index) {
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
            read = place_source(source.attr(this_name), b, index);
            place_joins(read, arg(source, joins_name), b, index);
        }
        return read;
    }

    void place_joins(sequence_tables& read, py::handle joins, block& b,
                     const std::unordered_map<PyObject*, size_t>& index) {
        if (joins.is_none()) return;
        for (const py::handle join : joins) {
            sequence_tables right = place_source(join.attr(this_name), b, index);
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

    static void send_to_join(table_read& table, py::handle join, bool has_on) {
        table.sink_join = py::reinterpret_borrow<py::object>(join);
        if (!has_on)
            derive_or_refuse(table, " on the side of an outer join whose rows may be missing, and the join has no "
                                    "ON to hold the condition (USING or NATURAL)");
    }

    // A plain table reference (a name, an alias) becomes `(SELECT * FROM t WHERE ...) t`;
    // one with index hints, a table function or a version clause is refused.
    static void derive_or_refuse(table_read& table, const char* where) {
        table.sink_join = py::none();
        bool plain = !(kind_of(table.node.attr(this_name)) & k_function);
        for (const auto [key, value] : py::dict(table.node.attr(args_name))) {
            const std::string name = vrt::str(key);
            plain = plain && (name == "this" || name == "db" || name == "catalog" || name == "alias" || !truthy(value));
        }
        if (plain) table.derive = true;
        else table.unplaceable = "it reads " + vrt::str(py::object(table.node.attr(this_name)).attr(sql_name)()) + where;
    }

    source_name read_table(const py::object& table, block& b) {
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
            if (lower(function).starts_with(catalogue_function_prefix)) {
                refusal = "it reads the catalogue through " + lower(function);
                return {};
            }
            b.tables.push_back({table, aliased ? names_.table(alias.attr(name_name)) : names_.table(function),
                                aliased ? alias.attr(this_name) : syntax().to_identifier(function), filter_.column});
            return {aliased ? alias_key : lower(function), {}, b.tables.size() - 1};
        }
        const py::object name = table.attr(name_name);
        const std::string name_key = lower(name), schema = lower(table.attr(db_name));
        const bool cte_reference =
            schema.empty() && !truthy(table.attr(catalog_name)) && cte_names_.contains(names_.cte(name));
        if (!cte_reference && (is_one_of(schema, catalogue_schemas) || name_key.starts_with(catalogue_table_prefix))) {
            refusal = "it reads the catalogue or the server's state: " + vrt::str(table.attr(sql_name)());
            return {};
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
    bool is_dual(py::handle table, const std::string& name_key, const std::string& schema) const {
        return dual_is_no_table_ && name_key == "dual" && schema.empty() && !truthy(table.attr(catalog_name)) &&
               !truthy(arg(table.attr(this_name), quoted_name));
    }

    // The table's agent column from the host's map: the host's column for a table the
    // map does not know, None for one bound to no agent. `vouched`: the map names it.
    py::object bound_column(py::handle table, const std::string& name_key, const std::string& schema, bool& vouched) {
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

    static bool same_column(const py::object& one, const py::object& other) {
        if (one.is_none() || other.is_none()) return one.is_none() && other.is_none();
        return one.attr(lower_name)().equal(other.attr(lower_name)());
    }

    void close_block(block& b) {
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

    void read_node(py::handle node, size_t b) {
        const unsigned kind = kind_of(node);
        if (kind & k_query) {
            if (!is_parenthesised_source(node)) {
                if (!blocks[b].derived_ids.contains(node.ptr())) push(task::read_query, node, b, false);
                return;
            }
        }
        if (kind & ~(k_node | k_query | k_subquery)) refusal = refused_node(node, kind, blocks[b]);
        if (!refusal.empty()) return;
        if (kind & (k_eq | k_range_bound | k_in) && is_model_condition(node, kind, blocks[b]))
            model_conditions.push_back(py::reinterpret_borrow<py::object>(node));
        push_children(node, b);
    }

    // Why the node may not stand in any statement; empty when it may.
    std::string refused_node(py::handle node, unsigned kind, const block& b) const {
        if (kind & k_writes) return "it holds " + upper(node.attr(key_name));
        if (kind & k_lock) return "it locks the rows it reads (FOR UPDATE, FOR SHARE, LOCK IN SHARE MODE)";
        if (kind & k_next_value) return "it holds NEXT VALUE FOR, which advances a sequence";
        if (kind & k_hint)
            return "it holds an optimizer hint, which can lift the server's limits on a statement: " +
                   vrt::str(node.attr(sql_name)());
        if (kind & k_variable) return "it reads or sets a variable: " + vrt::str(node.attr(sql_name)());
        if ((kind & k_table) && !b.sources.contains(node.ptr()))
            return "table " + vrt::str(node.attr(name_name)) +
                   (b.is_select ? " is read outside the FROM and JOIN sources of its block" : " is read outside a SELECT block");
        if ((kind & k_dot) && (kind_of(node.attr(expression_name)) & k_function) &&
            is_one_of(lower(py::object(node.attr(this_name)).attr(name_name)), catalogue_schemas))
            return "it reads the catalogue or the server's state: " + vrt::str(node.attr(sql_name)());
        if (kind & k_anonymous_function) {
            const py::object name = node.attr(name_name);
            if (const refused_function* refused = refused_function_named(upper(name)))
                return "it calls " + std::string(refused->name) + ", " + std::string(refused->effect);
            if (const std::string function = lower(name); function.starts_with(catalogue_function_prefix))
                return "it reads the catalogue through " + function;
        }
        // `x IN orders` (SQLite) reads the rows of a table, or of a table-valued
        // function, that the parser takes for a column or a call.
        if ((kind & k_in) && truthy(arg(node, field_name)))
            return "IN is followed by " + vrt::str(arg(node, field_name).attr(sql_name)()) +
                   ", not by a list or a subquery";
        if ((kind & k_alias) && names_agent_column(node.attr(alias_name), filter_))
            return "a result column is named " + lower(node.attr(alias_name));
        if (kind & k_table_alias) return agent_named_column(node, "a derived table");
        return {};
    }

    // Why the column list of a table alias may not stand: it names the agent column.
    std::string agent_named_column(py::handle alias, const char* what) const {
        const py::object columns = arg(alias, columns_name);
        if (columns.is_none()) return {};
        for (const py::handle column : columns)
            if (names_agent_column(column.attr(name_name), filter_))
                return std::string(what) + " names a column " + lower(column.attr(name_name));
        return {};
    }

    void refuse_agent_named_columns(py::handle alias, const char* what) {
        if (!alias.is_none() && refusal.empty()) refusal = agent_named_column(alias, what);
    }

    // The host's agent column, or a column the table map binds a table of the block by,
    // on such a table (a column of that name in another table says something else).
    bool binds_agents_in(py::handle column, const block& b) const {
        if (!is_agent_column(column, filter_)) return false;
        const std::string name = lower(column.attr(name_name));
        if (name == vrt::str(filter_.column_lower)) return true;
        const std::string qualifier = names_.table(column.attr(table_name));
        return std::ranges::any_of(b.tables, [&](const table_read& table) {
            return (qualifier.empty() || table.key == qualifier) && lower(table.column) == name;
        });
    }

    // A condition of the model on the agent column, as the text rewrite replaces them:
    // `column = constant` (either way round), `>=`, `<=`, or `column IN (constants)`.
    bool is_model_condition(py::handle node, unsigned kind, const block& b) const {
        const py::object left = node.attr(this_name);
        if (kind & k_in) {
            if (!binds_agents_in(left, b) || truthy(arg(node, query_name)) || truthy(arg(node, field_name)) ||
                truthy(arg(node, unnest_name)))
                return false;
            const py::list values = node.attr(expressions_name);
            for (const py::handle value : values)
                if (!(kind_of(value) & k_literal)) return false;
            return py::len(values) > 0;
        }
        const py::object right = node.attr(expression_name);
        if (binds_agents_in(left, b) && (kind_of(right) & k_literal))
            return !(kind & k_eq) || !is_agent_literal(right, filter_);
        if ((kind & k_eq) && binds_agents_in(right, b) && (kind_of(left) & k_literal))
            return !is_agent_literal(left, filter_);
        return false;
    }

    const agent_filter& filter_;
    const name_rules names_;
    const bool dual_is_no_table_;
    std::vector<task> tasks_;
    // The names enclosing blocks give their sources, in any letter case: one entry per
    // source, the table it reads (empty for any other source).
    std::unordered_map<std::string, std::vector<std::string>> outer_names_;
    std::vector<std::string> outer_undo_;
    std::unordered_map<std::string, int> cte_names_;
    std::vector<std::string> cte_undo_;
};

// --- the condition in each block -----------------------------------------------------------

// A term `q.column = 'agent'`, or unqualified: its qualifier as the engine compares it
// (empty when none) and its column, lower case.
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
    const py::object left = term.attr(this_name), right = term.attr(expression_name);
    if (matches(left, right)) return held_condition{names.table(left.attr(table_name)), lower(left.attr(name_name))};
    if (matches(right, left)) return held_condition{names.table(right.attr(table_name)), lower(right.attr(name_name))};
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
            terms.push_back(term.attr(this_name));
            terms.push_back(term.attr(expression_name));
        } else if (kind & k_paren) {
            terms.push_back(term.attr(this_name));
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
    const auto in_where = conditions_in(where.is_none() ? py::object(py::none()) : where.attr(this_name), filter, names);
    std::vector<std::vector<held_condition>> in_joins;
    for (const join_filter& join : b.join_filters)
        in_joins.push_back(conditions_in(arg(join.join, on_name), filter, names));
    const bool lone = reads_one_table_outermost(b);
    for (size_t t = 0; t < b.tables.size(); ++t) {
        const table_read& table = b.tables[t];
        const std::string column = lower(table.column);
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
        py::object column = condition.attr(this_name);
        if ((kind & k_eq) && !(kind_of(column) & k_column)) column = condition.attr(expression_name);
        condition.attr(replace_name)(equals_agent(column.attr(copy_name)(), filter));
    }
}

bool dual_is_no_table(py::handle dialect_name) { return lower(py::str(dialect_name)) == "mysql"; }

// MySQL's `TABLE t`, which the parser reads as `SELECT * FROM t`.
bool starts_with_table_keyword(py::handle tokens) {
    if (py::len(tokens) == 0) return false;
    return py::object(py::object(tokens[py::int_(0)]).attr(token_type_name)).is(syntax().table_token);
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
        }
    }
    return plan;
}

}  // namespace tabrix
