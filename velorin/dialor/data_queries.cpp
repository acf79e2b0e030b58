// The metric data queries: a request mapping posted to the metric or the analysis
// endpoint; the reply comes back with its rows as one mapping per row under `table`.
// A refusal names the refused metrics.
#include <string>
#include <vector>

#include "dialor.hpp"

namespace dialor {
namespace {

constexpr const char* template_to_run_log = "template metric query to run:";
constexpr const char* table_failed_log = "redis数据有误";
constexpr const char* template_code_log = "/api/analysis/intention2Data 接口error, result code: ";
constexpr const char* unknown_refused_metrics = "无法获取指标信息";
constexpr const char* name_separator = "，";
constexpr std::string_view metric_path = "/api/metrics/intention2Data";
constexpr std::string_view template_path = "/api/analysis/intention2Data";
constexpr long result_log_length = 200;

const vrt::name code_key{"code"}, table_key{"table"}, metric_id_list{"metricIdList"},
    metric_name_list{"metricNameList"}, no_permission_metric{"no_permission_metric"};

bool is_refusal_status(int status) { return status == 401 || status == 403; }

// Ids match only when equal in value and in type: "7" is not 7, nor is 1.0 or True 1.
bool is_refused(py::handle id, const py::list& refused) {
    for (const py::handle other : refused)
        if (other.get_type().is(id.get_type()) && other.equal(id)) return true;
    return false;
}

// The names of the refused metrics in request order, joined by the full-width comma.
std::string refused_metric_names(py::handle response, py::handle query) {
    const py::list refused_ids = required_list(vrt::call_method(response, json_method)[data_key], "refused metric ids");
    std::vector<std::string> taken;
    long position = 0;
    for (const py::handle id : query[metric_id_list]) {
        if (is_refused(id, refused_ids)) {
            const py::object name = query[metric_name_list][py::int_(position)];
            if (!py::isinstance<py::str>(name))
                vrt::raise(PyExc_TypeError, vrt::text("metric name is not a text: ", py::repr(name)));
            taken.push_back(vrt::str(name));
        }
        ++position;
    }
    std::string text;
    for (size_t i = 0; i < taken.size(); ++i) text += (i ? name_separator : "") + taken[i];
    return text;
}

[[noreturn]] void raise_refusal(py::handle response, py::handle query) {
    std::string refused_text;
    try {
        refused_text = refused_metric_names(response, query);
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        refused_text = unknown_refused_metrics;
    }
    const py::object code = vrt::call_method(response, json_method)[code_key];
    const py::str metrics(refused_text);
    py::dict details;
    details[status_code] = code;
    details[no_permission_metric] = metrics;
    vrt::raise_exception(NoPermissionError(metrics, **details));
}

// One mapping per row, pairing the column names with the row's values in order.
py::list rows_as_mappings(py::handle result) {
    const py::object data = result[data_key];
    py::list table;
    for (const py::handle row : required_list(data[data_key], "result rows")) {
        const py::list values = required_list(row, "result row");
        const py::list columns = required_list(data[headers_key], "result headers");  // read for every row
        py::dict mapping;
        size_t index = 0;
        for (const py::handle column : columns) {
            if (index >= values.size()) break;
            mapping[column] = values[index++];
        }
        table.append(mapping);
    }
    return table;
}

// The request as far as both queries share it: the two debug lines and the POST.
py::object post_query(const vrt::call_args& a, const char* to_run_log, std::string_view path) {
    const py::object& self = a["self"];
    const py::object& query = a["metric_query"];
    vrt::log("debug", vrt::text(to_run_log, query, " "));
    request r;
    r.url = service_url(self, path);
    r.headers = service_headers(self, a["cookie"], true);
    vrt::log("debug", vrt::text(url_log, vrt::http::shown_url(r.url)));
    return send_post(self, r, query);
}

// The decoded reply of a 200; a refusal or any other status raises.
py::object answered_result(py::handle response, py::handle query) {
    const int status = status_of(response);
    if (status == status_ok) return vrt::call_method(response, json_method);
    if (is_refusal_status(status)) raise_refusal(response, query);
    raise_call_error(response);
}

py::object metric_query(const vrt::call_args& a) {
    const py::object response = post_query(a, to_run_log, metric_path);
    py::object result = answered_result(response, a["metric_query"]);
    if (reports_timeout(result)) raise_host_error(APICallTimeOutError);
    try {
        result[table_key] = rows_as_mappings(result);
        vrt::log("debug", vrt::text(result_log, text_head(result, result_log_length)));
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        vrt::log("warning", table_failed_log);
    }
    return result;
}

py::object template_metric_query(const vrt::call_args& a) {
    const py::object response = post_query(a, template_to_run_log, template_path);
    py::object result = answered_result(response, a["metric_query"]);
    // The analysis endpoint reports refusals in its own code, even beside a time-out.
    const py::object code = result[code_key];
    if (!code.equal(py::int_(status_ok))) {
        vrt::log("warning", vrt::text(template_code_log, code));
        raise_refusal(response, a["metric_query"]);
    }
    if (reports_timeout(result)) raise_host_error(APICallTimeOutError);
    try {
        result[table_key] = rows_as_mappings(result);
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
    }
    vrt::log("debug", vrt::text(result_log, text_head(result, result_log_length)));
    return result;
}

}  // namespace

void add_data_queries(py::handle cls) {
    using vrt::arg;
    vrt::method(cls,
                {"metric_query", {arg("self"), arg("metric_query"), arg("cookie", py::none())},
                 "Queries metric values: POSTs metric_query (metricIdList, metricNameList, dateRange, and optional "
                 "dimension filters) to /api/metrics/intention2Data and returns the service's answer with "
                 "\"table\", its rows as mappings of column to value. Raises the host's NoPermissionError naming "
                 "the metrics the caller may not see (status 401 or 403), APICallError for another status other "
                 "than 200, APICallTimeOutError when the service reports a time-out."},
                metric_query);
    vrt::method(cls,
                {"template_metric_query", {arg("self"), arg("metric_query"), arg("cookie", py::none())},
                 "As metric_query, through the analysis templates (/api/analysis/intention2Data); the answer's own "
                 "\"code\" other than 200 raises NoPermissionError."},
                template_metric_query);
}

}  // namespace dialor
