// make_user_filter: the vector-database filter of what one user may see (tags,
// organisation, allowed and denied paths) and which further metadata must match.
#include <cstddef>
#include <vector>

#include "retrievers.hpp"

namespace retrievers {
namespace {

// {"key": K, "match": {<form>: operand}}
py::dict match_condition(const py::str& key, const py::str& form, py::handle operand) {
    const constants& n = names();
    py::dict match;
    match[form] = operand;
    py::dict condition;
    condition[n.key] = key;
    condition[n.match] = match;
    return condition;
}

py::dict any_of(const py::str& key, py::handle values) { return match_condition(key, names().any, values); }

// A nested filter with one clause list: {"must": [...]}, {"should": [...]}, ...
py::dict nested(const py::str& clause, py::list conditions) {
    py::dict out;
    out[clause] = std::move(conditions);
    return out;
}

py::dict values_count(const py::str& key, const py::str& first, py::handle first_bound, const py::str& second,
                      py::handle second_bound) {
    const constants& n = names();
    py::dict bounds;
    bounds[first] = first_bound;
    bounds[second] = second_bound;
    py::dict condition;
    condition[n.key] = key;
    condition[n.values_count] = bounds;
    return condition;
}

py::list minus_one() { return list_of(py::int_(-1)); }

// Chunks open to everyone: a -1 tag, no tags, an empty tag list, or a -1 organisation.
py::list base_visibility() {
    const constants& n = names();
    py::dict null_tags;
    py::dict null_key;
    null_key[n.key] = n.tags_field;
    null_tags[n.is_null] = null_key;
    py::list should;
    should.append(any_of(n.tags_each, minus_one()));
    should.append(null_tags);
    should.append(values_count(n.tags_field, n.gte, py::int_(0), n.lte, py::int_(0)));
    should.append(any_of(n.org_each, minus_one()));
    return should;
}

py::list resource_types(py::handle mappings) {
    py::list types;
    for (const py::str& entry : names().resource_entries) types.append(mappings[entry][names().value]);
    return types;
}

py::list path_ids(py::handle paths) {
    py::list ids;
    for (const py::handle path : paths) ids.append(path_id(path));
    return ids;
}

// {"must_not": [ancestors any ids]}: the chunk lies under none of these paths. An
// "except" match on the list-valued field would hold as soon as one ancestor is
// outside the list, so it could not keep a chunk out of a second denied path.
py::dict outside_paths(py::list ids) {
    return nested(names().must_not, list_of(any_of(names().ancestors_each, ids)));
}

py::dict org_clause(py::handle org, const py::list& resource_type) {
    const constants& n = names();
    py::dict clause;
    clause[n.must_not] = list_of(any_of(n.data_type_field, resource_type));
    py::list should;
    should.append(any_of(n.org_field, org));
    should.append(any_of(n.org_field, minus_one()));
    clause[n.should] = should;
    return clause;
}

py::dict path_clause(const py::list& resource_type, py::dict ancestors_condition) {
    py::list must;
    must.append(any_of(names().data_type_field, resource_type));
    must.append(std::move(ancestors_condition));
    return nested(names().must, must);
}

// Allowed paths inside a denied path are re-admitted, as long as the chunk lies in no
// other denied path.
void add_exception_clauses(py::list& alternatives, py::handle allow, py::handle deny, const py::list& resource_type) {
    const constants& n = names();
    py::dict corner_cases;  // denied path -> allowed paths beneath it, in first-insertion order
    for (const py::handle denied : deny) {
        for (const py::handle allowed : allow) {
            if (!truthy(allowed.attr(n.startswith)(denied))) continue;
            if (!corner_cases.contains(denied)) corner_cases[denied] = py::list();
            corner_cases[denied].attr(n.append)(allowed);
        }
    }
    for (const auto item : corner_cases) {
        py::list other_denied;
        for (const py::handle path : deny)
            if (!path.equal(item.first)) other_denied.append(path_id(path));
        py::list must;
        must.append(any_of(n.data_type_field, resource_type));
        if (py::len(other_denied) > 0) must.append(outside_paths(other_denied));
        must.append(any_of(n.ancestors_each, path_ids(item.second)));
        alternatives.append(nested(n.must, must));
    }
}

py::list access_alternatives(py::handle org, py::handle allow, py::handle deny, const py::list& resource_type) {
    py::list alternatives;
    if (truthy(org) && !py::object(org[py::int_(0)]).equal(py::int_(-1))) alternatives.append(org_clause(org, resource_type));
    const bool has_allow = truthy(allow);
    if (has_allow)
        alternatives.append(path_clause(resource_type, any_of(names().ancestors_each, path_ids(allow))));
    if (truthy(deny)) {
        py::dict excluded = outside_paths(path_ids(deny));
        if (has_allow)
            alternatives[py::len(alternatives) - 1][names().must].attr(names().append)(excluded);
        else
            alternatives.append(path_clause(resource_type, excluded));
        add_exception_clauses(alternatives, allow, deny, resource_type);
    }
    return alternatives;
}

void add_custom_tags(py::list& must, py::handle custom_tags) {
    py::list open_group;
    open_group.append(minus_one());
    if (custom_tags.is_none() || custom_tags.equal(open_group)) return;
    for (const py::handle group : custom_tags) must.append(any_of(names().custom_tags_each, group));
}

void add_properties(py::list& must, py::handle doc_kvs) {
    const constants& n = names();
    if (doc_kvs.is_none() || doc_kvs.equal(py::dict())) return;
    for (const py::handle name : doc_kvs) {
        const py::object pair = doc_kvs[name];
        const py::object type = pair[py::int_(0)];
        const py::object value = pair[py::int_(1)];
        const py::str key = n.properties_prefix + py::str(name);
        must.append(type.equal(n.single) ? match_condition(key, n.text, value) : any_of(key, list_of(value)));
    }
}

// Clause n admits a chunk with exactly n tags when some n of the user's tag groups each
// match one of them: one entry per combination of n groups, in lexicographic order.
void add_tag_group_clauses(py::list& should, py::handle tag_groups) {
    const constants& n = names();
    const py::list groups(py::reinterpret_borrow<py::object>(tag_groups));
    const std::size_t count = py::len(groups);
    std::vector<py::dict> group_conditions;
    group_conditions.reserve(count);
    for (const py::handle group : groups) group_conditions.push_back(any_of(n.tags_each, group));
    for (std::size_t size = 1; size <= count; ++size) {
        py::list entries;
        std::vector<std::size_t> chosen(size);
        for (std::size_t i = 0; i < size; ++i) chosen[i] = i;
        while (true) {
            py::list must(size);
            for (std::size_t i = 0; i < size; ++i) must[i] = group_conditions[chosen[i]];
            entries.append(nested(n.must, must));
            // next combination: raise the last position that can still move, reset the rest after it
            std::size_t i = size;
            while (i > 0 && chosen[i - 1] == count - size + i - 1) --i;
            if (i == 0) break;
            ++chosen[i - 1];
            for (std::size_t j = i; j < size; ++j) chosen[j] = chosen[j - 1] + 1;
        }
        const py::int_ exactly(size);
        py::list clause;
        clause.append(values_count(n.tags_field, n.lte, exactly, n.gte, exactly));
        clause.append(nested(n.should, entries));
        should.append(nested(n.must, clause));
    }
}

py::object make_user_filter(const vrt::call_args& a) {
    const constants& n = names();
    const py::object &tag_groups = a[0], &org = a[1], &custom_tags = a[2], &doc_kvs = a[3], &allow = a[4],
                     &deny = a[5], &doc_file_ids = a[6];
    py::list access_should;
    py::list must = list_of(nested(n.should, access_should));
    py::list should = base_visibility();
    py::dict disabled = match_condition(n.enabled_field, n.value, py::bool_(false));
    py::list must_not = list_of(disabled);

    const py::object mappings = attr(n.mappings);
    const py::list resource_type = resource_types(mappings);
    const py::object exclude_types = mappings[n.exclude][n.value];
    if (truthy(exclude_types) && py::len(exclude_types) >= 1) must_not.append(any_of(n.data_type_field, exclude_types));

    for (const py::handle clause : access_alternatives(org, allow, deny, resource_type)) access_should.append(clause);
    add_custom_tags(must, custom_tags);
    add_properties(must, doc_kvs);
    if (truthy(doc_file_ids) && py::len(doc_file_ids) >= 1) must.append(any_of(n.doc_file_id_field, doc_file_ids));
    add_tag_group_clauses(should, tag_groups);

    py::dict lists;
    lists[n.must] = must;
    lists[n.should] = should;
    lists[n.must_not] = must_not;
    return attr(n.Filter)(**lists);
}

}  // namespace

void add_user_filter(py::module_ m) {
    using vrt::arg;
    m.attr("make_user_filter") = vrt::function(
        m,
        {"make_user_filter",
         {arg("tag_groups"), arg("org"), arg("custom_tags"), arg("retriever_doc_kvs"), arg("allow"), arg("deny"),
          arg("doc_file_ids", py::none())}},
        make_user_filter);
}

}  // namespace retrievers
