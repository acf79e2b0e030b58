// One bounded call to a platform service: the whole call within its time limit, the
// reply read as a stream up to its size limit, and failures as the HTTP client's own
// errors whose texts name no secret of the address.
#include <cmath>
#include <string>
#include <utility>

#include <pybind11/gil_safe_call_once.h>

#include "host.hpp"
#include "http.hpp"
#include "http_deadline.hpp"
#include "names.hpp"
#include "python.hpp"
#include "text.hpp"

namespace vrt::http {
namespace {

using detail::monotonic_now;

// The body is read in pieces of this size, so at most one piece more than the limit is held.
constexpr long reply_piece_bytes = 64 * 1024;

const name session_name{"Session"}, request_name{"request"}, close_name{"close"}, iter_content{"iter_content"},
    headers_attr{"headers"}, content_length_header{"content-length"}, content_attr{"_content"},
    content_consumed_attr{"_content_consumed"}, url_attr{"url"}, response_attr{"response"}, timeout_kw{"timeout"},
    verify_kw{"verify"}, allow_redirects_kw{"allow_redirects"}, stream_kw{"stream"}, request_kw{"request"},
    response_kw{"response"}, isdecimal{"isdecimal"}, join{"join"}, too_large_name{"ResponseTooLarge"};
const name deadline_form{"no complete reply from {} within its time limit of {:g} s"},
    connect_form{"no connection to {} within its connect time limit of {:g} s"},
    size_form{"the reply of {} is larger than its limit of {} bytes"};
const global requests_global{"requests"};

// The library's exception classes, once per module.
struct exception_classes {
    py::object request_exception, read_timeout, connect_timeout;
};

const exception_classes& exceptions() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<exception_classes> storage;
    return storage
        .call_once_and_store_result([] {
            const py::module_ module = py::module_::import("requests.exceptions");
            return exception_classes{module.attr("RequestException"), module.attr("ReadTimeout"),
                                     module.attr("ConnectTimeout")};
        })
        .get_stored();
}

// ------------------------------------------------------------------------ the limits

struct time_budget {
    double connect;  // seconds to connect
    double total;    // seconds for the whole call
};

[[noreturn]] void refuse_timeout(py::handle timeout) {
    raise(PyExc_ValueError, text("time limit ", py::repr(timeout),
                                 " is neither a number of seconds above 0, a (connect, read) pair of them, nor None"));
}

// A number of seconds above 0 (None: the default); `timeout` is the whole setting, for the message.
double seconds_of(py::handle part, py::handle timeout) {
    if (part.is_none()) return default_call_timeout;
    // A bool is no number of seconds here, as the HTTP client refuses it too.
    const bool number = (PyFloat_Check(part.ptr()) || PyLong_Check(part.ptr())) && !PyBool_Check(part.ptr());
    if (!number) refuse_timeout(timeout);
    const double seconds = PyFloat_AsDouble(part.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(seconds) || seconds <= 0) refuse_timeout(timeout);
    return seconds;
}

time_budget checked_budget(const time_budget& budget, py::handle timeout) {
    if (budget.total > longest_call_timeout)
        raise(PyExc_ValueError, text("time limit ", py::repr(timeout), " is longer than the longest a call may take, ",
                                     py::float_(longest_call_timeout), " s"));
    return budget;
}

time_budget budget_of(py::handle timeout) {
    if (!py::isinstance<py::tuple>(timeout)) {
        const double seconds = seconds_of(timeout, timeout);
        return checked_budget({seconds, seconds}, timeout);
    }
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(timeout);
    if (pair.size() != 2) refuse_timeout(timeout);
    const double connect = seconds_of(pair[0], timeout);
    return checked_budget({connect, connect + seconds_of(pair[1], timeout)}, timeout);
}

long long bytes_limit_of(py::handle max_bytes) {
    if (!PyLong_Check(max_bytes.ptr()) || PyBool_Check(max_bytes.ptr()))
        raise(PyExc_TypeError, text("reply size limit ", py::repr(max_bytes), " is not a whole number of bytes"));
    const long long limit = PyLong_AsLongLong(max_bytes.ptr());
    if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (limit <= 0) raise(PyExc_ValueError, text("reply size limit ", py::repr(max_bytes), " is not above 0"));
    return limit;
}

// -------------------------------------------------------------------- reading the reply

[[noreturn]] void raise_too_large(py::handle response, py::handle url, long long limit) {
    py::dict details;
    details[response_kw] = response;
    raise_exception(response_too_large()(size_text(url, py::int_(limit)), **details));
}

// True when the reply announces a length above `limit`.
bool announces_more_than(py::handle response, long long limit) {
    const py::object length = get_item(response.attr(headers_attr), content_length_header, py::none());
    if (!py::isinstance<py::str>(length) || !truthy(call_method(length, isdecimal))) return false;
    return py::int_(length) > py::int_(limit);
}

// Reads the (decoded) body piece by piece, never past `limit`, and keeps it as the
// response's content, as requests keeps a body it read itself.
void read_body(py::handle response, py::handle url, long long limit) {
    if (announces_more_than(response, limit)) raise_too_large(response, url, limit);
    py::list pieces;
    long long size = 0;
    for (const py::handle piece : call_method(response, iter_content, reply_piece_bytes)) {
        size += static_cast<long long>(py::len(piece));
        if (size > limit) raise_too_large(response, url, limit);
        pieces.append(piece);
    }
    py::setattr(response, content_attr, call_method(py::bytes(), join, pieces));
    py::setattr(response, content_consumed_attr, py::bool_(true));
}

// --------------------------------------------------------------------------- failures

// The error that replaces a transport failure `error`: the time limit's (at or past the
// deadline), or the same kind of error with the address's secrets masked in its text;
// an empty object when `error` stays as it is.
py::object bounded_failure(py::handle error, py::handle url, const time_budget& budget, double deadline) {
    const exception_classes& classes = exceptions();
    if (!py::isinstance(error, classes.request_exception) || py::isinstance(error, response_too_large()))
        return py::object();
    py::dict details;
    details[request_kw] = vrt::getattr(error, request_kw, py::none());
    if (py::isinstance(error, classes.connect_timeout))
        return classes.connect_timeout(format(connect_form, shown_url(url), budget.connect), **details);
    if (py::isinstance(error, classes.read_timeout) || monotonic_now() >= deadline)
        return classes.read_timeout(deadline_text(url, budget.total), **details);
    const py::str original = py::str(error);
    const py::object request = details[request_kw];
    const py::str masked =
        masked_text(original, url, request.is_none() ? py::object(py::none()) : py::object(request.attr(url_attr)));
    if (masked.equal(original)) return py::object();
    details[response_kw] = vrt::getattr(error, response_attr, py::none());
    return py::type::of(error)(masked, **details);
}

py::object bounded_response(const name& method, py::handle url, py::dict options, const time_budget& budget,
                            long long limit) {
    const py::object session = requests_global.get().attr(session_name)();
    detail::keep_deadline(session);
    options[timeout_kw] = py::make_tuple(budget.connect, budget.total);
    options[verify_kw] = py::bool_(true);
    options[allow_redirects_kw] = py::bool_(false);
    options[stream_kw] = py::bool_(true);
    const double deadline = monotonic_now() + budget.total;
    const detail::deadline_scope scope(deadline);
    py::object response, replacement;
    try {
        response = session.attr(request_name)(method, url, **options);
        read_body(response, url, limit);
        call_method(session, close_name);
        return response;
    } catch (py::error_already_set& e) {
        // A reply refused or broken off holds its connection (the pool's close does not
        // reach it) for as long as its error lives: the caller may keep that error.
        if (response) call_method(response, close_name);
        call_method(session, close_name);
        replacement = bounded_failure(e.value(), url, budget, deadline);
        if (!replacement) throw;
    }
    // Raised outside the handler, so the failure it replaces (whose text may name a
    // secret) is not chained to it.
    raise_exception(replacement);
}

}  // namespace

