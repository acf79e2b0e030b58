// Notice and error events: the notices that steps of the host's chain recorded in the
// run metadata become events of the answer stream.
#include "relayne.hpp"

namespace relayne {
namespace {

// One notice level: its list in the run metadata, its event name, its code attribute and data key.
struct notice_level {
    vrt::name list_key, event, code_key;
};
const notice_level notice_levels[] = {
    {vrt::name{"debugs"}, vrt::name{"debug"}, vrt::name{"debug_code"}},
    {vrt::name{"infos"}, vrt::name{"info"}, vrt::name{"info_code"}},
    {vrt::name{"warnings"}, vrt::name{"warning"}, vrt::name{"warning_code"}},
};
const notice_level errors{vrt::name{"errors"}, vrt::name{"error"}, vrt::name{"error_code"}};

// {"event": name, "data": {"status_code": ..., <code key>: ..., "message": ...}}
py::object event_of(const notice_level& level, py::handle notice) {
    py::dict data;
    data[key::status_code] = notice.attr(attr::status_code);
    data[level.code_key] = notice.attr(level.code_key);
    data[key::message] = notice.attr(attr::message);
    py::dict event;
    event[key::event] = level.event;
    event[key::data] = data;
    return event;
}

}  // namespace

namespace {

// True when one of the lists holds a notice (a list that cannot be measured fails here).
bool notice_waits(py::handle metadata) {
    for (const notice_level& level : notice_levels)
        if (vrt::contains(metadata, level.list_key) && py::len(metadata[level.list_key]) > 0) return true;
    return false;
}

}  // namespace

std::optional<py::object> take_notice_event(py::handle config, bool keep_empty) {
    const py::object metadata = config[key::metadata];
    if (keep_empty && !notice_waits(metadata)) return std::nullopt;
    for (const notice_level& level : notice_levels) {
        if (!vrt::contains(metadata, level.list_key)) continue;
        const py::object notices = vrt::call_method(metadata, attr::pop, level.list_key);
        // The first notice makes the event; the rest of its list leaves with it.
        for (const py::handle notice : notices) return event_of(level, notice);
    }
    return std::nullopt;
}

std::optional<py::object> take_errors(py::handle config, bool keep_empty) {
    const py::object metadata = config[key::metadata];
    if (!vrt::contains(metadata, errors.list_key)) return std::nullopt;
    if (keep_empty && py::len(metadata[errors.list_key]) == 0) return std::nullopt;
    return vrt::call_method(metadata, attr::pop, errors.list_key);
}

py::object error_event(py::handle error) { return event_of(errors, error); }

}  // namespace relayne
