// The emission log of streamed pieces and the repetition guard over recent output.
#include <algorithm>
#include <chrono>

#include "relayne.hpp"

namespace relayne {
namespace {

// Pieces whose counter is at most 3 are logged, and counter 4 onward passes silently. Because
// emit's counter defaults to 0, a call that gives no counter is always logged.
constexpr long last_logged_piece = 3;  // the first pieces of a stream are logged
const vrt::name piece_logged{"Session: {}, Counter: {}, Timestamp: {}, Text: {}"},
    repeat_counted{"output window is:{}\nrepeat counting is {}"};

py::object local_time_text(py::handle timestamp) {
    // The timestamp is read as POSIX seconds through datetime.fromtimestamp, so it is shown in
    // local time.
    const py::object moment = vrt::call_method(globals::datetime.get().attr(attr::datetime), attr::fromtimestamp, timestamp);
    return vrt::call_method(moment, attr::strftime, text::timestamp_format);
}

void log_piece(py::handle text, py::handle session_id, py::handle counter, py::handle time_text) {
    vrt::log(attr::info, piece_logged, session_id, counter, time_text, text);
}

// emit(text, **kwargs): the time is formatted at every call, logged or not.
py::object emit(const vrt::call_args& a) {
    const py::object& text = a["text"];
    const py::dict& options = a.extra();
    const py::object session_id = lookup(options, key::session_id, text::unknown_session);
    const py::object counter = lookup(options, key::counter, py::int_(0));
    // A call without a timestamp is formatted as 0.0, the epoch in local time.
    const py::object time_text = local_time_text(lookup(options, key::timestamp, py::float_(0.0)));
    // The comparison is done between Python objects, so the counter may be any value that compares
    // with an int.
    if (counter <= py::int_(last_logged_piece)) log_piece(text, session_id, counter, time_text);
    return text;
}

// The text of the entries at [start, start + 3): each entry yields its texts.
py::object three_piece_text(py::handle window, size_t start, size_t size) {
    py::list parts;
    // Near the end the range is cut at `size`, so the entry at start = size - 2 joins only two
    // entries. A list entry contributes its elements, while a text entry contributes its
    // characters.
    for (size_t i = start; i < std::min(start + 3, size); ++i)
        for (const py::handle part : window[py::int_(i)]) parts.append(part);
    return vrt::call_method(text::empty, attr::join, parts);
}

// (flag, term): whether the sequence opening the window repeats more often than the
// configured share of the window's length.
py::object check_substring_repeat_times(py::handle window, py::handle config) {
    const py::object settings = lookup(config, key::configurable, py::dict());
    py::object window_size = lookup(settings, key::duplicated_window_size);
    // A missing, zero or empty size falls back to 40 entries.
    if (!vrt::truthy(window_size)) window_size = py::int_(40);
    const py::object threshold = lookup(settings, key::duplicated_threashold);
    // A window at or below the size is never checked and gives (False, ""). With the default of
    // 40, a window of 40 entries passes unchecked, while one of 41 is counted.
    if (!vrt::truthy(window) || py::int_(py::len(window)) <= window_size) return py::make_tuple(false, text::empty);

    const size_t size = py::len(window);
    const py::object counts = globals::counter_type();
    // Every gram starting at positions 0 through size - 2 is counted. The opening gram is one of
    // them, so its count is at least 1.
    for (size_t i = 0; i + 1 < size; ++i) {
        const py::object gram = three_piece_text(window, i, size);
        counts[gram] = vrt::call_method(counts, attr::get, gram, 0) + py::int_(1);
    }
    if (size < 2) throw py::index_error("list index out of range");  // no sequence to compare
    const py::object opening = three_piece_text(window, 0, size);
    // Example: with a size of 50 and a threshold of 0.1, the opening gram must occur more than 5
    // times to be flagged.
    const bool repeated = py::object(counts[opening]) > py::int_(size) * threshold;
    if (repeated) vrt::log(attr::debug, repeat_counted, window, counts);
    return py::make_tuple(repeated, opening);
}

}  // namespace

// Seconds since the Unix epoch, as a double from the system clock. Both the pass timings and the
// emitted timestamps use it.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Applies the same counter test as emit, but the time is formatted only for a piece that is
// actually logged.
py::object emit_piece(py::object text, py::handle session_id, long counter, double timestamp) {
    if (counter <= last_logged_piece) log_piece(text, session_id, py::int_(counter), local_time_text(py::float_(timestamp)));
    return text;
}

void add_emission(py::module_ m) {
    // Declared with **kwargs, so session_id, counter and timestamp arrive as keyword options in
    // a.extra().
    m.attr("emit") = vrt::function(m, {"emit", {vrt::annotated(vrt::arg("text"), "str"), vrt::var_kwargs()},
                                       "Logs the first text pieces of a stream with their session, counter and "
                                       "time, and returns `text` itself."}, emit);
}

void add_repetition_guard(py::module_ m) {
    m.attr("check_substring_repeat_times") =
        vrt::function(m, {"check_substring_repeat_times", {vrt::arg("output_window"), vrt::arg("config")},
                          "The repetition guard: (flag, term), whether the three pieces that open the window of "
                          "recent output pieces recur more often than the configured share of the window, and "
                          "those pieces."},
                      [](const vrt::call_args& a) { return check_substring_repeat_times(a["output_window"], a["config"]); });
}

}  // namespace relayne
