// Holds every block of a parsed statement that reads a table to the agent condition.
//
// The condition must bind to each table's own agent column, so that a table or view
// without that column fails at the engine instead of being read whole: in every block
// it stands among the top-level AND terms of the WHERE as `t.column = 'agent'` for each
// table `t` the block reads (by its alias, or its name when it has none). Only the
// outermost block (or a branch of an outermost set operation) that reads a single table
// may hold it unqualified, since nothing outside it can lend the column a meaning:
// result aliases, derived-table and CTE columns named like the agent column are
// refused, and so are table aliases that a nested block reuses from an enclosing one
// (SQLite binds `o.column` to an outer `o` when the inner `o` lacks the column).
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
};

// The parser's expression classes, and the kind of each node type met so far.
struct sql_syntax {
    std::vector<std::pair<py::object, unsigned>> classes;
    py::object column, eq, where, to_identifier, and_, string_literal, raise_unsupported;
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
                {"SessionParameter", k_variable}, {"Anonymous", k_anonymous_function}, {"Func", k_function}, {"Dot", k_dot}, {"Hint", k_hint}, {"DML", k_writes},
                {"DDL", k_writes},        {"Command", k_writes},      {"Into", k_writes},
            };
            for (const auto& [name, kind] : classes) s.classes.emplace_back(exp.attr(name), kind);
            s.column = exp.attr("Column");
            s.eq = exp.attr("EQ");
            s.where = exp.attr("Where");
            s.to_identifier = exp.attr("to_identifier");
            s.and_ = exp.attr("and_");
            s.string_literal = exp.attr("Literal").attr("string");
            s.raise_unsupported = py::module_::import("sqlglot.errors").attr("ErrorLevel").attr("RAISE");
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
    unnest_name{"unnest"}, is_string_name{"is_string"}, name_name{"name"}, table_name{"table"}, key_name{"key"},
    set_name{"set"}, replace_name{"replace"}, copy_name{"copy"}, sql_name{"sql"}, sql_name_name{"sql_name"},
    lower_name{"lower"}, upper_name{"upper"};

py::object arg(py::handle node, const vrt::name& key) { return vrt::get_item(node.attr(args_name), key); }

// Names as C++ texts: vrt::str keeps a lone surrogate that a model's text may hold.
std::string lower(py::handle text) { return vrt::str(py::str(text).attr(lower_name)()); }
std::string upper(py::handle text) { return vrt::str(py::str(text).attr(upper_name)()); }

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

bool names_agent_column(py::handle name, const agent_filter& filter) {
    return py::str(name).attr(lower_name)().equal(filter.column_lower);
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
    std::string key;       // its alias, or its name, lower case
    py::object qualifier;  // the identifier the condition is qualified with
};

