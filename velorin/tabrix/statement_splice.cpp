// Writes the agent conditions into the model's text at the places the parser's tokens
// give, so the statement keeps its every other character: nothing is translated into
// another dialect's spelling. The parse says what to write and where (a block's WHERE,
// a join's ON, a condition of the model's); the tokens give the characters: each block
// of the text runs from its SELECT to the parenthesis, set operator or ";" that ends it,
// and a WHERE or ON condition runs to the next keyword of its level.
#include "statement_splice.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pybind11/gil_safe_call_once.h>

namespace tabrix {
namespace {

enum token_kind : unsigned char {
    t_other,
    t_left_paren,
    t_right_paren,
    t_select,
    t_table,  // MySQL's `TABLE t`
    t_where,
    t_on,
    t_join,       // JOIN, STRAIGHT_JOIN
    t_join_word,  // LEFT, RIGHT, FULL, INNER, CROSS, OUTER, NATURAL: a join unless a call follows
    t_comma,
    t_semicolon,
    t_clause,  // a clause that follows WHERE
    t_set_operation,
    t_or,  // binds looser than AND: OR, XOR, MySQL's ||
};

struct token_kinds {
    std::unordered_map<PyObject*, token_kind> by_type;  // TokenType members, alive in the enum
    py::object dialect_for, to_identifier, column;
};

const token_kinds& kinds() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<token_kinds> storage;
    return storage
        .call_once_and_store_result([] {
            const py::object type = py::module_::import("sqlglot.tokens").attr("TokenType");
            const std::pair<const char*, token_kind> table[] = {
                {"L_PAREN", t_left_paren}, {"R_PAREN", t_right_paren}, {"SELECT", t_select}, {"TABLE", t_table},
                {"WHERE", t_where},        {"ON", t_on},               {"JOIN", t_join},     {"STRAIGHT_JOIN", t_join},
                {"LEFT", t_join_word},     {"RIGHT", t_join_word},     {"FULL", t_join_word}, {"INNER", t_join_word},
                {"CROSS", t_join_word},    {"OUTER", t_join_word},     {"NATURAL", t_join_word},
                {"COMMA", t_comma},        {"SEMICOLON", t_semicolon}, {"GROUP_BY", t_clause}, {"HAVING", t_clause},
                {"WINDOW", t_clause},      {"QUALIFY", t_clause},      {"ORDER_BY", t_clause}, {"LIMIT", t_clause},
                {"OFFSET", t_clause},      {"FETCH", t_clause},        {"FOR", t_clause},     {"LOCK", t_clause},
                {"INTO", t_clause},        {"UNION", t_set_operation}, {"EXCEPT", t_set_operation},
                {"INTERSECT", t_set_operation}, {"OR", t_or},          {"XOR", t_or},         {"DPIPE", t_or},
            };
            token_kinds k;
            for (const auto& [name, kind] : table) k.by_type.emplace(type.attr(name).ptr(), kind);
            const py::module_ exp = py::module_::import("sqlglot.expressions");
            k.dialect_for = py::module_::import("sqlglot.dialects.dialect").attr("Dialect").attr("get_or_raise");
            k.to_identifier = exp.attr("to_identifier");
            k.column = exp.attr("Column");
            return k;
        })
        .get_stored();
}

const vrt::name token_type_name{"token_type"}, start_name{"start"}, end_name{"end"}, meta_name{"_meta"},
     walk_name{"walk"}, this_name{"this"}, expression_name{"expression"},
    sql_name{"sql"}, args_name{"args"}, catalog_name{"catalog"}, db_name{"db"}, alias_name{"alias"},
    tokenizer_class_name{"tokenizer_class"}, keywords_name{"KEYWORDS"}, replace_name{"replace"}, join_name{"join"};
const vrt::name start_key{"start"}, end_key{"end"}, and_separator{" AND "};

struct token {
    token_kind kind;
    long start, end;  // code points, end exclusive
    int depth;        // parentheses open before it (a parenthesis counts at its outer level)
};

// One block of the text: a SELECT (or TABLE) up to what ends it.
struct text_block {
    size_t first, end;  // token indexes, end exclusive
    int depth;
};

struct edit {
    long start, end;  // replaced characters; start == end for an insertion
    py::object text;
    // Ends a condition (its closing parenthesis): at one offset it goes before the
    // insertions that begin something, such as a WHERE after the condition it closes.
    bool closes = false;
};

long as_long(py::handle value) { return value.cast<long>(); }

class splicer {
public:
    splicer(const py::object& sql, const narrowing_plan& plan, const agent_filter& filter, py::handle dialect)
        : sql_(sql), plan_(plan), filter_(filter), dialect_(dialect) {}

