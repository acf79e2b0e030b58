// velorin.dialor: the client of the platform's metric service (analysis, time and
// metric queries, dimensions, metrics and the metric directory tree).
#include "dialor.hpp"

namespace py = pybind11;

// What help(velorin.dialor) says of the module.
constexpr const char* module_doc =
    "The client of the platform's metric service: SelfMetricService, built with the service's "
    "address, token and time-out, runs metric analysis, time, metric and template queries and "
    "fetches dimensions, metrics and the metric directory tree; MetricModel is a metric's id and "
    "name.";

VELORIN_MODULE(dialor, m) {
    m.doc() = module_doc;
    vrt::import_names(m, "utils.exceptions", {"APICallError", "APICallTimeOutError", "NoPermissionError"});
    vrt::import_names(m, "utils.logger", {"logger"});
    m.attr("requests") = py::module_::import("requests");
    m.attr("json") = py::module_::import("json");
    dialor::add_metric_model(m);
    dialor::add_metric_service(m);
}