// One query block: a SELECT, or a set operation or parenthesised query around blocks.
struct block {
    py::object query;
    bool is_select = false, outermost = false;
    std::vector<py::object> table_nodes;      // Table nodes among its FROM and JOIN sources
    std::unordered_set<PyObject*> sources;    // the same, by identity
    std::vector<py::object> derived;          // derived tables, read as blocks of their own
    std::unordered_set<PyObject*> derived_ids; // the same, by identity
    std::vector<std::string> other_names;     // names of its derived tables and other sources
    std::vector<table_read> tables;           // the stored tables and table functions it reads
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
    explicit statement_scan(const agent_filter& filter) : filter_(filter) {}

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
    // reference to itself or a later one may be a table of the same name).
    void push_ctes(py::handle query, size_t b) {
        const py::object with = arg(query, with_name);
        if (with.is_none()) return;
        const py::list ctes = with.attr(expressions_name);
        for (py::ssize_t i = py::len(ctes) - 1; i >= 0 && refusal.empty(); --i) {
            const py::object cte = ctes[i];
            refuse_agent_named_columns(arg(cte, alias_name), "a common table expression");
            push(task::name_cte, cte, b);
            push(task::read_query, cte.attr(this_name), b, false);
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
        if (!alias.is_none()) b.other_names.push_back(lower(alias.attr(name_name)));
    }

    void name_cte(py::handle cte, size_t b) {
        std::string name = vrt::str(cte.attr(alias_name));
        ++cte_names_[name];
        cte_undo_.push_back(std::move(name));
        ++blocks[b].scoped_ctes;
    }

    // A name the block gives one of its sources: its key (lower case), and for an
    // unaliased table or CTE reference what it reads, so that a nested block may name
    // the same table the same way.
    struct source_name {
        std::string key, reads;
    };

    // Classifies the block's tables, refuses what may not be read and checks that no
    // source name repeats within the block or reuses one of an enclosing block.
    void open_sources(block& b) {
        std::vector<source_name> names;
        for (const py::object& table : b.table_nodes) {
            names.push_back(read_table(table, b));
            if (!refusal.empty()) return;
        }
        for (std::string& name : b.other_names) names.push_back({std::move(name), {}});
        b.source_count += b.table_nodes.size();
        check_source_names(names);
        if (!refusal.empty()) return;
        for (source_name& name : names) {
            if (name.key.empty()) continue;
            outer_names_[name.key].push_back(std::move(name.reads));
            outer_undo_.push_back(std::move(name.key));
            ++b.scoped_names;
        }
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
            b.tables.push_back({table, aliased ? alias_key : lower(function),
                                aliased ? alias.attr(this_name) : syntax().to_identifier(function)});
            return {b.tables.back().key, {}};
        }
        const py::object name = table.attr(name_name);
        const std::string name_key = lower(name), schema = lower(table.attr(db_name));
        const bool cte_reference = schema.empty() && !truthy(table.attr(catalog_name)) && cte_names_.contains(vrt::str(name));
        if (!cte_reference && (is_one_of(schema, catalogue_schemas) || name_key.starts_with(catalogue_table_prefix))) {
            refusal = "it reads the catalogue or the server's state: " + vrt::str(table.attr(sql_name)());
            return {};
        }
        source_name named{aliased ? alias_key : name_key, {}};
        if (!aliased)
            named.reads = (cte_reference ? "with " : "table ") + lower(table.attr(catalog_name)) + "." + schema + "." +
                          named.key;
        if (!cte_reference) b.tables.push_back({table, named.key, aliased ? alias.attr(this_name) : target});
        return named;
    }

    void check_source_names(const std::vector<source_name>& names) {
        std::unordered_set<std::string> seen;
        for (const auto& [key, reads] : names) {
            if (key.empty()) continue;
            if (!seen.insert(key).second) {
                refusal = "two sources of one block are named " + key;
                return;
            }
            const auto outer = outer_names_.find(key);
            if (outer == outer_names_.end()) continue;
            for (const std::string& enclosing : outer->second) {
                // The same table (or CTE) named the same way reads the same columns.
                if (reads.empty() || enclosing != reads) {
                    refusal = "a nested block reuses the name " + key + " of an enclosing block's source";
                    return;
                }
            }
        }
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
        if (kind & (k_eq | k_range_bound | k_in) && is_model_condition(node, kind))
            model_conditions.push_back(py::reinterpret_borrow<py::object>(node));
        push_children(node, b);
    }

    // Why the node may not stand in any statement; empty when it may.
    std::string refused_node(py::handle node, unsigned kind, const block& b) const {
        if (kind & k_writes) return "it holds " + upper(node.attr(key_name));
        if (kind & k_lock) return "it locks the rows it reads (FOR UPDATE, FOR SHARE, LOCK IN SHARE MODE)";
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
            return "a result column is named " + vrt::str(filter_.column);
        if (kind & k_table_alias) return agent_named_column(node, "a derived table");
        return {};
    }

    // Why the column list of a table alias may not stand: it names the agent column.
    std::string agent_named_column(py::handle alias, const char* what) const {
        const py::object columns = arg(alias, columns_name);
        if (columns.is_none()) return {};
        for (const py::handle column : columns)
            if (names_agent_column(column.attr(name_name), filter_))
                return std::string(what) + " names a column " + vrt::str(filter_.column);
        return {};
    }

    void refuse_agent_named_columns(py::handle alias, const char* what) {
        if (!alias.is_none() && refusal.empty()) refusal = agent_named_column(alias, what);
    }

