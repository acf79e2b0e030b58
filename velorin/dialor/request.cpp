// The request conventions every operation of the metric client shares: address,
// credentials, content type, body, time-out and certificate check, and the reading
// of the reply's status, error text and time-out signal.
#include <string>

#include "dialor.hpp"

namespace dialor {
namespace {

// Prefixes of the two info lines: one for a reply carrying the time-out signal, one for the error
// text of an unexpected reply.
constexpr const char* timeout_log = "metric query run timeout error:";
constexpr const char* error_log = "metric query api return error:";
// TypeError messages show at most this many characters of the offending value, so a large reply
// cannot swell the message.
constexpr long shown_value_length = 200;

const vrt::name message{"message"}, get_method{"GET"}, post_method{"POST"}, dumps{"dumps"}, data_keyword{"data"},
    content_type{"Content-Type"}, application_json{"application/json"};
// Read as module globals at each call, so a new `json` or `metric_max_reply_bytes` set on the
// module applies to the next request.
const vrt::global json_module{"json"}, metric_max_reply_bytes{"metric_max_reply_bytes"};

// One request within the client's time-out and the module's reply size limit.
py::object send(py::handle self, const vrt::name& method, const request& r, py::dict options) {
    // The headers join whatever options the caller put in, so send_post only adds the body. The
    // time-out is read from the client at each call, not at construction.
    options[headers_key] = r.headers;
    return vrt::http::send(method, r.url, options, {self.attr(timeout_setting), metric_max_reply_bytes.get()},
                           "the metric service (SelfMetricService)");
}

}  // namespace

py::str service_url(py::handle self, std::string_view path) {
    // Plain concatenation: a setting "base/" and a path "/x" give "base//x", so the slash between
    // them must come from exactly one side.
    return vrt::py_text(vrt::text(self.attr(url_setting), path));
}

py::dict service_headers(py::handle self, py::handle cookie, bool with_content_type) {
    py::dict headers;
    // Set first and only on request, so only calls that send a JSON body declare one.
    if (with_content_type) headers[content_type] = application_json;
    vrt::http::add_credentials(headers, cookie, self.attr(token_setting));
    return headers;
}

py::object send_get(py::handle self, const request& r) { return send(self, get_method, r, py::dict()); }

py::object send_post(py::handle self, const request& r, py::handle body_mapping) {
    py::dict options;
    // The mapping is serialised with json.dumps and sent as the raw `data` text; the caller asks
    // service_headers for the matching Content-Type.
    options[data_keyword] = json_module.get().attr(dumps)(body_mapping);
    return send(self, post_method, r, options);
}

// A non-integer status_code fails the cast instead of comparing unequal to status_ok.
int status_of(py::handle response) { return response.attr(status_code).cast<int>(); }

void raise_host_error(const vrt::global& exception_class) { vrt::raise_exception(exception_class()); }

void log_call_error(py::handle response) { vrt::log("info", vrt::text(error_log, vrt::http::error_text(response))); }

void raise_call_error(py::handle response) {
    // Logged before raising, so the service's error text is recorded even when the caller catches
    // APICallError.
    log_call_error(response);
    raise_host_error(APICallError);
}

bool reports_timeout(py::handle reply) {
    // Only the check matters here: a non-dict reply raises TypeError before the time-out signal is
    // looked for in it.
    required_mapping(reply, "metric service reply");
    if (!vrt::http::reports_timeout(reply)) return false;
    // A reply without `message` still logs the prefix, followed by empty text.
    vrt::log("info", vrt::text(timeout_log, get(reply, message, py::str(""))));
    return true;
}

py::object text_head(py::handle value, long count) {
    // A 5000-character text with count 200 gives its first 200 characters; a shorter text comes
    // back whole.
    return py::str(value)[py::slice(0, count, 1)];
}

py::list required_list(py::handle value, const char* what) {
    if (!py::isinstance<py::list>(value))
        vrt::raise(PyExc_TypeError, vrt::text(what, " is not a list: ", text_head(value, shown_value_length)));
    // A list subclass passes the check too; the same object is returned, not a copy.
    return py::reinterpret_borrow<py::list>(value);
}

py::dict required_mapping(py::handle value, const char* what) {
    if (!py::isinstance<py::dict>(value))
        vrt::raise(PyExc_TypeError, vrt::text(what, " is not a JSON object: ", text_head(value, shown_value_length)));
    return py::reinterpret_borrow<py::dict>(value);
}

}  // namespace dialor