    narrowed run() {
        read_tokens();
        find_blocks();
        for (const py::object& condition : plan_.model_conditions) replace_model_condition(condition);
        write_sites();
        if (!problem_.empty()) return {py::object(), problem_};
        return {joined(), {}};
    }

private:
    // --- tokens and blocks ---

    void read_tokens() {
        const auto& by_type = kinds().by_type;
        int depth = 0;
        for (const py::handle t : plan_.read.tokens) {
            const auto found = by_type.find(py::object(t.attr(token_type_name)).ptr());
            const token_kind kind = found == by_type.end() ? t_other : found->second;
            if (kind == t_right_paren) --depth;
            tokens_.push_back({kind, as_long(t.attr(start_name)), as_long(t.attr(end_name)) + 1, depth});
            if (kind == t_left_paren) ++depth;
        }
    }

    // Each token's innermost block: a block opens at SELECT (or a statement's leading
    // TABLE) and closes at the parenthesis that closes its level, at a set operator or
    // ";" of its level, or at the end.
    void find_blocks() {
        owner_.assign(tokens_.size(), npos);
        std::vector<size_t> open;
        const auto close_to = [&](size_t index, auto keep_open) {
            while (!open.empty() && !keep_open(blocks_[open.back()])) {
                blocks_[open.back()].end = index;
                open.pop_back();
            }
        };
        for (size_t i = 0; i < tokens_.size(); ++i) {
            const token& t = tokens_[i];
            if (t.kind == t_right_paren)
                close_to(i, [&](const text_block& b) { return b.depth <= t.depth; });
            else if (t.kind == t_set_operation || t.kind == t_semicolon || t.kind == t_select)
                close_to(i, [&](const text_block& b) { return b.depth < t.depth; });
            if (t.kind == t_select || (t.kind == t_table && i == 0)) {
                blocks_.push_back({i, tokens_.size(), t.depth});
                open.push_back(blocks_.size() - 1);
            }
            if (!open.empty()) owner_[i] = open.back();
        }
    }

    // The index of the token that starts at or holds the character `position`.
    size_t token_at(long position) const {
        const auto after = std::upper_bound(tokens_.begin(), tokens_.end(), position,
                                            [](long p, const token& t) { return p < t.start; });
        return after == tokens_.begin() ? npos : static_cast<size_t>(after - tokens_.begin()) - 1;
    }

    // The first and last tokens of the places the parser gave the node's parts.
    std::pair<size_t, size_t> token_span(py::handle node) const {
        long first = -1, last = -1;
        for (const py::handle part : node.attr(walk_name)()) {
            const py::object meta = part.attr(meta_name);
            if (meta.is_none()) continue;
            const py::object start = vrt::get_item(meta, start_key, py::none());
            if (start.is_none()) continue;
            const long s = as_long(start), e = as_long(vrt::get_item(meta, end_key));
            if (first < 0 || s < first) first = s;
            if (e > last) last = e;
        }
        if (first < 0) return {npos, npos};
        return {token_at(first), token_at(last)};
    }

    // --- the model's conditions ---

