// The chains the host runs: gather the request's synonyms, then rewrite the question
// or the history. `chain` leaves the question alone for a request without an app.
#include "synonyms.hpp"

namespace velorin::synonyms {
namespace {

// The name both detection chains run under.
constexpr const char* detect_chain_name = "synonym_word_detect_chain";
constexpr const char* branch_name = "synonyms_chain_branch";

// A request first goes through init_synonym_word_actree and then through the given detect step, so
// both chains share that first step and differ only in what they rewrite.
py::object detection_chain(py::module_ m, const char* detect_step) {
    const py::object lambda = m.attr("RunnableLambda");
    return m.attr("RunnableSequence")(lambda(m.attr("init_synonym_word_actree")), lambda(m.attr(detect_step)),
                                      py::arg("name") = detect_chain_name);
}

const vrt::name app_id{"app_id"};

// An app_id that is absent, None, empty or otherwise falsy counts as no app.
py::object without_app(py::module_ m) {
    return vrt::function(m, {"without_app", {vrt::arg("input_data")}}, [](const vrt::call_args& a) -> py::object {
        return py::bool_(!vrt::truthy(vrt::get(a[0], app_id, py::none())));
    });
}

// Returns the request's question as given, or None when the request has none.
py::object question_unchanged(py::module_ m) {
    return vrt::function(m, {"question_unchanged", {vrt::arg("input_data")}},
                         [](const vrt::call_args& a) { return vrt::get(a[0], question, py::none()); });
}

}  // namespace

void add_chains(py::module_ m) {
    // The question chain, which chain below uses for requests that have an app.
    m.attr("synonym_word_detect_chain") = vrt::documented(
        detection_chain(m, "synonym_word_detect"),
        "Rewrites a request's question with its application's synonym sets: takes the request (app_key, "
        "question, ...) and returns the question with every synonym found replaced by its standard word.");
    // The history chain reports its runs under the question chain's name.
    m.attr("synonym_history_detect_chain") = vrt::documented(
        detection_chain(m, "synonym_history_detect"),
        "Rewrites a request's history with its application's synonym sets: takes the request (app_key, history, "
        "...) and returns the history list, the content of every message rewritten.");

    const py::object lambda = m.attr("RunnableLambda");
    // RunnableBranch tries the without_app condition first: a request without an app gets its
    // question back unchanged, and every other request goes through synonym_word_detect_chain.
    py::object branch = m.attr("RunnableBranch")(py::make_tuple(lambda(without_app(m)), lambda(question_unchanged(m))),
                                                 m.attr("synonym_word_detect_chain"));
    // This is set after construction, so the branch's runs are reported under this name.
    branch.attr("name") = branch_name;
    m.attr("chain") = vrt::documented(
        branch, "The question in the standard words of the application's synonym sets. Takes the request (app_id, "
                "app_key: the application's settings record, whose chosen synonym sets are read from Redis, "
                "question); returns the question text with every synonym replaced by its standard word, or the "
                "question unchanged for a request without app_id. Redis errors pass through.");
}

}  // namespace velorin::synonyms
