// The deadline of one call, kept by the sockets of a requests session (runtime use only).
//
// requests' time-outs bound each wait of a socket, so a peer that sends a byte now and
// then holds a call as long as it likes. A session given keep_deadline() connects, sends
// and reads only until the deadline of the running deadline_scope: each socket wait is
// bounded by the time left, and one that would start after the deadline fails at once
// as a socket time-out (which the HTTP client reports as its ReadTimeout).
#pragma once

#include <pybind11/pybind11.h>

namespace vrt::http::detail {
namespace py = pybind11;

// Seconds of a monotonic clock.
double monotonic_now();

// Makes `deadline` (monotonic_now() seconds) the deadline of this thread's calls
// through kept sessions while the scope lives.
class deadline_scope {
public:
    explicit deadline_scope(double deadline) noexcept;
    ~deadline_scope();
    deadline_scope(const deadline_scope&) = delete;
    deadline_scope& operator=(const deadline_scope&) = delete;

private:
    double saved_;
};

// Makes every adapter of the requests `session` one whose connections keep the
// deadline (through a proxy as well).
void keep_deadline(py::handle session);

}  // namespace vrt::http::detail
