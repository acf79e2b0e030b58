// The detection steps: search a text once with the keyword automaton and replace each
// synonym found by its standard word.
#include "synonyms.hpp"

namespace velorin::synonyms {
namespace {

const vrt::name content{"content"}, iter{"iter"}, dict_method{"dict"}, info{"info"};
const vrt::name replaced_log{"synonym_word: from\n{}\nto\n{}"}, unchanged_log{"no need synonym replace: {}"},
    no_actree_log{"no synonym_word_actree "};

// `sequence[1]`: the value of a match, then the word of a value.
py::object second(py::handle sequence) { return vrt::item_at(sequence, 1); }

// An automaton built from no words finds nothing (pyahocorasick refuses to search it).
bool has_words(py::handle automaton) { return py::len(automaton) > 0; }

// The matches of the given text, in the automaton's order, applied one after another
// to the current text. A match whose standard word contains the synonym and is
// already in the text is skipped, so "cell" -> "cellphone" is not applied twice.
py::object rewrite_text(py::handle automaton, py::handle mapping, py::handle given) {
    py::object current = py::reinterpret_borrow<py::object>(given);
    bool replaced = false;
    if (has_words(automaton)) {
        for (const py::handle match : vrt::call_method(automaton, iter, given)) {
            const py::object synonym = second(second(match));
            const py::object word = vrt::get(mapping, synonym, empty_text);  // the empty text when it has none
            if (vrt::contains(word, synonym) && vrt::contains(current, word)) continue;
            current = vrt::replace_all(current, synonym, word);
            replaced = true;
        }
    }
    if (replaced)
        vrt::log(info, replaced_log, given, current);
    else
        vrt::log(info, unchanged_log, current);
    return current;
}

vrt::task synonym_word_detect(vrt::call_args a) {
    const py::object& input = a[0];
    const py::object automaton = vrt::get(input, actree, py::none());
    if (automaton.is_none()) {
        vrt::log(info, no_actree_log);
        co_return vrt::get(input, question, empty_text);
    }
    co_return rewrite_text(automaton, input[synonym_mapping], vrt::get(input, question, empty_text));
}

// Rewrites the content of every message of the request's own history list: a record
// message is replaced in the list by its rewritten plain mapping.
vrt::task synonym_history_detect(vrt::call_args a) {
    const py::object& input = a[0];
    py::object messages = vrt::get(input, history, py::list());
    const py::object automaton = vrt::get(input, actree, py::none());
    if (automaton.is_none()) {
        vrt::log(info, no_actree_log);
        co_return messages;
    }
    const py::object mapping = input[synonym_mapping];
    const size_t count = py::len(messages);
    for (size_t position = 0; position < count; ++position) {
        const py::int_ index(position);
        py::object message = messages[index];
        if (!py::isinstance<py::dict>(message)) message = vrt::call_method(message, dict_method);
        message[content] = rewrite_text(automaton, mapping, message[content]);
        messages[index] = message;
    }
    co_return messages;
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