    // A condition of the model on the agent column, as the text rewrite replaces them:
    // `column = constant` (either way round), `>=`, `<=`, or `column IN (constants)`.
    bool is_model_condition(py::handle node, unsigned kind) const {
        const py::object left = node.attr(this_name);
        if (kind & k_in) {
            if (!is_agent_column(left, filter_) || truthy(arg(node, query_name)) || truthy(arg(node, field_name)) ||
                truthy(arg(node, unnest_name)))
                return false;
            const py::list values = node.attr(expressions_name);
            for (const py::handle value : values)
                if (!(kind_of(value) & k_literal)) return false;
            return py::len(values) > 0;
        }
        const py::object right = node.attr(expression_name);
        if (is_agent_column(left, filter_) && (kind_of(right) & k_literal))
            return !(kind & k_eq) || !is_agent_literal(right, filter_);
        if ((kind & k_eq) && is_agent_column(right, filter_) && (kind_of(left) & k_literal))
            return !is_agent_literal(left, filter_);
        return false;
    }

    const agent_filter& filter_;
    std::vector<task> tasks_;
    std::unordered_map<std::string, std::vector<std::string>> outer_names_;  // key -> one entry per source
    std::vector<std::string> outer_undo_;
    std::unordered_map<std::string, int> cte_names_;
    std::vector<std::string> cte_undo_;
};

// --- the condition in each block -----------------------------------------------------------

// The qualifier of `column = 'agent'` (lower case, empty when unqualified); no value
// when the term is not that condition. A column with a database in front is not it.
std::optional<std::string> agent_condition_qualifier(py::handle term, const agent_filter& filter) {
    if (!(kind_of(term) & k_eq)) return std::nullopt;
    const auto matches = [&](py::handle column, py::handle literal) {
        return is_agent_column(column, filter) && is_agent_literal(literal, filter) && !truthy(arg(column, db_name)) &&
               !truthy(arg(column, catalog_name));
    };
    const py::object left = term.attr(this_name), right = term.attr(expression_name);
    if (matches(left, right)) return lower(left.attr(table_name));
    if (matches(right, left)) return lower(right.attr(table_name));
    return std::nullopt;
}

// The conditions among the top-level AND terms of the block's WHERE.
struct conditions_held {
    bool unqualified = false;
    std::unordered_set<std::string> qualifiers;
};

conditions_held held_conditions(const block& b, const agent_filter& filter) {
    conditions_held held;
    const py::object where = arg(b.query, where_name);
    if (where.is_none()) return held;
    std::vector<py::object> terms{where.attr(this_name)};
    while (!terms.empty()) {
        const py::object term = std::move(terms.back());
        terms.pop_back();
        const unsigned kind = kind_of(term);
        if (kind & k_and) {
            terms.push_back(term.attr(this_name));
            terms.push_back(term.attr(expression_name));
        } else if (kind & k_paren) {
            terms.push_back(term.attr(this_name));
        } else if (const auto qualifier = agent_condition_qualifier(term, filter)) {
            if (qualifier->empty()) held.unqualified = true;
            else held.qualifiers.insert(*qualifier);
        }
    }
    return held;
}

// The outermost block reading one table and nothing else may hold the condition as the
// model's text has it, unqualified.
bool reads_one_table_outermost(const block& b) { return b.outermost && b.source_count == 1 && b.tables.size() == 1; }

// The tables of the block whose condition is missing; with `unqualified_missing` set
// instead, the block's one table lacks its unqualified (or qualified) condition.
std::vector<const table_read*> missing_conditions(const block& b, const agent_filter& filter,
                                                  bool& unqualified_missing) {
    std::vector<const table_read*> missing;
    unqualified_missing = false;
    if (b.tables.empty()) return missing;
    const conditions_held held = held_conditions(b, filter);
    if (reads_one_table_outermost(b)) {
        unqualified_missing = !held.unqualified && !held.qualifiers.contains(b.tables.front().key);
        return missing;
    }
    for (const table_read& table : b.tables)
        if (!held.qualifiers.contains(table.key)) missing.push_back(&table);
    return missing;
}

