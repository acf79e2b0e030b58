// The detection steps: search a text once with the keyword automaton and replace each
// synonym found by its standard word.
#include "synonyms.hpp"

namespace velorin::synonyms {
namespace {

// `sequence[1]`: the value of a match, then the word of a value.
py::object second(py::handle sequence) {
    PyObject* item = PySequence_GetItem(sequence.ptr(), 1);
    if (!item) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// `text.replace(old, new)`: every occurrence, from the left, not overlapping.
py::object replace_all(py::handle text, py::handle old_text, py::handle new_text) {
    PyObject* replaced = PyUnicode_Replace(text.ptr(), old_text.ptr(), new_text.ptr(), -1);
    if (!replaced) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(replaced);
}

// An automaton built from no words finds nothing (pyahocorasick refuses to search it).
bool has_words(py::handle automaton) { return py::len(automaton) > 0; }

// The matches of the given text, in the automaton's order, applied one after another
// to the current text. A match whose standard word contains the synonym and is
// already in the text is skipped, so "cell" -> "cellphone" is not applied twice.
py::object rewrite_text(py::handle automaton, py::handle mapping, py::handle given) {
    const names& k = keys();
    py::object current = py::reinterpret_borrow<py::object>(given);
    bool replaced = false;
    if (has_words(automaton)) {
        for (const py::handle match : automaton.attr(k.iter)(given)) {
            const py::object synonym = second(second(match));
            const py::object word = get(mapping, synonym, k.empty);  // the empty text when it has none
            if (contains(word, synonym) && contains(current, word)) continue;
            current = replace_all(current, synonym, word);
            replaced = true;
        }
    }
    if (replaced)
        log(k.info, k.replaced_log.attr(k.format)(given, current));
    else
        log(k.info, k.unchanged_log.attr(k.format)(current));
    return current;
}

vrt::task synonym_word_detect(vrt::call_args a) {
    const names& k = keys();
    const py::object& input = a[0];
    const py::object automaton = get(input, k.actree, py::none());
    if (automaton.is_none()) {
        log(k.info, k.no_actree_log);
        co_return get(input, k.question, k.empty);
    }
    co_return rewrite_text(automaton, input[k.synonym_mapping], get(input, k.question, k.empty));
}

// Rewrites the content of every message of the request's own history list: a record
// message is replaced in the list by its rewritten plain mapping.
vrt::task synonym_history_detect(vrt::call_args a) {
    const names& k = keys();
    const py::object& input = a[0];
    py::object history = get(input, k.history, py::list());
    const py::object automaton = get(input, k.actree, py::none());
    if (automaton.is_none()) {
        log(k.info, k.no_actree_log);
        co_return history;
    }
    const py::object mapping = input[k.synonym_mapping];
    const size_t count = py::len(history);
    for (size_t position = 0; position < count; ++position) {
        const py::int_ index(position);
        py::object message = history[index];
        if (!py::isinstance<py::dict>(message)) message = message.attr(k.dict)();
        message[k.content] = rewrite_text(automaton, mapping, message[k.content]);
        history[index] = message;
    }
    co_return history;
}

}  // namespace

void add_detection(py::module_ m) {
    m.attr("synonym_word_detect") = vrt::coroutine_function(
        m,
        {"synonym_word_detect", {vrt::arg("input_data")},
         "The question with every synonym found replaced by its standard word."},
        synonym_word_detect);
    m.attr("synonym_history_detect") = vrt::coroutine_function(
        m,
        {"synonym_history_detect", {vrt::arg("input_data")},
         "The request's history list, the content of every message rewritten."},
        synonym_history_detect);
}

}  // namespace velorin::synonyms
