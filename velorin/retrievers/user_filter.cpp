// make_user_filter: the vector-database filter of what one user may see (tags,
// organisation, allowed and denied paths) and which further metadata must match.
#include <array>
#include <cstddef>
#include <vector>

#include "retrievers.hpp"

namespace retrievers {
namespace {

const vrt::name text{"text"}, is_null{"is_null"}, values_count{"values_count"}, gte{"gte"}, lte{"lte"},
    single{"single"}, exclude{"exclude"}, startswith{"startswith"}, strip{"strip"}, rpartition{"rpartition"},
    slash{"/"}, append{"append"};
const vrt::name tags_each{"metadata.tags[]"}, tags_field{"metadata.tags"}, org_each{"metadata.org[]"},
    org_field{"metadata.org"}, enabled_field{"metadata.enabled"}, data_type_field{"metadata.data_type"},
    ancestors_each{"metadata.ancestors[]"}, custom_tags_each{"metadata.custom_tags[]"},
    doc_file_id_field{"metadata.doc_file_id"}, properties_prefix{"metadata.properties."};
// Configuration entries naming the data types reached through paths, in this order.
const std::array<vrt::name, 5> resource_entries{vrt::name("QA"), vrt::name("Q"), vrt::name("Q_E"), vrt::name("DOC"),
                                                vrt::name("WEBSITE")};
const vrt::name construct{"construct"};
const vrt::global Filter{"Filter"}, FieldCondition{"FieldCondition"};

py::dict any_of(py::handle field, py::handle values) { return match_condition(field, any, values); }

py::dict values_count_condition(const vrt::name& first, py::handle first_bound, const vrt::name& second,
                                py::handle second_bound) {
    py::dict bounds;
    bounds[first] = first_bound;
    bounds[second] = second_bound;
    py::dict condition;
    condition[key] = tags_field;
    condition[values_count] = bounds;
    return condition;
}

py::list minus_one() { return list_of(py::int_(-1)); }

// Chunks open to everyone: a -1 tag, no tags, an empty tag list, or a -1 organisation.
py::list base_visibility() {
    py::dict null_key;
    null_key[key] = tags_field;
    py::dict null_tags;
    null_tags[is_null] = null_key;
    py::list visible;
    visible.append(any_of(tags_each, minus_one()));
    visible.append(null_tags);
    visible.append(values_count_condition(gte, py::int_(0), lte, py::int_(0)));
    visible.append(any_of(org_each, minus_one()));
    return visible;
}

py::list resource_types(py::handle configured) {
    py::list types;
    for (const vrt::name& entry : resource_entries) types.append(configured[entry][value]);
    return types;
}

py::list path_ids(py::handle paths) {
    py::list ids;
    for (const py::handle path : paths) ids.append(path_id(path));
    return ids;
}

// {"must_not": [ancestors any ids]}: the chunk lies under none of these paths. (A match
// "except" on the list-valued field would hold as soon as one ancestor is outside the
// list, so it could not keep a chunk out of a second denied path.)
py::dict outside_paths(py::list ids) { return nested(must_not, list_of(any_of(ancestors_each, ids))); }

py::dict org_clause(py::handle org, const py::list& resource_type) {
    py::dict clause;
    clause[must_not] = list_of(any_of(data_type_field, resource_type));
    py::list alternatives;
    alternatives.append(any_of(org_field, org));
    alternatives.append(any_of(org_field, minus_one()));
    clause[should] = alternatives;
    return clause;
}

py::dict path_clause(const py::list& resource_type, py::dict ancestors_condition) {
    py::list required;
    required.append(any_of(data_type_field, resource_type));
    required.append(std::move(ancestors_condition));
    return nested(must, required);
}

// Allowed paths inside a denied path are admitted again, as long as the chunk lies in no
// other denied path.
void add_exception_clauses(py::list& alternatives, py::handle allowed_paths, py::handle denied_paths,
                           const py::list& resource_type) {
    py::dict corner_cases;  // denied path -> allowed paths beneath it, in first-insertion order
    for (const py::handle denied : denied_paths) {
        for (const py::handle allowed : allowed_paths) {
            if (!truthy(vrt::call_method(allowed, startswith, denied))) continue;
            if (!vrt::contains(corner_cases, denied)) corner_cases[denied] = py::list();
            vrt::call_method(corner_cases[denied], append, allowed);
        }
    }
    for (const auto [denied, beneath] : corner_cases) {
        py::list other_denied;
        for (const py::handle path : denied_paths)
            if (!path.equal(denied)) other_denied.append(path_id(path));
        py::list required;
        required.append(any_of(data_type_field, resource_type));
        if (py::len(other_denied) > 0) required.append(outside_paths(other_denied));
        required.append(any_of(ancestors_each, path_ids(beneath)));
        alternatives.append(nested(must, required));
    }
}

py::list access_alternatives(py::handle org, py::handle allowed_paths, py::handle denied_paths,
                             const py::list& resource_type) {
    py::list alternatives;
    if (truthy(org) && !py::object(org[py::int_(0)]).equal(py::int_(-1)))
        alternatives.append(org_clause(org, resource_type));
    const bool has_allow = truthy(allowed_paths);
    if (has_allow) alternatives.append(path_clause(resource_type, any_of(ancestors_each, path_ids(allowed_paths))));
    if (truthy(denied_paths)) {
        py::dict excluded = outside_paths(path_ids(denied_paths));
        if (has_allow)  // the allow clause also keeps the denied paths out
            vrt::call_method(alternatives[py::len(alternatives) - 1][must], append, excluded);
        else
            alternatives.append(path_clause(resource_type, excluded));
        add_exception_clauses(alternatives, allowed_paths, denied_paths, resource_type);
    }
    return alternatives;
}

void add_custom_tags(py::list& required, py::handle custom_tags) {
    if (custom_tags.is_none() || custom_tags.equal(list_of(minus_one()))) return;
    for (const py::handle group : custom_tags) required.append(any_of(custom_tags_each, group));
}

void add_properties(py::list& required, py::handle doc_kvs) {
    if (doc_kvs.is_none() || doc_kvs.equal(py::dict())) return;
    for (const py::handle property : doc_kvs) {
        const py::object pair = doc_kvs[property];
        const py::object type = pair[py::int_(0)];
        const py::object property_value = pair[py::int_(1)];
        const py::object field = py::reinterpret_borrow<py::str>(properties_prefix.get()) + py::str(property);
        required.append(type.equal(single) ? match_condition(field, text, property_value)
                                           : any_of(field, list_of(property_value)));
    }
}

// N tag groups make 2^N - 1 clause entries: 16 build in a fraction of a second, each
// further one doubles time and memory. More are refused before anything is built.
constexpr Py_ssize_t max_tag_groups = 16;

// ValueError for more tag groups than max_tag_groups; anything without a length
// (None included) is left to fail where the groups are read, as before.
void require_few_tag_groups(py::handle tag_groups) {
    const Py_ssize_t count = PyObject_Length(tag_groups.ptr());
    if (count < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    if (count > max_tag_groups)
        vrt::raise(PyExc_ValueError, vrt::text("a request may carry at most ", max_tag_groups, " tag groups, not ", count,
                                               ": each group doubles the size of its access filter"));
}

// Clause n admits a chunk with exactly n tags when some n of the user's tag groups each
// match one of them: one entry per combination of n groups, in lexicographic order.
//
// N groups make 2^N - 1 entries. The clauses are therefore built as the client's filter
// models directly: each group's condition is validated once (as the whole filter
// mapping would validate it) and shared by every entry that names the group, and the
// nesting, which is ours and always well formed, is assembled without validating it
// again for every entry.
class clause_models {
public:
    clause_models() : filter_(Filter.get()) {}

    py::object nested(const vrt::name& clause, py::list members) const {
        py::dict fields;
        fields[clause] = std::move(members);
        return filter_.attr(construct)(**fields);
    }

private:
    py::object filter_;
};

void add_tag_group_clauses(py::list& visible, py::handle tag_groups) {
    const py::list groups(py::reinterpret_borrow<py::object>(tag_groups));
    require_few_tag_groups(groups);  // an iterable without a length is counted here
    const std::size_t count = py::len(groups);
    if (count == 0) return;
    const clause_models models;
    std::vector<py::object> group_conditions;
    group_conditions.reserve(count);
    for (const py::handle group : groups) group_conditions.push_back(FieldCondition(**any_of(tags_each, group)));
    for (std::size_t size = 1; size <= count; ++size) {
        py::list entries;
        std::vector<std::size_t> chosen(size);
        for (std::size_t i = 0; i < size; ++i) chosen[i] = i;
        while (true) {
            py::list all_of(size);
            for (std::size_t i = 0; i < size; ++i) all_of[i] = group_conditions[chosen[i]];
            entries.append(models.nested(must, all_of));
            // next combination: advance the last position that can still move, reset the ones after it
            std::size_t i = size;
            while (i > 0 && chosen[i - 1] == count - size + i - 1) --i;
            if (i == 0) break;
            ++chosen[i - 1];
            for (std::size_t j = i; j < size; ++j) chosen[j] = chosen[j - 1] + 1;
        }
        const py::int_ exactly(size);
        py::list clause;
        clause.append(FieldCondition(**values_count_condition(lte, exactly, gte, exactly)));
        clause.append(models.nested(should, entries));
        visible.append(models.nested(must, clause));
    }
}

py::object make_user_filter(const vrt::call_args& a) {
    const py::object &tag_groups = a[0], &org = a[1], &custom_tags = a[2], &doc_kvs = a[3], &allowed_paths = a[4],
                     &denied_paths = a[5], &doc_file_ids = a[6];
    require_few_tag_groups(tag_groups);
    py::list alternatives;  // filled below; always the first member of "must"
    py::list required = list_of(nested(should, alternatives));
    py::list visible = base_visibility();
    py::list excluded = list_of(match_condition(enabled_field, value, py::bool_(false)));

    const py::object configured = mappings.get();
    const py::list resource_type = resource_types(configured);
    const py::object exclude_types = configured[exclude][value];
    if (truthy(exclude_types) && py::len(exclude_types) >= 1) excluded.append(any_of(data_type_field, exclude_types));

    for (const py::handle clause : access_alternatives(org, allowed_paths, denied_paths, resource_type))
        alternatives.append(clause);
    add_custom_tags(required, custom_tags);
    add_properties(required, doc_kvs);
    if (truthy(doc_file_ids) && py::len(doc_file_ids) >= 1) required.append(any_of(doc_file_id_field, doc_file_ids));
    add_tag_group_clauses(visible, tag_groups);

    py::dict lists;
    lists[must] = required;
    lists[should] = visible;
    lists[must_not] = excluded;
    return Filter(**lists);
}

}  // namespace

py::object path_id(py::handle path) {
    return vrt::call_method(vrt::call_method(path, strip), rpartition, slash)[py::int_(2)];
}

void add_user_filter(py::module_ m) {
    using vrt::arg;
    m.attr("make_user_filter") = vrt::function(
        m,
        {"make_user_filter",
         {arg("tag_groups"), arg("org"), arg("custom_tags"), arg("retriever_doc_kvs"), arg("allow"), arg("deny"),
          arg("doc_file_ids", py::none())},
         "The vector-database filter of one request: the access alternatives of its org and its allow and deny "
         "paths, its tag groups and custom tags, its document properties (retriever_doc_kvs) and, when given, its "
         "document file ids."},
        make_user_filter);
}

}  // namespace retrievers
