// velorin.dialor: the blocking client of the platform's metric service.
//
// Every operation reads the client's three settings when it runs, sends one request
// by the conventions of request.cpp and shapes the reply; each concern binds its
// methods onto the client class in its own file.
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace dialor {
namespace py = pybind11;

// Names several operations share, made once so calls build none.
// The client's settings, kept as its attributes.
inline const vrt::name token_setting{"metric_service_config_token"}, url_setting{"metric_service_config_url"},
    timeout_setting{"metric_service_config_timeout"};
// Members of requests and replies, and the reply's decoding method.
inline const vrt::name type_key{"type"}, data_key{"data"}, headers_key{"headers"}, status_code{"status_code"},
    json_method{"json"};

// The host's exception classes the module imported, read as its globals.
inline const vrt::global APICallError{"APICallError"}, APICallTimeOutError{"APICallTimeOutError"},
    NoPermissionError{"NoPermissionError"};

// `mapping.get(key, fallback)`, for any mapping.
inline py::object get(py::handle mapping, const vrt::name& key, py::handle fallback = py::none()) {
    return vrt::get_item(mapping, key, fallback);
}

inline constexpr int status_ok = 200;

// Log texts the query operations share.
inline constexpr const char* to_run_log = "metric query to run:";
inline constexpr const char* url_log = "metric query url:";
inline constexpr const char* result_log = "metric run result:";

// Raises the host's exception class, constructed with nothing.
[[noreturn]] void raise_host_error(const vrt::global& exception_class);

// One prepared request: the full URL and the headers the conventions ask for.
struct request {
    py::str url;
    py::dict headers;
};

// The text of the base URL followed by `path`, nothing between them.
py::str service_url(py::handle self, std::string_view path);
// `Content-Type` (when asked), then `cookie` for a non-empty cookie, else `zel-api-key`.
py::dict service_headers(py::handle self, py::handle cookie, bool with_content_type);

// One blocking request within the client's time-out (the whole call) and the module's
// `metric_max_reply_bytes`, with certificate verification and no redirect followed.
py::object send_get(py::handle self, const request& r);
py::object send_post(py::handle self, const request& r, py::handle body_mapping);

int status_of(py::handle response);
// Logs the error text of an unexpected reply at info level.
void log_call_error(py::handle response);
// Logs it, then raises the host's APICallError.
[[noreturn]] void raise_call_error(py::handle response);
// True (after the info line) when a decoded reply carries the service's time-out
// signal; a reply that is not a JSON object is a TypeError.
bool reports_timeout(py::handle reply);
// The first `count` characters of str(value).
py::object text_head(py::handle value, long count);
// `value` itself when it is a list (a JSON object), else a TypeError naming `what`.
py::list required_list(py::handle value, const char* what);
py::dict required_mapping(py::handle value, const char* what);

// Each concern binds its methods onto SelfMetricService.
void add_analysis(py::handle cls);      // metric_analysis, metric_time_query
void add_data_queries(py::handle cls);  // metric_query, template_metric_query
void add_catalogue(py::handle cls);     // fetch_dimensions, fetch_metrics, fetch_metric_tree

void add_metric_model(py::module_ m);    // MetricModel
void add_metric_service(py::module_ m);  // SelfMetricService

}  // namespace dialor