    void replace_model_condition(py::handle condition) {
        if (!problem_.empty()) return;
        auto [first, last] = token_span(condition);
        if (first == npos) return cannot_place(condition);
        // `column IN (...)` ends at its closing parenthesis, which carries no place of its own.
        if (last + 1 < tokens_.size() && tokens_[last + 1].kind == t_right_paren && !balanced(first, last + 1))
            ++last;
        if (!balanced(first, last + 1)) return cannot_place(condition);
        py::object column = condition.attr(this_name);
        if (!py::isinstance(column, column_type())) column = condition.attr(expression_name);
        const auto [column_first, column_last] = token_span(column);
        if (column_first == npos) return cannot_place(condition);
        const py::object written = text_of(column_first, column_last + 1);
        edits_.push_back({tokens_[first].start, tokens_[last].end, concat(written, equals_literal())});
    }

    // --- the conditions blocks and joins lack ---

    void write_sites() {
        // Sites of one WHERE or ON are written together, in the plan's order.
        std::vector<bool> done(plan_.sites.size(), false);
        for (size_t i = 0; i < plan_.sites.size() && problem_.empty(); ++i) {
            if (done[i]) continue;
            const condition_site& site = plan_.sites[i];
            if (site.derive) {
                write_derived(site);
                continue;
            }
            py::list conditions;
            for (size_t j = i; j < plan_.sites.size(); ++j) {
                const condition_site& other = plan_.sites[j];
                if (done[j] || other.derive || !other.select.is(site.select) || !other.join.is(site.join)) continue;
                done[j] = true;
                conditions.append(condition_text(other));
            }
            const py::str joined_conditions = and_separator.get().attr(join_name)(conditions);
            if (site.join.is_none()) write_where(site, joined_conditions);
            else write_on(site, joined_conditions);
        }
    }

    void write_where(const condition_site& site, const py::str& conditions) {
        const size_t anchor = token_span(site.table).first;
        if (anchor == npos || owner_[anchor] == npos) return cannot_place(site.table);
        const text_block& b = blocks_[owner_[anchor]];
        // `TABLE t` reads as `SELECT * FROM t`, which a WHERE may follow.
        if (tokens_[b.first].kind == t_table) edits_.push_back({tokens_[b.first].start, tokens_[b.first].end, py::str("SELECT * FROM")});
        const size_t stop = clause_end(b.first + 1, b, true);
        if (stop < b.end && tokens_[stop].kind == t_where)
            return put_in_front(stop + 1, clause_end(stop + 1, b, false), b.depth, conditions);
        // No WHERE: one goes after the sources, before the clauses that must follow it.
        edits_.push_back({tokens_[stop - 1].end, tokens_[stop - 1].end, concat(py::str(" WHERE "), conditions)});
    }

    void write_on(const condition_site& site, const py::str& conditions) {
        const py::object source = site.join.attr(this_name);
        size_t at = token_span(source).first;
        if (at == npos) return cannot_place(site.table);
        size_t join = at;
        while (join > 0 && tokens_[join - 1].kind == t_left_paren) --join;
        if (join == 0 || tokens_[join - 1].kind != t_join) return cannot_place(site.table);
        const int depth = tokens_[join - 1].depth;
        for (; at < tokens_.size() && tokens_[at].depth >= depth; ++at) {
            if (tokens_[at].depth != depth) continue;
            if (tokens_[at].kind == t_on) {
                const size_t end = condition_end(at + 1, depth);
                return put_in_front(at + 1, end, depth, conditions);
            }
            if (ends_join_condition(at)) break;
        }
        cannot_place(site.table);
    }

