// The keyword automaton of a key text (the sorted synonyms joined by the separator),
// memoised for the process by the standard library's LRU cache: it is thread-safe,
// holds no lock while an automaton is built, and hands every request with the same
// key text the same automaton.
#include "synonyms.hpp"

namespace velorin::synonyms {
namespace {

constexpr int cache_capacity = 128;

const vrt::name split{"split"}, add_word{"add_word"}, make_automaton{"make_automaton"};
const vrt::global Automaton{"Automaton"};

// Each word carries (position, word): a match yields the word object stored here,
// so a scan converts nothing.
py::object build_actree(const vrt::call_args& a) {
    const py::object pieces = vrt::call_method(a[0], split, separator);
    py::object automaton = Automaton();
    const py::object add = automaton.attr(add_word);
    size_t position = 0;
    for (const py::handle piece : pieces) add(piece, py::make_tuple(position++, piece));
    vrt::call_method(automaton, make_automaton);
    return automaton;
}

}  // namespace

void add_actree_builder(py::module_ m) {
    const py::object build = vrt::function(
        m, {"build_actree", {vrt::arg("words_str")}, "The keyword automaton of the synonyms joined in `words_str`."},
        build_actree);
    m.attr("build_actree") = py::module_::import("functools").attr("lru_cache")(py::arg("maxsize") = cache_capacity)(build);
}

}  // namespace velorin::synonyms
