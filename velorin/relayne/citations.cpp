// Citation filtering of a finished answer: its citation marks and its source list
// are made to agree, through the package's citation helpers. Ordinary failures are
// logged and leave the response as it was.
#include <functional>

#include "relayne.hpp"

namespace relayne {
namespace {

constexpr double cost_worth_logging = 0.01;  // seconds
constexpr const char* error_prefix = "filter_source_and_format_answer error:";

// Runs `filter`; an ordinary error is logged with `describe` and swallowed. Writes the
// pass's cost when it is worth noting.
void guarded_pass(const names& n, const std::function<void()>& filter,
                  const std::function<std::string(const py::error_already_set&)>& describe) {
    const double started = now();
    try {
        filter();
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        log(n, "error", py::str(describe(e)));
    }
    const double cost = now() - started;
    if (cost > cost_worth_logging) log(n, "debug", py::str(vrt::text("format answer cost:", py::float_(cost), "s")));
}

py::object answer_of(const names& n, py::handle response) { return get(n, response, n.answer, n.empty); }
py::object sources_of(const names& n, py::handle response) { return get(n, response, n.sources_documents); }

void replace_answer_and_sources(const names& n, py::handle response, py::handle answer, py::handle sources) {
    response[n.answer] = answer;
    response[n.sources_documents] = sources;
}

}  // namespace

void filter_by_sup(const names& n, py::handle response) {
    guarded_pass(
        n,
        [&] {
            const py::object answer = answer_of(n, response);
            const py::object sources = sources_of(n, response);
            const py::object numbers = own(n.extract_sup_numbers)(answer);
            if (numbers.is_none() || py::len(numbers) < 1) return;
            const py::object new_answer = own(n.remove_sup_tags)(answer);
            const py::object new_sources = own(n.filter_documents_by_indices)(sources, numbers);
            replace_answer_and_sources(n, response, new_answer, new_sources);
        },
        [](const py::error_already_set& e) { return vrt::text(error_prefix, e.value()); });
}

void filter_by_mapping(const names& n, py::handle response, py::handle mappings) {
    guarded_pass(
        n,
        [&] {
            const py::object answer = answer_of(n, response);
            const py::object sources = sources_of(n, response);
            if (py::len(mappings) < 1) return;
            const py::object new_answer = own(n.map_sup_numbers)(answer, mappings);
            const py::object new_sources = own(n.filter_documents_by_mapping)(sources, mappings);
            replace_answer_and_sources(n, response, new_answer, new_sources);
        },
        [&](const py::error_already_set& e) { return vrt::text(error_prefix, e.value(), " mapping:", mappings); });
}

void add_citation_filters(py::module_ m, names_ptr n) {
    m.attr("filter_source_and_format_answer_by_sup") =
        vrt::function(m, {"filter_source_and_format_answer_by_sup", {vrt::arg("response")}},
                      [n](const vrt::call_args& a) {
                          filter_by_sup(*n, a["response"]);
                          return py::none();
                      });
    m.attr("filter_source_and_format_answer_by_mapping") =
        vrt::function(m, {"filter_source_and_format_answer_by_mapping", {vrt::arg("response"), vrt::arg("mappings")}},
                      [n](const vrt::call_args& a) {
                          filter_by_mapping(*n, a["response"], a["mappings"]);
                          return py::none();
                      });
}

}  // namespace relayne