    // `t` (or `db.t o`) becomes `(SELECT * FROM t WHERE t.column = 'agent') AS t` (or
    // `(SELECT * FROM db.t WHERE t.column = 'agent') o`): the table's name and database
    // as written, its alias kept, and SQLite's row ids the statement reads of it selected
    // first (`SELECT rowid AS rowid, * FROM t ...`).
    void write_derived(const condition_site& site) {
        size_t first = npos, last = npos;
        for (const vrt::name* part : {&catalog_name, &db_name, &this_name}) {
            const py::object node = vrt::get_item(site.table.attr(args_name), *part, py::none());
            if (node.is_none()) continue;
            const auto [from, to] = token_span(node);
            if (from == npos) return cannot_place(site.table);
            first = std::min(first, from);
            last = last == npos ? to : std::max(last, to);
        }
        const auto [name_first, name_last] = token_span(site.table.attr(this_name));
        if (first == npos || name_first == npos || !balanced(first, last + 1)) return cannot_place(site.table);
        const py::object name = text_of(name_first, name_last + 1);
        std::string selected = "(SELECT ";
        for (const std::string& row_id : site.row_ids) selected += row_id + " AS " + row_id + ", ";
        py::object derived = concat(concat(py::str(selected + "* FROM "), text_of(first, last + 1)), py::str(" WHERE "));
        derived = concat(concat(concat(derived, name), py::str(".")), column_name(site.column));
        derived = concat(concat(derived, equals_literal()), py::str(")"));
        if (vrt::get_item(site.table.attr(args_name), alias_name, py::none()).is_none())
            derived = concat(concat(derived, py::str(" AS ")), name);
        edits_.push_back({tokens_[first].start, tokens_[last].end, derived});
    }

    // `conditions AND (the condition)` for the condition in tokens [first, end).
    void put_in_front(size_t first, size_t end, int depth, const py::str& conditions) {
        if (first >= end) return cannot_place(py::none());
        bool loose = false;
        for (size_t i = first; i < end; ++i) loose = loose || (tokens_[i].kind == t_or && tokens_[i].depth == depth);
        edits_.push_back({tokens_[first].start, tokens_[first].start,
                          concat(conditions, py::str(loose ? " AND (" : " AND "))});
        if (loose) edits_.push_back({tokens_[end - 1].end, tokens_[end - 1].end, py::str(")"), true});
    }

    // The token that ends a WHERE's condition (or, with `sources`, a block's FROM and
    // joins): a clause of the block's level, or the block's end.
    size_t clause_end(size_t from, const text_block& b, bool sources) const {
        for (size_t i = from; i < b.end; ++i) {
            if (tokens_[i].depth != b.depth) continue;
            const token_kind kind = tokens_[i].kind;
            if (kind == t_clause || kind == t_set_operation || kind == t_semicolon) return i;
            if (sources && kind == t_where) return i;
        }
        return b.end;
    }

    size_t condition_end(size_t from, int depth) const {
        size_t i = from;
        for (; i < tokens_.size() && tokens_[i].depth >= depth; ++i)
            if (tokens_[i].depth == depth && ends_join_condition(i)) break;
        return i;
    }

    // A keyword that ends an ON condition at its level (as does a parenthesis that
    // closes the level).
    bool ends_join_condition(size_t i) const {
        switch (tokens_[i].kind) {
            case t_join_word:
                return i + 1 >= tokens_.size() || tokens_[i + 1].kind != t_left_paren;
            case t_join: case t_comma: case t_where: case t_clause: case t_set_operation: case t_semicolon:
                return true;
            default:
                return false;
        }
    }

    bool balanced(size_t first, size_t end) const {
        int open = 0;
        for (size_t i = first; i < end; ++i) {
            if (tokens_[i].kind == t_left_paren) ++open;
            else if (tokens_[i].kind == t_right_paren && --open < 0) return false;
        }
        return open == 0;
    }

    // --- texts ---

    // `qualifier.column = 'agent'`, the qualifier as the model wrote it, the column
    // quoted in the engine's way when a bare name would not read as one.
    py::object condition_text(const condition_site& site) {
        py::object column = column_name(site.column);
        if (!site.qualifier.is_none()) {
            const auto [first, last] = token_span(site.qualifier);
            const py::object qualifier = first == npos ? py::object(site.qualifier.attr(sql_name)(py::arg("dialect") = dialect_))
                                                       : text_of(first, last + 1);
            column = concat(concat(qualifier, py::str(".")), column);
        }
        return concat(column, equals_literal());
    }

