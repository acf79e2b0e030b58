// The parser's nodes as the statement guard sees them: what kind each is, and the
// names of their parts.
#pragma once

#include <string>

#include "tabrix.hpp"

namespace tabrix::guard {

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
    k_star = 1u << 23,  // `*`, alone or as the column of `t.*`
    k_join = 1u << 24,
    k_identifier = 1u << 25,
    k_var = 1u << 26,
    k_null = 1u << 27,
    k_dynamic_identifier = 1u << 28,
};

unsigned kind_of(py::handle node);

// The parser's helpers the guard builds nodes and reads tokens with.
py::object string_literal(py::handle text);       // a string literal node
py::object identifier(py::handle name);           // an identifier node
py::object equality(py::handle left, py::handle right);  // `left = right`
bool is_table_token(py::handle token_type);       // MySQL's TABLE keyword

// Attribute and argument names of the parser's nodes, made once.
inline const vrt::name args_name{"args"}, this_name{"this"}, expression_name{"expression"},
    expressions_name{"expressions"}, alias_name{"alias"}, columns_name{"columns"}, db_name{"db"},
    catalog_name{"catalog"}, where_name{"where"}, from_name{"from_"}, joins_name{"joins"}, with_name{"with_"},
    query_name{"query"}, field_name{"field"}, unnest_name{"unnest"}, recursive_name{"recursive"},
    is_string_name{"is_string"}, quoted_name{"quoted"}, side_name{"side"}, on_name{"on"}, name_name{"name"},
    table_name{"table"}, key_name{"key"}, method_name{"method"}, walk_name{"walk"}, replace_name{"replace"}, copy_name{"copy"}, sql_name{"sql"},
    sql_name_name{"sql_name"}, token_type_name{"token_type"}, lower_name{"lower"}, upper_name{"upper"};

inline py::object arg(py::handle node, const vrt::name& key) { return vrt::get_item(node.attr(args_name), key); }

// The parser's accessors, read from a node's arguments as the parser's own properties
// read them (which run Python code at each call).
inline py::object this_of(py::handle node) { return arg(node, this_name); }                // node.this
inline py::object expression_of(py::handle node) { return arg(node, expression_name); }    // node.expression
py::list expressions_of(py::handle node);                // node.expressions
py::object text_of(py::handle node, const vrt::name& key);  // node.text(key)
inline py::object name_of(py::handle node) { return text_of(node, this_name); }  // a column's or identifier's name
py::object table_name_of(py::handle table);              // table.name: none for a table function
py::object alias_of(py::handle node);                    // node.alias

// Names as C++ texts, in Python's letter case: vrt::str keeps a lone surrogate that a
// model's text may hold.
inline std::string lower(py::handle text) { return vrt::str(py::str(text).attr(lower_name)()); }
inline std::string upper(py::handle text) { return vrt::str(py::str(text).attr(upper_name)()); }

// A parenthesised FROM item, `(orders)` or `((orders o JOIN notes n ON ...))`: the
// parser wraps it in a Subquery, but it holds no query of its own.
bool is_parenthesised_source(py::handle node);

}  // namespace tabrix::guard
