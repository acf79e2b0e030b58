// Reads a statement with the SQL parser to tell whether it can return rows of
// another agent, and joins the agent condition to every SELECT block that reads a
// table when it can.
//
// A statement passes only as one SELECT (or WITH ... SELECT, or a set operation of
// SELECTs) with nothing that writes; every SELECT block that reads a table (not a
// common table expression of the statement) must hold `column = 'agent'` among the
// top-level AND terms of its WHERE, the column unqualified, or qualified by the one
// table the block reads, or, in a join, qualified by each of its tables in turn.
// Comments that an engine executes, and a table name in place of an IN list, are
// refused.
#include "statement_guard.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <pybind11/gil_safe_call_once.h>

namespace tabrix {
namespace {

// The parser's expression classes and helpers, looked up once.
struct sql_syntax {
    py::object dialect_for, dash_before_wide_blank, nul;
    py::object query, select, set_operation, subquery, table, column, literal, eq, and_node, paren, where;
    py::object dml, ddl, command, into, in;
    py::object to_identifier, and_, string_literal;
    py::str with_key, where_key, alias_key, columns_key, db_key, catalog_key, is_string_key, from_key, joins_key,
        field_key;
};

const sql_syntax& syntax() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<sql_syntax> storage;
    return storage
        .call_once_and_store_result([] {
            const py::module_ exp = py::module_::import("sqlglot.expressions");
            const py::object dialect = py::module_::import("sqlglot.dialects.dialect").attr("Dialect");
            const py::module_ re = py::module_::import("re");
            return sql_syntax{
                dialect.attr("get_or_raise"), re.attr("compile")(R"re(--(?![\x00-\x7f])\s)re"), py::str("\0", 1),
                exp.attr("Query"), exp.attr("Select"), exp.attr("SetOperation"), exp.attr("Subquery"),
                exp.attr("Table"), exp.attr("Column"), exp.attr("Literal"), exp.attr("EQ"), exp.attr("And"),
                exp.attr("Paren"), exp.attr("Where"),
                exp.attr("DML"), exp.attr("DDL"), exp.attr("Command"), exp.attr("Into"), exp.attr("In"),
                exp.attr("to_identifier"), exp.attr("and_"), exp.attr("Literal").attr("string"),
                "with_", "where", "alias", "columns", "db", "catalog", "is_string", "from_", "joins", "field"};
        })
        .get_stored();
}

bool is_a(py::handle node, const py::object& cls) { return py::isinstance(node, cls); }

py::object arg(py::handle node, const py::str& key) { return node.attr("args").attr("get")(key); }

std::string upper_key(py::handle node) { return py::str(node.attr("key")).attr("upper")().cast<std::string>(); }

// MySQL runs the text of /*! ... */ (and MariaDB of /*M! ... */) as part of the statement.
bool is_executable_comment(py::handle comment) {
    const std::string text = py::str(comment).attr("lstrip")().cast<std::string>();
    return text.starts_with("!") || text.starts_with("M!");
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

struct reading {
    py::object statement;  // the top node, as parsed
    py::object root;       // the SELECT or set operation inside it
    std::string problem;
};

// The parser takes "--" before any Unicode blank for a comment; MySQL only before an
// ASCII blank or control character, and runs the rest of the line as SQL.
bool dash_comment_engines_disagree_on(py::handle sql) {
    return !syntax().dash_before_wide_blank.attr("search")(sql).is_none();
}

// One statement read in one dialect, with the checks that need no agent.
reading read_statement(py::handle sql, py::handle dialect_name) {
    const sql_syntax& s = syntax();
    reading r;
    // SQLite's C interface, and the drivers built on it, end a statement at its first NUL.
    if (py::reinterpret_borrow<py::object>(sql).contains(s.nul)) {
        r.problem = "it holds a NUL character, where an engine may end the statement";
        return r;
    }
    if (dash_comment_engines_disagree_on(sql)) {
        r.problem = "a blank outside ASCII follows \"--\", which engines read differently";
        return r;
    }
    py::list statements;
    try {
        const py::object dialect = s.dialect_for(dialect_name);
        const py::object tokens = dialect.attr("tokenize")(sql);
        for (const py::handle token : tokens) {
            for (const py::handle comment : token.attr("comments")) {
                if (is_executable_comment(comment)) {
                    r.problem = "it holds a comment that the engine executes";
                    return r;
                }
            }
        }
        for (const py::handle statement : dialect.attr("parser")().attr("parse")(tokens, sql))
            if (!statement.is_none()) statements.append(statement);
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        r.problem = "it cannot be read as " + vrt::str(dialect_name) + " SQL: " + first_line(vrt::str(e.value()));
        return r;
    }
    if (py::len(statements) != 1) {
        r.problem = "only one statement may run, it holds " + std::to_string(py::len(statements));
        return r;
    }
    r.statement = statements[0];
    r.root = r.statement;
    while (is_a(r.root, s.subquery)) r.root = r.root.attr("this");
    if (!is_a(r.root, s.select) && !is_a(r.root, s.set_operation))
        r.problem = "only a SELECT statement may run, it is " + upper_key(r.root);
    return r;
}

// What one query block holds of its own (nested blocks are not looked into).
struct block_contents {
    std::vector<py::object> tables;
    std::vector<py::object> nested_blocks;
    std::string problem;
};

// A parenthesised FROM item, `(orders)` or `(orders o JOIN notes n ON ...)`: the
// parser wraps it in a Subquery, but it holds no query of its own, so its tables
// are read by the block around it.
bool is_parenthesised_source(py::handle node) {
    const sql_syntax& s = syntax();
    if (!is_a(node, s.subquery)) return false;
    py::object inner = node.attr("this");
    while (is_a(inner, s.subquery)) inner = inner.attr("this");
    return !is_a(inner, s.query);
}

block_contents scan_block(py::handle block) {
    const sql_syntax& s = syntax();
    block_contents contents;
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(block)};
    while (!pending.empty()) {
        const py::object node = std::move(pending.back());
        pending.pop_back();
        for (const py::handle child : node.attr("iter_expressions")()) {
            if (is_a(child, s.query) && !is_parenthesised_source(child)) {
                contents.nested_blocks.push_back(py::reinterpret_borrow<py::object>(child));
                continue;
            }
            if (is_a(child, s.dml) || is_a(child, s.ddl) || is_a(child, s.command) || is_a(child, s.into)) {
                contents.problem = "it holds " + upper_key(child);
                return contents;
            }
            // `x IN orders` (SQLite) reads the rows of a table, or of a table-valued
            // function, that the parser takes for a column or a call.
            if (is_a(child, s.in) && truthy(arg(child, s.field_key))) {
                contents.problem = "IN is followed by " + vrt::str(arg(child, s.field_key).attr("sql")()) +
                                   ", not by a list or a subquery";
                return contents;
            }
            if (is_a(child, s.table)) contents.tables.push_back(py::reinterpret_borrow<py::object>(child));
            pending.push_back(py::reinterpret_borrow<py::object>(child));
        }
    }
    return contents;
}

// Names of the common table expressions that `node` can refer to. Inside the body of
// one of them, only those defined before it count: a reference to itself or a later
// one may be a table of the same name.
std::unordered_set<std::string> visible_cte_names(py::handle node) {
    const sql_syntax& s = syntax();
    std::unordered_set<std::string> names;
    py::object came_through;  // the node below `child` on the way up
    py::object child = py::reinterpret_borrow<py::object>(node);
    py::object parent = child.attr("parent");
    while (!parent.is_none()) {
        const py::object with = arg(parent, s.with_key);
        if (truthy(with)) {
            const bool inside_definitions = with.is(child);
            for (const py::handle cte : with.attr("expressions")) {
                if (inside_definitions && cte.is(came_through)) break;
                names.insert(py::str(cte.attr("alias")).cast<std::string>());
            }
        }
        came_through = child;
        child = parent;
        parent = child.attr("parent");
    }
    return names;
}

// The tables a block reads, without references to common table expressions.
std::vector<py::object> stored_tables(const std::vector<py::object>& tables, std::string& problem) {
    const sql_syntax& s = syntax();
    std::vector<py::object> stored;
    for (const py::object& table : tables) {
        const py::object alias = arg(table, s.alias_key);
        if (truthy(alias) && truthy(arg(alias, s.columns_key))) {
            problem = "table " + vrt::str(table.attr("name")) + " renames its columns";
            return {};
        }
        const bool qualified = truthy(arg(table, s.db_key)) || truthy(arg(table, s.catalog_key));
        if (!qualified && visible_cte_names(table).contains(py::str(table.attr("name")).cast<std::string>()))
            continue;
        stored.push_back(table);
    }
    return stored;
}

bool is_agent_literal(py::handle node, const agent_filter& filter) {
    return is_a(node, syntax().literal) && truthy(arg(node, syntax().is_string_key)) &&
           py::object(node.attr("this")).equal(filter.agent);
}

// The column names the agent column, with no database or catalog in front of it.
bool names_agent_column(py::handle column, const agent_filter& filter) {
    const sql_syntax& s = syntax();
    return py::str(column.attr("name")).attr("lower")().equal(filter.column_lower) &&
           !truthy(arg(column, s.db_key)) && !truthy(arg(column, s.catalog_key));
}

// The column of `column = 'agent'` (on either side); None when the term is not that.
py::object agent_condition_column(py::handle node, const agent_filter& filter) {
    const sql_syntax& s = syntax();
    if (!is_a(node, s.eq)) return py::none();
    const py::object left = node.attr("this");
    const py::object right = node.attr("expression");
    if (is_a(left, s.column) && is_agent_literal(right, filter) && names_agent_column(left, filter)) return left;
    if (is_a(right, s.column) && is_agent_literal(left, filter) && names_agent_column(right, filter)) return right;
    return py::none();
}

// The FROM and JOIN sources of a block (tables, derived tables, table references).
std::vector<py::object> block_sources(py::handle block) {
    const sql_syntax& s = syntax();
    std::vector<py::object> sources;
    const py::object from = arg(block, s.from_key);
    if (from.is_none()) return sources;
    sources.push_back(from.attr("this"));
    const py::object joins = arg(block, s.joins_key);
    if (!joins.is_none())
        for (const py::handle join : joins) sources.push_back(join.attr("this"));
    return sources;
}

// Every table the block reads is one of its FROM or JOIN sources, no two sources go
// by the same name in any letter case, and each table has its own condition
// (`alias.column = 'agent'`): then no row of any table can belong to another agent.
bool each_table_qualified(py::handle block, const std::vector<py::object>& tables,
                          const std::unordered_set<std::string>& qualifiers) {
    std::unordered_set<std::string> names;
    const std::vector<py::object> sources = block_sources(block);
    for (const py::object& source : sources) {
        if (!names.insert(py::str(source.attr("alias_or_name")).attr("lower")().cast<std::string>()).second)
            return false;
    }
    for (const py::object& table : tables) {
        bool is_source = false;
        for (const py::object& source : sources) is_source = is_source || source.is(table);
        if (!is_source || !qualifiers.contains(py::str(table.attr("alias_or_name")).cast<std::string>())) return false;
    }
    return true;
}

// The condition stands among the AND terms at the top of the block's WHERE: once
// unqualified, or qualified by the block's only table, or once for each table.
bool carries_agent_condition(py::handle block, const std::vector<py::object>& tables, const agent_filter& filter) {
    const sql_syntax& s = syntax();
    const py::object where = arg(block, s.where_key);
    if (where.is_none()) return false;
    std::unordered_set<std::string> qualifiers;
    std::vector<py::object> terms{where.attr("this")};
    while (!terms.empty()) {
        const py::object term = std::move(terms.back());
        terms.pop_back();
        if (is_a(term, s.and_node)) {
            terms.push_back(term.attr("this"));
            terms.push_back(term.attr("expression"));
            continue;
        }
        if (is_a(term, s.paren)) {
            terms.push_back(term.attr("this"));
            continue;
        }
        const py::object column = agent_condition_column(term, filter);
        if (column.is_none()) continue;
        std::string qualifier = py::str(column.attr("table")).cast<std::string>();
        if (qualifier.empty()) return true;
        if (tables.size() == 1 && py::str(tables.front().attr("alias_or_name")).cast<std::string>() == qualifier)
            return true;
        qualifiers.insert(std::move(qualifier));
    }
    return !qualifiers.empty() && each_table_qualified(block, tables, qualifiers);
}

// `column = 'agent' AND (<the block's own condition>)`.
void join_agent_condition(py::handle block, const agent_filter& filter) {
    const sql_syntax& s = syntax();
    py::object condition = s.eq(py::arg("this") = s.column(py::arg("this") = s.to_identifier(filter.column)),
                                py::arg("expression") = s.string_literal(filter.agent));
    const py::object where = arg(block, s.where_key);
    // Not copied: the nested blocks already collected must stay in the tree.
    if (!where.is_none()) condition = s.and_(condition, where.attr("this"), py::arg("copy") = false);
    block.attr("set")(s.where_key, s.where(py::arg("this") = condition));
}

// Walks every block of the statement; with `narrow`, joins the condition where it is
// missing, otherwise reports the first block without it.
std::string check_blocks(py::handle root, const agent_filter& filter, bool narrow) {
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(root)};
    while (!pending.empty()) {
        const py::object block = std::move(pending.back());
        pending.pop_back();
        block_contents contents = scan_block(block);
        if (!contents.problem.empty()) return contents.problem;
        std::string problem;
        const std::vector<py::object> tables = stored_tables(contents.tables, problem);
        if (!problem.empty()) return problem;
        // Only a SELECT block has a WHERE to hold the condition.
        if (!tables.empty() && !is_a(block, syntax().select))
            return "table " + vrt::str(tables.front().attr("name")) + " is read outside a SELECT block";
        if (!tables.empty() && !carries_agent_condition(block, tables, filter)) {
            if (!narrow) return "a SELECT block reading " + vrt::str(tables.front().attr("name")) + " lacks the condition";
            join_agent_condition(block, filter);
        }
        for (auto& nested : contents.nested_blocks) pending.push_back(std::move(nested));
    }
    return {};
}

}  // namespace

std::string unsafe_reason(py::handle sql, const agent_filter& filter, py::handle dialect_name) {
    const reading r = read_statement(sql, dialect_name);
    if (!r.problem.empty()) return r.problem;
    return check_blocks(r.root, filter, false);
}

narrowed narrow_statement(py::handle sql, const agent_filter& filter, py::handle dialect_name) {
    const reading r = read_statement(sql, dialect_name);
    if (!r.problem.empty()) return {py::object(), r.problem};
    if (std::string problem = check_blocks(r.root, filter, true); !problem.empty()) return {py::object(), problem};
    return {r.statement.attr("sql")(py::arg("dialect") = dialect_name, py::arg("comments") = false), {}};
}

}  // namespace tabrix