std::string shortfall(const statement_scan& scan, const agent_filter& filter) {
    if (!scan.model_conditions.empty())
        return "the model's own condition on " + vrt::str(filter.column) + " stands in it: " +
               vrt::str(scan.model_conditions.front().attr(sql_name)());
    for (const block& b : scan.blocks) {
        if (!b.is_select) continue;
        bool unqualified_missing = false;
        const auto missing = missing_conditions(b, filter, unqualified_missing);
        if (unqualified_missing)
            return "the block reading " + vrt::str(b.tables.front().node.attr(name_name)) + " lacks the condition";
        if (!missing.empty())
            return "a block reading " + vrt::str(missing.front()->node.attr(name_name)) +
                   " lacks the condition qualified by " + missing.front()->key;
    }
    return {};
}

py::object agent_condition(const agent_filter& filter, py::handle qualifier) {
    const sql_syntax& s = syntax();
    py::object column = qualifier.is_none()
                            ? s.column(py::arg("this") = s.to_identifier(filter.column))
                            : s.column(py::arg("this") = s.to_identifier(filter.column),
                                       py::arg("table") = qualifier.attr(copy_name)());
    return equals_agent(column, filter);
}

// `<the missing conditions> AND (<the block's own condition>)`.
void join_conditions(const block& b, py::list conditions) {
    const sql_syntax& s = syntax();
    const py::object where = arg(b.query, where_name);
    // Not copied: nested blocks stay where they are in the tree.
    if (!where.is_none()) conditions.append(where.attr(this_name));
    const py::object joined = s.and_(*conditions, py::arg("copy") = false);
    b.query.attr(set_name)(where_name, s.where(py::arg("this") = joined));
}

// The model's conditions on the agent column become the caller's (keeping the model's
// qualifier), then every block gets the conditions it lacks.
void narrow_blocks(const statement_scan& scan, const agent_filter& filter) {
    for (const py::object& condition : scan.model_conditions) {
        const unsigned kind = kind_of(condition);
        py::object column = condition.attr(this_name);
        if ((kind & k_eq) && !(kind_of(column) & k_column)) column = condition.attr(expression_name);
        condition.attr(replace_name)(equals_agent(column.attr(copy_name)(), filter));
    }
    for (const block& b : scan.blocks) {
        if (!b.is_select) continue;
        bool unqualified_missing = false;
        const auto missing = missing_conditions(b, filter, unqualified_missing);
        py::list conditions;
        if (unqualified_missing) conditions.append(agent_condition(filter, py::none()));
        for (const table_read* table : missing) conditions.append(agent_condition(filter, table->qualifier));
        if (py::len(conditions) > 0) join_conditions(b, conditions);
    }
}

}  // namespace

std::string unsafe_reason(py::handle sql, const agent_filter& filter, py::handle dialect_name) {
    const reading r = read_statement(sql, dialect_name);
    if (!r.problem.empty()) return r.problem;
    statement_scan scan(filter);
    scan.run(r.statement);
    if (!scan.refusal.empty()) return scan.refusal;
    if (std::string reason = shortfall(scan, filter); !reason.empty()) return reason;
    if (!r.clauses_in_order) return "a WHERE follows a clause that must come after it";
    return {};
}

narrowed narrow_statement(py::handle sql, const agent_filter& filter, py::handle dialect_name) {
    const reading r = read_statement(sql, dialect_name);
    if (!r.problem.empty()) return {py::object(), r.problem};
    statement_scan scan(filter);
    scan.run(r.statement);
    if (!scan.refusal.empty()) return {py::object(), scan.refusal};
    narrow_blocks(scan, filter);
    try {
        return {r.statement.attr(sql_name)(py::arg("dialect") = dialect_name, py::arg("comments") = false,
                                           py::arg("unsupported_level") = syntax().raise_unsupported),
                {}};
    } catch (py::error_already_set& e) {
        // A tree too deep to write, or a part the dialect cannot write.
        if (!vrt::is_exception(e)) throw;
        return {py::object(), "it cannot be written as " + vrt::str(dialect_name) + " SQL: " + first_line(vrt::str(e.value()))};
    }
}

}  // namespace tabrix
