// The emission log of streamed pieces and the repetition guard over recent output.
#include <chrono>

#include "relayne.hpp"

namespace relayne {
namespace {

constexpr long last_logged_piece = 3;  // the first pieces of a stream are logged

py::object local_time_text(const names& n, py::handle timestamp) {
    return n.datetime.attr(n.fromtimestamp)(timestamp).attr(n.strftime)(n.timestamp_format);
}

void log_piece(const names& n, py::handle text, py::handle session_id, py::handle counter, py::handle time_text) {
    log(n, "info",
        py::str(vrt::text("Session: ", session_id, ", Counter: ", counter, ", Timestamp: ", time_text, ", Text: ", text)));
}

// emit(text, **kwargs): the time is formatted at every call, logged or not.
py::object emit(const names& n, const vrt::call_args& a) {
    const py::object& text = a["text"];
    const py::dict& options = a.extra();
    const py::object session_id = get(n, options, n.session_id, n.unknown_session);
    const py::object counter = get(n, options, n.counter, n.zero);
    const py::object time_text = local_time_text(n, get(n, options, n.timestamp, n.epoch));
    if (counter <= py::int_(last_logged_piece)) log_piece(n, text, session_id, counter, time_text);
    return text;
}

// The text of the entries at [start, start + 3): each entry yields its texts.
py::str three_piece_text(const names& n, py::handle window, size_t start, size_t size) {
    py::list parts;
    for (size_t i = start; i < std::min(start + 3, size); ++i)
        for (const py::handle part : window[py::int_(i)]) parts.append(part);
    return n.empty.attr(n.join)(parts);
}

// (flag, term): whether the sequence opening the window repeats more often than the
// configured share of the window's length.
py::object check_substring_repeat_times(const names& n, py::handle window, py::handle config) {
    const py::object settings = get(n, config, n.configurable, py::dict());
    py::object window_size = get(n, settings, n.duplicated_window_size);
    if (!vrt::truthy(window_size)) window_size = n.default_window_size;
    const py::object threshold = get(n, settings, n.duplicated_threashold);
    if (!vrt::truthy(window) || py::int_(py::len(window)) <= window_size) return py::make_tuple(false, n.empty);

    const size_t size = py::len(window);
    const py::object counts = own(n.counter_class)();
    for (size_t i = 0; i + 1 < size; ++i) {
        const py::str gram = three_piece_text(n, window, i, size);
        counts[gram] = counts.attr(n.get)(gram, n.zero) + n.one;
    }
    if (size < 2) throw py::index_error("list index out of range");  // no sequence to compare
    const py::str opening = three_piece_text(n, window, 0, size);
    const bool repeated = py::object(counts[opening]) > py::int_(size) * threshold;
    if (repeated)
        log(n, "debug", py::str(vrt::text("output window is:", window, "\nrepeat counting is ", counts)));
    return py::make_tuple(repeated, opening);
}

}  // namespace

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

py::object emit_piece(const names& n, py::object text, py::handle session_id, long counter, double timestamp) {
    if (counter <= last_logged_piece)
        log_piece(n, text, session_id, py::int_(counter), local_time_text(n, py::float_(timestamp)));
    return text;
}

void add_emission(py::module_ m, names_ptr n) {
    m.attr("emit") = vrt::function(m, {"emit", {vrt::annotated(vrt::arg("text"), "str"), vrt::var_kwargs()}},
                                   [n](const vrt::call_args& a) { return emit(*n, a); });
}

void add_repetition_guard(py::module_ m, names_ptr n) {
    m.attr("check_substring_repeat_times") =
        vrt::function(m, {"check_substring_repeat_times", {vrt::arg("output_window"), vrt::arg("config")}},
                      [n](const vrt::call_args& a) { return check_substring_repeat_times(*n, a["output_window"], a["config"]); });
}

}  // namespace relayne
