/*
 * Gives the statement guard a typed view of sqlglot parse nodes. kind_of turns a node into a
 * bitmask of node_kind flags by isinstance checks against sqlglot.expressions classes, and caches
 * the mask per Python type. The classes and helpers are imported on the first call to any function
 * here and kept for the process. The accessors read fields straight from node.args and use kind_of
 * to pick how an identifier, literal, alias or table yields its name text.
 */
#include "statement_syntax.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/gil_safe_call_once.h>

namespace tabrix::guard {
namespace {

// The parser's expression classes, and the kind of each node type met so far.
struct sql_syntax {
    // A node gets the bit of every listed class it is an instance of, so a Select carries k_node,
    // k_query and k_select together.
    std::vector<std::pair<py::object, unsigned>> classes;
    py::object eq, string_literal, to_identifier, table_token;
    // Keyed by the raw type pointer; `types` holds a reference to each type so a freed type's
    // address cannot be reused by another type and pick up its cached kind. Mutable because
    // syntax() hands out a const view.
    mutable std::unordered_map<PyObject*, unsigned> kinds;  // by node type, kept alive in `types`
    mutable std::vector<py::object> types;
};

const sql_syntax& syntax() {
    // The lambda runs once even if several threads call in, and no later call imports again.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<sql_syntax> storage;
    return storage
        .call_once_and_store_result([] {
            const py::module_ exp = py::module_::import("sqlglot.expressions");
            sql_syntax s;
            // Order does not matter because the bits are OR-ed; several classes share a bit, e.g.
            // GTE and LTE both give k_range_bound.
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
                {"Into", k_writes},       {"Star", k_star},           {"Join", k_join},
                {"Identifier", k_identifier}, {"Var", k_var},         {"Null", k_null},
                {"DynamicIdentifier", k_dynamic_identifier},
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

}  // namespace

unsigned kind_of(py::handle node) {
    const sql_syntax& s = syntax();
    const py::handle type = py::type::handle_of(node);
    // A type seen before skips the scan over all classes.
    if (const auto known = s.kinds.find(type.ptr()); known != s.kinds.end()) return known->second;
    // A type matching no class, such as a plain str, gets 0, and that result is cached too.
    unsigned kind = 0;
    for (const auto& [cls, bit] : s.classes)
        if (py::isinstance(node, cls)) kind |= bit;
    s.types.push_back(py::reinterpret_borrow<py::object>(type));
    s.kinds.emplace(type.ptr(), kind);
    return kind;
}

py::object string_literal(py::handle text) { return syntax().string_literal(text); }

py::object identifier(py::handle name) { return syntax().to_identifier(name); }

py::object equality(py::handle left, py::handle right) {
    // Passed by keyword, as sqlglot node constructors take their arguments.
    return syntax().eq(py::arg("this") = left, py::arg("expression") = right);
}

// Compared by identity with the TokenType member.
bool is_table_token(py::handle token_type) { return token_type.is(syntax().table_token); }

py::list expressions_of(py::handle node) {
    const py::object expressions = arg(node, expressions_name);
    // A missing, None or empty value gives an empty list.
    return truthy(expressions) ? py::list(expressions) : py::list();
}

py::object text_of(py::handle node, const vrt::name& key) {
    const py::object field = arg(node, key);
    // A plain str stored in args is returned as it is.
    if (py::isinstance<py::str>(field)) return field;
    const unsigned kind = field.is_none() ? 0 : kind_of(field);
    // These node kinds hold their text in `this`.
    if (kind & (k_identifier | k_literal | k_var)) return this_of(field);
    if (kind & (k_star | k_null)) return field.attr(name_name);
    // Anything else, None included, gives an empty str.
    return py::str();
}

py::object table_name_of(py::handle table) {
    const py::object target = this_of(table);
    if (!truthy(target)) return py::str();
    const unsigned kind = kind_of(target);
    // A table whose target is a function, e.g. `FROM generate_series(1, 3)`, has no name unless
    // the function is a dynamic identifier.
    if ((kind & k_function) && !(kind & k_dynamic_identifier)) return py::str();
    return (kind & k_identifier) ? name_of(target) : py::object(target.attr(name_name));
}

py::object alias_of(py::handle node) {
    const py::object alias = arg(node, alias_name);
    // With no alias node, text_of reads the same missing field and yields an empty str.
    if (alias.is_none()) return text_of(node, alias_name);
    const unsigned kind = kind_of(alias);
    if (kind & (k_identifier | k_table_alias)) return name_of(alias);
    if (kind & k_node) return alias.attr(name_name);
    return text_of(node, alias_name);
}

bool is_parenthesised_source(py::handle node) {
    if (!(kind_of(node) & k_subquery)) return false;
    // Unwraps nested Subquery nodes: `((orders))` ends at a Table and gives true, while `(SELECT
    // ...)` ends at a Select, which is a query, and gives false.
    py::object inner = this_of(node);
    while (kind_of(inner) & k_subquery) inner = this_of(inner);
    return !(kind_of(inner) & k_query);
}

}  // namespace tabrix::guard
