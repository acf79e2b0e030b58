// Which synonym sets apply to a request, read from the host's records, with the
// application's own sets ("kb…") taking precedence over the tenant's, flattened into
// synonym -> standard word and compiled into the keyword automaton.
#include "synonyms.hpp"

namespace velorin::synonyms {
namespace {

const vrt::name app_key_key{"app_key"}, synonym_ids{"synonym_ids"};
const vrt::name synonyms_hash{"synonyms"}, word_key{"word"}, synonyms_key{"synonyms"}, app_level_prefix{"kb"};
// A synonym ending so runs into the separator that follows it in the key text.
const vrt::name separator_head{"\n-"};
const vrt::name dropped_synonym{"synonym dropped, it would be split at the separator \"\\n-\\n\": {}"};
const vrt::name redis_span{"redis_synonym"}, build_span{"build_actree"}, name_key{"name"};
const vrt::name values{"values"}, loads{"loads"}, startswith{"startswith"}, endswith{"endswith"}, sort{"sort"},
    join{"join"}, pop{"pop"}, span_method{"span"}, end_method{"end"}, warning{"warning"};
const vrt::global get_redis_data{"get_redis_data"}, getall_redis_data{"getall_redis_data"},
    get_langfuse_trace{"get_langfuse_trace"}, json{"json"}, build_actree{"build_actree"};

// The one trace span open at a time, when the run is traced.
class run_span {
public:
    explicit run_span(py::object trace) : trace_(vrt::truthy(trace) ? std::move(trace) : py::object()) {}
    void open(const vrt::name& name) {
        if (!trace_) return;
        py::dict kwargs;
        kwargs[name_key] = name;
        span_ = trace_.attr(span_method)(**kwargs);
    }
    void end() {
        if (!span_) return;
        const py::object span = std::move(span_);
        span_ = py::object();
        vrt::call_method(span, end_method);
    }

private:
    py::object trace_;
    py::object span_;
};

// The step's answer when there is nothing to replace.
py::dict question_and_history(py::handle input) {
    py::dict output;
    output[question] = vrt::get(input, question, empty_text);
    output[history] = vrt::get(input, history, py::list());
    return output;
}

// The request's own list of set ids, else the application's stored one.
py::object synonym_set_ids(py::handle input, py::handle app_key) {
    py::object ids = vrt::get(input, synonym_ids, py::none());
    if (!ids.is_none()) return ids;
    py::object stored = get_redis_data(app_key, synonym_ids);
    return vrt::truthy(stored) ? stored : py::list();
}

void append_all(py::list& target, py::handle entries) {
    for (const py::handle entry : entries) target.append(entry);
}

// Every stored set, in the order the host returns the fields.
py::list all_stored_entries() {
    const py::object stored = getall_redis_data(synonyms_hash);
    const py::object decode = json.get().attr(loads);
    py::list entries;
    for (const py::handle text : vrt::call_method(stored, values)) append_all(entries, decode(text));
    return entries;
}

py::object entry_synonyms(py::handle entry) {
    py::object synonyms = vrt::get(entry, synonyms_key, py::none());
    return vrt::truthy(synonyms) ? synonyms : py::list();
}

// An application-level synonym wins over the same synonym of a tenant-level set;
// a tenant-level entry left without synonyms is dropped.
py::list tenant_entries_after_precedence(const py::list& tenant_level, const py::list& app_level) {
    py::set app_synonyms;
    for (const py::handle entry : app_level) {
        const py::object word = entry[word_key];  // every entry must name its word
        for (const py::handle synonym : entry_synonyms(entry)) app_synonyms.add(synonym);
    }
    py::list kept;
    for (const py::handle entry : tenant_level) {
        const py::object word = entry[word_key];
        py::list remaining;
        for (const py::handle synonym : entry_synonyms(entry))
            if (!app_synonyms.contains(synonym)) remaining.append(synonym);
        if (remaining.empty()) continue;
        entry[synonyms_key] = remaining;
        kept.append(entry);
    }
    return kept;
}

// The entries of the listed sets: tenant-level ones (after precedence), then the application's.
py::list listed_entries(py::handle ids) {
    py::list app_level;
    py::list tenant_level;
    for (const py::handle id : ids) {
        const py::str field(id);
        const py::object entries = get_redis_data(synonyms_hash, field);
        const bool application = vrt::truthy(vrt::call_method(field, startswith, app_level_prefix));
        append_all(application ? app_level : tenant_level, entries);
    }
    py::list merged = tenant_entries_after_precedence(tenant_level, app_level);
    append_all(merged, app_level);
    return merged;
}

// A synonym the key text cannot keep whole: the split of the joined list would cut it
// at the separator (inside it, or where it ends in "\n-" before the next one), leaving
// pieces without a standard word that the rewrite would delete from the question.
bool splits_at_separator(py::handle synonym) {
    if (!py::isinstance<py::str>(synonym)) return false;  // sorting and joining reject it
    if (!vrt::has_char(synonym, U'\n')) return false;  // almost every synonym: one scan, no call
    return vrt::contains(synonym, separator) || vrt::truthy(vrt::call_method(synonym, endswith, separator_head));
}

void drop_split_synonyms(py::list& synonyms, py::dict& mapping) {
    py::list kept;
    bool dropped = false;
    for (const py::handle synonym : synonyms) {
        if (!splits_at_separator(synonym)) {
            kept.append(synonym);
            continue;
        }
        dropped = true;
        vrt::call_method(mapping, pop, synonym, py::none());
        vrt::log(warning, dropped_synonym, py::repr(synonym));
    }
    if (dropped) synonyms = kept;
}

py::object key_text(py::list& synonyms) {
    vrt::call_method(synonyms, sort);
    return vrt::call_method(separator, join, synonyms);
}

vrt::task init_synonym_word_actree(vrt::call_args a) {
    const py::object& input = a[0];
    run_span span(get_langfuse_trace(a[1]));
    span.open(redis_span);

    const py::object app_key = vrt::get(input, app_key_key, py::none());
    if (!vrt::truthy(app_key)) {
        span.end();
        co_return question_and_history(input);
    }
    const py::object ids = synonym_set_ids(input, app_key);
    const py::list entries = vrt::contains(ids, py::int_(-1)) ? all_stored_entries() : listed_entries(ids);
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
    span.open(build_span);
    const py::object automaton = build_actree(key_text(synonyms));
    span.end();

    py::dict output = question_and_history(input);
    output[actree] = automaton;
    output[synonym_mapping] = mapping;
    co_return output;
}

}  // namespace

std::pair<py::list, py::dict> flatten_entries(py::handle entries) {
    py::list synonyms;
    py::dict mapping;
    if (!py::isinstance<py::list>(entries)) return {synonyms, mapping};
    for (const py::handle entry : entries) {
        const py::object word = vrt::get(entry, word_key, empty_text);
        const py::object entry_synonyms = vrt::get(entry, synonyms_key, py::list());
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
