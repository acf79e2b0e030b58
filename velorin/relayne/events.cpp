// Notice and error events: the notices that steps of the host's chain recorded in the
// run metadata become events of the answer stream.
#include "relayne.hpp"

namespace relayne {
namespace {

// {"event": name, "data": {"status_code": ..., <code key>: ..., "message": ...}}
py::object event_of(const names& n, py::handle name, py::handle code_key, py::handle notice) {
    py::dict data;
    data[n.status_code] = notice.attr(n.status_code);
    data[code_key] = notice.attr(code_key);
    data[n.message] = notice.attr(n.message);
    py::dict event;
    event[n.event] = name;
    event[n.data] = data;
    return event;
}

}  // namespace

std::optional<py::object> take_notice_event(const names& n, py::handle config) {
    const py::object metadata = config[n.metadata];
    for (const py::handle level : n.notice_levels) {
        const py::object key = level[py::int_(0)];
        if (!contains(n, metadata, key)) continue;
        const py::object notices = metadata.attr(n.pop)(key);
        // The first notice makes the event; the rest of its list leaves with it.
        for (const py::handle notice : notices) return event_of(n, level[py::int_(1)], level[py::int_(2)], notice);
    }
    return std::nullopt;
}

py::object error_event(const names& n, py::handle error) { return event_of(n, n.error, n.error_code, error); }

}  // namespace relayne
