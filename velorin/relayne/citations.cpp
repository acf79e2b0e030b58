// Citation filtering of a finished answer: its citation marks and its source list
// are made to agree, through the package's citation helpers. Ordinary failures are
// logged and leave the response as it was.
#include <functional>

#include "relayne.hpp"

namespace relayne {
namespace {

// The wall-clock cost in seconds a pass must exceed before it is logged; a pass of 0.01 s or less
// writes nothing.
constexpr double cost_worth_logging = 0.01;  // seconds
const vrt::name filter_failed{"filter_source_and_format_answer error:{}"},
    filter_failed_with_mapping{"filter_source_and_format_answer error:{} mapping:{}"},
    pass_cost{"format answer cost:{}s"};

// Runs `filter`; an ordinary error is logged by `report` and swallowed. Writes the
// pass's cost when it is worth noting.
void guarded_pass(const std::function<void()>& filter, const std::function<void(const py::error_already_set&)>& report) {
    // The start is taken before the filter runs, so the cost covers the helper calls and the
    // writes back into the response.
    const double started = now();
    try {
        filter();
    } catch (py::error_already_set& e) {
        // Only errors that vrt::is_exception accepts are reported and swallowed; any other is
        // rethrown at once, and then no cost is logged.
        if (!vrt::is_exception(e)) throw;
        report(e);
    }
    // Reached after a successful pass and after a swallowed error, so both kinds of pass can log
    // their cost.
    const double cost = now() - started;
    if (cost > cost_worth_logging) vrt::log(attr::debug, pass_cost, cost);
}

// A response without an answer reads as the empty text, so the citation helpers always receive a
// text.
py::object answer_of(py::handle response) { return lookup(response, key::answer, text::empty); }
py::object sources_of(py::handle response) { return lookup(response, key::sources_documents); }

// Both written after every helper has run, so a failure leaves neither changed.
void replace_answer_and_sources(py::handle response, py::handle answer, py::handle sources) {
    response[key::answer] = answer;
    response[key::sources_documents] = sources;
}

void filter_by_sup(py::handle response) {
    guarded_pass(
        [&] {
            const py::object answer = answer_of(response);
            const py::object sources = sources_of(response);
            const py::object numbers = globals::extract_sup_numbers(answer);
            // No numbers, whether None or an empty result, leaves the response exactly as it was:
            // the marks stay and every source is kept.
            if (numbers.is_none() || py::len(numbers) < 1) return;
            const py::object new_answer = globals::remove_sup_tags(answer);
            const py::object new_sources = globals::filter_documents_by_indices(sources, numbers);
            replace_answer_and_sources(response, new_answer, new_sources);
        },
        [](const py::error_already_set& e) { vrt::log(attr::error, filter_failed, e.value()); });
}

void filter_by_mapping(py::handle response, py::handle mappings) {
    guarded_pass(
        [&] {
            const py::object answer = answer_of(response);
            const py::object sources = sources_of(response);
            // The length of `mappings` is taken inside the guard, so a mapping that has no length
            // raises there and is logged together with the mapping.
            if (py::len(mappings) < 1) return;
            const py::object new_answer = globals::map_sup_numbers(answer, mappings);
            const py::object new_sources = globals::filter_documents_by_mapping(sources, mappings);
            replace_answer_and_sources(response, new_answer, new_sources);
        },
        [&](const py::error_already_set& e) { vrt::log(attr::error, filter_failed_with_mapping, e.value(), mappings); });
}

}  // namespace

// Each number found in `text` is passed to the manager's get_mapped_number for its effect on the
// manager, and the results are dropped; callers read the manager's `mapping` afterwards. The
// numbers are returned so callers can test whether any mark was found, and None passes straight
// through.
py::object register_citations(py::handle citation_manager, py::handle text) {
    const py::object numbers = globals::extract_sup_numbers(text);
    if (numbers.is_none()) return numbers;
    for (const py::handle number : numbers) vrt::call_method(citation_manager, attr::get_mapped_number, number);
    return numbers;
}

void add_citation_filters(py::module_ m) {
    // Both wrappers change the response dict in place and return None to Python.
    m.attr("filter_source_and_format_answer_by_sup") =
        vrt::function(m, {"filter_source_and_format_answer_by_sup", {vrt::arg("response")},
                          "With citation renumbering off: removes the answer's citation marks and keeps only the "
                          "sources it cites (in place)."},
                      [](const vrt::call_args& a) {
                          filter_by_sup(a["response"]);
                          return py::none();
                      });
    m.attr("filter_source_and_format_answer_by_mapping") =
        vrt::function(m, {"filter_source_and_format_answer_by_mapping", {vrt::arg("response"), vrt::arg("mappings")},
                          "With citation renumbering on: rewrites the answer's citation numbers through `mappings` "
                          "and keeps the sources it maps (in place)."},
                      [](const vrt::call_args& a) {
                          filter_by_mapping(a["response"], a["mappings"]);
                          return py::none();
                      });
}

}  // namespace relayne
