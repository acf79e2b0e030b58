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

// Keys, attribute names and header texts, made once per module so calls build none.
struct names {
    // the client's settings
    py::str token = "metric_service_config_token";
    py::str url = "metric_service_config_url";
    py::str timeout_setting = "metric_service_config_timeout";
    // module attributes
    py::str requests = "requests";
    py::str json = "json";
    // members of requests and replies
    py::str type = "type";
    py::str error_code = "errorCode";
    py::str message = "message";
    py::str data = "data";
    py::str code = "code";
    py::str headers = "headers";
    py::str table = "table";
    py::str metric_id_list = "metricIdList";
    py::str metric_name_list = "metricNameList";
    py::str name = "name";
    py::str ref_business_domain_name = "refBusinessDomainName";
    py::str directory = "directory";
    py::str children = "children";
    py::str metric_directory = "METRIC_DIRECTORY";
    // HTTP client calls and their keywords
    py::str get = "get";
    py::str post = "post";
    py::str pop = "pop";
    py::str dumps = "dumps";
    py::str status_code = "status_code";
    py::str text = "text";
    py::str timeout = "timeout";
    py::str verify = "verify";
    py::str content_type = "Content-Type";
    py::str application_json = "application/json";
    py::str cookie = "cookie";
    py::str api_key = "zel-api-key";
    // keywords of the refusal
    py::str no_permission_metric = "no_permission_metric";
};
const names& key();

// `mapping.get(key, fallback)`, for any mapping.
inline py::object get(py::handle mapping, const py::str& name, py::handle fallback = py::none()) {
    return mapping.attr(key().get)(name, fallback);
}

inline constexpr int status_ok = 200;

// Log texts the query operations share.
inline constexpr const char* to_run_log = "metric query to run:";
inline constexpr const char* url_log = "metric query url:";
inline constexpr const char* result_log = "metric run result:";

// Raises the host exception class `name` (bound at import), constructed with nothing.
[[noreturn]] void raise_host_error(const char* name);

// One prepared request: the full URL and the headers the conventions ask for.
struct request {
    py::str url;
    py::dict headers;
};

// The text of a caller's value as one percent-encoded path segment; `what` names the
// value in the ValueError for a segment that would not stay one ("", ".", "..").
std::string path_segment(py::handle value, const char* what);
// The text of the base URL followed by `path`, nothing between them.
py::str service_url(py::handle self, std::string_view path);
// `Content-Type` (when asked), then `cookie` for a non-empty cookie, else `zel-api-key`.
py::dict service_headers(py::handle self, py::handle cookie, bool with_content_type);

// One blocking request with the client's time-out and certificate verification.
py::object send_get(py::handle self, const request& r);
py::object send_post(py::handle self, const request& r, py::handle body_mapping);

int status_of(py::handle response);
// The text of an unexpected reply: "<status> - <body text>".
std::string error_text(py::handle response);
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
