// The analysis calls: the attribution analysis, which hands back whatever the
// service answered, and the dates of one metric.
#include "dialor.hpp"

namespace dialor {
namespace {

constexpr std::string_view attribution_path = "/api/metrics-attribution/";
constexpr std::string_view metrics_path = "/api/metrics/";
constexpr std::string_view dates_suffix = "/dates";
// Only the first 30 characters of the dates reply go to the debug log.
constexpr long time_result_log_length = 30;

const vrt::name pop{"pop"};

// Statuses whose body is the analysis result (a success or a refusal).
bool is_answer_status(int status) { return status == status_ok || status == 400 || status == 403; }

// The URL is built from the query's "type" before that key is popped, so the order of these lines
// matters. {"type": "x", ...} posts the rest of the query to /api/metrics-attribution/x.
py::object metric_analysis(const vrt::call_args& a) {
    const py::object& self = a["self"];
    const py::object& query = a["metric_query"];
    vrt::log("debug", vrt::text(to_run_log, query, " "));
    request r;
    r.url = service_url(self, vrt::text(attribution_path, vrt::http::path_segment(query[type_key], "analysis type")));
    // Removes "type" from the caller's own mapping, so after the call the caller's object no
    // longer has it.
    vrt::call_method(query, pop, type_key);  // the kind travels in the path, not in the body
    r.headers = service_headers(self, a["cookie"], true);
    vrt::log("debug", vrt::text(url_log, vrt::http::shown_url(r.url)));
    const py::object response = send_post(self, r, query);
    // A status outside 200, 400 and 403 is logged as a call error, yet its decoded body is still
    // returned, not raised.
    if (!is_answer_status(status_of(response))) {
        log_call_error(response);
        return vrt::call_method(response, json_method);
    }
    py::object result = vrt::call_method(response, json_method);
    // A reply that reports a time-out is returned as it is, only left out of the debug log;
    // metric_time_query raises for the same case.
    if (!reports_timeout(result)) vrt::log("debug", vrt::text(result_log, result));
    return result;
}

py::object metric_time_query(const vrt::call_args& a) {
    const py::object& self = a["self"];
    const py::object& metric_id = a["metric_id"];
    vrt::log("debug", vrt::text(to_run_log, metric_id, " "));
    request r;
    r.url = service_url(self, vrt::text(metrics_path, vrt::http::path_segment(metric_id, "metric id"), dates_suffix));
    r.headers = service_headers(self, a["cookie"], false);
    vrt::log("debug", vrt::text(url_log, vrt::http::shown_url(r.url)));
    const py::object response = send_get(self, r);
    // Any status other than 200 raises the host's call error before the body is decoded.
    if (status_of(response) != status_ok) raise_call_error(response);
    const py::object result = vrt::call_method(response, json_method);
    if (reports_timeout(result)) raise_host_error(APICallTimeOutError);
    vrt::log("debug", vrt::text(result_log, text_head(result, time_result_log_length)));
    py::object dates = get(result, data_key);
    // A falsy data value, such as None or an empty list, gives a new empty list.
    return vrt::truthy(dates) ? dates : py::list();
}

}  // namespace

// Registers both calls on `cls`, each with `cookie` defaulting to None.
void add_analysis(py::handle cls) {
    using vrt::arg;
    vrt::method(cls,
                {"metric_analysis", {arg("self"), arg("metric_query"), arg("cookie", py::none())},
                 "Runs an attribution analysis: POSTs metric_query (its \"type\" names the analysis and is taken "
                 "out of it) to /api/metrics-attribution/<type>, and returns the service's decoded answer, whatever "
                 "its status (a refusal's body included)."},
                metric_analysis);
    vrt::method(cls,
                {"metric_time_query", {arg("self"), arg("metric_id"), arg("cookie", py::none())},
                 "The dates that hold data for one metric (GET /api/metrics/<id>/dates), a list ([] when none). "
                 "Raises the host's APICallError for a status other than 200 and APICallTimeOutError when the "
                 "service reports a time-out."},
                metric_time_query);
}

}  // namespace dialor