py::object send(const name& method, py::handle url, py::dict options, const call_limits& limits,
                std::string_view service) {
    const time_budget budget = budget_of(limits.timeout);
    const long long limit = bytes_limit_of(limits.max_reply_bytes);
    require_sendable_address(url, service);
    return bounded_response(method, url, std::move(options), budget, limit);
}

double whole_call_seconds(py::handle timeout) { return budget_of(timeout).total; }

long long reply_bytes_limit(py::handle max_reply_bytes) { return bytes_limit_of(max_reply_bytes); }

py::object response_too_large() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            // One class for the process: the first module to need it leaves it on the package.
            const py::module_ package = py::module_::import("velorin");
            const py::object made = vrt::getattr(package, too_large_name, py::none());
            if (!made.is_none()) return made;
            const py::object base = exceptions().request_exception;
            PyObject* cls = PyErr_NewExceptionWithDoc("velorin.ResponseTooLarge",
                                                      "A reply of a service is larger than its limit.", base.ptr(),
                                                      nullptr);
            if (!cls) throw py::error_already_set();
            const py::object held = py::reinterpret_steal<py::object>(cls);
            py::setattr(package, too_large_name, held);
            return held;
        })
        .get_stored();
}

py::str deadline_text(py::handle url, double seconds) { return format(deadline_form, shown_url(url), seconds); }

py::str size_text(py::handle url, py::handle max_bytes) { return format(size_form, shown_url(url), max_bytes); }

}  // namespace vrt::http