    py::object column_name(py::handle column) {
        if (const auto known = column_names_.find(column.ptr()); known != column_names_.end()) return known->second;
        py::object name = py::reinterpret_borrow<py::object>(column);
        if (column_needs_quoting(column, dialect_))
            name = kinds().to_identifier(column, py::arg("quoted") = true).attr(sql_name)(py::arg("dialect") = dialect_);
        column_names_.emplace(column.ptr(), name);
        return name;
    }

    py::str equals_literal() const {
        return concat(concat(py::str(" = '"), filter_.agent.attr(replace_name)("'", "''")), py::str("'"));
    }

    py::object text_of(size_t first, size_t end) const {
        return sql_[py::slice(tokens_[first].start, tokens_[end - 1].end, 1)];
    }

    py::object joined() {
        std::stable_sort(edits_.begin(), edits_.end(), [](const edit& a, const edit& b) {
            if (a.start != b.start) return a.start < b.start;
            if (a.end != b.end) return a.end < b.end;
            return a.closes && !b.closes;
        });
        py::list pieces;
        long at = 0;
        for (const edit& e : edits_) {
            if (e.start < at) {
                problem_ = "two of its conditions overlap where the agent condition would be written";
                return py::object();
            }
            pieces.append(sql_[py::slice(at, e.start, 1)]);
            pieces.append(e.text);
            at = e.end;
        }
        pieces.append(sql_[py::slice(at, py::len(sql_), 1)]);
        return py::str("").attr(join_name)(pieces);
    }

    static const py::object& column_type() { return kinds().column; }

    void cannot_place(py::handle node) {
        if (!problem_.empty()) return;
        problem_ = "no place in its text holds the condition";
        if (!node.is_none()) problem_ += " for " + vrt::str(node.attr(sql_name)());
    }

    static constexpr size_t npos = static_cast<size_t>(-1);
    const py::object& sql_;
    const narrowing_plan& plan_;
    const agent_filter& filter_;
    py::handle dialect_;
    std::vector<token> tokens_;
    std::vector<text_block> blocks_;
    std::vector<size_t> owner_;
    std::vector<edit> edits_;
    std::string problem_;
    std::unordered_map<PyObject*, py::object> column_names_;  // the agent columns, as written
};

// The words each dialect reads as keywords, alone or as the first of several (GROUP of
// GROUP BY), upper case: the parser takes them for names where an engine does not.
const std::unordered_set<std::string>& keywords_of(py::handle dialect_name) {
    static std::unordered_map<std::string, std::unordered_set<std::string>> by_dialect;  // used under the GIL
    const std::string key = vrt::str(py::str(dialect_name));
    if (const auto known = by_dialect.find(key); known != by_dialect.end()) return known->second;
    std::unordered_set<std::string> words;
    const py::object tokenizer = kinds().dialect_for(dialect_name).attr(tokenizer_class_name);
    for (const py::handle keyword : tokenizer.attr(keywords_name)) {
        const std::string text = vrt::str(keyword);
        words.insert(text.substr(0, text.find(' ')));
    }
    // Built before it is stored: the calls above may let another thread in.
    return by_dialect.try_emplace(key, std::move(words)).first->second;
}

}  // namespace

bool column_needs_quoting(py::handle column, py::handle dialect_name) {
    const std::string name = vrt::str(py::str(column));
    const bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                       std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    if (!plain) return true;
    std::string upper = name;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return keywords_of(dialect_name).contains(upper);
}

narrowed splice_conditions(const py::object& sql, const narrowing_plan& plan, const agent_filter& filter,
                           py::handle dialect_name) {
    return splicer(sql, plan, filter, dialect_name).run();
}

}  // namespace tabrix
