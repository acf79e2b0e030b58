// Which synonym sets apply to a request, read from the host's records, with the
// application's own sets ("kb…") taking precedence over the tenant's, flattened into
// synonym -> standard word and compiled into the keyword automaton.
#include "synonyms.hpp"

namespace velorin::synonyms {
namespace {

// The one trace span open at a time, when the run is traced.
class run_span {
public:
    explicit run_span(py::object trace) : trace_(vrt::truthy(trace) ? std::move(trace) : py::object()) {}
    bool traced() const { return static_cast<bool>(trace_); }
    void open(const py::str& name) {
        if (!trace_) return;
        py::dict kwargs;
        kwargs[keys().name] = name;
        span_ = trace_.attr(keys().span)(**kwargs);
    }
    void end() {
        if (!span_) return;
        const py::object span = std::move(span_);
        span_ = py::object();
        span.attr(keys().end)();
    }

private:
    py::object trace_;
    py::object span_;
};

// The step's answer when there is nothing to replace.
py::dict question_and_history(py::handle input) {
    const names& k = keys();
    py::dict output;
    output[k.question] = get(input, k.question, k.empty);
    output[k.history] = get(input, k.history, py::list());
    return output;
}

// The request's own list of set ids, else the application's stored one.
py::object synonym_set_ids(py::handle input, py::handle app_key) {
    const names& k = keys();
    py::object ids = get(input, k.synonym_ids, py::none());
    if (!ids.is_none()) return ids;
    py::object stored = global(k.get_redis_data)(app_key, k.synonym_ids);
    return vrt::truthy(stored) ? stored : py::list();
}

void append_all(py::list& target, py::handle entries) {
    for (const py::handle entry : entries) target.append(entry);
}

// Every stored set, in the order the host returns the fields.
py::list all_stored_entries() {
    const names& k = keys();
    const py::object stored = global(k.getall_redis_data)(k.synonyms_hash);
    const py::object loads = global(k.json).attr(k.loads);
    py::list entries;
    for (const py::handle text : stored.attr(k.values)()) append_all(entries, loads(text));
    return entries;
}

py::object entry_synonyms(py::handle entry) {
    py::object synonyms = get(entry, keys().synonyms, py::none());
    return vrt::truthy(synonyms) ? synonyms : py::list();
}

// An application-level synonym wins over the same synonym of a tenant-level set;
// a tenant-level entry left without synonyms is dropped.
py::list tenant_entries_after_precedence(const py::list& tenant_level, const py::list& app_level) {
    const names& k = keys();
    py::set app_synonyms;
    for (const py::handle entry : app_level) {
        const py::object word = entry[k.word];  // every entry must name its word
        for (const py::handle synonym : entry_synonyms(entry)) app_synonyms.add(synonym);
    }
    py::list kept;
    for (const py::handle entry : tenant_level) {
        const py::object word = entry[k.word];
        py::list remaining;
        for (const py::handle synonym : entry_synonyms(entry))
            if (!app_synonyms.contains(synonym)) remaining.append(synonym);
        if (remaining.empty()) continue;
        entry[k.synonyms] = remaining;
        kept.append(entry);
    }
    return kept;
}

// The entries of the listed sets: tenant-level ones (after precedence), then the application's.
py::list listed_entries(py::handle ids) {
    const names& k = keys();
    const py::object get_redis_data = global(k.get_redis_data);
    py::list app_level;
    py::list tenant_level;
    for (const py::handle id : ids) {
        const py::str field(id);
        const py::object entries = get_redis_data(k.synonyms_hash, field);
        append_all(vrt::truthy(field.attr(k.startswith)(k.app_level_prefix)) ? app_level : tenant_level, entries);
    }
    py::list merged = tenant_entries_after_precedence(tenant_level, app_level);
    append_all(merged, app_level);
    return merged;
}

// A synonym the key text cannot keep whole: the split of the joined list would cut it
// at the separator (inside it, or where it ends in "\n-" before the next one), leaving
// pieces without a standard word that the rewrite would delete from the question.
bool splits_at_separator(py::handle synonym) {
    const names& k = keys();
    if (!py::isinstance<py::str>(synonym)) return false;  // sorting and joining reject it
    return contains(synonym, k.separator) ||
           vrt::truthy(synonym.attr(k.endswith)(k.separator_head));
}

void drop_split_synonyms(py::list& synonyms, py::dict& mapping) {
    const names& k = keys();
    py::list kept;
    bool dropped = false;
    for (const py::handle synonym : synonyms) {
        if (!splits_at_separator(synonym)) {
            kept.append(synonym);
            continue;
        }
        dropped = true;
        mapping.attr(k.pop)(synonym, py::none());
        log(k.warning, py::str(vrt::text("synonym dropped, it would be split at the separator \"\\n-\\n\": ",
                                          py::repr(synonym))));
    }
    if (dropped) synonyms = kept;
}

py::object key_text(py::list& synonyms) {
    const names& k = keys();
    synonyms.attr(k.sort)();
    return k.separator.attr(k.join)(synonyms);
}

vrt::task init_synonym_word_actree(vrt::call_args a) {
    const names& k = keys();
    const py::object& input = a[0];
    run_span span(global(k.get_langfuse_trace)(a[1]));
    span.open(k.span_redis);

    const py::object app_key = get(input, k.app_key, py::none());
    if (!vrt::truthy(app_key)) {
        span.end();
        co_return question_and_history(input);
    }
    const py::object ids = synonym_set_ids(input, app_key);
    const py::list entries = contains(ids, k.all_sets) ? all_stored_entries() : listed_entries(ids);
    if (entries.empty()) {
        span.end();
        co_return question_and_history(input);
    }
    auto [synonyms, mapping] = flatten_entries(entries);
    drop_split_synonyms(synonyms, mapping);
    if (synonyms.empty()) {
        span.end();
        co_return question_and_history(input);
    }

    span.end();
    span.open(k.span_build);
    const py::object automaton = global(k.build_actree)(key_text(synonyms));
    span.end();

    py::dict output = question_and_history(input);
    output[k.actree] = automaton;
    output[k.synonym_mapping] = mapping;
    co_return output;
}

}  // namespace

std::pair<py::list, py::dict> flatten_entries(py::handle entries) {
    const names& k = keys();
    py::list synonyms;
    py::dict mapping;
    if (!py::isinstance<py::list>(entries)) return {synonyms, mapping};
    for (const py::handle entry : entries) {
        const py::object word = get(entry, k.word, k.empty);
        const py::object entry_synonyms = get(entry, k.synonyms, py::list());
        if (!vrt::truthy(word) || !vrt::truthy(entry_synonyms)) continue;
        for (const py::handle synonym : entry_synonyms) {
            synonyms.append(synonym);
            mapping[synonym] = word;
        }
    }
    return {synonyms, mapping};
}

void add_gathering(py::module_ m) {
    m.attr("synonym_word_redis_data_handle") = vrt::function(
        m,
        {"synonym_word_redis_data_handle", {vrt::arg("redis_data_synonym")},
         "(synonym list, synonym -> standard word) of a list of synonym entries."},
        [](const vrt::call_args& a) -> py::object {
            auto [synonyms, mapping] = flatten_entries(a[0]);
            return py::make_tuple(synonyms, mapping);
        });
    m.attr("init_synonym_word_actree") = vrt::coroutine_function(
        m,
        {"init_synonym_word_actree", {vrt::arg("input_data"), vrt::arg("config")},
         "The request's question and history, with the keyword automaton and synonym mapping of its sets."},
        init_synonym_word_actree);
}

}  // namespace velorin::synonyms
